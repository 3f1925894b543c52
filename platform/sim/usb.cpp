/*
 * Simulates the kernel's usbfs in-process. Descriptions plugged into one global Sim become Devices
 * with a bus, a devnum and published sysfs entries. Opening a device node maps its minor number to
 * a Device and returns one end of a socket pair, whose epoll writability tracks completed URBs.
 * Ioctls are validated much as usbfs does, then queue URBs on the device's pending list; pump
 * completes what the device model can finish, in order per endpoint, into the handle's completed
 * queue, where REAPURBNDELAY collects them. All state is guarded by Sim::lock: the public entry
 * points take it, and the Locked helpers expect it held.
 */
#include "platform/sim/usb.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <linux/usb/ch9.h>
#include <linux/usbdevice_fs.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "platform/format.h"
#include "platform/paths.h"
#include "platform/sim/log.h"
#include "platform/sim/usbdesc.h"
#include "platform/usbfs.h"
#include "platform/sim/usbsysfs.h"
#include "platform/system.h"

namespace platform {
namespace {

// The major number a node must carry for simUsbfsOpen to accept it. The minor encodes the bus and
// devnum, 128 per bus.
constexpr int kUsbDeviceMajor = 189;
// The kernel's default usbfs_memory_mb, in MiB.
constexpr unsigned long kDefaultUsbfsMemoryMb = 16;
// What one URB costs besides its buffer, roughly the kernel's async and urb records.
constexpr size_t kUrbOverhead = 256;
// doSubmit refuses buffer lengths at or above this. The comparison is done as unsigned, so
// negative lengths fail too.
constexpr unsigned kXferMax = UINT_MAX / 2 - 1000000;
constexpr int kMaxIsoPackets = 128;
constexpr unsigned kMaxIsoPacketLength = 98304;
constexpr size_t kMaxControlLength = 4096;
// Once an interface's loopback queue holds this many bytes, OUT URBs wait. The check comes before
// adding, so one URB may push the total past it.
constexpr size_t kLoopbackLimit = size_t(1) << 20;
// The per-endpoint report queue cap; simUsbQueueReport returns -ENOSPC beyond it.
constexpr size_t kMaxQueuedReports = 1024;
constexpr size_t kMaxReport = 1024;
// doSubmit refuses any flag outside this set with -EINVAL.
constexpr unsigned kAllowedUrbFlags = USBDEVFS_URB_SHORT_NOT_OK | USBDEVFS_URB_ISO_ASAP |
                                      USBDEVFS_URB_BULK_CONTINUATION | USBDEVFS_URB_NO_FSBR |
                                      USBDEVFS_URB_ZERO_PACKET | USBDEVFS_URB_NO_INTERRUPT;
// Claimable interface numbers run from 0 up to this value minus one, one bit each in
// Handle::claimed.
constexpr unsigned kMaxClaimable = 8 * sizeof(unsigned long);

struct Handle;

// An in-flight URB. It is owned by Device::pending until complete moves it into Handle::completed,
// and is freed at reap or close.
struct Urb {
  usbdevfs_urb* user = nullptr;  // identity, and where the results go at reap
  Handle* handle = nullptr;
  uint8_t type = 0;
  uint8_t endpoint = 0;
  // For control URBs, the direction comes from bmRequestType in the setup packet, not from the
  // endpoint address.
  bool in = false;
  // Stays -1 for URBs on the default control endpoint, which need no claimed interface.
  int ifnum = -1;
  unsigned flags = 0;
  uint8_t setup[8] = {};
  unsigned char* userBuffer = nullptr;  // data stage in the caller's memory
  int length = 0;                       // data stage length
  std::vector<uint8_t> data;            // OUT data taken at submit, IN data until reaped
  int actual = 0;
  int status = 0;
  std::vector<usbdevfs_iso_packet_desc> packets;
  // The amount charged to Sim::memory at submit and given back at reap or close.
  size_t memory = 0;
};

struct Device;

// One open descriptor. It is owned by Sim::handles, and Device::handles and Urb::handle point at
// it.
struct Handle {
  int fd = -1;      // the caller's descriptor: one end of a socket pair
  int ctlFd = -1;   // our duplicate of it, to fill its send queue
  int peerFd = -1;  // the other end; closed when the device goes
  std::shared_ptr<Device> dev;
  // Taken from the open flags. Every ioctl needs writable, and read needs readable.
  bool readable = false, writable = false;
  // The read offset into Device::stream. lseek may make it negative, in which case read refuses
  // with -EINVAL.
  off_t pos = 0;
  // Bit n is set while this handle holds interface n; Device::claims maps the same interfaces back
  // to the handle.
  uint64_t claimed = 0;
  // Finished URBs awaiting reap, oldest first.
  std::deque<std::unique_ptr<Urb>> completed;
  bool ready = false;  // send queue drained: EPOLLOUT
};

// Shared between Sim::devices and every handle opened on it, so an unplugged device lives on until
// its last descriptor closes.
struct Device {
  std::shared_ptr<const UsbDeviceDesc> desc;
  std::string name;  // sysfs name
  std::string id;    // "BBB/DDD" in the log
  int bus = 0, devnum = 0;
  // Set at unplug. Requests other than reap then get -ENODEV.
  bool gone = false;
  // An index into desc->configs, not bConfigurationValue; -1 means unconfigured.
  int config = -1;                 // active configuration index (the kernel's view)
  std::map<int, int> alts;         // interface → alternate setting (the kernel's view)
  std::map<int, Handle*> claims;   // interface → claiming descriptor
  // Holds the bConfigurationValue, which control requests read and set, unlike config.
  int deviceConfig = 0;            // what the device itself was told by control requests
  std::map<int, int> deviceAlts;
  // Endpoint addresses whose URBs complete with -EPIPE until the halt is cleared.
  std::set<uint8_t> halted;
  std::map<int, std::deque<std::vector<uint8_t>>> loop;  // loopback data per interface
  // The byte total of each interface's loopback queue, compared with kLoopbackLimit.
  std::map<int, size_t> loopBytes;
  // Input reports waiting for IN URBs, keyed by IN endpoint address.
  std::map<uint8_t, std::deque<std::vector<uint8_t>>> reports;
  std::list<std::unique_ptr<Urb>> pending;  // in submission order
  std::vector<Handle*> handles;
  // The bytes read() returns, built once at plug.
  std::vector<uint8_t> stream;
  // The sysfs generation currently published; republish replaces it.
  unsigned gen = 0;
  std::vector<std::string> links;
};

// A device taken off, or kept off, a powered-down port. It is plugged again when that port powers
// on.
struct Held {
  int port;
  std::shared_ptr<const UsbDeviceDesc> desc;
};

struct Sim {
  std::mutex lock;
  std::vector<std::shared_ptr<Device>> devices;
  std::map<int, std::unique_ptr<Handle>> handles;  // by the caller's descriptor
  // The next devnum to try on each bus; a bus starts at 2.
  std::map<int, int> nextDevnum;                   // per bus
  // A counter for sysfs generations; each publish takes a fresh one.
  unsigned nextGen = 1;
  // The sum of Urb::memory over URBs not yet reaped or freed.
  size_t memory = 0;
  size_t memoryLimit = kDefaultUsbfsMemoryMb << 20;  // read again at every open and at a refusal
  // Ports that are powered off. plugLocked holds any device whose port is in this set instead of
  // plugging it.
  std::set<int> offPorts;
  // The last map given to simUsbPortPower, consulted by plugLocked.
  SimUsbPortMap portOf;
  std::vector<Held> held;
};

// Never destroyed: descriptors and the control thread may outlive static destruction.
Sim& sim() {
  static Sim* s = new Sim;
  return *s;
}

// The usbfs memory limit in bytes as the tunable under the root gives it: the kernel's default
// when the file is missing or unreadable, no limit for 0.
size_t usbfsMemoryLimit() {
  // "e" opens the file close-on-exec.
  FILE* file = fopen(systemPath(kUsbfsMemoryTunable).c_str(), "re");
  unsigned long mebibytes = kDefaultUsbfsMemoryMb;
  if (file) {
    if (fscanf(file, "%lu", &mebibytes) != 1) mebibytes = kDefaultUsbfsMemoryMb;
    fclose(file);
  }
  // Example: a file holding 64 gives 64 << 20 = 67108864 bytes. A file holding 0 gives SIZE_MAX,
  // which acts as no limit.
  return mebibytes == 0 ? SIZE_MAX : static_cast<size_t>(mebibytes) << 20;
}

// ---------------------------------------------------------------------------------------------
// Log

std::string hex(const uint8_t* p, size_t n, size_t max = 64) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n && i < max; ++i) {
    // Lower-case digits, two per byte. Example: {0x12, 0xab} gives "12ab". Bytes past max are
    // replaced by "...".
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 15];
  }
  if (n > max) out += "...";
  return out;
}

std::string result(long r) {
  // A negative value becomes "-" followed by usbErrnoName of its magnitude, and anything else
  // becomes its decimal number.
  return r < 0 ? "-" + usbErrnoName(static_cast<int>(-r)) : std::to_string(r);
}

void logLine(Sim&, const std::string& line) { simLogLine("usb", line); }

// Whether usbfs requests (ioctls, reads, seeks) are logged: unless KVD_SIM_USB_QUIET is set and
// not "0" when the process first asks. Benchmarks set it so as not to measure the log; opens,
// closes and device events are logged either way.
bool logRequests() {
  // Computed once on first use, so changing the environment later has no effect.
  static const bool on = [] {
    const char* quiet = std::getenv("KVD_SIM_USB_QUIET");
    return !quiet || !*quiet || strcmp(quiet, "0") == 0;
  }();
  return on;
}

