/*
 * Wraps the kernel's interface, address, route, VLAN, MII and ethtool ioctls: each function fills
 * the request record, issues it through request() on the caller's socket and returns 0 or -errno.
 * Names pass through nameRequest, which zeroes the ifreq and rejects names that do not fit. When
 * simulated(), refused VLAN requests fall back to the sim helpers, MII requests go to the
 * simulated register file, and bringing a parent up or down makes its simulated VLANs follow.
 */
#include "platform/netdev.h"

#include <errno.h>
#include <linux/ethtool.h>
#include <linux/if_vlan.h>
#include <linux/ipv6.h>
#include <linux/mii.h>
#include <linux/msdos_fs.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform/paths.h"
#include "platform/sim/net.h"

namespace platform {
namespace {

// Runs one ioctl; 0 or -errno (errno keeps the value for perror).
int request(int fd, unsigned long what, void* argument) {
  if (ioctl(fd, what, argument) == 0) return 0;
  return -errno;
}

// An ifreq naming the interface; false (errno ENODEV) when the name does not fit.
bool nameRequest(ifreq& ifr, const char* ifname) {
  memset(&ifr, 0, sizeof ifr);
  // A name of IFNAMSIZ bytes or more would leave ifr_name unterminated; a shorter one is copied
  // without its NUL and stays terminated by the memset.
  if (!ifname || strlen(ifname) >= IFNAMSIZ) {
    errno = ENODEV;
    return false;
  }
  memcpy(ifr.ifr_name, ifname, strlen(ifname));
  return true;
}

// Copies a whole sockaddr_in over the slot, so family, zero port and the network-order address
// replace what was there.
void putIpv4(sockaddr* target, uint32_t address) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = address;
  memcpy(target, &in, sizeof in);
}

// Example: a route with metric 0, as `ip route` shows it, is sent with rt_metric 1, which the
// kernel stores as priority 0.
int routeRequest(int sock, unsigned long what, const Ipv4Route& route) {
  rtentry rt{};
  putIpv4(&rt.rt_dst, route.destination);
  putIpv4(&rt.rt_gateway, route.gateway);
  putIpv4(&rt.rt_genmask, route.genmask);
  rt.rt_flags = static_cast<unsigned short>(route.flags);
  // The kernel stores rt_metric - 1 as the route's priority.
  rt.rt_metric = static_cast<short>(route.metric + 1);
  // A local copy, truncated to IFNAMSIZ-1 characters, backs rt_dev for the ioctl; without a device
  // rt_dev stays null.
  char device[IFNAMSIZ] = {};
  if (route.device) {
    snprintf(device, sizeof device, "%s", route.device);
    rt.rt_dev = device;
  }
  return request(sock, what, &rt);
}

int ipv6AddressRequest(int sock6, unsigned long what, const Ipv6Address& address) {
  // The same record serves adding and removing, so both requests carry address, prefix length and
  // interface index.
  in6_ifreq request6{};
  request6.ifr6_addr = address.address;
  request6.ifr6_prefixlen = static_cast<uint32_t>(address.prefixLength);
  request6.ifr6_ifindex = address.ifindex;
  return request(sock6, what, &request6);
}

int ipv6RouteRequest(int sock6, unsigned long what, const Ipv6Route& route) {
  in6_rtmsg rt{};
  rt.rtmsg_dst = route.destination;
  rt.rtmsg_dst_len = static_cast<uint16_t>(route.destinationLength);
  rt.rtmsg_gateway = route.gateway;
  rt.rtmsg_flags = static_cast<uint32_t>(route.flags);
  // Unlike IPv4, the kernel takes the IPv6 metric as it is.
  rt.rtmsg_metric = static_cast<uint32_t>(route.metric);
  rt.rtmsg_ifindex = route.ifindex;
  return request(sock6, what, &rt);
}

// The MII data is laid over the ifreq's union after the name; a write sends *value as val_in, and
// a read stores val_out only when the ioctl succeeded.
int realMii(int sock, const char* ifname, int phy, int reg, bool write, uint16_t* value) {
  ifreq ifr;
  if (!nameRequest(ifr, ifname)) return -errno;
  auto* mii = reinterpret_cast<mii_ioctl_data*>(&ifr.ifr_ifru);
  mii->phy_id = static_cast<uint16_t>(phy);
  mii->reg_num = static_cast<uint16_t>(reg);
  mii->val_in = write ? *value : 0;
  const int rc = request(sock, write ? SIOCSMIIREG : SIOCGMIIREG, &ifr);
  if (rc == 0 && !write) *value = mii->val_out;
  return rc;
}

}  // namespace

