// The WLAN and authentication pages and the EAP root certificate choice (web/pages.h).
#include "web/httpconn.h"
#include "web/pages.h"

int wlanPage(HttpConn&) { return 1; }
int authPage(HttpConn&) { return 1; }
void eapRootVars(HttpConn&) {}