const char* typeName(int type) {
  switch (type) {
    case USBDEVFS_URB_TYPE_ISO: return "iso";
    case USBDEVFS_URB_TYPE_INTERRUPT: return "interrupt";
    case USBDEVFS_URB_TYPE_CONTROL: return "control";
    case USBDEVFS_URB_TYPE_BULK: return "bulk";
  }
  return "?";
}

// ---------------------------------------------------------------------------------------------
// Readiness of a descriptor for epoll

// The send buffer is as small as the kernel allows (about 4.5 KiB): one non-blocking write
// larger than it fills it (the write is cut short where it would block), one read of that size
// empties it.
constexpr size_t kQueueFill = 8192;

// Writes until a write comes back short or fails, which means the socket would block. The caller's
// end then shares this full send queue and polls as not writable.
void fillSendQueue(int fd) {
  static const char kZeros[kQueueFill] = {};
  while (::write(fd, kZeros, sizeof kZeros) == static_cast<ssize_t>(sizeof kZeros)) {
  }
}

void drainReceiveQueue(int fd) {
  char buffer[kQueueFill];
  // Reading the peer's receive queue empty frees the send buffer, so the caller's end polls as
  // writable.
  while (::read(fd, buffer, sizeof buffer) == static_cast<ssize_t>(sizeof buffer)) {
  }
}

// Writable exactly while a completion waits, as usbfs reports EPOLLOUT; only for descriptors
// open for writing.
void updateReady(Handle& h) {
  // After hangUp the pair is broken and readiness is no longer tracked.
  if (h.peerFd < 0) return;
  bool want = h.writable && !h.completed.empty();
  if (want == h.ready) return;
  // Acts only when the wanted state differs from ready, so repeated calls cost no system calls.
  if (want)
    drainReceiveQueue(h.peerFd);
  else
    fillSendQueue(h.ctlFd);
  h.ready = want;
}

// Closing the other end while it holds unread data gives this end EPOLLHUP and EPOLLERR.
void hangUp(Handle& h) {
  if (h.peerFd < 0) return;
  // When ready, the queue was drained, so one byte is written so that the close below leaves
  // unread data behind. When not ready, the fill bytes are still queued.
  if (h.ready) {
    char byte = 0;
    ssize_t n = ::write(h.ctlFd, &byte, 1);
    (void)n;
  }
  ::close(h.peerFd);
  h.peerFd = -1;
}

// ---------------------------------------------------------------------------------------------
// Descriptor lookups in the kernel's view of the device

const UsbConfigDesc* activeConfig(const Device& d) {
  // d.config indexes desc->configs; the result is null while unconfigured.
  return d.config >= 0 ? &d.desc->configs[d.config] : nullptr;
}

bool hasInterface(const Device& d, unsigned ifnum) {
  const UsbConfigDesc* c = activeConfig(d);
  if (!c) return false;
  for (const UsbAltSettingDesc& a : c->alts)
    if (a.number == ifnum) return true;
  return false;
}

const UsbAltSettingDesc* currentAlt(const Device& d, int ifnum) {
  const UsbConfigDesc* c = activeConfig(d);
  if (!c) return nullptr;
  auto cur = d.alts.find(ifnum);
  // An interface with no entry in alts is at alternate setting 0.
  int alt = cur == d.alts.end() ? 0 : cur->second;
  for (const UsbAltSettingDesc& a : c->alts)
    if (a.number == ifnum && a.alternate == alt) return &a;
  return nullptr;
}

// The interface whose alternate settings (any of them) hold the endpoint.
int findInterfaceOfEndpoint(const Device& d, unsigned ep) {
  // Only the direction bit and the four number bits are allowed. Example: 0x81 passes, 0x90 gives
  // -EINVAL.
  if (ep & ~(USB_DIR_IN | 0xfu)) return -EINVAL;
  const UsbConfigDesc* c = activeConfig(d);
  // -ESRCH while unconfigured; -ENOENT when no alternate setting has the endpoint.
  if (!c) return -ESRCH;
  for (const UsbAltSettingDesc& a : c->alts)
    for (const UsbEndpointDesc& e : a.endpoints)
      if (e.address == ep) return a.number;
  return -ENOENT;
}

// The endpoint in the current alternate setting of its interface.
const UsbEndpointDesc* activeEndpoint(const Device& d, unsigned ep,
                                      const UsbAltSettingDesc** owner = nullptr) {
  const UsbConfigDesc* c = activeConfig(d);
  if (!c) return nullptr;
  for (const UsbAltSettingDesc& a : c->alts) {
    // Skips alternate settings that are not current, so an endpoint of an inactive alternate is
    // not found.
    if (currentAlt(d, a.number) != &a) continue;
    for (const UsbEndpointDesc& e : a.endpoints)
      if (e.address == ep) {
        if (owner) *owner = &a;
        return &e;
      }
  }
  return nullptr;
}

// Any endpoint of the active configuration (for halts set from outside).
bool configHasEndpoint(const Device& d, unsigned ep) {
  // Searches every alternate setting, unlike activeEndpoint.
  return findInterfaceOfEndpoint(d, ep) >= 0;
}

// ---------------------------------------------------------------------------------------------
// Claims

int claimInterface(Handle& h, unsigned ifnum) {
  Device& d = *h.dev;
  if (ifnum >= kMaxClaimable) return -EINVAL;
  // Claiming again through the same handle succeeds before the interface is looked up. An
  // interface held by another handle gives -EBUSY.
  if (h.claimed & (uint64_t(1) << ifnum)) return 0;
  if (!hasInterface(d, ifnum)) return -ENOENT;
  if (d.claims.count(ifnum)) return -EBUSY;
  d.claims[ifnum] = &h;
  h.claimed |= uint64_t(1) << ifnum;
  return 0;
}

// The interface must be claimed by h; an unclaimed one is claimed for it.
int checkInterface(Handle& h, unsigned ifnum) {
  // An unconfigured device gives -EHOSTUNREACH before any claim is tried.
  if (h.dev->config < 0) return -EHOSTUNREACH;
  if (ifnum >= kMaxClaimable) return -EINVAL;
  if (h.claimed & (uint64_t(1) << ifnum)) return 0;
  return claimInterface(h, ifnum);
}

int checkControlRecipient(Handle& h, uint8_t requestType, uint8_t request, uint16_t index) {
  Device& d = *h.dev;
  // Vendor requests skip every claim check.
  if ((requestType & USB_TYPE_MASK) == USB_TYPE_VENDOR) return 0;
  // The printer class's GET_DEVICE_ID is always let through.
  if (requestType == 0xa1 && request == 0) {
    const UsbConfigDesc* c = activeConfig(d);
    if (c)
      for (const UsbAltSettingDesc& a : c->alts)
        if (a.number == (index >> 8) && a.alternate == (index & 0xff) && a.cls == USB_CLASS_PRINTER)
          return 0;
  }
  // From here on only the low byte names the interface or endpoint.
  index &= 0xff;
  switch (requestType & USB_RECIP_MASK) {
    case USB_RECIP_ENDPOINT: {
      // Endpoint 0 in either direction needs no claim.
      if ((index & ~USB_DIR_IN) == 0) return 0;
      int r = findInterfaceOfEndpoint(d, index);
      // The opposite direction is also tried. Example: index 0x02 still finds the interface that
      // holds only 0x82.
      if (r < 0) r = findInterfaceOfEndpoint(d, index ^ USB_DIR_IN);
      return r < 0 ? r : checkInterface(h, r);
    }
    case USB_RECIP_INTERFACE:
      return checkInterface(h, index);
  }
  // Device and other recipients need no claim.
  return 0;
}

// ---------------------------------------------------------------------------------------------
// The device's side of control requests

int copyAnswer(const std::vector<uint8_t>& answer, uint8_t* in, size_t wLength) {
  // The answer is cut to wLength. Example: an 18-byte device descriptor asked for with wLength 8
  // gives 8 bytes.
  size_t n = std::min(answer.size(), wLength);
  if (n) memcpy(in, answer.data(), n);
  return static_cast<int>(n);
}

void clearInterfaceHalts(Device& d, const UsbAltSettingDesc* a) {
  if (!a) return;
  for (const UsbEndpointDesc& e : a->endpoints) d.halted.erase(e.address);
}

