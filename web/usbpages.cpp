// The start page, the USB port table and the device access page (web/pages.h).
#include "web/httpconn.h"
#include "web/pages.h"

int startPage(HttpConn&) { return 1; }
int usbPage(HttpConn&) { return 1; }
int devAccPage(HttpConn&) { return 1; }
void usbTableSummary(HttpConn&) {}
