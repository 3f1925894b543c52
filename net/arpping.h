// Address assignment by ping: a device on a link-local address takes the destination of the first
// ICMP echo request sent to its MAC as its IPv4 address (origin "ping"), with the class mask.
#pragma once

#include "net/netif.h"

// Creates and starts the task "ArpPing" on the interface. The task id, or -1.
int startArpPing(NetInterface* iface);