// Answers one control request as the device would; returns the data length or -errno
// (-EPIPE for a stall).
int deviceRequest(Device& d, const uint8_t* setup, const uint8_t* out, uint8_t* in) {
  const UsbDeviceDesc& desc = *d.desc;
  uint8_t type = setup[0], request = setup[1];
  uint16_t value = setup[2] | setup[3] << 8, index = setup[4] | setup[5] << 8;
  uint16_t wLength = setup[6] | setup[7] << 8;
  bool isIn = type & USB_DIR_IN;
  (void)out;

  // Scripted answers in the description come first, and the first match wins. A negative value or
  // index in an answer matches anything. OUT Data and Ok answers report wLength, meaning all data
  // was taken.
  for (const UsbControlAnswer& a : desc.answers) {
    if (a.requestType != type || a.request != request) continue;
    if ((a.value >= 0 && a.value != value) || (a.index >= 0 && a.index != index)) continue;
    switch (a.kind) {
      case UsbControlAnswer::Data: return isIn ? copyAnswer(a.data, in, wLength) : wLength;
      case UsbControlAnswer::Ok: return isIn ? 0 : wLength;
      case UsbControlAnswer::Stall: return -EPIPE;
      case UsbControlAnswer::Timeout: return -ETIMEDOUT;
      case UsbControlAnswer::Fail: return -a.error;
    }
  }
  // A non-standard request with no scripted answer stalls.
  if ((type & USB_TYPE_MASK) != USB_TYPE_STANDARD) return -EPIPE;

  // Looks up a configuration by bConfigurationValue.
  auto findConfig = [&](int v) -> const UsbConfigDesc* {
    for (const UsbConfigDesc& c : desc.configs)
      if (c.value == v) return &c;
    return nullptr;
  };
  // Uses the device's own configuration, deviceConfig, not the kernel's view.
  auto findAlt = [&](int ifnum, int alt) -> const UsbAltSettingDesc* {
    const UsbConfigDesc* c = findConfig(d.deviceConfig);
    if (!c) return nullptr;
    for (const UsbAltSettingDesc& a : c->alts)
      if (a.number == ifnum && a.alternate == alt) return &a;
    return nullptr;
  };
  // The key puts bmRequestType in the high byte and bRequest in the low byte. Example:
  // GET_DESCRIPTOR to the device, IN, is (0x80 << 8) | 6.
  switch ((type << 8) | request) {
    case (USB_DIR_IN << 8) | USB_REQ_GET_DESCRIPTOR: {
      // The high byte of wValue is the descriptor type and the low byte is its index.
      uint8_t kind = value >> 8, i = value & 0xff;
      if (kind == USB_DT_DEVICE) return copyAnswer(usbDeviceDescriptor(desc), in, wLength);
      if (kind == USB_DT_CONFIG) {
        // A configuration descriptor's index is its position in desc.configs.
        if (i >= desc.configs.size()) return -EPIPE;
        return copyAnswer(usbConfigDescriptors(desc, i), in, wLength);
      }
      if (kind == USB_DT_STRING) {
        if (desc.languages.empty()) return -EPIPE;
        // String index 0 returns the language list.
        if (i == 0) return copyAnswer(usbLanguageDescriptor(desc), in, wLength);
        auto s = desc.strings.find(i);
        if (s == desc.strings.end()) return -EPIPE;
        return copyAnswer(s->second, in, wLength);
      }
      return -EPIPE;
    }
    case (USB_DIR_IN << 8) | USB_REQ_GET_STATUS: {
      const UsbConfigDesc* c = findConfig(d.deviceConfig);
      // Bit 0 (self-powered) is taken from attribute bit 0x40 of the current configuration.
      uint8_t status[2] = {static_cast<uint8_t>(c && (c->attributes & 0x40) ? 1 : 0), 0};
      return copyAnswer({status, status + 2}, in, wLength);
    }
    case ((USB_DIR_IN | USB_RECIP_INTERFACE) << 8) | USB_REQ_GET_STATUS:
      if (!findAlt(index & 0xff, 0)) return -EPIPE;
      return copyAnswer({0, 0}, in, wLength);
    case ((USB_DIR_IN | USB_RECIP_ENDPOINT) << 8) | USB_REQ_GET_STATUS:
      // The halt bit comes straight from the halted set, without checking that the endpoint
      // exists.
      return copyAnswer({static_cast<uint8_t>(d.halted.count(index & 0xff) ? 1 : 0), 0}, in,
                        wLength);
    case (USB_DIR_IN << 8) | USB_REQ_GET_CONFIGURATION:
      return copyAnswer({static_cast<uint8_t>(d.deviceConfig)}, in, wLength);
    // The key for an OUT standard device request is the bare request code. Value 0 unconfigures
    // the device, and any other value must name a configuration.
    case USB_REQ_SET_CONFIGURATION:
      if (value != 0 && !findConfig(value)) return -EPIPE;
      d.deviceConfig = value;
      d.deviceAlts.clear();
      d.halted.clear();
      return 0;
    case ((USB_DIR_IN | USB_RECIP_INTERFACE) << 8) | USB_REQ_GET_INTERFACE: {
      if (!findAlt(index & 0xff, 0)) return -EPIPE;
      auto a = d.deviceAlts.find(index & 0xff);
      return copyAnswer({static_cast<uint8_t>(a == d.deviceAlts.end() ? 0 : a->second)}, in,
                        wLength);
    }
    case (USB_RECIP_INTERFACE << 8) | USB_REQ_SET_INTERFACE: {
      // The alternate setting is looked up in the device's configuration. Choosing it clears that
      // setting's halts.
      const UsbAltSettingDesc* a = findAlt(index & 0xff, value);
      if (!a) return -EPIPE;
      d.deviceAlts[index & 0xff] = value;
      clearInterfaceHalts(d, a);
      return 0;
    }
    case (USB_RECIP_ENDPOINT << 8) | USB_REQ_CLEAR_FEATURE:
    case (USB_RECIP_ENDPOINT << 8) | USB_REQ_SET_FEATURE:
      // Only ENDPOINT_HALT on an endpoint of the kernel's active configuration is accepted;
      // anything else stalls.
      if (value != USB_ENDPOINT_HALT || !configHasEndpoint(d, index & 0xff)) return -EPIPE;
      if (request == USB_REQ_SET_FEATURE)
        d.halted.insert(index & 0xff);
      else
        d.halted.erase(index & 0xff);
      return 0;
    // Device and interface features are accepted and ignored.
    case USB_REQ_CLEAR_FEATURE:
    case USB_REQ_SET_FEATURE:
      return 0;
  }
  return -EPIPE;
}

// ---------------------------------------------------------------------------------------------
// Transfers

// The source's bytes: offset modulo 63, copied from whole periods rather than computed per byte.
void fillPattern(uint8_t* p, size_t n) {
  // 63 * 64 bytes is a whole number of periods, so each copied chunk starts in phase. Example: n =
  // 5000 copies 4032 bytes, then 968 more starting at 0, which equals 4032 % 63.
  static const std::array<uint8_t, 63 * 64> kPeriods = [] {
    std::array<uint8_t, 63 * 64> bytes{};
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i % 63);
    return bytes;
  }();
  for (size_t done = 0; done < n;) {
    const size_t k = std::min(n - done, kPeriods.size());
    memcpy(p + done, kPeriods.data(), k);
    done += k;
  }
}

// Largest payload of one isochronous packet of the endpoint.
unsigned isoPayload(const UsbEndpointDesc& e) {
  // The low 11 bits give the packet size and bits 11–12 give the extra transactions. Example:
  // 0x1400 gives 1024 × 3 = 3072.
  return (e.maxPacket & 0x7ff) * (1 + ((e.maxPacket >> 11) & 3));
}

// Tries to finish the URB as the device would now; false leaves it pending.
bool tryComplete(Device& d, Urb& u, bool& loopChanged) {
  if (u.type == USBDEVFS_URB_TYPE_CONTROL) {
    // Control URBs always complete at once. An IN buffer is sized to wLength for deviceRequest to
    // fill, then cut to the length answered.
    if (u.in) u.data.assign(u.length, 0);
    int r = deviceRequest(d, u.setup, u.data.data(), u.data.data());
    u.status = r < 0 ? r : 0;
    u.actual = r < 0 ? 0 : r;
    if (u.in) u.data.resize(u.actual);
    return true;
  }
  const UsbAltSettingDesc* alt = nullptr;
  const UsbEndpointDesc* ep = activeEndpoint(d, u.endpoint, &alt);
  // The endpoint is no longer in the current alternate setting, for example after a SET_INTERFACE.
  if (!ep) {
    u.status = -ENOENT;
    return true;
  }
  if (d.halted.count(u.endpoint)) {
    u.status = -EPIPE;
    // A halt fails every packet of an iso URB, not only the URB as a whole.
    for (usbdevfs_iso_packet_desc& p : u.packets) p.status = static_cast<unsigned>(-EPIPE);
    return true;
  }
  bool iso = u.type == USBDEVFS_URB_TYPE_ISO;
  switch (alt->model) {
    case UsbModel::Loopback: {
      // The loopback model never completes iso URBs, so they stay pending until killed.
      if (iso) return false;
      auto& queue = d.loop[alt->number];
      size_t& bytes = d.loopBytes[alt->number];
      if (u.in) {
        if (queue.empty()) return false;
        std::vector<uint8_t>& front = queue.front();
        size_t n = std::min<size_t>(front.size(), u.length);
        // An IN URB shorter than the front packet takes its head, and the rest stays for the next
        // IN. Example: a 100-byte packet and an IN of 64 leave 36 bytes queued.
        if (n == front.size()) {
          // The whole packet fits: hand its bytes over rather than copying them.
          u.data = std::move(front);
          queue.pop_front();
        } else {
          u.data.assign(front.begin(), front.begin() + n);
          front.erase(front.begin(), front.begin() + n);
        }
        bytes -= n;
        u.actual = static_cast<int>(n);
      } else {
        // The OUT URB waits while the queue is at the limit, and completes once INs have drained
        // it.
        if (bytes >= kLoopbackLimit) return false;
        // An OUT URB gives back no data: its bytes move into the device's queue.
        bytes += u.data.size();
        u.actual = u.length;
        queue.push_back(std::move(u.data));
        u.data.clear();
      }
      // Tells pump to rescan, because data moved in or out of the queue.
      loopChanged = true;
      break;
    }
    case UsbModel::Reports: {
      if (iso) return false;
      if (u.in) {
        auto& queue = d.reports[u.endpoint];
        // An IN URB waits until a report is queued.
        if (queue.empty()) return false;
        std::vector<uint8_t> report = std::move(queue.front());
        queue.pop_front();
        size_t n = std::min<size_t>(report.size(), u.length);
        u.data.assign(report.begin(), report.begin() + n);
        u.actual = static_cast<int>(n);
        // A report longer than the buffer is cut to it and the rest is dropped. The URB still
        // reports the bytes it got, with status -EOVERFLOW.
        if (report.size() > static_cast<size_t>(u.length)) u.status = -EOVERFLOW;
      } else {
        // OUT data to a report model is accepted and dropped.
        u.actual = u.length;
      }
      break;
    }
    case UsbModel::Iso:
    case UsbModel::SourceSink:
      if (iso) {
        // Each packet sits at the sum of the requested lengths before it, and an IN packet is
        // capped at the payload. Example: two packets of 1000 with a payload of 800 give 800 each,
        // at offsets 0 and 1000, for 1600 in total.
        unsigned payload = isoPayload(*ep), offset = 0;
        if (u.in) u.data.assign(u.length, 0);
        u.actual = 0;
        for (usbdevfs_iso_packet_desc& p : u.packets) {
          unsigned n = u.in ? std::min(p.length, payload) : p.length;
          if (u.in) fillPattern(u.data.data() + offset, n);
          p.actual_length = n;
          p.status = 0;
          u.actual += n;
          offset += p.length;
        }
      } else if (u.in) {
        u.data.assign(u.length, 0);
        fillPattern(u.data.data(), u.length);
        u.actual = u.length;
      } else {
        u.actual = u.length;
      }
      break;
    case UsbModel::Hub:
    // Never completes here; such URBs stay pending until discarded, released or unplugged.
    case UsbModel::None:
      return false;
  }
  // SHORT_NOT_OK applies only to non-iso IN URBs that succeeded.
  if (u.in && !iso && u.status == 0 && (u.flags & USBDEVFS_URB_SHORT_NOT_OK) && u.actual < u.length)
    u.status = -EREMOTEIO;
  return true;
}

