#include "web/httpd.h"
