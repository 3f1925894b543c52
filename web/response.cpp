#include "web/httpconn.h"