void complete(std::unique_ptr<Urb> u) {
  Handle* h = u->handle;
  h->completed.push_back(std::move(u));
  // Moving the URB into completed may switch the descriptor to writable.
  updateReady(*h);
}

// Completes what the device can complete now, in submission order per endpoint.
void pump(Device& d) {
  // An unplugged device has had all its URBs killed, so there is nothing left to pump.
  if (d.gone) return;
  bool again = true;
  while (again) {
    again = false;
    // Once one URB on an endpoint cannot finish, later ones on that endpoint wait behind it in
    // this pass, which keeps per-endpoint order.
    std::set<uint8_t> blocked;
    for (auto it = d.pending.begin(); it != d.pending.end();) {
      Urb& u = **it;
      bool loopChanged = false;
      if (blocked.count(u.endpoint) || !tryComplete(d, u, loopChanged)) {
        blocked.insert(u.endpoint);
        ++it;
        continue;
      }
      std::unique_ptr<Urb> done = std::move(*it);
      it = d.pending.erase(it);
      complete(std::move(done));
      // Loopback data taken or given may let an earlier URB through.
      again |= loopChanged;
    }
  }
}

// Ends the matching pending URBs with the status, the last submitted first as the kernel kills
// them.
template <typename Match>
void killUrbs(Device& d, Match match, int status) {
  std::vector<std::unique_ptr<Urb>> hit;
  // Walks from the back, so hit holds the latest URB first and they complete in that order.
  for (auto it = d.pending.end(); it != d.pending.begin();) {
    --it;
    if (!match(**it)) continue;
    hit.push_back(std::move(*it));
    it = d.pending.erase(it);
  }
  for (std::unique_ptr<Urb>& u : hit) {
    u->status = status;
    u->actual = 0;
    u->data.clear();
    for (usbdevfs_iso_packet_desc& p : u->packets) {
      p.actual_length = 0;
      // Iso packets report -EXDEV whatever status the URB gets.
      p.status = static_cast<unsigned>(-EXDEV);
    }
    complete(std::move(u));
  }
}

void releaseClaims(Device& d, Handle& h, bool killTransfers) {
  for (unsigned i = 0; i < kMaxClaimable; ++i) {
    if (!(h.claimed & (uint64_t(1) << i))) continue;
    // Close passes false because freeHandleUrbs has already dropped that handle's URBs without
    // completing them.
    if (killTransfers)
      killUrbs(d, [&](const Urb& u) { return u.handle == &h && u.ifnum == int(i); }, -ENOENT);
    d.claims.erase(i);
  }
  h.claimed = 0;
}

// ---------------------------------------------------------------------------------------------
// Plugging

std::string deviceName(const UsbDeviceDesc& desc) {
  // Example: bus 1 and devpath "1.4" give "1-1.4".
  return std::to_string(desc.bus) + "-" + desc.devpath;
}

bool below(const Device& child, const Device& parent) {
  const std::string& p = parent.desc->devpath;
  const std::string& c = child.desc->devpath;
  return child.bus == parent.bus && c.size() > p.size() && c.compare(0, p.size(), p) == 0 &&
         c[p.size()] == '.';
}

int allocateDevnum(Sim& s, const UsbDeviceDesc& desc) {
  std::set<int> used{1};  // the root hub
  for (const auto& d : s.devices)
    if (d->bus == desc.bus) used.insert(d->devnum);
  int& next = s.nextDevnum.try_emplace(desc.bus, 2).first->second;
  for (int k = 0; k < 127; ++k) {
    // Tries 1 to 127 round-robin from next; devnum 1 is always taken. Example: with next at 127
    // and 127 free, the result is 127 and next wraps to 1. When all 126 are used the result is
    // -ENOSPC.
    int n = 1 + (next - 1 + k) % 127;
    if (!used.count(n)) {
      next = n >= 127 ? 1 : n + 1;
      return n;
    }
  }
  return -ENOSPC;
}

// The view points into d.desc and d.stream, so it is valid only while d lives.
UsbSysfsView sysfsView(const Device& d) {
  UsbSysfsView v;
  v.desc = d.desc.get();
  v.name = d.name;
  v.bus = d.bus;
  v.devnum = d.devnum;
  v.config = d.config;
  v.alts = d.alts;
  v.stream = &d.stream;
  return v;
}

// Re-publishes sysfs after a configuration or alternate setting change.
void republish(Sim& s, Device& d) {
  unsigned gen = s.nextGen++;
  std::vector<std::string> links;
  // The new generation is published before the old one is removed, and only on success. A failure
  // leaves the old entries in place, though it still uses up a generation number.
  if (usbSysfsPublish(sysfsView(d), gen, d.links, links) == 0) {
    usbSysfsRemoveGeneration(d.name, d.gen);
    d.gen = gen;
    d.links = std::move(links);
  }
}

int plugLocked(Sim& s, std::shared_ptr<const UsbDeviceDesc> desc, SimUsbPlugged* out) {
  std::string name = deviceName(*desc);
  // Names are unique across live and held devices alike.
  for (const auto& d : s.devices)
    if (d->name == name) return -EEXIST;
  for (const Held& h : s.held)
    if (deviceName(*h.desc) == name) return -EEXIST;
  // Filled before the hold check, so a held plug reports devnum 0.
  if (out) *out = {name, desc->bus, 0};
  if (s.portOf) {
    int port = s.portOf(desc->bus, desc->devpath);
    // A device on a port that is powered off is held and reported as success, without a devnum or
    // sysfs entries.
    if (s.offPorts.count(port)) {
      s.held.push_back({port, desc});
      logLine(s, format("plug %s held on port %d", name.c_str(), port));
      return 0;
    }
  }
  int devnum = allocateDevnum(s, *desc);
  if (devnum < 0) return devnum;
  auto d = std::make_shared<Device>();
  d->desc = desc;
  d->name = name;
  d->bus = desc->bus;
  d->devnum = devnum;
  d->id = format("%03d/%03d", desc->bus, devnum);
  // A negative activeConfig starts the device in the first configuration. Otherwise the
  // configuration with that value is used, and the device stays unconfigured (-1) if none matches.
  if (desc->activeConfig < 0) {
    d->config = 0;
  } else {
    for (size_t i = 0; i < desc->configs.size(); ++i)
      if (desc->configs[i].value == desc->activeConfig) d->config = static_cast<int>(i);
  }
  d->deviceConfig = d->config >= 0 ? desc->configs[d->config].value : 0;
  d->stream = usbDescriptorStream(*desc);
  // Each alternate setting's preset reports go to its first IN endpoint.
  if (const UsbConfigDesc* c = activeConfig(*d)) {
    for (const UsbAltSettingDesc& a : c->alts) {
      if (a.reports.empty()) continue;
      auto ep = std::find_if(a.endpoints.begin(), a.endpoints.end(),
                             [](const UsbEndpointDesc& e) { return e.address & USB_DIR_IN; });
      if (ep == a.endpoints.end()) continue;
      for (const auto& r : a.reports) d->reports[ep->address].push_back(r);
    }
  }
  d->gen = s.nextGen++;
  // On a publish failure the device is not added, so its devnum is free again.
  if (usbSysfsPublish(sysfsView(*d), d->gen, {}, d->links) < 0) return -EIO;
  s.devices.push_back(d);
  if (out) out->devnum = devnum;
  logLine(s, format("plug %s %s %04x:%04x", name.c_str(), d->id.c_str(), desc->vendor, desc->product));
  return 0;
}

