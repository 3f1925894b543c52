#include "security/certimport.h"