int ifGetFlags(int sock, const char* ifname, int* flags) {
  ifreq ifr;
  if (!nameRequest(ifr, ifname)) return -errno;
  const int rc = request(sock, SIOCGIFFLAGS, &ifr);
  // Cast through unsigned short so a flag in bit 15 of the short ifr_flags does not turn into a
  // negative int.
  if (rc == 0) *flags = static_cast<unsigned short>(ifr.ifr_flags);
  return rc;
}

int ifSetFlags(int sock, const char* ifname, int flags) {
  ifreq ifr;
  if (!nameRequest(ifr, ifname)) return -errno;
  // Only on the simulated appliance and only for a name without '.' or ':' are the current flags
  // read first; that read also fills ifr_flags, which gives before.
  const bool simulatedParent = simulated() && !strpbrk(ifname, ".:") &&
                               request(sock, SIOCGIFFLAGS, &ifr) == 0;
  const int before = ifr.ifr_flags;
  ifr.ifr_flags = static_cast<short>(flags);
  // The simulated VLANs follow only after a successful set and only when IFF_UP changes: before
  // 0x1043 against flags 0x1042 differs in 0x1, so they are taken down.
  const int rc = request(sock, SIOCSIFFLAGS, &ifr);
  // 802.1Q interfaces go down and up with their device; the macvlans that stand in for them on
  // the simulated appliance are made to follow.
  if (rc == 0 && simulatedParent && ((before ^ flags) & IFF_UP))
    simVlansFollow(sock, ifname, (flags & IFF_UP) != 0);
  return rc;
}

int ifGetAddress(int sock, const char* ifname, uint32_t* address) {
  ifreq ifr;
  if (!nameRequest(ifr, ifname)) return -errno;
  // The result is copied out as a sockaddr_in to reach the network-order address.
  ifr.ifr_addr.sa_family = AF_INET;
  const int rc = request(sock, SIOCGIFADDR, &ifr);
  if (rc == 0) {
    sockaddr_in in;
    memcpy(&in, &ifr.ifr_addr, sizeof in);
    *address = in.sin_addr.s_addr;
  }
  return rc;
}

int ifSetAddress(int sock, const char* ifname, uint32_t address) {
  ifreq ifr;
  if (!nameRequest(ifr, ifname)) return -errno;
  putIpv4(&ifr.ifr_addr, address);
  return request(sock, SIOCSIFADDR, &ifr);
}

int ifSetNetmask(int sock, const char* ifname, uint32_t mask) {
  ifreq ifr;
  if (!nameRequest(ifr, ifname)) return -errno;
  putIpv4(&ifr.ifr_netmask, mask);
  return request(sock, SIOCSIFNETMASK, &ifr);
}

int ifGetHwAddress(int sock, const char* ifname, uint8_t mac[6]) {
  ifreq ifr;
  if (!nameRequest(ifr, ifname)) return -errno;
  const int rc = request(sock, SIOCGIFHWADDR, &ifr);
  // Only the first 6 bytes of sa_data are taken.
  if (rc == 0) memcpy(mac, ifr.ifr_hwaddr.sa_data, 6);
  return rc;
}

int ifGetIndex(int sock, const char* ifname) {
  ifreq ifr;
  if (!nameRequest(ifr, ifname)) return -errno;
  const int rc = request(sock, SIOCGIFINDEX, &ifr);
  return rc == 0 ? ifr.ifr_ifindex : rc;
}

