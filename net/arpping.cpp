#include "net/arpping.h"

// Placeholder until the task lands.
int startArpPing(NetInterface*) { return -1; }
