/*
 * Wraps one Linux network interface for the daemon: each NetInterface owns an AF_INET datagram
 * socket (opened by openSocket) and a mutex that its requests take around the platform's calls for
 * flags, IPv4 addresses, netmask, routes, multicast and VLANs. On top of these sits a table of
 * address slots, each naming a VLAN interface or an alias of one (as "eth0.5:2"), which
 * configureSlot, releaseSlot and restoreSlots keep in step with the kernel under one recursive
 * process-wide lock. PHY registers are reached through MII and indirect MMD access at the address
 * set by setPhyModel, and ethtool statistics are fetched into a ByteBuffer that the ethtoolStat*
 * accessors read back. Process-wide objects for eth0, wlan0 and the active interface come last.
 */
#include "net/netif.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/ethtool.h>
#include <net/if.h>
#include <net/route.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/netdev.h"
#include "platform/system.h"
#include "runtime/files.h"
#include "runtime/netsettings.h"
#include "runtime/task.h"
#include "runtime/text.h"

namespace {

// up() writes these bits as the whole flag word instead of adding them to the current flags, while
// down() reads the flags and clears only IFF_UP.
constexpr int kFlagsUp = 0x1043;  // IFF_UP | IFF_BROADCAST | IFF_RUNNING | IFF_MULTICAST
// phyLinkMask reads register 17 of each PHY and takes bit 0x0400 as link; phyResponds flips bit
// 0x4000 of register 0 and flips it back.
constexpr int kPhyVendorStatus = 17;
constexpr uint16_t kPhyVendorLink = 0x0400;
constexpr uint16_t kPhyLoopback = 0x4000;
// mmdAccess reaches a register of an MMD device indirectly through these two MII registers; the
// 0x4000 code in the control register selects data access without address increment.
constexpr int kMmdControl = 13, kMmdData = 14;
constexpr uint16_t kMmdDataNoIncrement = 0x4000;
// ethtoolStats refuses a count above kMaxStatistics, and sizes its buffer for kSpareStatistics
// extra strings.
constexpr int kMaxStatistics = 4096;
constexpr int kSpareStatistics = 64;  // room for a count that grew between the requests

// Read by miiAccess and phyLinkMask; set by setPhyModel.
std::atomic<int> phyAddress{0};
std::atomic<PhyLinkModel> phyModel{PhyLinkModel::kSinglePhy};
// Called by setAddress after each change; null means no hook.
std::atomic<void (*)(bool)> addressLedHook{nullptr};
// Null makes activeInterface fall back to eth0.
std::atomic<NetInterface*> active{nullptr};
// Only phyLinkMask takes it.
std::mutex phyLock;  // one for all interface objects: the PHY registers are shared state

// The object's mutex around one request.
class Locked {
 public:
  // Locks on construction and unlocks when the scope ends, so every return inside a request
  // releases the mutex.
  explicit Locked(pthread_mutex_t& mutex) : mutex_(mutex) { pthread_mutex_lock(&mutex_); }
  ~Locked() { pthread_mutex_unlock(&mutex_); }

