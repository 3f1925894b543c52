#include "platform/netdev.h"

#include <errno.h>
#include <linux/ethtool.h>
#include <linux/if_link.h>
#include <linux/if_vlan.h>
#include <linux/mii.h>
#include <linux/msdos_fs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "platform/paths.h"
#include "platform/sim/log.h"
#include "platform/sim/phy.h"

namespace platform {
namespace {

// Runs one ioctl; 0 or -errno (errno keeps the value for perror).
int request(int fd, unsigned long what, void* argument) {
  if (ioctl(fd, what, argument) == 0) return 0;
  return -errno;
}

int fail(int error) {
  errno = error;
  return -error;
}

// An ifreq naming the interface; false (errno ENODEV) when the name does not fit.
bool nameRequest(ifreq& ifr, const char* ifname) {
  memset(&ifr, 0, sizeof ifr);
  if (!ifname || strlen(ifname) >= IFNAMSIZ) {
    errno = ENODEV;
    return false;
  }
  memcpy(ifr.ifr_name, ifname, strlen(ifname));
  return true;
}

void putIpv4(sockaddr* target, uint32_t address) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = address;
  memcpy(target, &in, sizeof in);
}

int routeRequest(int sock, unsigned long what, const Ipv4Route& route) {
  rtentry rt{};
  putIpv4(&rt.rt_dst, route.destination);
  putIpv4(&rt.rt_gateway, route.gateway);
  putIpv4(&rt.rt_genmask, route.genmask);
  rt.rt_flags = static_cast<unsigned short>(route.flags);
  // The kernel stores rt_metric - 1 as the route's priority.
  rt.rt_metric = static_cast<short>(route.metric + 1);
  char device[IFNAMSIZ] = {};
  if (route.device) {
    snprintf(device, sizeof device, "%s", route.device);
    rt.rt_dev = device;
  }
  return request(sock, what, &rt);
}

// --- simulated VLANs: macvlan interfaces created over rtnetlink ---------------------------------

bool vlanRefused(int error) {
  return error == ENOPKG || error == EINVAL || error == EOPNOTSUPP || error == ENOTTY ||
         error == ENOSYS;
}

struct NetlinkRequest {
  char buffer[512] = {};
  nlmsghdr* header() { return reinterpret_cast<nlmsghdr*>(buffer); }

