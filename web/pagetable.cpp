#include "web/pagetable.h"
