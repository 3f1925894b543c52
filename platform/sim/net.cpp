/*
 * Implements the simulated network requests: VLANs are created and deleted as macvlan links
 * through hand-built rtnetlink messages, their up state is made to follow the parent device, and
 * MII register access is served from a registry of SimPhy register files keyed by interface and
 * PHY address. NetlinkRequest assembles a message in a fixed buffer; macvlanAdd and linkDelete
 * fill it, and netlinkTalk sends it over a fresh socket and reads the acknowledgement. The public
 * functions return 0 or -errno and set errno as well, partly through fail. phyLock guards the
 * registry, and the carrier is read before that lock is taken.
 */
#include "platform/sim/net.h"

#include <errno.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "platform/failpoint.h"
#include "platform/netdev.h"
#include "platform/sim/log.h"
#include "platform/sim/phy.h"

namespace platform {
namespace {

// Fits the 0-or-negative-errno convention: fail(ENODEV) sets errno to ENODEV and returns -ENODEV.
int fail(int error) {
  errno = error;
  return -error;
}

// --- simulated VLANs: macvlan interfaces created over rtnetlink ---------------------------------

}  // namespace

// Only these errors count as missing VLAN support; any other error, such as EPERM, is passed on as
// a real failure.
bool simVlanRefused(int error) {
  return error == ENOPKG || error == EINVAL || error == EOPNOTSUPP || error == ENOTTY ||
         error == ENOSYS;
}

namespace {

struct NetlinkRequest {
  // Zeroed so that header fields and padding not set explicitly are zero.
  char buffer[512] = {};
  nlmsghdr* header() { return reinterpret_cast<nlmsghdr*>(buffer); }