// Takes the device off the bus: URBs in flight end with -ESHUTDOWN, descriptors hang up.
// Devices behind it go first; each one unplugged is appended to removed when given.
void unplugLocked(Sim& s, const std::shared_ptr<Device>& d,
                  std::vector<std::shared_ptr<const UsbDeviceDesc>>* removed = nullptr) {
  // Unplugging is done once; a device removed with its parent is skipped.
  if (d->gone) return;
  std::vector<std::shared_ptr<Device>> children;
  for (const auto& other : s.devices)
    if (below(*other, *d)) children.push_back(other);
  // Deepest first.
  std::sort(children.begin(), children.end(), [](const auto& a, const auto& b) {
    return a->desc->devpath.size() > b->desc->devpath.size();
  });
  // Descendants deeper down are also in children, and the gone check makes their second visit a
  // no-op.
  for (const auto& c : children) unplugLocked(s, c, removed);

  // Sysfs goes first, then the device leaves the list. Its URBs end with -ESHUTDOWN and stay
  // reapable, and the handles hang up but stay in Sim::handles until closed.
  usbSysfsRemove(d->name, d->gen, d->links);
  s.devices.erase(std::find(s.devices.begin(), s.devices.end(), d));
  killUrbs(*d, [](const Urb&) { return true; }, -ESHUTDOWN);
  d->gone = true;
  d->claims.clear();
  for (Handle* h : d->handles) {
    h->claimed = 0;
    hangUp(*h);
  }
  if (removed) removed->push_back(d->desc);
  logLine(s, format("unplug %s %s", d->name.c_str(), d->id.c_str()));
}