int ifIndexByName(const char* ifname) {
  // Every failure, including not opening the socket or a negative index, ends as 0.
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  const int index = ifGetIndex(fd, ifname);
  // The lookup's errno is kept across close so the caller still sees why it failed.
  const int error = errno;
  ::close(fd);
  errno = error;
  return index > 0 ? index : 0;
}

int ifAddMulticast(int sock, const char* ifname, const uint8_t mac[6]) {
  ifreq ifr;
  if (!nameRequest(ifr, ifname)) return -errno;
  ifr.ifr_hwaddr.sa_family = AF_UNSPEC;
  memcpy(ifr.ifr_hwaddr.sa_data, mac, 6);
  return request(sock, SIOCADDMULTI, &ifr);
}

int routeAdd(int sock, const Ipv4Route& route) { return routeRequest(sock, SIOCADDRT, route); }

int routeDelete(int sock, const Ipv4Route& route) { return routeRequest(sock, SIOCDELRT, route); }

int ipv6AddressAdd(int sock6, const Ipv6Address& address) {
  return ipv6AddressRequest(sock6, SIOCSIFADDR, address);
}

int ipv6AddressDelete(int sock6, const Ipv6Address& address) {
  return ipv6AddressRequest(sock6, SIOCDIFADDR, address);
}

int ipv6RouteAdd(int sock6, const Ipv6Route& route) {
  return ipv6RouteRequest(sock6, SIOCADDRT, route);
}

int ipv6RouteDelete(int sock6, const Ipv6Route& route) {
  return ipv6RouteRequest(sock6, SIOCDELRT, route);
}

int ethtoolRequest(int sock, const char* ifname, void* data) {
  ifreq ifr;
  if (!nameRequest(ifr, ifname)) return -errno;
  ifr.ifr_data = static_cast<char*>(data);
  return request(sock, SIOCETHTOOL, &ifr);
}

int vlanAdd(int sock, const char* device, int vlanId) {
  vlan_ioctl_args args{};
  args.cmd = ADD_VLAN_CMD;
  // snprintf truncates the name to the record's field and terminates it.
  snprintf(args.device1, sizeof args.device1, "%s", device);
  args.u.VID = vlanId;
  const int rc = request(sock, SIOCSIFVLAN, &args);
  // The macvlan stands in only when simulated and simVlanRefused accepts the kernel's errno; any
  // other failure is returned as it is.
  if (rc == 0 || !simulated() || !simVlanRefused(-rc)) return rc;
  return simVlanAdd(device, vlanId);
}

int vlanDelete(int sock, const char* vlanName) {
  vlan_ioctl_args args{};
  args.cmd = DEL_VLAN_CMD;
  snprintf(args.device1, sizeof args.device1, "%s", vlanName);
  const int rc = request(sock, SIOCSIFVLAN, &args);
  if (rc == 0 || !simulated() || !simVlanRefused(-rc)) return rc;
  return simVlanDelete(vlanName);
}

int miiRead(int sock, const char* ifname, int phy, int reg, uint16_t* value) {
  // The backend is chosen on each call, so a reloadEnvironment takes effect at once.
  return simulated() ? simMiiRequest(sock, ifname, phy, reg, false, value)
                     : realMii(sock, ifname, phy, reg, false, value);
}

int miiWrite(int sock, const char* ifname, int phy, int reg, uint16_t value) {
  // value is passed by address so both backends share one signature; a write only reads it.
  return simulated() ? simMiiRequest(sock, ifname, phy, reg, true, &value)
                     : realMii(sock, ifname, phy, reg, true, &value);
}

int fatGetAttributes(int fd, uint32_t* attributes) {
  // fd is an open file, not a socket; the kernel writes the attribute word through the pointer.
  return request(fd, FAT_IOCTL_GET_ATTRIBUTES, attributes);
}

}  // namespace platform
