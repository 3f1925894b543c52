// The certificate pages (web/pages.h).
#include "web/httpconn.h"
#include "web/pages.h"

int certificatePage(HttpConn&) { return 1; }
int showCertPage(HttpConn&) { return -1; }
int showForgPage(HttpConn&) { return -1; }
int showMimePage(HttpConn&) { return -1; }
int showRequPage(HttpConn&) { return -1; }
int showCaPage(HttpConn&) { return -1; }
int certGenCgi(HttpConn&) { return -1; }
int certStoreCgi(HttpConn&) { return -1; }
int cleanCertsPage(HttpConn&) { return -1; }
