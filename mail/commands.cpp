#include "mail/commands.h"

#include "mail/notify.h"

bool processCommandMail(Notify&, const MailListEntry&) { return false; }