  rtattr* put(int type, const void* data, size_t length) {
    nlmsghdr* h = header();
    auto* attribute = reinterpret_cast<rtattr*>(buffer + NLMSG_ALIGN(h->nlmsg_len));
    attribute->rta_type = static_cast<unsigned short>(type);
    attribute->rta_len = static_cast<unsigned short>(RTA_LENGTH(length));
    if (length) memcpy(RTA_DATA(attribute), data, length);
    h->nlmsg_len = NLMSG_ALIGN(h->nlmsg_len) + RTA_ALIGN(attribute->rta_len);
    return attribute;
  }
  // Closes a nested attribute opened by put(type, nullptr, 0).
  void close(rtattr* nest) {
    nest->rta_len = static_cast<unsigned short>(buffer + header()->nlmsg_len -
                                                reinterpret_cast<char*>(nest));
  }
};

// Sends one request and reads its acknowledgement; 0 or -errno.
int netlinkTalk(NetlinkRequest& message) {
  const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return -errno;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  int result = 0;
  if (sendto(fd, message.buffer, message.header()->nlmsg_len, 0,
             reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    result = -errno;
  } else {
    char reply[1024];
    const ssize_t n = recv(fd, reply, sizeof reply, 0);
    if (n < 0) {
      result = -errno;
    } else if (n >= static_cast<ssize_t>(NLMSG_LENGTH(sizeof(nlmsgerr)))) {
      auto* h = reinterpret_cast<nlmsghdr*>(reply);
      if (h->nlmsg_type == NLMSG_ERROR)
        result = static_cast<nlmsgerr*>(NLMSG_DATA(h))->error;
    } else {
      result = -EPROTO;
    }
  }
  ::close(fd);
  if (result < 0) errno = -result;
  return result;
}

int macvlanAdd(const char* device, const char* name) {
  const int parent = ifIndexByName(device);
  if (parent <= 0) return fail(ENODEV);
  NetlinkRequest m;
  nlmsghdr* h = m.header();
  h->nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
  h->nlmsg_type = RTM_NEWLINK;
  h->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL;
  h->nlmsg_seq = 1;
  static_cast<ifinfomsg*>(NLMSG_DATA(h))->ifi_family = AF_UNSPEC;
  m.put(IFLA_IFNAME, name, strlen(name) + 1);
  const uint32_t link = static_cast<uint32_t>(parent);
  m.put(IFLA_LINK, &link, sizeof link);
  rtattr* info = m.put(IFLA_LINKINFO, nullptr, 0);
  m.put(IFLA_INFO_KIND, "macvlan", 7);
  rtattr* data = m.put(IFLA_INFO_DATA, nullptr, 0);
  const uint32_t mode = MACVLAN_MODE_BRIDGE;
  m.put(IFLA_MACVLAN_MODE, &mode, sizeof mode);
  m.close(data);
  m.close(info);
  return netlinkTalk(m);
}

int linkDelete(const char* name) {
  NetlinkRequest m;
  nlmsghdr* h = m.header();
  h->nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
  h->nlmsg_type = RTM_DELLINK;
  h->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  h->nlmsg_seq = 1;
  static_cast<ifinfomsg*>(NLMSG_DATA(h))->ifi_family = AF_UNSPEC;
  m.put(IFLA_IFNAME, name, strlen(name) + 1);
  return netlinkTalk(m);
}

// --- simulated PHY ---------------------------------------------------------------------------

std::mutex phyLock;
std::map<std::pair<std::string, int>, SimPhy>& phys() {
  static auto* registry = new std::map<std::pair<std::string, int>, SimPhy>;
  return *registry;
}

// The carrier of the interface: IFF_RUNNING follows it (a veth loses it when its peer goes down).
bool carrier(int sock, const char* ifname) {
  int flags = 0;
  return ifGetFlags(sock, ifname, &flags) == 0 && (flags & IFF_RUNNING);
}

int simMii(int sock, const char* ifname, int phy, int reg, bool write, uint16_t* value) {
  if (phy < 0 || phy > 31 || reg < 0 || reg > 31) return fail(EINVAL);
  if (ifIndexByName(ifname) <= 0) return fail(ENODEV);
  const bool link = carrier(sock, ifname);
  std::lock_guard guard(phyLock);
  SimPhy& registers = phys()[{ifname, phy}];
  if (write) {
    registers.write(reg, *value);
    simLog("net", "mii write %s phy %d reg %d 0x%04x", ifname, phy, reg, *value);
  } else {
    *value = registers.read(reg, link);
    simLog("net", "mii read %s phy %d reg %d 0x%04x", ifname, phy, reg, *value);
  }
  return 0;
}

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
  if (rc == 0) *flags = static_cast<unsigned short>(ifr.ifr_flags);
  return rc;
}

int ifSetFlags(int sock, const char* ifname, int flags) {
  ifreq ifr;
  if (!nameRequest(ifr, ifname)) return -errno;
  ifr.ifr_flags = static_cast<short>(flags);
  return request(sock, SIOCSIFFLAGS, &ifr);
}

int ifGetAddress(int sock, const char* ifname, uint32_t* address) {
  ifreq ifr;
  if (!nameRequest(ifr, ifname)) return -errno;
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
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  const int index = ifGetIndex(fd, ifname);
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

int ethtoolRequest(int sock, const char* ifname, void* data) {
  ifreq ifr;
  if (!nameRequest(ifr, ifname)) return -errno;
  ifr.ifr_data = static_cast<char*>(data);
  return request(sock, SIOCETHTOOL, &ifr);
}

int vlanAdd(int sock, const char* device, int vlanId) {
  vlan_ioctl_args args{};
  args.cmd = ADD_VLAN_CMD;
  snprintf(args.device1, sizeof args.device1, "%s", device);
  args.u.VID = vlanId;
  const int rc = request(sock, SIOCSIFVLAN, &args);
  if (rc == 0 || !simulated() || !vlanRefused(-rc)) return rc;
  char name[IFNAMSIZ + 8];
  snprintf(name, sizeof name, "%s.%d", device, vlanId);
  if (strlen(name) >= IFNAMSIZ) return fail(EINVAL);
  const int made = macvlanAdd(device, name);
  simLog("net", "vlan add %s %d as macvlan %s: %d", device, vlanId, name, made);
  return made;
}

int vlanDelete(int sock, const char* vlanName) {
  vlan_ioctl_args args{};
  args.cmd = DEL_VLAN_CMD;
  snprintf(args.device1, sizeof args.device1, "%s", vlanName);
  const int rc = request(sock, SIOCSIFVLAN, &args);
  if (rc == 0 || !simulated() || !vlanRefused(-rc)) return rc;
  const int removed = linkDelete(vlanName);
  simLog("net", "vlan delete %s as macvlan: %d", vlanName, removed);
  return removed;
}

int miiRead(int sock, const char* ifname, int phy, int reg, uint16_t* value) {
  return simulated() ? simMii(sock, ifname, phy, reg, false, value)
                     : realMii(sock, ifname, phy, reg, false, value);
}

int miiWrite(int sock, const char* ifname, int phy, int reg, uint16_t value) {
  return simulated() ? simMii(sock, ifname, phy, reg, true, &value)
                     : realMii(sock, ifname, phy, reg, true, &value);
}

int fatGetAttributes(int fd, uint32_t* attributes) {
  return request(fd, FAT_IOCTL_GET_ATTRIBUTES, attributes);
}

}  // namespace platform