std::shared_ptr<Device> findDevice(Sim& s, std::string_view name) {
  for (const auto& d : s.devices)
    if (d->name == name) return d;
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Requests

// Resets the device as its description says; returns the request's result.
int resetDevice(Sim& s, const std::shared_ptr<Device>& d) {
  // The description's reset behaviour decides the outcome before the ordinary reset runs.
  const UsbBehaviour& b = d->desc->reset;
  switch (b.kind) {
    case UsbBehaviour::Fail:
      return -b.error;
    case UsbBehaviour::Reenumerate: {
      std::shared_ptr<const UsbDeviceDesc> desc = d->desc;
      unplugLocked(s, d);
      // Re-enumeration gives a new Device and devnum; the old descriptors keep the gone one and
      // get -ENODEV. The replug's result is ignored.
      plugLocked(s, desc, nullptr);
      return -ENODEV;
    }
    case UsbBehaviour::Gone:
      unplugLocked(s, d);
      return -ENODEV;
    default:
      break;
  }
  // usbfs gives up every claimed interface in a reset; their URBs are killed.
  for (Handle* h : d->handles) releaseClaims(*d, *h, true);
  d->halted.clear();
  d->deviceConfig = d->config >= 0 ? d->desc->configs[d->config].value : 0;
  d->deviceAlts = d->alts;
  pump(*d);
  return 0;
}

int doControl(Handle& h, usbdevfs_ctrltransfer* c, std::string& line) {
  if (!c) return -EFAULT;
  Device& d = *h.dev;
  // The request is added to the log line before any check, so refused requests are logged too.
  line += format(" %02x %02x %04x %04x len=%u", c->bRequestType, c->bRequest, c->wValue, c->wIndex,
              c->wLength);
  bool isIn = c->bRequestType & USB_DIR_IN;
  if (!isIn && c->wLength && c->data)
    line += " out=" + hex(static_cast<const uint8_t*>(c->data), c->wLength);
  int r = checkControlRecipient(h, c->bRequestType, c->bRequest, c->wIndex);
  if (r) return r;
  // Checks run in order: recipient claim, then length, then data pointer.
  if (c->wLength > kMaxControlLength) return -EINVAL;
  if (c->wLength && !c->data) return -EFAULT;
  uint8_t setup[8] = {c->bRequestType, c->bRequest, uint8_t(c->wValue), uint8_t(c->wValue >> 8),
                      uint8_t(c->wIndex), uint8_t(c->wIndex >> 8), uint8_t(c->wLength),
                      uint8_t(c->wLength >> 8)};
  std::vector<uint8_t> buffer(c->wLength);
  if (!isIn && c->wLength) memcpy(buffer.data(), c->data, c->wLength);
  r = deviceRequest(d, setup, buffer.data(), buffer.data());
  // Only a positive IN result is copied back to the caller.
  if (r > 0 && isIn) memcpy(c->data, buffer.data(), std::min<size_t>(r, c->wLength));
  // The request may have cleared a halt or changed the device's state, so pending URBs are
  // retried.
  pump(d);
  return r;
}

int doSubmit(Sim& s, Handle& h, usbdevfs_urb* user, std::string& line) {
  if (!user) return -EFAULT;
  Device& d = *h.dev;
  // Fields are read once from this copy, but iso packet descriptors are read from the caller's
  // struct below.
  usbdevfs_urb uu = *user;  // the kernel works on its own copy
  if (logRequests()) {
    line += format(" %s ep=%02x len=%d", typeName(uu.type), uu.endpoint, uu.buffer_length);
    if (uu.flags) line += format(" flags=0x%x", uu.flags);
    if (uu.type == USBDEVFS_URB_TYPE_ISO) line += format(" packets=%d", uu.number_of_packets);
  }

  if (uu.flags & ~kAllowedUrbFlags) return -EINVAL;
  // A negative length compares as a large unsigned number and fails here.
  if (static_cast<unsigned>(uu.buffer_length) >= kXferMax) return -EINVAL;
  if (uu.buffer_length > 0 && !uu.buffer) return -EINVAL;
  if (uu.signr != 0) return -EINVAL;  // completion signals are not simulated

  auto u = std::make_unique<Urb>();
  u->user = user;
  u->handle = &h;
  u->type = uu.type;
  u->endpoint = uu.endpoint;
  u->flags = uu.flags;
  u->userBuffer = static_cast<unsigned char*>(uu.buffer);
  u->length = uu.buffer_length;
  // Control URBs to endpoint 0 need no claim. All other URBs need their endpoint in the active
  // configuration and their interface claimed, which is done for them if it is free.
  if (!(uu.type == USBDEVFS_URB_TYPE_CONTROL && (uu.endpoint & ~USB_DIR_IN) == 0)) {
    int ifnum = findInterfaceOfEndpoint(d, uu.endpoint);
    if (ifnum < 0) return ifnum;
    int r = checkInterface(h, ifnum);
    if (r) return r;
    u->ifnum = ifnum;
  }
  const UsbEndpointDesc* ep = nullptr;
  // Endpoint 0 has no descriptor and counts as a control endpoint.
  if (uu.endpoint & ~USB_DIR_IN) {
    ep = activeEndpoint(d, uu.endpoint);
    if (!ep) return -ENOENT;
  }
  int epType = ep ? usbEndpointType(*ep) : USB_ENDPOINT_XFER_CONTROL;
  u->in = uu.endpoint & USB_DIR_IN;
  switch (uu.type) {
    case USBDEVFS_URB_TYPE_CONTROL: {
      if (epType != USB_ENDPOINT_XFER_CONTROL) return -EINVAL;
      if (uu.buffer_length < 8) return -EINVAL;
      memcpy(u->setup, uu.buffer, 8);
      unsigned wLength = u->setup[6] | u->setup[7] << 8;
      // The buffer must hold the setup packet plus wLength. Example: wLength 18 needs
      // buffer_length of at least 26.
      if (static_cast<unsigned>(uu.buffer_length) < wLength + 8) return -EINVAL;
      int r = checkControlRecipient(h, u->setup[0], u->setup[1], u->setup[4] | u->setup[5] << 8);
      if (r) return r;
      u->in = u->setup[0] & USB_DIR_IN;
      // The endpoint is normalised to 0x80 or 0, and the data stage starts right after the 8-byte
      // setup.
      u->endpoint = u->in ? USB_DIR_IN : 0;
      u->userBuffer += 8;
      u->length = static_cast<int>(wLength);
      break;
    }
    case USBDEVFS_URB_TYPE_BULK:
      if (epType == USB_ENDPOINT_XFER_CONTROL || epType == USB_ENDPOINT_XFER_ISOC) return -EINVAL;
      // A bulk URB on an interrupt endpoint is a single interrupt transfer.
      if (epType == USB_ENDPOINT_XFER_INT) u->type = USBDEVFS_URB_TYPE_INTERRUPT;
      break;
    case USBDEVFS_URB_TYPE_INTERRUPT:
      if (epType != USB_ENDPOINT_XFER_INT) return -EINVAL;
      break;
    case USBDEVFS_URB_TYPE_ISO: {
      // Requires 1 to 128 packets, each at most 98304 bytes. The largest total, about 12.6 MB,
      // fits in unsigned.
      if (uu.number_of_packets < 1 || uu.number_of_packets > kMaxIsoPackets) return -EINVAL;
      if (epType != USB_ENDPOINT_XFER_ISOC) return -EINVAL;
      u->packets.assign(user->iso_frame_desc, user->iso_frame_desc + uu.number_of_packets);
      unsigned total = 0;
      for (usbdevfs_iso_packet_desc& p : u->packets) {
        if (p.length > kMaxIsoPacketLength) return -EINVAL;
        total += p.length;
        p.actual_length = 0;
        p.status = 0;
      }
      // An iso URB's length is the sum of the requested packet lengths, not buffer_length.
      u->length = static_cast<int>(total);
      break;
    }
    default:
      return -EINVAL;
  }
  if (u->length > 0 && !u->userBuffer) return -EFAULT;
  // Example: a 512-byte bulk URB costs 256 + 512 = 768 bytes.
  u->memory = kUrbOverhead + u->length + u->packets.size() * sizeof(usbdevfs_iso_packet_desc);
  // A limit raised since the last open counts at once.
  if (s.memory + u->memory > s.memoryLimit) s.memoryLimit = usbfsMemoryLimit();
  if (s.memory + u->memory > s.memoryLimit) return -ENOMEM;
  // OUT data is copied at submit, so the caller may reuse its buffer at once.
  if (!u->in && u->length > 0) u->data.assign(u->userBuffer, u->userBuffer + u->length);
  s.memory += u->memory;
  d.pending.push_back(std::move(u));
  // URBs the device can finish now complete before the ioctl returns, ready to reap.
  pump(d);
  return 0;
}

int doReap(Sim& s, Handle& h, void** out, std::string& line) {
  if (!out) return -EFAULT;
  // -ENODEV comes only once an unplugged device's completions are all reaped; otherwise an empty
  // queue gives -EAGAIN.
  if (h.completed.empty()) return h.dev->gone ? -ENODEV : -EAGAIN;
  std::unique_ptr<Urb> u = std::move(h.completed.front());
  h.completed.pop_front();
  if (u->in && u->actual > 0 && u->userBuffer) {
    if (u->type == USBDEVFS_URB_TYPE_ISO) {
      size_t offset = 0;
      for (const usbdevfs_iso_packet_desc& p : u->packets) {
        // Iso IN data is copied packet by packet at the requested offsets, leaving the bytes
        // between short packets untouched.
        if (p.actual_length) memcpy(u->userBuffer + offset, u->data.data() + offset, p.actual_length);
        offset += p.length;
      }
    } else {
      memcpy(u->userBuffer, u->data.data(), u->actual);
    }
  }
  // Results are written into the caller's own urb, whose address identifies the URB for the
  // caller.
  u->user->status = u->status;
  u->user->actual_length = u->actual;
  u->user->error_count = 0;
  for (size_t i = 0; i < u->packets.size(); ++i) {
    u->user->iso_frame_desc[i].actual_length = u->packets[i].actual_length;
    u->user->iso_frame_desc[i].status = u->packets[i].status;
  }
  *out = u->user;
  s.memory -= u->memory;
  if (logRequests())
    line += format(" -> 0 %s ep=%02x status=%s actual=%d", typeName(u->type), u->endpoint,
                   result(u->status).c_str(), u->actual);
  // Reaping the last completion makes the descriptor not writable again.
  updateReady(h);
  return 0;
}

int doDiscard(Handle& h, void* user, std::string& line) {
  Device& d = *h.dev;
  for (auto it = d.pending.begin(); it != d.pending.end(); ++it) {
    // Only this handle's pending URBs can be found. One already completed gives -EINVAL and must
    // be reaped.
    if ((*it)->handle != &h || (*it)->user != user) continue;
    line += format(" ep=%02x", (*it)->endpoint);
    Urb* target = it->get();
    // The discarded URB ends with -ENOENT and still has to be reaped.
    killUrbs(d, [&](const Urb& u) { return &u == target; }, -ENOENT);
    // A later URB on the same endpoint may now go through.
    pump(d);
    return 0;
  }
  return -EINVAL;
}

int readUnsigned(void* argument, unsigned& out) {
  if (!argument) return -EFAULT;
  memcpy(&out, argument, sizeof out);
  return 0;
}

const char* requestName(unsigned long request) {
  switch (request) {
    case USBDEVFS_REAPURBNDELAY: return "reapurbndelay";
    case USBDEVFS_CONTROL: return "control";
    case USBDEVFS_SUBMITURB: return "submiturb";
    case USBDEVFS_DISCARDURB: return "discardurb";
    case USBDEVFS_SETINTERFACE: return "setinterface";
    case USBDEVFS_SETCONFIGURATION: return "setconfiguration";
    case USBDEVFS_CLAIMINTERFACE: return "claiminterface";
    case USBDEVFS_RELEASEINTERFACE: return "releaseinterface";
    case USBDEVFS_CLEAR_HALT: return "clear_halt";
    case USBDEVFS_RESETEP: return "resetep";
    case USBDEVFS_RESET: return "reset";
  }
  return nullptr;
}

int doIoctl(Sim& s, Handle& h, unsigned long request, void* argument, std::string& line) {
  // The copy keeps the device alive while a reset unplugs it.
  const std::shared_ptr<Device> d = h.dev;  // a reset may unplug it
  unsigned value = 0;
  // Reap comes before the gone check, so an unplugged device's completions can still be drained.
  if (request == USBDEVFS_REAPURBNDELAY) return doReap(s, h, static_cast<void**>(argument), line);
  if (request == USBDEVFS_SETINTERFACE || request == USBDEVFS_SETCONFIGURATION ||
      request == USBDEVFS_CLAIMINTERFACE || request == USBDEVFS_RELEASEINTERFACE ||
      request == USBDEVFS_CLEAR_HALT || request == USBDEVFS_RESETEP) {
    if (readUnsigned(argument, value)) return -EFAULT;
    static const char* kArgNames[] = {"if", "value", "if", "if", "ep", "ep"};
    int which = request == USBDEVFS_SETINTERFACE       ? 0
                : request == USBDEVFS_SETCONFIGURATION ? 1
                : request == USBDEVFS_CLAIMINTERFACE   ? 2
                : request == USBDEVFS_RELEASEINTERFACE ? 3
                : request == USBDEVFS_CLEAR_HALT       ? 4
                                                       : 5;
    if (which >= 4)
      line += format(" %s=%02x", kArgNames[which], value);
    else if (which == 1)
      line += format(" value=%d", static_cast<int>(value));
    else
      line += format(" %s=%u", kArgNames[which], value);
    if (request == USBDEVFS_SETINTERFACE)
      line += format(" alt=%u", static_cast<usbdevfs_setinterface*>(argument)->altsetting);
  }
  // Every other request on an unplugged device gives -ENODEV.
  if (d->gone) return -ENODEV;

  switch (request) {
    case USBDEVFS_CONTROL:
      return doControl(h, static_cast<usbdevfs_ctrltransfer*>(argument), line);
    case USBDEVFS_SUBMITURB:
      return doSubmit(s, h, static_cast<usbdevfs_urb*>(argument), line);
    case USBDEVFS_DISCARDURB:
      return doDiscard(h, argument, line);
    case USBDEVFS_CLAIMINTERFACE:
      return claimInterface(h, value);
    case USBDEVFS_RELEASEINTERFACE: {
      // Checks run in order: range, then existence in the active configuration, then a claim by
      // this handle.
      if (value >= kMaxClaimable) return -EINVAL;
      if (!hasInterface(*d, value)) return -ENOENT;
      if (!(h.claimed & (uint64_t(1) << value))) return -EINVAL;
      killUrbs(*d, [&](const Urb& u) { return u.handle == &h && u.ifnum == int(value); }, -ENOENT);
      d->claims.erase(value);
      h.claimed &= ~(uint64_t(1) << value);
      pump(*d);
      return 0;
    }
    case USBDEVFS_SETINTERFACE: {
      unsigned alt = static_cast<usbdevfs_setinterface*>(argument)->altsetting;
      // Claims the interface if it is free. The handle's URBs on it are killed before the
      // alternate setting is checked, so a refused alt still cancels them.
      int r = checkInterface(h, value);
      if (r) return r;
      killUrbs(*d, [&](const Urb& u) { return u.handle == &h && u.ifnum == int(value); }, -ENOENT);
      const UsbConfigDesc* c = activeConfig(*d);
      const UsbAltSettingDesc* target = nullptr;
      // c is not null here, because checkInterface refuses an unconfigured device.
      for (const UsbAltSettingDesc& a : c->alts)
        if (a.number == value && a.alternate == alt) target = &a;
      if (!target) return -EINVAL;
      // Halts of both the old and the new alternate setting are cleared, and the kernel's and the
      // device's views are set alike.
      clearInterfaceHalts(*d, currentAlt(*d, value));
      d->alts[value] = alt;
      d->deviceAlts[value] = alt;
      clearInterfaceHalts(*d, target);
      republish(s, *d);
      pump(*d);
      return 0;
    }
    case USBDEVFS_SETCONFIGURATION: {
      int v = static_cast<int>(value);
      // The kernel will not touch a configuration whose interfaces are claimed.
      if (!d->claims.empty()) return -EBUSY;
      const UsbConfigDesc* c = activeConfig(*d);
      int index = -1;
      // The active value keeps its index and resets the alternate settings. -1 unconfigures; 0
      // unconfigures unless a configuration has value 0. Any other unknown value gives -EINVAL.
      if (c && c->value == v) {
        index = d->config;
      } else if (v != -1) {
        for (size_t i = 0; i < d->desc->configs.size(); ++i)
          if (d->desc->configs[i].value == v) index = static_cast<int>(i);
        if (index < 0 && v != 0) return -EINVAL;
      }
      d->config = index;
      d->alts.clear();
      d->deviceConfig = index >= 0 ? d->desc->configs[index].value : 0;
      d->deviceAlts.clear();
      d->halted.clear();
      republish(s, *d);
      pump(*d);
      return 0;
    }
    case USBDEVFS_CLEAR_HALT:
    case USBDEVFS_RESETEP: {
      int ifnum = findInterfaceOfEndpoint(*d, value);
      if (ifnum < 0) return ifnum;
      int r = checkInterface(h, ifnum);
      if (r) return r;
      // RESETEP only resets the host's toggle; the device keeps a halt.
      if (request == USBDEVFS_CLEAR_HALT) d->halted.erase(value);
      pump(*d);
      return 0;
    }
    case USBDEVFS_RESET:
      return resetDevice(s, d);
    case kUsbfsRequest5520: {
      // The outcome comes from the description's request5520 behaviour. Kinds other than Ok, Fail
      // and Reset give -ENOTTY.
      const UsbBehaviour& b = d->desc->request5520;
      if (b.kind == UsbBehaviour::Ok) return 0;
      if (b.kind == UsbBehaviour::Fail) return -b.error;
      if (b.kind == UsbBehaviour::Reset) return resetDevice(s, d);
      return -ENOTTY;
    }
  }
  return -ENOTTY;
}

Handle* findHandle(Sim& s, int fd) {
  auto it = s.handles.find(fd);
  return it == s.handles.end() ? nullptr : it->second.get();
}

// The handle's URBs are dropped without completion and their memory is given back.
void freeHandleUrbs(Sim& s, Device& d, Handle& h) {
  for (auto it = d.pending.begin(); it != d.pending.end();) {
    if ((*it)->handle == &h) {
      s.memory -= (*it)->memory;
      it = d.pending.erase(it);
    } else {
      ++it;
    }
  }
  for (const auto& u : h.completed) s.memory -= u->memory;
  h.completed.clear();
}

int parseHexList(std::string_view text, std::vector<uint8_t>& out) {
  std::string joined;
  for (char c : text)
    if (c != ' ' && c != '\t') joined += c;
  // Blanks are removed first and the digits are read in pairs, appending to out. Example: "01
  // 02ff" gives {0x01, 0x02, 0xff}, while an odd digit count gives -EINVAL.
  if (joined.size() % 2) return -EINVAL;
  for (size_t i = 0; i < joined.size(); i += 2) {
    unsigned v;
    if (!isxdigit(static_cast<unsigned char>(joined[i])) ||
        !isxdigit(static_cast<unsigned char>(joined[i + 1])) ||
        sscanf(joined.c_str() + i, "%2x", &v) != 1)
      return -EINVAL;
    out.push_back(static_cast<uint8_t>(v));
  }
  return 0;
}

int parseEndpoint(std::string_view text, uint8_t& ep) {
  std::string s(text);
  char* end = nullptr;
  // Base 0 accepts "0x81", "0201" or "129". Empty text, trailing characters or values above 0xff
  // give -EINVAL.
  unsigned long v = strtoul(s.c_str(), &end, 0);
  if (s.empty() || *end || v > 0xff) return -EINVAL;
  ep = static_cast<uint8_t>(v);
  return 0;
}

int plugTextLocked(Sim& s, std::string_view text, SimUsbPlugged* out, std::string& reason) {
  auto desc = std::make_shared<UsbDeviceDesc>();
  if (parseUsbDescription(text, *desc, reason) < 0) return -EINVAL;
  int r = plugLocked(s, desc, out);
  if (r < 0) reason = usbErrnoName(-r);
  return r;
}

int readWholeFile(const std::string& path, std::string& text) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -errno;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
    text.append(buffer, n);
    // Text grows past 4 MiB only by appending, so a file over that size gives -EFBIG.
    if (text.size() > (size_t(4) << 20)) {
      ::close(fd);
      return -EFBIG;
    }
  }
  // A read error gives its -errno; reaching the end of the file gives 0.
  int e = n < 0 ? -errno : 0;
  ::close(fd);
  return e;
}

}  // namespace

