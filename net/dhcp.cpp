#include "net/dhcp.h"

DhcpLease& dhcpLease() {
  static DhcpLease lease;
  return lease;
}

// Placeholder until the client lands.
int startBootpClient(NetInterface*) { return -1; }
