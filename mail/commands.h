// The command mails: the answer to "get", the "set parameters" and "update" commands and the
// help text, as the Notify task's processMail hook.
#pragma once

#include "mail/mailclient.h"

class Notify;

// Handles one command mail whose headers readHeaders has read. true when handled, false when it
// was rejected or failed.
bool processCommandMail(Notify& notify, const MailListEntry& entry);
