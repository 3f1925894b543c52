#include "security/certgen.h"
