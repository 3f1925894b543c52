#include "net/filter.h"

int buildFilterRules() { return 0; }
int flushInputChains() { return 1; }
