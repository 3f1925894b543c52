#include "mail/compose.h"

#include "mail/notify.h"

int sendEventMail(Notify&, uint32_t) { return 0; }
