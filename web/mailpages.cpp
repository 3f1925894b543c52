// The TLS, mail, notification and relay pages (web/pages.h).
#include "web/httpconn.h"
#include "web/pages.h"

int sslPage(HttpConn&) { return 1; }
int emailPage(HttpConn&) { return 1; }
int notifyPage(HttpConn&) { return 1; }
int relayPage(HttpConn&) { return 1; }