  rtattr* put(int type, const void* data, size_t length) {
    nlmsghdr* h = header();
    // Each attribute starts at the aligned end of the message so far.
    auto* attribute = reinterpret_cast<rtattr*>(buffer + NLMSG_ALIGN(h->nlmsg_len));
    attribute->rta_type = static_cast<unsigned short>(type);
    attribute->rta_len = static_cast<unsigned short>(RTA_LENGTH(length));
    if (length) memcpy(RTA_DATA(attribute), data, length);
    // The message grows by the aligned attribute length: the name "eth0.10" with its NUL is 8
    // bytes, giving RTA_LENGTH(8) = 12.
    h->nlmsg_len = NLMSG_ALIGN(h->nlmsg_len) + RTA_ALIGN(attribute->rta_len);
    return attribute;
  }
  // Closes a nested attribute opened by put(type, nullptr, 0).
  void close(rtattr* nest) {
    // A nest's length runs from its own header to the current end of the message and so covers
    // every attribute put after it; inner nests must therefore be closed before outer ones.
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
      // A reply of any other type leaves result at 0.
      if (h->nlmsg_type == NLMSG_ERROR)
        result = static_cast<nlmsgerr*>(NLMSG_DATA(h))->error;
    } else {
      result = -EPROTO;
    }
  }
  ::close(fd);
  // errno is set for failures from every path, including the kernel's answer in the reply.
  if (result < 0) errno = -result;
  return result;
}

int macvlanAdd(const char* device, const char* name) {
  // An index of 0 or below means there is no such parent device.
  const int parent = ifIndexByName(device);
  if (parent <= 0) return fail(ENODEV);
  NetlinkRequest m;
  nlmsghdr* h = m.header();
  h->nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
  h->nlmsg_type = RTM_NEWLINK;
  // NLM_F_EXCL makes an existing link of that name an error (EEXIST) instead of changing it.
  h->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL;
  h->nlmsg_seq = 1;
  static_cast<ifinfomsg*>(NLMSG_DATA(h))->ifi_family = AF_UNSPEC;
  m.put(IFLA_IFNAME, name, strlen(name) + 1);
  const uint32_t link = static_cast<uint32_t>(parent);
  m.put(IFLA_LINK, &link, sizeof link);
  rtattr* info = m.put(IFLA_LINKINFO, nullptr, 0);
  m.put(IFLA_INFO_KIND, "macvlan", 7);
  rtattr* data = m.put(IFLA_INFO_DATA, nullptr, 0);
  // Bridge mode lets macvlans on the same parent reach each other.
  const uint32_t mode = MACVLAN_MODE_BRIDGE;
  m.put(IFLA_MACVLAN_MODE, &mode, sizeof mode);
  // The inner IFLA_INFO_DATA nest is closed before IFLA_LINKINFO so that the outer length includes
  // it.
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

}  // namespace

// --- simulated PHY ---------------------------------------------------------------------------

namespace {

std::mutex phyLock;
// Keyed by interface name and PHY address; an entry is created on first use and kept for the life
// of the process.
std::map<std::pair<std::string, int>, SimPhy>& phys() {
  static auto* registry = new std::map<std::pair<std::string, int>, SimPhy>;
  return *registry;
}

// The carrier of the interface: IFF_RUNNING follows it (a veth loses it when its peer goes down).
bool carrier(int sock, const char* ifname) {
  int flags = 0;
  return ifGetFlags(sock, ifname, &flags) == 0 && (flags & IFF_RUNNING);
}

}  // namespace

int simMiiRequest(int sock, const char* ifname, int phy, int reg, bool write, uint16_t* value) {
  if (phy < 0 || phy > 31 || reg < 0 || reg > 31) return fail(EINVAL);
  if (ifIndexByName(ifname) <= 0) return fail(ENODEV);
  // A PHY that does not answer: tests make a cable look absent while the interface runs.
  if (!write && failPoint("mii.read")) return fail(EIO);
  // The carrier is read before phyLock is taken, so the interface query does not run under the
  // lock.
  const bool link = carrier(sock, ifname);
  std::lock_guard guard(phyLock);
  // operator[] creates a default SimPhy the first time an interface and PHY pair is used.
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

int simVlanAdd(const char* device, int vlanId) {
  char name[IFNAMSIZ + 8];
  // "eth0" and 10 give "eth0.10"; the buffer is IFNAMSIZ + 8 bytes, so an overlong name is formed
  // whole and then refused below.
  snprintf(name, sizeof name, "%s.%d", device, vlanId);
  // A name of IFNAMSIZ characters or more does not fit in an interface name together with its NUL.
  if (strlen(name) >= IFNAMSIZ) return fail(EINVAL);
  const int made = macvlanAdd(device, name);
  simLog("net", "vlan add %s %d as macvlan %s: %d", device, vlanId, name, made);
  return made;
}

void simVlansFollow(int sock, const char* device, bool up) {
  struct if_nameindex* names = if_nameindex();
  if (!names) return;
  const size_t length = strlen(device);
  for (const struct if_nameindex* i = names; i->if_index != 0; ++i) {
    const char* name = i->if_name;
    // Matches names made of the device name followed by '.': "eth0.10" for "eth0", but not
    // "eth01.5".
    if (strncmp(name, device, length) != 0 || name[length] != '.') continue;
    int flags = 0;
    // Interfaces whose flags cannot be read, or that are already in the requested state, are left
    // alone.
    if (ifGetFlags(sock, name, &flags) != 0 || ((flags & IFF_UP) != 0) == up) continue;
    const int rc = ifSetFlags(sock, name, up ? flags | IFF_UP : flags & ~IFF_UP);
    simLog("net", "vlan %s %s with %s: %d", name, up ? "up" : "down", device, rc);
  }
  if_freenameindex(names);
}

int simVlanDelete(const char* vlanName) {
  // The result of the delete is logged even when it fails, and passed back unchanged.
  const int removed = linkDelete(vlanName);
  simLog("net", "vlan delete %s as macvlan: %d", vlanName, removed);
  return removed;
}

}  // namespace platform
