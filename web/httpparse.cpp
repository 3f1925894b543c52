#include "web/httpparse.h"
