/*
 * Keeps the table of USB device records the server offers. rescanUsbDevices frees long-gone
 * records and marks the live ones unseen. scanUsbDevices then walks the sysfs device directories,
 * and every live record no scan found is retired. A scanned device is read into a scratch record
 * (sysfs identity, then descriptors and strings through its usbfs node), and it moves into the
 * first empty slot only once complete. Arrivals and removals leave only through the installed
 * hooks, and the locks are taken in the order scan mutex, record mutex, table mutex.
 */
#include "usbsrv/usbtable.h"

#include <fcntl.h>
#include <glob.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "params/models.h"
#include "params/param.h"
#include "params/product.h"
#include "params/table.h"
#include "platform/paths.h"
#include "platform/system.h"
#include "platform/usbfs.h"
#include "runtime/files.h"
#include "runtime/task.h"
#include "runtime/tick.h"
#include "usbsrv/quirks.h"
#include "usbsrv/usbids.h"

namespace {

// The single table: records fixed in place because portRec hands out pointers into the array,
// count and matchLevel set by initPortTable from the model, the recursive table mutex, the scan
// mutex and the installed hooks.
struct PortTable {
  UsbPortRec records[kUsbMaxRecords];
  int count = kDefaultUsbRecords;
  int matchLevel = kDefaultMatchLevel;
  std::recursive_mutex tableMutex;
  std::mutex scanMutex;
  UsbTableHooks hooks;
};

PortTable& table() {
  // Allocated on first use and never deleted, so no destructor runs at exit and the records and
  // mutexes stay valid for any task still using them.
  static PortTable* t = new PortTable;
  return *t;
}

const UsbTableHooks& hooks() { return table().hooks; }

constexpr const char* kDevicesDir = "/sys/bus/usb/devices";
constexpr const char* kUsbfsDir = "/dev/bus/usb/";

// The rescan's pause while another scan runs (ticks).
constexpr int kScanBusyWait = 20;

// The sysfs attribute file of a device directory as text: the first line, cut at CR or LF, at
// most size - 1 bytes; control characters become '?'. Empty when missing.
void readSysfsText(const char* dir, const char* name, char* out, size_t size) {
  out[0] = '\0';
  std::string path = std::string(dir) + "/" + name;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ssize_t n;
  do {
    // At most size - 1 bytes, leaving room for the NUL; a read interrupted by a signal is retried.
    n = ::read(fd, out, size - 1);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  // A failed or empty read leaves out empty, as set above.
  if (n <= 0) return;
  out[n] = '\0';
  // Keeps only the first line: "1.5\n" becomes "1.5".
  out[strcspn(out, "\r\n")] = '\0';
  for (char* p = out; *p; ++p)
    if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7f) *p = '?';
}

// The sysfs attribute as a number in base (10 or 16); 0 when missing or not a number.
int readSysfsInt(const char* dir, const char* name, int base) {
  char text[64];
  readSysfsText(dir, name, text, sizeof text);
  // An empty or non-numeric text gives 0 from strtol; "abcd" read in base 16 gives 0xabcd.
  long value = strtol(text, nullptr, base);
  // Values outside 32 bits become 0 rather than being truncated.
  return value < INT32_MIN || value > INT32_MAX ? 0 : static_cast<int>(value);
}

bool hidAllowed() {
  // HID devices are offered unless the parameter dyr_hid is 0; a missing parameter counts as 1.
  return paramTable().intOr("dyr_hid", 1) != 0;
}

void sleepTicks(int ticks) {
  // Inside a runtime task the wait goes through the task; elsewhere nanosleep is used at 10 ms per
  // tick, so 20 ticks are 0 s and 200000000 ns.
  if (Task* t = currentTask()) {
    t->wait(ticks, -1);
    return;
  }
  timespec ts{ticks / 100, (ticks % 100) * 10000000L};
  // After a signal, the sleep resumes with the remaining time that nanosleep wrote back.
  while (nanosleep(&ts, &ts) < 0 && errno == EINTR) {
  }
}

// Low 32 bits of the tick count; differences taken in unsigned arithmetic stay right across a
// wrap.
uint32_t now32() { return static_cast<uint32_t>(tickCount()); }

bool isLive(int32_t state) { return state == kPortPresent || state == kPortAttached; }

// Publishes and revokes a live table record whose device is gone, and marks it gone. Under the
// record mutex, so that the scan and a failed open publish a removal once.
void retirePortRec(int index) {
  // The record mutex makes check and publication one step for concurrent retirers: the second
  // finds the state no longer live and returns.
  UsbPortRec& rec = *portRec(index);
  PortRecLock recLock(rec);
  if (!recLock.owns()) return;
  bool live;
  {
    PortTableLock tableLock;
    live = isLive(rec.state);
  }
  // The state is read under the table mutex, but the hooks below run outside it, as the lock rules
  // require.
  if (!live) return;
  // Order matters: portRemoved sees the record still live, revokeAttachment then ends any
  // attachment, and only afterwards does the state become gone.
  if (hooks().portRemoved) hooks().portRemoved(index);
  if (hooks().revokeAttachment) hooks().revokeAttachment(index);
  PortTableLock tableLock;
  rec.state = kPortGone;
  // goneTime starts the kUsbGoneTicks wait after which rescanUsbDevices frees the record.
  rec.goneTime = now32();
  rec.unseen = 0;
}

// The opened record's descriptors and strings; the descriptor is closed again. 1/0.
int readDescriptors(UsbPortRec& rec) {
  // Opens into rec.fd, giving 0 when a descriptor is already open or the open fails. Strings are
  // read only after the descriptors succeed, and the descriptor is closed on both paths.
  if (!openDevice(rec, O_RDWR, nullptr)) return 0;
  int ok = fetchDescriptors(rec);
  if (ok) readStrings(rec);
  closeDevice(rec);
  return ok;
}

// Moves a scanned record, descriptors read, into the empty table record.
void installPortRec(UsbPortRec& slot, UsbPortRec& scanned) {
  // Both locks are held, so readers see either the empty record or the complete one. The vectors
  // are moved out of the scratch record; fd, watches, owner and flags start fresh rather than
  // being copied.
  PortRecLock recLock(slot);
  PortTableLock tableLock;
  slot.dev = scanned.dev;
  slot.unseen = 0;
  slot.goneTime = 0;
  slot.fd = -1;
  slot.resetPending = 0;
  slot.languageKnown = scanned.languageKnown;
  slot.language = scanned.language;
  memcpy(slot.deviceDescriptor, scanned.deviceDescriptor, sizeof slot.deviceDescriptor);
  slot.currentConfig = scanned.currentConfig;
  slot.configs = std::move(scanned.configs);
  slot.strings = std::move(scanned.strings);
  memcpy(slot.endpointsIn, scanned.endpointsIn, sizeof slot.endpointsIn);
  memcpy(slot.endpointsOut, scanned.endpointsOut, sizeof slot.endpointsOut);
  slot.configCount = scanned.configCount;
  slot.interfaceCount = scanned.interfaceCount;
  slot.video = scanned.video;
  slot.noPowerOff = 0;
  slot.deviceWatch = nullptr;
  slot.owner = nullptr;
  slot.state = kPortPresent;
}

// Whether the device directory has an interface entry ("<name>:...") of class 3 (HID).
bool hasHidInterface(const std::string& name, const glob_t& entries) {
  // Interface entries are named "<device>:<config>.<interface>". The colon in the prefix makes
  // device "1-2" match "1-2:1.0" but not "1-2.3:1.0".
  std::string prefix = name + ":";
  for (size_t i = 0; i < entries.gl_pathc; ++i) {
    const char* path = entries.gl_pathv[i];
    const char* base = strrchr(path, '/');
    base = base ? base + 1 : path;
    if (strncmp(base, prefix.c_str(), prefix.size()) == 0 &&
        readSysfsInt(path, "bInterfaceClass", 16) == 3)
      return true;
  }
  return false;
}

bool usbfsMounted() {
  // Any /proc/mounts line containing "/sys" counts as mounted; an unreadable file counts as not
  // mounted, so prepareUsbfs then mounts sysfs.
  FILE* f = fopen("/proc/mounts", "re");
  if (!f) return false;
  char line[512];
  bool found = false;
  while (!found && fgets(line, sizeof line, f)) found = strstr(line, "/sys") != nullptr;
  fclose(f);
  return found;
}

// Creates the directory with exactly mode when it is missing (the umask does not apply).
bool makeDirectory(const std::string& path, mode_t mode) {
  // mkdir applies the umask, so the mode is set again with chmod. An existing entry is accepted
  // only when it is a directory; errno is tested before stat can change it.
  if (::mkdir(path.c_str(), mode) == 0) return ::chmod(path.c_str(), mode) == 0;
  struct stat st;
  return errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// Recursive, so a holder of the record lock can call functions that take it again, such as
// freePortRec calling closeDevice.
UsbPortRec::UsbPortRec() {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&mutex, &attr);
  pthread_mutexattr_destroy(&attr);
}

UsbPortRec::~UsbPortRec() { pthread_mutex_destroy(&mutex); }

void setUsbTableHooks(const UsbTableHooks& h) { table().hooks = h; }

const UsbTableHooks& usbTableHooks() { return table().hooks; }

int initPortTable() {
  PortTable& t = table();
  const ProductInfo& info = productInfo();
  t.count = usbRecordCount(info.usbtable_product_id);
  t.matchLevel = usbMatchLevel(info.usbtable_product_id);
  if (!findUsbModel(info.usbtable_product_id))
    fprintf(stderr, "usbtable: USB model %u of product %u is not in the model table: no USB "
                    "device is offered\n",
            info.usbtable_product_id, info.product_id);
  // All kUsbMaxRecords records are freed, including those at or above count, so the whole array
  // starts empty. An unknown model still gets its count and level; the failed lookup is only
  // logged.
  for (UsbPortRec& rec : t.records) freePortRec(rec);
  return t.count;
}

int portRecordCount() { return table().count; }

int portMatchLevel() { return table().matchLevel; }

// Only indices below the model's count are valid, although the array holds kUsbMaxRecords.
UsbPortRec* portRec(int index) { return isPortIndex(index) ? &table().records[index] : nullptr; }

// Compares addresses, so a scratch record on a scan's stack gives -1 and openDevice never retires
// anything for it.
int portRecIndex(const UsbPortRec* rec) {
  PortTable& t = table();
  for (int i = 0; i < t.count; ++i)
    if (rec == &t.records[i]) return i;
  return -1;
}

// Returns 1 once the lock is held; std::recursive_mutex::lock signals failure only by throwing.
int lockPortTable() {
  table().tableMutex.lock();
  return 1;
}

void unlockPortTable() { table().tableMutex.unlock(); }

// A failed pthread_mutex_lock is logged with its error code and returned as 0, which PortRecLock
// exposes through owns().
int muxIn(UsbPortRec& rec) {
  int r = pthread_mutex_lock(&rec.mutex);
  if (r != 0) {
    fprintf(stderr, "%s error:0x%x\n", "muxIn", r);
    return 0;
  }
  return 1;
}

void unlockPortRec(UsbPortRec& rec) { pthread_mutex_unlock(&rec.mutex); }

void clearPortRec(UsbPortRec& rec) {
  rec.state = kPortEmpty;
  rec.dev = UsbDeviceIdent{};
  rec.unseen = 0;
  rec.goneTime = 0;
  rec.fd = -1;
  rec.resetPending = 0;
  rec.languageKnown = false;
  rec.language = 0;
  memset(rec.deviceDescriptor, 0, sizeof rec.deviceDescriptor);
  rec.currentConfig = -1;
  rec.configs.clear();
  // shrink_to_fit asks the vectors to give back their memory, so an empty record keeps no buffers.
  rec.configs.shrink_to_fit();
  rec.strings.clear();
  rec.strings.shrink_to_fit();
  // Index 0 (control) becomes 1 in both directions and the other transfer types 0, the same values
  // a new record starts with.
  for (int i = 0; i < 4; ++i) rec.endpointsIn[i] = rec.endpointsOut[i] = i == 0 ? 1 : 0;
  rec.configCount = 0;
  rec.interfaceCount = 0;
  rec.video = 0;
  rec.noPowerOff = 0;
  rec.deviceWatch = nullptr;
  rec.owner = nullptr;
}

// Record mutex first, then the table mutex, as the lock order requires. The descriptor is closed
// first because clearPortRec sets fd to -1 without closing it.
void freePortRec(UsbPortRec& rec) {
  PortRecLock recLock(rec);
  closeDevice(rec);
  PortTableLock tableLock;
  clearPortRec(rec);
}

int prepareUsbfs() {
  // Keeps going after a failed step so every problem is logged; the result is 0 when any step
  // failed.
  int ok = 1;
  if (!usbfsMounted()) {
    int r = platform::mountSysfs("/sys");
    if (r < 0) {
      // mountSysfs returns a negative errno, hence strerror(-r).
      fprintf(stderr, "prepareUsbfs: mount sysfs on /sys: %s\n", strerror(-r));
      ok = 0;
    }
  }
  for (const char* dir : {"/dev/bus", "/dev/bus/usb/"}) {
    if (!makeDirectory(platform::kvdPath(dir), 0777)) {
      fprintf(stderr, "prepareUsbfs: %s: %s\n", dir, strerror(errno));
      ok = 0;
    }
  }
  return ok;
}

int makeDevNodes(const UsbPortRec& rec) {
  char dir[64];
  // Bus 1 and devnum 5 give /dev/bus/usb/001 and the node 001/005, both mapped under the path
  // root.
  snprintf(dir, sizeof dir, "%s%03d", kUsbfsDir, rec.dev.bus);
  std::string dirPath = platform::kvdPath(dir);
  if (!makeDirectory(dirPath, 0777)) return 0;
  char node[80];
  snprintf(node, sizeof node, "%s/%03d", dir, rec.dev.devnum);
  std::string nodePath = platform::kvdPath(node);
  dev_t want = makedev(rec.dev.major, rec.dev.minor);
  struct stat st;
  // A character node with the right numbers is kept. Anything else at that path is removed and
  // created anew.
  if (::stat(nodePath.c_str(), &st) == 0) {
    if (S_ISCHR(st.st_mode) && st.st_rdev == want) return 1;
    ::unlink(nodePath.c_str());  // a stale node of something else
  }
  // An EEXIST from mknod is accepted, and the chmod that follows sets 0777 regardless of the
  // umask.
  if (::mknod(nodePath.c_str(), S_IFCHR | 0777, want) < 0 && errno != EEXIST) return 0;
  return ::chmod(nodePath.c_str(), 0777) == 0 ? 1 : 0;
}

int portFromDevpath(int bus, const char* devpath) {
  int n[3] = {0, 0, 0};
  // devpath "2.3" gives n = {2, 3, 0}, and numbers that are missing stay 0; a null devpath gives
  // all zeros.
  if (devpath) sscanf(devpath, "%d.%d.%d", &n[0], &n[1], &n[2]);
  const ProductInfo& info = productInfo();
  return usbPortFromDevpath(info.usbtable_product_id, static_cast<int>(info.usb_ports_phy), bus,
                            n[0], n[1], n[2]);
}

void portPathCode(const char* devpath, int32_t* level, uint32_t* code) {
  int32_t l = 1;
  uint32_t c = 0;
  // "1.4.2" gives level 3 and code 0x142: 1, then shifted to 0x10 and XORed with 4, then shifted
  // to 0x140 and XORed with 2. Each digit position is parsed, so "12" contributes 12 ^ 2 = 14.
  for (const char* p = devpath; p && *p; ++p) {
    if (*p == '.') {
      c <<= 4;
      ++l;
    } else {
      c ^= static_cast<uint32_t>(strtoul(p, nullptr, 10));
    }
  }
  *level = l;
  *code = c;
}

// sysfs gives Mbit/s. Whole numbers of 5000 and up are super speed, and anything unrecognised,
// empty included, falls back to full speed and never to kSpeedUnknown.
int32_t speedFromText(const char* text) {
  if (strcmp(text, "1.5") == 0) return kSpeedLow;
  if (strcmp(text, "12") == 0) return kSpeedFull;
  if (strcmp(text, "480") == 0) return kSpeedHigh;
  char* end = nullptr;
  long mbit = strtol(text, &end, 10);
  // Only a text that is entirely a number counts: "5000x" gives full speed.
  if (end != text && *end == '\0' && mbit >= 5000) return kSpeedSuper;
  return kSpeedFull;
}

int readSysfsDevice(const char* path, UsbPortRec& rec) {
  UsbDeviceIdent& d = rec.dev;
  d.bus = readSysfsInt(path, "busnum", 10);
  d.devnum = readSysfsInt(path, "devnum", 10);
  d.maxPower = readSysfsInt(path, "bMaxPower", 10);
  int bcdDevice = readSysfsInt(path, "bcdDevice", 16);
  d.product = readSysfsInt(path, "idProduct", 16);
  d.vendor = readSysfsInt(path, "idVendor", 16);
  // The quirk is checked from the ids alone, so no other file is read for a device that is not
  // offered.
  if (hasQuirk(d.vendor, d.product, kQuirkNotOffered)) return 0;

  char dev[kUsbTextSize], speed[kUsbTextSize], version[kUsbTextSize], devpath[kUsbTextSize];
  readSysfsText(path, "dev", dev, sizeof dev);
  readSysfsText(path, "product", d.productName, sizeof d.productName);
  readSysfsText(path, "serial", d.serial, sizeof d.serial);
  readSysfsText(path, "speed", speed, sizeof speed);
  readSysfsText(path, "version", version, sizeof version);
  readSysfsText(path, "devpath", devpath, sizeof devpath);
  readSysfsText(path, "manufacturer", d.manufacturer, sizeof d.manufacturer);
  // The "dev" text "189:5" gives major 189 and minor 5. Without it there is no node to create, so
  // the device is skipped.
  if (sscanf(dev, "%d:%d", &d.major, &d.minor) != 2) return 0;
  d.speed = speedFromText(speed);
  d.port = portFromDevpath(d.bus, devpath);
  // A devpath the model's rule does not map to a front-panel port skips the device.
  if (d.port < 0) return 0;
  portPathCode(devpath, &d.level, &d.pathCode);
  d.version[0] = d.version[1] = 0;
  // "2.00" gives version {2, 0} and "1.10" gives {1, 10}; parts that do not parse stay 0.
  sscanf(version, "%d.%02d", &d.version[0], &d.version[1]);
  // bcdDevice 0x0213 gives revision {0x02, 0x13}.
  d.revision[0] = (bcdDevice >> 8) & 0xff;
  d.revision[1] = bcdDevice & 0xff;
  return 1;
}

bool sameDevice(UsbPortRec& rec, const UsbPortRec& scanned) {
  PortRecLock recLock(rec);
  if (!recLock.owns()) return false;
  PortTableLock tableLock;
  const UsbDeviceIdent& a = rec.dev;
  const UsbDeviceIdent& b = scanned.dev;
  // The identity is the bus, the position (level, parent, path code), the USB version, the class,
  // the ids and the revision; the device number is handled separately below.
  bool same = a.bus == b.bus && a.level == b.level && a.parent == b.parent &&
              a.pathCode == b.pathCode && a.version[0] == b.version[0] &&
              a.version[1] == b.version[1] && a.deviceClass == b.deviceClass &&
              a.deviceSubClass == b.deviceSubClass && a.vendor == b.vendor &&
              a.product == b.product && a.revision[0] == b.revision[0] &&
              a.revision[1] == b.revision[1];
  // With matchLevel 1, a device at level 2 behind a hub keeps its record and takes the new number.
  // A device at level 1 with a new number counts as a different device.
  if (same && a.devnum != b.devnum) {
    if (a.level > table().matchLevel)
      rec.dev.devnum = b.devnum;
    else
      same = false;
  }
  // Clearing unseen here is what stops rescanUsbDevices from retiring the record.
  if (same) rec.unseen = 0;
  return same;
}

int addUsbDevice(UsbPortRec& scanned) {
  PortTable& t = table();
  int freeIndex = -1;
  for (int i = 0; i < t.count; ++i) {
    // Gone records are compared too, so a device that comes back within kUsbGoneTicks matches its
    // gone record and is not added until a later scan frees it.
    if (portState(i) == kPortEmpty) {
      if (freeIndex < 0) freeIndex = i;
    } else if (sameDevice(t.records[i], scanned)) {
      return 0;
    }
  }
  if (freeIndex < 0) return -1;
  // The descriptors are read before the record enters the table, so that no reader ever sees
  // it half filled; only scans fill empty records, and they run one at a time.
  if (!readDescriptors(scanned)) {
    freePortRec(scanned);
    return -1;
  }
  UsbDeviceIdent& d = scanned.dev;
  // The id list fills only the texts sysfs left empty.
  if (d.manufacturer[0] == '\0' || d.productName[0] == '\0')
    lookupUsbIds(kUsbIdsPath, d.vendor, d.product, d.manufacturer, sizeof d.manufacturer,
                 d.productName, sizeof d.productName);
  // For devices with this quirk, the first configuration counts as selected from the start.
  if (hasQuirk(d.vendor, d.product, kQuirkConfiguredAtAdd) && !scanned.configs.empty())
    scanned.currentConfig = 0;
  installPortRec(t.records[freeIndex], scanned);
  // Published after both of installPortRec's locks were released, since hooks must not run under
  // the table mutex.
  if (hooks().portAttached) hooks().portAttached(freeIndex);
  return 1;
}

int scanUsbDevices() {
  // Matches names that start with 1-9, such as devices "1-2" and interfaces "1-2:1.0"; root hubs
  // named "usb1" do not match.
  std::string pattern = platform::kvdPath(kDevicesDir) + "/[1-9]*";
  glob_t entries{};
  int r = glob(pattern.c_str(), 0, globErr, &entries);
  // Any glob failure, including no match at all, gives 0 devices added.
  if (r != 0) {
    globfree(&entries);
    return 0;
  }
  bool hid = hidAllowed();
  int added = 0;
  for (size_t i = 0; i < entries.gl_pathc; ++i) {
    const char* path = entries.gl_pathv[i];
    const char* slash = strrchr(path, '/');
    std::string name = slash ? slash + 1 : path;
    // Interface entries are skipped here but stay in entries for hasHidInterface.
    if (name.find(':') != std::string::npos) continue;
    // A fresh scratch record per entry, destroyed at the end of the iteration after its contents
    // were moved or freed.
    UsbPortRec scanned;
    scanned.dev.deviceClass = readSysfsInt(path, "bDeviceClass", 16);
    scanned.dev.deviceSubClass = readSysfsInt(path, "bDeviceSubClass", 16);
    // Device class 9, subclass 0, is a hub; hubs are never offered.
    if (scanned.dev.deviceClass == 9 && scanned.dev.deviceSubClass == 0) continue;
    if (!hid && (scanned.dev.deviceClass == 3 || hasHidInterface(name, entries))) continue;
    if (!readSysfsDevice(path, scanned)) continue;
    // The result is not checked here: a missing node shows up as a failed open in readDescriptors,
    // and addUsbDevice then returns -1.
    makeDevNodes(scanned);
    scanned.state = kPortPresent;
    if (addUsbDevice(scanned) == 1) ++added;
  }
  globfree(&entries);
  return added;
}

int rescanUsbDevices() {
  PortTable& t = table();
  std::unique_lock scan(t.scanMutex, std::try_to_lock);
  // While another scan runs, this call waits for it to end and returns 0 without scanning; the
  // lock taken by try_lock is released when scan leaves scope.
  if (!scan.owns_lock()) {
    do {
      sleepTicks(kScanBusyWait);
    } while (!scan.try_lock());
    return 0;  // another task has just scanned
  }
  uint32_t now = now32();
  for (int i = 0; i < t.count; ++i) {
    UsbPortRec& rec = t.records[i];
    bool expired;
    {
      PortTableLock tableLock;
      // In unsigned arithmetic, goneTime 0xFFFFFFF0 and now 0x54 give 100, which expires.
      expired = rec.state == kPortGone && now - rec.goneTime >= kUsbGoneTicks;
    }
    // Freed outside the table mutex, keeping the record-then-table lock order.
    if (expired) freePortRec(rec);
  }
  {
    PortTableLock tableLock;
    for (int i = 0; i < t.count; ++i)
      if (isLive(t.records[i].state)) t.records[i].unseen = 1;
  }

  int added = scanUsbDevices();

  for (int i = 0; i < t.count; ++i) {
    bool missing;
    {
      PortTableLock tableLock;
      missing = t.records[i].unseen && isLive(t.records[i].state);
    }
    // A record still marked is published as removed, revoked and made gone. retirePortRec checks
    // the state again under the record mutex.
    if (missing) retirePortRec(i);
  }
  return added;
}

int openDevice(UsbPortRec& rec, int flags, int* fdOut) {
  PortRecLock recLock(rec);
  if (!recLock.owns()) return 0;
  // Without fdOut the descriptor goes into the record, and one already open is kept: the result is
  // 0 and nothing is opened.
  if (!fdOut && rec.fd >= 0) return 0;
  char path[64];
  {
    PortTableLock tableLock;
    // bus and devnum are read under the table mutex because sameDevice may change devnum.
    snprintf(path, sizeof path, "%s%03d/%03d", kUsbfsDir, rec.dev.bus, rec.dev.devnum);
  }
  int fd = platform::usbfsOpen(path, flags);
  if (fd >= 0) {
    if (fdOut)
      *fdOut = fd;
    else
      rec.fd = fd;
    return 1;
  }
  // Only a missing node or device means that the device is gone; other failures (descriptors,
  // memory, permissions) leave the record alone.
  int index = portRecIndex(&rec);
  // usbfsOpen reports failure as a negative errno, which the comparisons rely on.
  if (index >= 0 && (fd == -ENOENT || fd == -ENODEV || fd == -ENXIO)) retirePortRec(index);
  return 0;
}

int closeDevice(UsbPortRec& rec) {
  PortRecLock recLock(rec);
  if (!recLock.owns()) return 0;
  if (rec.fd < 0) return 0;
  platform::usbfsClose(rec.fd);
  rec.fd = -1;
  return 1;
}

int openDeviceNode(UsbPortRec& rec, int flags) {
  char path[64];
  {
    PortTableLock tableLock;
    snprintf(path, sizeof path, "%s%03d/%03d", kUsbfsDir, rec.dev.bus, rec.dev.devnum);
  }
  // The caller owns the descriptor, and the record keeps nothing.
  const int fd = platform::usbfsOpen(path, flags);
  // On a vanished node, openDevice is tried with a throwaway descriptor, and a failure there
  // retires the record. If that second open succeeds, the record stays and the extra descriptor is
  // closed; the first result is returned either way.
  if (fd == -ENOENT || fd == -ENODEV || fd == -ENXIO) {
    int again = -1;
    if (openDevice(rec, flags, &again) && again >= 0) platform::usbfsClose(again);
  }
  return fd;
}

bool isPortIndex(int index) { return index >= 0 && index < table().count; }

bool checkPortRef(int index, int port) {
  if (!isPortIndex(index)) return false;
  PortTableLock tableLock;
  const UsbPortRec& rec = table().records[index];
  // Rejects an index whose record now holds nothing live or a device on another port.
  return rec.dev.port == port && isLive(rec.state);
}

int getOwnerAddr(const UsbPortRec& rec, uint8_t* out, int size) {
  // The peer-address hook is the one hook run under the table mutex.
  if (!out || size < 9) return 0;
  PortTableLock tableLock;
  if (rec.state != kPortAttached || !rec.owner || !hooks().getPeerAddr) return 0;
  sockaddr_storage peer{};
  // Only a 16-byte IPv4 address counts; an IPv6 peer gives 0.
  if (hooks().getPeerAddr(rec.owner, &peer, sizeof peer) != sizeof(sockaddr_in) ||
      peer.ss_family != AF_INET)
    return 0;
  const auto* in = reinterpret_cast<const sockaddr_in*>(&peer);
  const uint8_t head[5] = {3, 4, 0, 0, 0};
  memcpy(out, head, sizeof head);
  memcpy(out + 5, &in->sin_addr.s_addr, 4);
  return 9;
}

int getUsbPortInfo(int index, int item, char* buffer, int size) {
  if (!isPortIndex(index) || !buffer || size <= 0) return -1;
  buffer[0] = '\0';
  PortTableLock tableLock;
  const UsbPortRec& rec = table().records[index];
  if (!isLive(rec.state)) return -1;
  // A text that does not fit leaves the buffer empty rather than being cut: a 10-character serial
  // needs size 11.
  auto copyIfShorter = [&](const char* text) {
    if (strlen(text) < static_cast<size_t>(size)) strcpy(buffer, text);
  };
  switch (item) {
    case 1:
      copyIfShorter(rec.dev.manufacturer);
      break;
    case 2:
      copyIfShorter(rec.dev.productName);
      break;
    case 3:
      copyIfShorter(rec.dev.serial);
      break;
    case 4: {
      if (rec.state != kPortAttached || !rec.owner) {
        snprintf(buffer, size, "----");
        break;
      }
      uint8_t addr[9];
      if (getOwnerAddr(rec, addr, sizeof addr) == 9) {
        snprintf(buffer, size, "%03d.%03d.%03d.%03d", addr[5], addr[6], addr[7], addr[8]);
        break;
      }
      // Here the owner has no IPv4 address. A non-IPv4 address leaves the text empty, and only an
      // owner with no address at all gets "----".
      sockaddr_storage peer{};
      int n = hooks().getPeerAddr ? hooks().getPeerAddr(rec.owner, &peer, sizeof peer) : 0;
      if (n <= 0) snprintf(buffer, size, "----");  // an owner without address
      break;
    }
    case 5:
      if (rec.state == kPortAttached && size > 1) snprintf(buffer, size, "1");
      break;
    case 6:
      // Bytes 10-11 of the device descriptor hold idProduct and bytes 8-9 idVendor, both
      // little-endian: bytes 0x34, 0x12 give "0x1234".
      snprintf(buffer, size, "0x%04X", rec.deviceDescriptor[10] | rec.deviceDescriptor[11] << 8);
      break;
    case 7:
      snprintf(buffer, size, "0x%04X", rec.deviceDescriptor[8] | rec.deviceDescriptor[9] << 8);
      break;
    default:
      snprintf(buffer, size, "%s", "id err !!");
      break;
  }
  return static_cast<int>(strlen(buffer));
}

int copyPortRec(int index, UsbPortSnapshot* out) {
  if (!isPortIndex(index) || !out) return 0;
  PortTableLock tableLock;
  const UsbPortRec& rec = table().records[index];
  out->state = rec.state;
  out->dev = rec.dev;
  memcpy(out->deviceDescriptor, rec.deviceDescriptor, sizeof out->deviceDescriptor);
  memcpy(out->endpointsIn, rec.endpointsIn, sizeof out->endpointsIn);
  memcpy(out->endpointsOut, rec.endpointsOut, sizeof out->endpointsOut);
  out->configCount = rec.configCount;
  out->interfaceCount = rec.interfaceCount;
  out->video = rec.video;
  out->hasOwner = rec.owner != nullptr;
  // getOwnerAddr takes the recursive table mutex again under the one held here, so the owner
  // address belongs to the same moment as the copied state.
  out->ownerAddrLength = getOwnerAddr(rec, out->ownerAddr, sizeof out->ownerAddr);
  return 1;
}

int setPortState(int index, int32_t state) {
  if (!isPortIndex(index)) return 0;
  PortTableLock tableLock;
  table().records[index].state = state;
  return 1;
}

int setPortOwner(int index, UsbSrvWatch* owner) {
  if (!isPortIndex(index)) return 0;
  PortTableLock tableLock;
  table().records[index].owner = owner;
  return 1;
}

int setPortDeviceWatch(int index, UsbSrvWatch* watch) {
  if (!isPortIndex(index)) return 0;
  PortTableLock tableLock;
  table().records[index].deviceWatch = watch;
  return 1;
}

int32_t portState(int index) {
  if (!isPortIndex(index)) return -1;
  PortTableLock tableLock;
  return table().records[index].state;
}

bool portAttachedBy(int index, const UsbSrvWatch* owner) {
  if (!isPortIndex(index)) return false;
  PortTableLock tableLock;
  const UsbPortRec& rec = table().records[index];
  // State and owner are read under one lock, so the answer holds for a single instant.
  return rec.state == kPortAttached && rec.owner == owner;
}
