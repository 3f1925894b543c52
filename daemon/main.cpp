#include "daemon/startup.h"

int main() { return daemonMain(); }
