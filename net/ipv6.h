// IPv6 set-up of an interface on IPv6-capable models: the kernel's switch, autoconfiguration and
// router advertisements, one static address with its prefix length, one static on-link route, and
// the kernel's IPv6 routes listed for the settings page. The kernel does the stateless
// autoconfiguration itself; nothing here installs a default route.
#pragma once

#include <functional>

#include "net/netif.h"

// The kernel's table of IPv6 routes.
inline constexpr const char* kIpv6RouteFile = "/proc/net/ipv6_route";

// Writes '0' (on) or '1' (off) to /proc/sys/net/ipv6/conf/all/disable_ipv6; a failing open or
// write is reported with perror and the path.
void setIpv6Enabled(NetInterface& iface, bool on);

// Autoconfiguration and router advertisements of the interface from ipv6_auto: '1' or '0' to its
// autoconf and, when that file could be opened, to its accept_ra. Silent on failure. Start-up
// calls it before the interface first goes up too, so that with ipv6_auto off the kernel never
// configures an address from an advertisement.
void setIpv6Autoconf(NetInterface& iface);

// setIpv6Autoconf, then the static address (ipv6_addr/ipv6_plen) and the on-link route of
// ipv6_gate's prefix, both remembered for their removal.
void setupIpv6(NetInterface& iface);

// With add the address and prefix length of ipv6_addr and ipv6_plen (remembered by setupIpv6),
// without it the remembered ones: SIOCSIFADDR or SIOCDIFADDR with the kernel's in6_ifreq. Nothing
// for an unset address (::); errors are ignored.
void setIpv6Address(NetInterface& iface, bool add);

// With add the route target of ipv6_gate and the prefix length of ipv6_plen (remembered by
// setupIpv6), without it the remembered ones: SIOCADDRT or SIOCDELRT with the kernel's in6_rtmsg,
// an on-link route of the target's prefix, metric 1 (a host route for /128). Nothing for an unset
// target; errors are ignored.
void setIpv6GatewayRoute(NetInterface& iface, bool add);

// The IPv6 address of a text (getaddrinfo, AF_INET6) into out; 0, or -1 when it does not resolve.
int resolveIpv6(const char* text, struct in6_addr& out);

// Sets one page variable (name, value).
using PageVarSetter = std::function<void(const char* name, const char* value)>;

// The routes of routeFile (kIpv6RouteFile on the device) that are up and on the interface, as
// the page variables "ipv6_gatelist_<k>" ("<destination>/<length> </td><td> <next hop>", both
// addresses in canonical form) and "ipv6_gatelist_#" (their count). -1 when the file cannot be
// opened, else 0.
int listIpv6Routes(const NetInterface& iface, const char* routeFile, const PageVarSetter& setVar);
