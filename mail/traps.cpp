#include "mail/traps.h"

#include "mail/notify.h"

int sendTraps(Notify&, uint32_t) { return 0; }
