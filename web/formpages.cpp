// The generic form and the network, device and security setting pages (web/pages.h).
#include "web/httpconn.h"
#include "web/pages.h"

int setParamsPage(HttpConn&) { return 1; }
int ipv4Page(HttpConn&) { return 1; }
int descriptionPage(HttpConn&) { return 1; }
int ip4VlanPage(HttpConn&) { return 1; }
int ipv6Page(HttpConn&) { return 1; }
int bonjourPage(HttpConn&) { return 1; }
int timePage(HttpConn&) { return 1; }
int httpSecPage(HttpConn&) { return 1; }
int exitPage(HttpConn&) { return 1; }
int restartCgi(HttpConn&) { return 1; }
int resetCgi(HttpConn&) { return 1; }
int setParamsCgi(HttpConn&) { return 1; }
void setCurrentTimeVar(HttpConn&) {}
