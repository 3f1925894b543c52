#include "discovery/mdns.h"

// Placeholder until the responder lands: nothing is announced.
int startBonjourResponder(NetInterface*) { return -1; }
bool bonjourRunning() { return false; }
const char* bonjourCurrentName() { return ""; }