// -----------------------------------------------------------------------------------------------
// Simulator control

int simUsbPlug(const UsbDeviceDesc& desc, SimUsbPlugged* plugged) {
  Sim& s = sim();
  std::lock_guard lock(s.lock);
  // The description is copied, so the caller's object need not outlive the device.
  return plugLocked(s, std::make_shared<UsbDeviceDesc>(desc), plugged);
}

int simUsbPlugText(std::string_view text, SimUsbPlugged* plugged) {
  Sim& s = sim();
  std::string reason;
  int r;
  {
    std::lock_guard lock(s.lock);
    r = plugTextLocked(s, text, plugged, reason);
  }
  // The reason is printed after the lock is released.
  if (r < 0) fprintf(stderr, "usbsim: plug: %s\n", reason.c_str());
  return r;
}

int simUsbPlugFile(const std::string& path, SimUsbPlugged* plugged) {
  std::string text;
  int r = readWholeFile(path, text);
  if (r < 0) {
    fprintf(stderr, "usbsim: %s: %s\n", path.c_str(), strerror(-r));
    return r;
  }
  return simUsbPlugText(text, plugged);
}

int simUsbUnplug(std::string_view name) {
  Sim& s = sim();
  std::lock_guard lock(s.lock);
  // Held devices are checked before live ones.
  for (auto it = s.held.begin(); it != s.held.end(); ++it)
    if (deviceName(*it->desc) == name) {
      s.held.erase(it);
      logLine(s, "unplug " + std::string(name) + " held");
      return 0;
    }
  std::shared_ptr<Device> d = findDevice(s, name);
  if (!d) return -ENOENT;
  unplugLocked(s, d);
  return 0;
}

int simUsbDevnum(std::string_view name) {
  Sim& s = sim();
  std::lock_guard lock(s.lock);
  std::shared_ptr<Device> d = findDevice(s, name);
  return d ? d->devnum : -ENOENT;
}

int simUsbQueueReport(std::string_view name, uint8_t endpoint, const std::vector<uint8_t>& report) {
  Sim& s = sim();
  std::lock_guard lock(s.lock);
  std::shared_ptr<Device> d = findDevice(s, name);
  // The endpoint must be an IN endpoint of the active configuration, in any alternate setting.
  if (!d || !(endpoint & USB_DIR_IN) || !configHasEndpoint(*d, endpoint)) return -ENOENT;
  if (report.size() > kMaxReport) return -EINVAL;
  auto& queue = d->reports[endpoint];
  if (queue.size() >= kMaxQueuedReports) return -ENOSPC;
  queue.push_back(report);
  logLine(s, format("report %s ep=%02x len=%zu", d->name.c_str(), endpoint, report.size()));
  pump(*d);
  return 0;
}

int simUsbHaltEndpoint(std::string_view name, uint8_t endpoint) {
  Sim& s = sim();
  std::lock_guard lock(s.lock);
  std::shared_ptr<Device> d = findDevice(s, name);
  if (!d || !configHasEndpoint(*d, endpoint)) return -ENOENT;
  // Pending URBs on the endpoint end with -EPIPE in the pump below.
  d->halted.insert(endpoint);
  logLine(s, format("halt %s ep=%02x", d->name.c_str(), endpoint));
  pump(*d);
  return 0;
}

int simUsbPortPower(int port, bool on, const SimUsbPortMap& portOf) {
  Sim& s = sim();
  std::lock_guard lock(s.lock);
  // The map is stored on every call, so later plugs consult the latest one.
  s.portOf = portOf;
  logLine(s, format("power %d %s", port, on ? "on" : "off"));
  int count = 0;
  if (!on) {
    s.offPorts.insert(port);
    std::vector<std::shared_ptr<Device>> hit;
    for (const auto& d : s.devices)
      if (portOf && portOf(d->bus, d->desc->devpath) == port) hit.push_back(d);
    // Parents first, so that each one takes its subtree with it.
    std::sort(hit.begin(), hit.end(), [](const auto& a, const auto& b) {
      return a->desc->devpath.size() < b->desc->devpath.size();
    });
    for (const auto& d : hit) {
      if (d->gone) continue;
      std::vector<std::shared_ptr<const UsbDeviceDesc>> removed;
      unplugLocked(s, d, &removed);
      for (auto& desc : removed) s.held.push_back({port, desc});
      // count includes descendants removed along with a matching device.
      count += static_cast<int>(removed.size());
    }
    return count;
  }
  s.offPorts.erase(port);
  std::vector<Held> back;
  for (auto it = s.held.begin(); it != s.held.end();) {
    if (it->port == port) {
      back.push_back(*it);
      it = s.held.erase(it);
    } else {
      ++it;
    }
  }
  // Parents are plugged back before their children; devices at equal depth keep their held order.
  std::stable_sort(back.begin(), back.end(), [](const Held& a, const Held& b) {
    return a.desc->devpath.size() < b.desc->devpath.size();
  });
  for (const Held& h : back)
    if (plugLocked(s, h.desc, nullptr) == 0) ++count;
  return count;
}

