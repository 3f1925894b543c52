// Network device requests: the one place where the daemon asks the kernel about interfaces,
// addresses, routes, VLANs, PHY registers and driver statistics.
//
// Every request takes the caller's AF_INET datagram socket (the IPv6 address and route requests
// an AF_INET6 one; its network namespace is the one the request works in) and returns 0 on success or -errno on failure, with errno set as well so that
// callers can report with perror. Two backends stand side by side:
//  - real: the ioctls of the appliance's kernel (802.1Q VLANs, MII registers of the Ethernet PHY);
//  - simulated (platform::simulated()): where the kernel refuses SIOCSIFVLAN a macvlan with the
//    VLAN interface's name stands in, and the PHY is a register file whose link bits follow the
//    interface's carrier (platform/sim/net.h).
// Address, flag, route, multicast and ethtool requests are the same in both backends.
#pragma once

#include <netinet/in.h>

#include <cstdint>

namespace platform {

// SIOCGIFFLAGS: the interface flag word into flags.
int ifGetFlags(int sock, const char* ifname, int* flags);
// SIOCSIFFLAGS with exactly the given flag word.
int ifSetFlags(int sock, const char* ifname, int flags);
// SIOCGIFADDR: the IPv4 address (network order) of the interface or alias label.
int ifGetAddress(int sock, const char* ifname, uint32_t* address);
// SIOCSIFADDR: sets the IPv4 address (network order); an alias label is created when new.
int ifSetAddress(int sock, const char* ifname, uint32_t address);
// SIOCSIFNETMASK: sets the netmask (network order) of the interface or alias label.
int ifSetNetmask(int sock, const char* ifname, uint32_t mask);
// SIOCGIFHWADDR: the 6-byte hardware address.
int ifGetHwAddress(int sock, const char* ifname, uint8_t mac[6]);
// SIOCGIFINDEX: the interface index (> 0), or -errno.
int ifGetIndex(int sock, const char* ifname);
// Interface index of a name through a temporary socket; 0 when there is no such interface.
int ifIndexByName(const char* ifname);
// SIOCADDMULTI: adds the Ethernet multicast address to the interface's filter.
int ifAddMulticast(int sock, const char* ifname, const uint8_t mac[6]);

// One IPv4 route of the routing ioctls; addresses in network order, metric as `ip route` shows it.
struct Ipv4Route {
  uint32_t destination = 0;
  uint32_t gateway = 0;
  uint32_t genmask = 0;
  int flags = 0;  // RTF_UP, RTF_GATEWAY
  int metric = 0;
  const char* device = nullptr;
};
// SIOCADDRT.
int routeAdd(int sock, const Ipv4Route& route);
// SIOCDELRT.
int routeDelete(int sock, const Ipv4Route& route);

// One IPv6 address of an interface, as the kernel's in6_ifreq carries it.
struct Ipv6Address {
  in6_addr address{};
  int prefixLength = 0;
  int ifindex = 0;
};
// SIOCSIFADDR on an AF_INET6 socket: adds the address to the interface.
int ipv6AddressAdd(int sock6, const Ipv6Address& address);
// SIOCDIFADDR on an AF_INET6 socket: removes the address from the interface.
int ipv6AddressDelete(int sock6, const Ipv6Address& address);

// One IPv6 route of the routing ioctls (the kernel's in6_rtmsg); the kernel clears the host bits
// of the destination.
struct Ipv6Route {
  in6_addr destination{};
  int destinationLength = 0;
  in6_addr gateway{};  // :: for an on-link route
  int flags = 0;       // RTF_UP, RTF_HOST, RTF_GATEWAY
  int metric = 0;      // as `ip -6 route` shows it; 0 lets the kernel choose (1024)
  int ifindex = 0;
};
// SIOCADDRT on an AF_INET6 socket.
int ipv6RouteAdd(int sock6, const Ipv6Route& route);
// SIOCDELRT on an AF_INET6 socket.
int ipv6RouteDelete(int sock6, const Ipv6Route& route);

// SIOCETHTOOL with the request record at data (its first word is the ethtool command).
int ethtoolRequest(int sock, const char* ifname, void* data);

// Creates the VLAN interface "<device>.<id>" (SIOCSIFVLAN ADD_VLAN_CMD; simulated: a macvlan of
// that name where the kernel refuses VLANs).
int vlanAdd(int sock, const char* device, int vlanId);
// Deletes the VLAN interface of that name (SIOCSIFVLAN DEL_VLAN_CMD; simulated: the macvlan).
int vlanDelete(int sock, const char* vlanName);

// Clause-22 MII register read (SIOCGMIIREG) of PHY phy on the interface.
int miiRead(int sock, const char* ifname, int phy, int reg, uint16_t* value);
// Clause-22 MII register write (SIOCSMIIREG).
int miiWrite(int sock, const char* ifname, int phy, int reg, uint16_t value);

// FAT_IOCTL_GET_ATTRIBUTES on an open file of a vfat volume.
int fatGetAttributes(int fd, uint32_t* attributes);

}  // namespace platform
