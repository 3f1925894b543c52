#include "net/ipv6.h"

void setIpv6Enabled(NetInterface&, bool) {}
void setIpv6Autoconf(NetInterface&) {}
void setupIpv6(NetInterface&) {}
void setIpv6Address(NetInterface&, bool) {}
void setIpv6GatewayRoute(NetInterface&, bool) {}
int resolveIpv6(const char*, struct in6_addr&) { return -1; }
int listIpv6Routes(const NetInterface&, const char*, const PageVarSetter&) { return -1; }