int simUsbCommand(std::string_view line) {
  Sim& s = sim();
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' '))
    line.remove_suffix(1);
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  // Trailing newlines, returns and spaces and leading blanks are stripped, and an empty line does
  // nothing.
  if (line.empty()) return 0;
  size_t sp = line.find_first_of(" \t");
  std::string_view verb = line.substr(0, sp);
  std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  // fail takes the lock itself, so it must not be called while the lock is held.
  auto fail = [&](int r, const std::string& reason) {
    std::lock_guard lock(s.lock);
    logLine(s, "error " + std::string(line) + ": " + reason);
    return r;
  };
  std::vector<std::string_view> args;
  for (size_t i = 0; i < rest.size();) {
    size_t j = rest.find_first_of(" \t", i);
    if (j == std::string_view::npos) j = rest.size();
    if (j > i) args.push_back(rest.substr(i, j - i));
    i = j + 1;
  }

  // Commands are "plug FILE", "unplug NAME", "halt NAME EP" and "report NAME EP BYTES". A relative
  // FILE is taken under sim/usb below the root.
  if (verb == "plug") {
    if (rest.empty()) return fail(-EINVAL, "no file");
    std::string path(rest);
    if (path.front() != '/') path = kvdPath("/sim/usb") + "/" + path;
    std::string text;
    int r = readWholeFile(path, text);
    if (r < 0) return fail(r, strerror(-r));
    std::string reason;
    // The file is read without the lock; only the plug itself holds it.
    std::lock_guard lock(s.lock);
    r = plugTextLocked(s, text, nullptr, reason);
    if (r < 0) logLine(s, "error " + std::string(line) + ": " + reason);
    return r;
  }
  if (verb == "unplug") {
    if (args.size() != 1) return fail(-EINVAL, "unplug wants a device name");
    int r = simUsbUnplug(args[0]);
    return r < 0 ? fail(r, "no such device") : 0;
  }
  if (verb == "report" || verb == "halt") {
    uint8_t ep;
    if (args.size() < 2 || parseEndpoint(args[1], ep) < 0) return fail(-EINVAL, "bad endpoint");
    if (verb == "halt") {
      if (args.size() != 2) return fail(-EINVAL, "halt wants NAME EP");
      int r = simUsbHaltEndpoint(args[0], ep);
      return r < 0 ? fail(r, "no such device or endpoint") : 0;
    }
    std::vector<uint8_t> report;
    // The report bytes are everything after the endpoint token, blanks included. Example: "report
    // 1-1 0x81 01 02" parses " 01 02".
    size_t at = static_cast<size_t>(args[1].data() - rest.data()) + args[1].size();
    if (parseHexList(rest.substr(at), report) < 0) return fail(-EINVAL, "bad report bytes");
    int r = simUsbQueueReport(args[0], ep, report);
    return r < 0 ? fail(r, usbErrnoName(-r)) : 0;
  }
  return fail(-EINVAL, "unknown command");
}

void simUsbClear() {
  // The control thread is stopped before the lock is taken.
  simUsbStopControl();
  Sim& s = sim();
  std::lock_guard lock(s.lock);
  while (!s.devices.empty()) {
    // A root of the device tree: nothing plugged above it.
    std::shared_ptr<Device> d = s.devices.front();
    for (const auto& other : s.devices)
      if (below(*d, *other)) d = other;
    // Unplugging a device takes its subtree with it, so the loop ends once the list is empty.
    unplugLocked(s, d);
  }
  s.held.clear();
  s.offPorts.clear();
  s.portOf = nullptr;
  // Devnums start again at 2 on every bus.
  s.nextDevnum.clear();
  simLogClose();
}

std::string simUsbLogPath() { return simLogPath("usb"); }

// -----------------------------------------------------------------------------------------------
// The simulated usbfs

int simUsbfsOpen(const char* path, int flags) {
  Sim& s = sim();
  std::lock_guard lock(s.lock);
  int access = flags & O_ACCMODE;
  const char* mode = access == O_RDONLY ? "ro" : access == O_WRONLY ? "wo" : "rw";
  auto done = [&](int r) {
    logLine(s, format("open %s %s -> %s", path ? path : "(null)", mode, r < 0 ? result(r).c_str() : "0"));
    return r;
  };
  if (!path) return done(-EFAULT);
  // O_ACCMODE given as the access mode is not a valid one.
  if (access == O_ACCMODE) return done(-EINVAL);
  if (path[0] != '/') return done(-ENOENT);
  struct stat st;
  if (::stat(kvdPath(path).c_str(), &st) < 0) return done(-errno);
  if (S_ISDIR(st.st_mode)) return done(-EISDIR);
  // The path is mapped under the root and must be a character node with the usbfs major number.
  if (!S_ISCHR(st.st_mode) || major(st.st_rdev) != kUsbDeviceMajor) return done(-ENXIO);
  int bus = static_cast<int>(minor(st.st_rdev) / 128 + 1);
  // The minor is (bus - 1) × 128 + devnum - 1. Example: minor 131 gives bus 2, devnum 4.
  int devnum = static_cast<int>(minor(st.st_rdev) % 128 + 1);
  std::shared_ptr<Device> dev;
  for (const auto& d : s.devices)
    if (d->bus == bus && d->devnum == devnum) dev = d;
  if (!dev) return done(-ENODEV);
  // The limit is read again at each open.
  s.memoryLimit = usbfsMemoryLimit();

  int pair[2];
  // The socket is non-blocking so that filling and draining stop instead of blocking.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) < 0)
    return done(-errno);
  int ctl = ::fcntl(pair[0], F_DUPFD_CLOEXEC, 0);
  if (ctl < 0) {
    int e = -errno;
    ::close(pair[0]);
    ::close(pair[1]);
    return done(e);
  }
  // The smallest send buffer: one write fills it, one read of the other end empties it.
  int one = 1;
  ::setsockopt(ctl, SOL_SOCKET, SO_SNDBUF, &one, sizeof one);
  auto h = std::make_unique<Handle>();
  h->fd = pair[0];
  h->ctlFd = ctl;
  h->peerFd = pair[1];
  h->dev = dev;
  h->readable = access != O_WRONLY;
  h->writable = access != O_RDONLY;
  // A fresh descriptor has no completions, so its queue is filled to make it not writable.
  fillSendQueue(ctl);
  dev->handles.push_back(h.get());
  int fd = h->fd;
  s.handles[fd] = std::move(h);
  done(0);
  // The caller gets pair[0]; the Sim keeps the other two ends and closes all three at close.
  return fd;
}

int simUsbfsClose(int fd) {
  Sim& s = sim();
  std::lock_guard lock(s.lock);
  Handle* h = findHandle(s, fd);
  if (!h) {
    logLine(s, "close - -> -EBADF");
    return -EBADF;
  }
  std::shared_ptr<Device> d = h->dev;
  // The handle's URBs are freed, not completed, and its claims are released. The pump below lets
  // other handles' URBs move.
  freeHandleUrbs(s, *d, *h);
  releaseClaims(*d, *h, false);
  d->handles.erase(std::find(d->handles.begin(), d->handles.end(), h));
  ::close(h->fd);
  ::close(h->ctlFd);
  if (h->peerFd >= 0) ::close(h->peerFd);
  s.handles.erase(fd);
  logLine(s, "close " + d->id + " -> 0");
  pump(*d);
  return 0;
}

ssize_t simUsbfsRead(int fd, void* buffer, size_t length) {
  Sim& s = sim();
  std::lock_guard lock(s.lock);
  Handle* h = findHandle(s, fd);
  if (!h) {
    logLine(s, "read - -> -EBADF");
    return -EBADF;
  }
  Device& d = *h->dev;
  off_t pos = h->pos;
  auto done = [&](ssize_t r) {
    if (logRequests())
      logLine(s, format("read %s pos=%lld len=%zu -> %s", d.id.c_str(),
                        static_cast<long long>(pos), length, result(r).c_str()));
    return r;
  };
  if (!h->readable) return done(-EBADF);
  if (d.gone) return done(-ENODEV);
  if (pos < 0) return done(-EINVAL);
  if (length && !buffer) return done(-EFAULT);
  size_t size = d.stream.size();
  // Reads from pos up to the end of the stream. Example: a 50-byte stream, pos 40 and length 18
  // give 10 bytes. Reading past the end gives 0.
  size_t n = static_cast<size_t>(pos) >= size ? 0 : std::min(length, size - pos);
  if (n) memcpy(buffer, d.stream.data() + pos, n);
  h->pos += n;
  return done(static_cast<ssize_t>(n));
}

off_t simUsbfsLseek(int fd, off_t offset, int whence) {
  Sim& s = sim();
  std::lock_guard lock(s.lock);
  Handle* h = findHandle(s, fd);
  if (!h) {
    logLine(s, "lseek - -> -EBADF");
    return -EBADF;
  }
  off_t r;
  // Only SEEK_SET and SEEK_CUR are served, and no bound is checked, so read is what rejects a
  // negative position.
  if (whence == SEEK_SET)
    r = h->pos = offset;
  else if (whence == SEEK_CUR)
    r = h->pos = h->pos + offset;
  else
    r = -EINVAL;
  if (logRequests())
    logLine(s, format("lseek %s off=%lld whence=%d -> %s", h->dev->id.c_str(),
                      static_cast<long long>(offset), whence, result(r).c_str()));
  return r;
}

int simUsbfsIoctl(int fd, unsigned long request, void* argument) {
  Sim& s = sim();
  std::lock_guard lock(s.lock);
  Handle* h = findHandle(s, fd);
  if (!h) {
    logLine(s, format("ioctl - 0x%lx -> -EBADF", request));
    return -EBADF;
  }
  const char* name = requestName(request);
  const bool logged = logRequests();
  std::string line;
  if (logged)
    line = name ? std::string(name) + " " + h->dev->id
                : format("ioctl %s 0x%lx", h->dev->id.c_str(), request);
  // usbfs serves no request on a descriptor opened without write access.
  int r = h->writable ? doIoctl(s, *h, request, argument, line) : -EPERM;
  if (!logged) return r;
  // A successful reap has already added its own result in doReap, so only the other results are
  // appended here.
  if (request != USBDEVFS_REAPURBNDELAY || r < 0) line += " -> " + result(r);
  logLine(s, line);
  return r;
}

}  // namespace platform
