// The update pages (web/pages.h).
#include "web/httpconn.h"
#include "web/pages.h"

int updateStatusVars(HttpConn&) { return 0; }
int updatePage(HttpConn&) { return 1; }
int updateCheckPage(HttpConn&) { return -1; }