 private:
  pthread_mutex_t& mutex_;
};

// Writes "1" into arp_ignore of the named configuration; 1 when the byte was written.
int setArpIgnore(const char* conf) {
  // E.g. conf "all" gives /proc/sys/net/ipv4/conf/all/arp_ignore, mapped through
  // platform::systemPath; 0 when the file cannot be opened or the byte is not written.
  char path[96];
  snprintf(path, sizeof path, "/proc/sys/net/ipv4/conf/%s/arp_ignore", conf);
  const int fd = open(platform::systemPath(path).c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  const bool written = write(fd, "1", 1) == 1;
  close(fd);
  return written ? 1 : 0;
}

// dir must end with a slash: "/sys/class/net/eth0/" and "speed" give "/sys/class/net/eth0/speed".
bool readLine(const char* dir, const char* file, char* out, int size) {
  char path[128];
  snprintf(path, sizeof path, "%s%s", dir, file);
  return readFirstLine(out, size, path);
}

}  // namespace

NetInterface::NetInterface(const char* name) : name_(name) {}

NetInterface::~NetInterface() {
  if (sock_ >= 0) close(sock_);
  pthread_mutex_destroy(&mutex_);
}

// Any earlier socket is closed first, so a second call replaces the descriptor; on 0 sock_ is
// negative and later requests on it fail.
int NetInterface::openSocket() {
  if (sock_ >= 0) close(sock_);
  sock_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  return sock_ >= 0 ? 1 : 0;
}

// --- flags --------------------------------------------------------------------------------------

int NetInterface::getFlags(int& flags, const char* name) {
  // A null name means the object's own interface; a slot name such as "eth0.5:1" addresses that
  // VLAN or alias instead.
  Locked lock(mutex_);
  return platform::ifGetFlags(sock_, name ? name : name_, &flags) == 0 ? 1 : 0;
}

int NetInterface::setFlags(int flags, const char* name) {
  Locked lock(mutex_);
  return platform::ifSetFlags(sock_, name ? name : name_, flags) == 0 ? 1 : 0;
}

// With withRunning both IFF_UP and IFF_RUNNING are required: flags 0x1003 give true without it and
// false with it. Unreadable flags give false.
bool NetInterface::isUp(const char* name, bool withRunning) {
  int flags = 0;
  if (!getFlags(flags, name)) return false;
  const int wanted = withRunning ? IFF_UP | IFF_RUNNING : IFF_UP;
  return (flags & wanted) == wanted;
}

bool NetInterface::isRunning() {
  int flags = 0;
  return getFlags(flags) && (flags & IFF_RUNNING);
}

// Both arp_ignore writes come before the flags and their results are ignored; only the flag
// request decides the result.
int NetInterface::up(const char* name) {
  setArpIgnore("all");
  setArpIgnore("default");
  return setFlags(kFlagsUp, name);
}

// 0 when the flags cannot be read, so nothing is written then.
int NetInterface::down(const char* name) {
  int flags = 0;
  if (!getFlags(flags, name)) return 0;
  return setFlags(flags & ~IFF_UP, name);
}

// --- addresses and routes -----------------------------------------------------------------------

int NetInterface::getAddress(NetAddress& out, const char* subName, int vlanId) {
  // The target is subName when given, else "<name>.<vlanId>" for a vlanId of 0 or more, else the
  // interface itself. out is written only on success but the result tests out.isSet(), so a caller
  // clears out first, as restoreSlots does.
  char vlanName[IFNAMSIZ + 16];
  const char* target = subName;
  if (!target && vlanId >= 0) {
    snprintf(vlanName, sizeof vlanName, "%s.%d", name_, vlanId);
    target = vlanName;
  }
  if (!target) target = name_;
  uint32_t address = 0;
  int rc;
  {
    Locked lock(mutex_);
    rc = platform::ifGetAddress(sock_, target, &address);
  }
  if (rc == 0) out.setIpv4(address);
  return out.isSet() ? 1 : 0;
}

int NetInterface::setAddress(const NetAddress& address, const char* name) {
  const char* target = name ? name : name_;
  const uint32_t wanted = address.ipv4Value();
  bool replaced = false;
  {
    Locked lock(mutex_);
    uint32_t current = 0;
    const bool had = platform::ifGetAddress(sock_, target, &current) == 0 && current != 0;
    // An unchanged address returns at once: no request, no broadcast and no LED hook.
    if (had && current == wanted) return 1;
    if (platform::ifSetAddress(sock_, target, wanted) != 0) {
      perror("ioctl(SIOCSIFADDR)");
      return 0;
    }
    // Read back; 0.0.0.0 removes the address, so there is nothing left to read.
    if (wanted != 0 && platform::ifGetAddress(sock_, target, &current) != 0)
      perror("ioctl(SIOCGIFADDR)");
    replaced = had;
  }
  // The address-changed message goes out only when a nonzero address was replaced, and after the
  // mutex is released.
  if (replaced) {
    TaskMessage message;
    message.flags = kMsgAddressChanged;
    broadcastMessage(message);
  }
  if (auto hook = addressLedHook.load()) hook(address.isSet() && !address.isLinkLocal());
  return 1;
}

int NetInterface::setNetmask(const NetAddress& mask, const char* name) {
  // An implausible mask returns 0 before any request and without a perror line.
  if (!mask.isPlausibleMask()) return 0;
  Locked lock(mutex_);
  if (platform::ifSetNetmask(sock_, name ? name : name_, mask.ipv4Value()) != 0) {
    perror("ioctl(SIOCSIFNETMASK)");
    return 0;
  }
  return 1;
}

int NetInterface::getMac(uint8_t mac[6]) {
  Locked lock(mutex_);
  return platform::ifGetHwAddress(sock_, name_, mac) == 0 ? 1 : 0;
}

int NetInterface::addRoute(const NetAddress& destination, const NetAddress& gateway,
                           const NetAddress& genmask, const char* device) {
  platform::Ipv4Route route;
  route.destination = destination.ipv4Value();
  route.gateway = gateway.ipv4Value();
  route.genmask = genmask.ipv4Value();
  route.flags = RTF_UP | (route.gateway ? RTF_GATEWAY : 0);
  route.device = device ? device : name_;
  route.metric = strchr(route.device, '.') ? 5 : 0;
  Locked lock(mutex_);
  return platform::routeAdd(sock_, route) == 0 ? 1 : 0;
}

int NetInterface::deleteDefaultRoute(const NetAddress& gateway) {
  platform::Ipv4Route route;
  route.gateway = gateway.ipv4Value();
  route.flags = RTF_UP | (route.gateway ? RTF_GATEWAY : 0);
  route.device = name_;
  Locked lock(mutex_);
  return platform::routeDelete(sock_, route) == 0 ? 1 : 0;
}

// The group's Ethernet address comes from multicastMac and is added to the base interface, or to
// "<name>.<vlanId>" for a vlanId of 0 or more.
int NetInterface::joinMulticast(const NetAddress& group, int vlanId) {
  char target[IFNAMSIZ + 16];
  if (vlanId >= 0)
    snprintf(target, sizeof target, "%s.%d", name_, vlanId);
  else
    snprintf(target, sizeof target, "%s", name_);
  uint8_t mac[6];
  multicastMac(mac, group);
  if (platform::ifAddMulticast(sock_, target, mac) != 0) {
    perror("ioctl(SIOCADDMULTI)");
    return 0;
  }
  return 1;
}

// --- VLAN slots ---------------------------------------------------------------------------------

int NetInterface::addVlan(int vlanId) {
  // VLAN ids 0 through 4096 are passed on; others give 0 without a request.
  if (vlanId < 0 || vlanId > 4096) return 0;
  Locked lock(mutex_);
  return platform::vlanAdd(sock_, name_, vlanId) == 0 ? 1 : 0;
}

int NetInterface::deleteVlan(const char* vlanName) {
  Locked lock(mutex_);
  return platform::vlanDelete(sock_, vlanName) == 0 ? 1 : 0;
}

// Negative ids and aliases turn huge as unsigned and are left out: VLAN 5 alias 2 gives
// "eth0.5:2", VLAN -1 alias 0 "eth0:0", VLAN 5 alias -1 "eth0.5". The name is cut to IFNAMSIZ-1
// characters; the result is its length.
int NetInterface::slotName(char* out, int vlanId, int alias) const {
  char name[64];
  int length = snprintf(name, sizeof name, "%s", name_);
  if (static_cast<unsigned>(vlanId) <= 4096)
    length += snprintf(name + length, sizeof name - length, ".%d", vlanId);
  if (static_cast<unsigned>(alias) <= 99)
    snprintf(name + length, sizeof name - length, ":%d", alias);
  name[IFNAMSIZ - 1] = '\0';
  return snprintf(out, IFNAMSIZ, "%s", name);
}

// The slot loops use this as an inclusive last index, so slots 0..slotCount() are in play.
int NetInterface::lastSlot() const { return netSettings().slotCount(); }

namespace {
// The slot table is changed by one caller at a time; held across a whole configure or release.
std::recursive_mutex slotLock;
}  // namespace

// A copy taken under slotLock; an index outside the table gives an empty slot.
AddressSlot NetInterface::slot(int n) {
  std::lock_guard guard(slotLock);
  return n >= 0 && n < kAddressSlots ? slots_[n] : AddressSlot{};
}

// VLAN slots start the search at -1, the VLAN interface itself, untagged ones at 0. With other
// slots of VLAN 5 holding aliases -1 and 0 the result is 1. The search ends, as at most last+1
// slots can be taken.
int NetInterface::freeAlias(int n, int vlanId) const {
  const int last = lastSlot();
  for (int alias = vlanId < 0 ? 0 : -1;; ++alias) {
    bool taken = false;
    for (int m = 0; m <= last && !taken; ++m)
      taken = m != n && slots_[m].address && slots_[m].vlanId == vlanId && slots_[m].alias == alias;
    if (!taken) return alias;
  }
}

// Only the VLAN's owner slot (alias -1) creates the VLAN interface and brings it up; address, mask
// and default route then go onto the slot's name, with each call's result ignored.
void NetInterface::applySlot(int n) {
  const AddressSlot& s = slots_[n];
  char name[IFNAMSIZ];
  slotName(name, s.vlanId, s.alias);
  if (s.vlanId >= 0 && s.alias == -1) {
    addVlan(s.vlanId);
    up(name);
  }
  NetAddress address, mask, gateway;
  address.setIpv4(s.address);
  mask.setIpv4(s.netmask);
  gateway.setIpv4(s.gateway);
  setAddress(address, name);
  setNetmask(mask, name);
  addRoute(ipv4Zero(), gateway, ipv4Zero(), name);
}

// 0 for an index outside 0..lastSlot() or when all four values are unchanged, else 1. The old
// setting is released first, so its interface goes down and an owned VLAN interface is deleted
// before the new one is applied.
int NetInterface::configureSlot(int n, const NetAddress& address, const NetAddress& mask,
                                const NetAddress& gateway, int vlanId) {
  std::lock_guard guard(slotLock);
  if (n < 0 || n > lastSlot()) return 0;
  AddressSlot& s = slots_[n];
  if (s.address == address.ipv4Value() && s.netmask == mask.ipv4Value() &&
      s.gateway == gateway.ipv4Value() && s.vlanId == vlanId)
    return 0;
  releaseSlot(n);
  // The lowest alias number that no other slot of the VLAN uses: counting the other slots would
  // hand out a number that is still taken after a slot in the middle was released.
  s.alias = freeAlias(n, vlanId);
  s.vlanId = vlanId;
  s.address = address.ipv4Value();
  s.netmask = mask.ipv4Value();
  s.gateway = gateway.ipv4Value();
  applySlot(n);
  return 1;
}

// The name goes down, and an owner slot's VLAN interface is deleted; the slot is then emptied
// before restoreSlots runs, so freeAlias no longer counts it.
int NetInterface::releaseSlot(int n) {
  std::lock_guard guard(slotLock);
  if (n < 0 || n >= kAddressSlots || !slots_[n].address) return 0;
  const AddressSlot released = slots_[n];
  char name[IFNAMSIZ];
  slotName(name, released.vlanId, released.alias);
  down(name);
  if (released.vlanId >= 0 && released.alias < 0) deleteVlan(name);
  slots_[n] = AddressSlot{};
  // Deleting a VLAN interface (or the primary address of a subnet) takes the other slots'
  // addresses on it along: put them back now, as no later pass need revisit them.
  restoreSlots(released.vlanId);
  return 1;
}

// Runs with slotLock held by releaseSlot. E.g. releasing owner eth0.5 removes eth0.5:0 with it;
// the slot that held alias 0 finds its address gone, gets alias -1 from freeAlias and, applied
// again, recreates eth0.5. Slots whose address is still present are skipped.
void NetInterface::restoreSlots(int vlanId) {
  const int last = lastSlot();
  for (int m = 0; m <= last; ++m) {
    AddressSlot& s = slots_[m];
    if (!s.address || s.vlanId != vlanId) continue;
    char name[IFNAMSIZ];
    slotName(name, s.vlanId, s.alias);
    NetAddress present;
    present.clear(false);
    if (getAddress(present, name) && present.ipv4Value() == s.address) continue;
    s.alias = freeAlias(m, s.vlanId);
    applySlot(m);
  }
}

// Addresses are left as they are: owner VLAN interfaces are raised again and each slot's default
// route is added once more.
void NetInterface::restoreSlotRoutes() {
  std::lock_guard guard(slotLock);
  const int last = lastSlot();
  for (int n = 0; n <= last; ++n) {
    const AddressSlot& s = slots_[n];
    if (!s.address) continue;
    char name[IFNAMSIZ];
    slotName(name, s.vlanId, s.alias);
    if (s.vlanId >= 0 && s.alias == -1) up(name);
    NetAddress gateway;
    gateway.setIpv4(s.gateway);
    addRoute(ipv4Zero(), gateway, ipv4Zero(), name);
  }
}

// slotLock is held across the loop, so no configure runs in between; releaseSlot and restoreSlots
// retake the recursive lock.
void NetInterface::releaseAllSlots() {
  std::lock_guard guard(slotLock);
  // Aliases first, so that no owner's release has anything left to restore.
  for (int n = lastSlot(); n >= 0; --n) releaseSlot(n);
}

// --- PHY and statistics -------------------------------------------------------------------------

int NetInterface::miiAccess(bool write, int reg, uint16_t& value) {
  // Uses the PHY address of setPhyModel and takes neither the object's mutex nor phyLock.
  const int phy = phyAddress.load();
  const int rc = write ? platform::miiWrite(sock_, name_, phy, reg, value)
                       : platform::miiRead(sock_, name_, phy, reg, &value);
  return rc == 0 ? 1 : 0;
}

// E.g. device 7, register 0x3C: control 0x0007, data 0x003C, control 0x4007, then the data
// register. A write reads the data register into scratch first and writes value only then; any
// failed step gives 0.
int NetInterface::mmdAccess(int device, int reg, bool write, uint16_t& value) {
  uint16_t scratch = 0;
  uint16_t control = static_cast<uint16_t>(device & 31);
  uint16_t address = static_cast<uint16_t>(reg);
  uint16_t data = static_cast<uint16_t>(kMmdDataNoIncrement | (device & 31));
  if (!miiAccess(true, kMmdControl, control) || !miiAccess(true, kMmdData, address) ||
      !miiAccess(true, kMmdControl, data))
    return 0;
  if (!miiAccess(false, kMmdData, write ? scratch : value)) return 0;
  return write ? miiAccess(true, kMmdData, value) : 1;
}

// Register 0 is read, its 0x4000 bit flipped and read again, then flipped back from the second
// read. True only when the two reads differ, i.e. the PHY took the write; the writes' results are
// ignored.
bool NetInterface::phyResponds() {
  uint16_t first = 0, second = 0;
  if (!miiAccess(false, 0, first)) return false;
  uint16_t toggled = first ^ kPhyLoopback;
  miiAccess(true, 0, toggled);
  if (!miiAccess(false, 0, second)) return false;
  toggled = second ^ kPhyLoopback;
  miiAccess(true, 0, toggled);
  return first != second;
}

// kAlwaysLink gives true without a read and leaves mask untouched. Each PHY with link sets the bit
// of its address: PHY 1 with link and, under kTwoPhy, PHY 0 without give mask 0x2 and true. A
// failed read gives false and leaves mask unchanged.
bool NetInterface::phyLinkMask(uint32_t* mask) {
  const PhyLinkModel model = phyModel.load();
  if (model == PhyLinkModel::kAlwaysLink) return true;
  std::lock_guard guard(phyLock);
  uint32_t bits = 0;
  auto readLink = [&](int phy) {
    uint16_t value = 0;
    if (platform::miiRead(sock_, name_, phy, kPhyVendorStatus, &value) != 0) return false;
    if ((value & kPhyVendorLink) && phy < 32) bits |= 1u << phy;
    return true;
  };
  if (!readLink(phyAddress.load())) return false;
  if (model == PhyLinkModel::kTwoPhy && !readLink(0)) return false;
  if (mask) *mask = bits;
  return bits != 0;
}

namespace {
constexpr int kStringsHeader = 12;  // ethtool_gstrings: cmd, string_set, len
constexpr int kStatsHeader = 8;     // ethtool_stats: cmd, n_stats

// The strings block comes first and the stats block follows; with 2 statistics the stats header
// starts at 12 + 32*2 = 76.
int statsOffset(int n) { return kStringsHeader + ETH_GSTRING_LEN * n; }

void putWords(char* at, uint32_t a, uint32_t b) {
  memcpy(at, &a, 4);
  memcpy(at + 4, &b, 4);
}
uint32_t wordAt(const char* at) {
  uint32_t value;
  memcpy(&value, at, 4);
  return value;
}
}  // namespace

int NetInterface::ethtoolStats(ByteBuffer& buffer) {
  // The info struct followed by one 32-bit word into which the kernel writes the count of the one
  // set asked for.
  alignas(8) unsigned char sset[sizeof(ethtool_sset_info) + sizeof(uint32_t)] = {};
  ethtool_sset_info info{};
  info.cmd = ETHTOOL_GSSET_INFO;
  info.sset_mask = 1ULL << ETH_SS_STATS;
  memcpy(sset, &info, sizeof info);
  int rc;
  {
    Locked lock(mutex_);
    rc = platform::ethtoolRequest(sock_, name_, sset);
  }
  if (rc != 0) {
    buffer.release();
    return 0;
  }
  memcpy(&info, sset, sizeof info);
  uint32_t count = 0;
  // A driver without this set clears its bit in sset_mask, and count stays 0.
  if (info.sset_mask & (1ULL << ETH_SS_STATS)) memcpy(&count, sset + sizeof info, sizeof count);
  if (count > kMaxStatistics) {
    buffer.release();
    return 0;
  }
  const int n = static_cast<int>(count);
  // With 3 statistics: 12 + 96 + 8 + 24 = 140 bytes, reserved as 140 + 32*64 = 2188. With 0 no
  // further request is made and the length becomes 20.
  const int size = statsOffset(n) + kStatsHeader + 8 * n;
  // The kernel writes its own current count whatever length is passed: spare room keeps a count
  // that grew meanwhile inside the buffer, and the mismatch then fails the request.
  if (!buffer.reserve(size + ETH_GSTRING_LEN * kSpareStatistics)) return 0;
  memset(buffer.base, 0, static_cast<size_t>(buffer.capacity));
  char* strings = buffer.base;
  char* stats = buffer.base + statsOffset(n);
  putWords(strings, ETHTOOL_GSTRINGS, ETH_SS_STATS);
  memcpy(strings + 8, &count, 4);
  putWords(stats, ETHTOOL_GSTATS, count);
  if (n > 0) {
    bool ok;
    {
      Locked lock(mutex_);
      ok = platform::ethtoolRequest(sock_, name_, strings) == 0;
    }
    // The kernel writes its current count back into the header; a different one means the set
    // changed between requests.
    ok = ok && wordAt(strings + 8) == count;
    if (ok) {
      Locked lock(mutex_);
      ok = platform::ethtoolRequest(sock_, name_, stats) == 0;
    }
    ok = ok && wordAt(stats + 4) == count;
    if (!ok) {
      buffer.release();
      return 0;
    }
  }
  buffer.length = size;
  return 1;
}

// The count is read from the strings header and accepted only when the buffer's length covers both
// blocks for it; otherwise 0, which makes the other accessors return nothing.
int ethtoolStatCount(const ByteBuffer& buffer) {
  if (!buffer.base || buffer.length < kStringsHeader + kStatsHeader) return 0;
  const int n = static_cast<int>(wordAt(buffer.base + 8));
  return n >= 0 && n <= kMaxStatistics && buffer.length >= statsOffset(n) + kStatsHeader + 8 * n
             ? n
             : 0;
}

// The name points into the buffer and need not end in a NUL; length is bounded by strnlen to
// ETH_GSTRING_LEN.
const char* ethtoolStatName(const ByteBuffer& buffer, int i, int* length) {
  if (i < 0 || i >= ethtoolStatCount(buffer)) return nullptr;
  const char* name = buffer.base + kStringsHeader + ETH_GSTRING_LEN * i;
  if (length) *length = static_cast<int>(strnlen(name, ETH_GSTRING_LEN));
  return name;
}

// With 3 statistics, value 1 lies at 12 + 96 + 8 + 8 = 124.
uint64_t ethtoolStatValue(const ByteBuffer& buffer, int i) {
  const int n = ethtoolStatCount(buffer);
  if (i < 0 || i >= n) return 0;
  uint64_t value;
  memcpy(&value, buffer.base + statsOffset(n) + kStatsHeader + 8 * i, sizeof value);
  return value;
}

// -1 when a sysfs file cannot be read. Speed and duplex are added only when the raw operstate is
// "up": "1000" and "full" give " 1000Mbit full duplex". The result is the text's length, or size-1
// when it was cut.
int NetInterface::linkStateText(char* buffer, int size) {
  if (!buffer || size < 1) return -1;
  char dir[64];
  snprintf(dir, sizeof dir, "/sys/class/net/%s/", name_);
  char state[33];
  if (!readLine(dir, "operstate", state, sizeof state)) return -1;
  std::string text = getmuText(state);
  if (strcmp(state, "up") == 0) {
    char speed[33], duplex[33];
    if (!readLine(dir, "speed", speed, sizeof speed) ||
        !readLine(dir, "duplex", duplex, sizeof duplex))
      return -1;
    char details[96];
    snprintf(details, sizeof details, " %dMbit %s duplex", atoi(speed), duplex);
    text += details;
  }
  return snprintf(buffer, static_cast<size_t>(size), "%s", text.c_str()) < size
             ? static_cast<int>(text.size())
             : size - 1;
}

// --- process-wide objects -----------------------------------------------------------------------

void setPhyModel(int address, PhyLinkModel model) {
  // Two separate stores; miiAccess and phyLinkMask read them.
  phyAddress.store(address);
  phyModel.store(model);
}

void setAddressLedHook(void (*hook)(bool configured)) { addressLedHook.store(hook); }

// A function-local static, built on first use and shared by all callers; wlan0Interface follows
// the same pattern.
NetInterface& eth0Interface() {
  static NetInterface eth0("eth0");
  return eth0;
}

NetInterface& wlan0Interface() {
  static NetInterface wlan0("wlan0");
  return wlan0;
}

NetInterface* activeInterface() {
  NetInterface* iface = active.load();
  return iface ? iface : &eth0Interface();
}

void setActiveInterface(NetInterface* iface) { active.store(iface); }

// Descriptors below 1 give 0 without a call. The name, e.g. "eth0.10" with the management VLAN on,
// is limited to 16 bytes; the call's own result (0 or -1) is returned.
int force2face(int fd) {
  if (fd < 1) return 0;
  const NetSettings settings = netSettings();
  char name[32] = {};
  if (settings.mgmtVlan)
    snprintf(name, 16, "%s.%d", activeInterface()->name(), settings.mgmtVlanId);
  else
    snprintf(name, 16, "%s", activeInterface()->name());
  return setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, sizeof name);
}
