// The USB port and device table: one record per USB device found in sysfs, with its identity,
// strings, descriptors, its usbfs descriptor and its attachment to a client session.
//
// The table is filled by rescanUsbDevices (the listener every few seconds, sessions and the web
// before they list devices). Every arrival and removal leaves through the hooks below, which the
// publication code and the device commands install; the scan itself never posts an event.
//
// Locks, in the order they may be taken (a thread holding one takes only those after it):
//   1. the scan mutex: taken (trylock) by rescanUsbDevices for a whole scan, which calls the
//      hooks with it held;
//   2. a record mutex (PortRecLock, or muxIn / unlockPortRec; recursive): the usbfs descriptor,
//      the string cache, the configuration table and the attachment part (transfer list, release
//      mark) of one record. A device leaving the table is published and revoked under it, so that
//      two threads that find it gone publish it once;
//   3. the table mutex (PortTableLock, or lockPortTable; recursive): every write of a record's identity, texts,
//      state, owner and device watch, every copy for a reader, getUsbPortInfo and the listing.
//      No hook runs under it except the owner's peer-address query;
//   4. a parameter's mutex, then the Notify mutex (publication takes them after the texts were
//      copied out of the table).
// rescanUsbDevices must not be called with a record mutex held; the hooks may take record
// mutexes (in index order if more than one) but never the scan mutex.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

// A session's descriptor watch (USB server tasks); the table only keeps pointers to it.
struct UsbSrvWatch;
// A transfer object of the USB server (usbsrv/transfer.cpp); the record only lists them.
struct UsbSrvUrb;

// The most device records any model has.
inline constexpr int kUsbMaxRecords = 40;
// The most configurations a device may announce.
inline constexpr int kUsbMaxConfigs = 32;
// The most interface numbers kept per configuration.
inline constexpr int kUsbConfigInterfaces = 64;
// Size of the record texts (at most 63 characters and the NUL).
inline constexpr int kUsbTextSize = 64;
// How long a removed record stays gone before a scan frees it (ticks).
inline constexpr uint32_t kUsbGoneTicks = 100;
// The most string descriptors cached per record.
inline constexpr size_t kUsbMaxCachedStrings = 128;

// Record states.
enum : int32_t { kPortEmpty = 0, kPortGone = 1, kPortPresent = 2, kPortAttached = 3 };

// Speeds as recorded (0 unknown, 1 low, 2 full, 3 high, 5 super).
enum : int32_t { kSpeedUnknown = 0, kSpeedLow = 1, kSpeedFull = 2, kSpeedHigh = 3, kSpeedSuper = 5 };

// What a scan reads of one device in sysfs; copied into the record when the device is added.
struct UsbDeviceIdent {
  int32_t speed = kSpeedUnknown;
  int32_t bus = 0;
  int32_t level = 0;         // 1 on a root port, +1 per hub
  int32_t parent = -1;
  uint32_t pathCode = 0;     // the devpath folded (see portPathCode)
  int32_t devnum = 0;
  int32_t version[2] = {};   // USB version, major and minor
  int32_t deviceClass = 0;
  int32_t deviceSubClass = 0;
  int32_t vendor = 0;
  int32_t product = 0;
  int32_t revision[2] = {};  // high and low byte of bcdDevice
  char manufacturer[kUsbTextSize] = {};
  char productName[kUsbTextSize] = {};
  char serial[kUsbTextSize] = {};
  int32_t maxPower = 0;      // mA
  int32_t major = 0;         // of the sysfs "dev" text
  int32_t minor = 0;
  int32_t port = 0;          // front-panel port 1..20
};

// One configuration: its 9-byte descriptor and the interfaces of alternate setting 0.
struct UsbConfigEntry {
  uint8_t descriptor[9] = {};
  uint8_t interfaceCount = 0;
  uint8_t interfaces[kUsbConfigInterfaces] = {};
};

// One cached string descriptor; data empty for a request that failed.
struct UsbCachedString {
  uint8_t index = 0;
  uint16_t language = 0;
  std::vector<uint8_t> data;
};

// What the USB server keeps of a record's attachment to a client session, beside the owner,
// state and device watch of the record itself. The table never reads it, and clearPortRec leaves
// it alone: the transfer engine empties the list when the descriptor closes, the device commands
// set the release mark per attachment, and publication sets the removal mark per arrival.
//
// Locks: transfers and releasePublished are read and written only under the record mutex;
// removedPublished is atomic and taken without any lock (publication reads it while a release
// is published).
struct UsbPortAttachment {
  // The transfer objects of the attachment, in submission order (usbsrv/transfer.cpp).
  std::vector<UsbSrvUrb*> transfers;
  // The release of the current attachment was published (by the administrator's disconnect),
  // so the end of the attachment does not publish it again (usbsrv/devcmd.cpp).
  bool releasePublished = false;
  // The device was published as removed since it arrived: a release that follows neither powers
  // the port off nor shows the slot available (usbsrv/publish.cpp).
  std::atomic<bool> removedPublished{false};
};

// One device record. The fields a scan fills (dev, descriptor, counts) are written under the
// table mutex once the record is in the table; fd, the string cache, the configuration table and
// currentConfig belong to the record mutex.
struct UsbPortRec {
  UsbPortRec();
  ~UsbPortRec();
  UsbPortRec(const UsbPortRec&) = delete;
  UsbPortRec& operator=(const UsbPortRec&) = delete;

  int32_t state = kPortEmpty;
  UsbDeviceIdent dev;
  uint8_t unseen = 0;
  uint32_t goneTime = 0;             // tick time (low 32 bits) at which it became gone
  int fd = -1;                       // usbfs descriptor, -1 when closed
  std::atomic<uint8_t> resetPending{0};
  pthread_mutex_t mutex;             // the record mutex (recursive)
  bool languageKnown = false;
  uint32_t language = 0;
  uint8_t deviceDescriptor[18] = {};
  int32_t currentConfig = -1;        // index into configs, -1 none
  std::vector<UsbConfigEntry> configs;
  std::vector<UsbCachedString> strings;
  uint8_t endpointsIn[4] = {1, 0, 0, 0};   // per transfer type: control, iso, bulk, interrupt
  uint8_t endpointsOut[4] = {1, 0, 0, 0};
  uint8_t configCount = 0;
  uint8_t interfaceCount = 0;
  uint8_t video = 0;                 // an interface of class 0x0E was seen
  uint8_t noPowerOff = 0;            // vanished while attached
  UsbSrvWatch* deviceWatch = nullptr;
  UsbSrvWatch* owner = nullptr;
  UsbPortAttachment attachment;      // the USB server's part (its lock rules above)
};

// A copy of the readable part of a record, made under the table mutex.
struct UsbPortSnapshot {
  int32_t state = kPortEmpty;
  UsbDeviceIdent dev;
  uint8_t deviceDescriptor[18] = {};
  uint8_t endpointsIn[4] = {};
  uint8_t endpointsOut[4] = {};
  uint8_t configCount = 0;
  uint8_t interfaceCount = 0;
  uint8_t video = 0;
  bool hasOwner = false;
  int ownerAddrLength = 0;           // 9 when ownerAddr holds an IPv4 owner record, else 0
  uint8_t ownerAddr[9] = {};
};

// What the table asks of the rest of the USB server: the publication of arrivals and removals,
// the revocation of attachments and the sessions' peer addresses. A seam rather than direct
// calls because the table's unit tests record what it publishes and revokes and give it fake
// peers; startUsbServer (usbsrv/usbsrv.h) installs the real functions, nothing else does. Every
// hook may be null; a null hook does nothing (getPeerAddr then reports no address).
struct UsbTableHooks {
  // A device was added to the table at index (publication of an arrival).
  void (*portAttached)(int index) = nullptr;
  // The device of index left the table or its node could not be opened (publication of a
  // removal); called while the record is still present or attached.
  void (*portRemoved)(int index) = nullptr;
  // Ends the attachment of an attached record (the owner is told the device is gone); called
  // after portRemoved, before the record becomes gone. Returns 1 when it was attached.
  int (*revokeAttachment)(int index) = nullptr;
  // The peer address of a session watch into out (at most size bytes): 16 for IPv4 (also for an
  // IPv4-mapped IPv6 peer), 28 for IPv6, 0 when unknown.
  int (*getPeerAddr)(UsbSrvWatch* watch, void* out, int size) = nullptr;
};

// Installs the hooks (copied).
void setUsbTableHooks(const UsbTableHooks& hooks);
// The installed hooks, so that each subsystem changes only its own members.
const UsbTableHooks& usbTableHooks();

// Sets the record count and matching level from the model (usbtable_product_id of the device
// identity) and clears every record. A model the table does not know gets one line on standard
// error: its devices are all refused. Returns the record count. Not thread-safe: call before
// any scan.
int initPortTable();
// The number of records in use (R).
int portRecordCount();
// The model's matching level (see sameDevice).
int portMatchLevel();
// The record at index, or NULL outside 0..R-1. Records never move.
UsbPortRec* portRec(int index);
// The index of a table record, -1 for a record outside the table (a scan's scratch record).
int portRecIndex(const UsbPortRec* rec);

// Lock order: see "Lock order" in DESIGN.md for every mutex of the daemon, the order they may be
// taken in and what none of them may be held across (for this table: scan mutex, then a record
// mutex, then the table mutex, as listed at the top of this file).
//
// The table mutex (recursive). lockPortTable returns 1, or 0 when locking failed.
int lockPortTable();
void unlockPortTable();
// The record mutex (recursive). muxIn returns 1, or 0 after "muxIn error:0x%x" on stderr.
int muxIn(UsbPortRec& rec);
void unlockPortRec(UsbPortRec& rec);

// Holds the table mutex from its construction to the end of its scope.
class PortTableLock {
 public:
  PortTableLock() { lockPortTable(); }
  ~PortTableLock() { unlockPortTable(); }
  PortTableLock(const PortTableLock&) = delete;
  PortTableLock& operator=(const PortTableLock&) = delete;
};

// Holds a record mutex from its construction (muxIn) to the end of its scope; owns() tells
// whether the lock was had. unlock() gives it up early and lock() takes it again (true when
// held); release() hands a held mutex over to a callee that unlocks it.
class PortRecLock {
 public:
  explicit PortRecLock(UsbPortRec& rec) : rec_(&rec), owns_(muxIn(rec) != 0) {}
  ~PortRecLock() { unlock(); }
  PortRecLock(const PortRecLock&) = delete;
  PortRecLock& operator=(const PortRecLock&) = delete;
  // Whether this guard holds the record mutex.
  bool owns() const { return owns_; }
  // Takes the mutex again after unlock(); true when it is held.
  bool lock() {
    if (!owns_) owns_ = muxIn(*rec_) != 0;
    return owns_;
  }
  // Unlocks now when held.
  void unlock() {
    if (owns_) unlockPortRec(*rec_);
    owns_ = false;
  }
  // Forgets the held mutex: the caller's callee unlocks it.
  void release() { owns_ = false; }

 private:
  UsbPortRec* rec_;
  bool owns_;
};

// Resets a record to empty: state 0, texts empty, descriptor -1, parent -1, no configuration,
// one control endpoint per direction, no cache, no watches, flags 0. Does not close or lock.
void clearPortRec(UsbPortRec& rec);
// Closes the record's descriptor, frees its caches and clears it (under its locks when it is a
// table record).
void freePortRec(UsbPortRec& rec);

// Mounts sysfs on /sys when /proc/mounts shows none (never in the simulation) and creates
// /dev/bus and /dev/bus/usb (mode 0777) under the path root. 1, or 0 when a step failed.
int prepareUsbfs();
// Creates /dev/bus/usb/BBB (mode 0777) and the character node BBB/DDD (mode 0777) with the
// record's major and minor, under the path root, when missing. 1, or 0 on failure.
int makeDevNodes(const UsbPortRec& rec);

// The front-panel port of a device at bus and sysfs devpath (up to three numbers a.b.c) under the
// model's rule; negative for a path outside the rule or an unknown model.
int portFromDevpath(int bus, const char* devpath);
// Hub level and path code of a devpath: level 1 plus one per '.'; the code starts at 0, a '.'
// shifts it left by 4 and every other position XORs it with the decimal number that starts there.
void portPathCode(const char* devpath, int32_t* level, uint32_t* code);
// The speed code of a sysfs speed text: "1.5" 1, "12" 2, "480" 3, 5000 and above 5, else 2.
int32_t speedFromText(const char* text);

// Rescans: waits for a scan running elsewhere and then skips its own (result 0); else frees
// records gone for kUsbGoneTicks or more, marks the live ones, scans, and publishes, revokes and
// marks gone every live record the scan did not find. Returns the number of new devices.
int rescanUsbDevices();
// One pass over /sys/bus/usb/devices: skips interfaces, hubs and (with dyr_hid off) HID
// devices, and adds the others. Returns the number of new devices. Call under the scan mutex
// (rescanUsbDevices does).
int scanUsbDevices();
// Fills rec.dev from the sysfs directory path (a host path). 1 when filled, 0 to skip it.
int readSysfsDevice(const char* path, UsbPortRec& rec);
// Adds a scanned record: 1 added (and published), 0 already known, -1 no free record or the
// descriptors could not be read.
int addUsbDevice(UsbPortRec& scanned);
// Whether a table record holds the scanned device (the record's device number follows the
// scanned one when the record lies above the matching level). A match clears its unseen mark.
bool sameDevice(UsbPortRec& rec, const UsbPortRec& scanned);

// Opens /dev/bus/usb/BBB/DDD of the record with flags: into *fdOut when given, else into the
// record (nothing is opened, result 0, when the record's descriptor is open already). When the
// node is gone (ENOENT, ENODEV, ENXIO) a present or attached table record is published as
// removed, revoked and marked gone. Returns 1/0.
int openDevice(UsbPortRec& rec, int flags, int* fdOut);
// Closes the record's descriptor; 1 when one was open.
int closeDevice(UsbPortRec& rec);
// Opens the record's usbfs node with flags for the caller (the record keeps nothing): the
// descriptor, or -errno. A node that is gone retires the record as openDevice does.
int openDeviceNode(UsbPortRec& rec, int flags);

// A source of the usbfs descriptor stream for fetchDescriptorsFrom.
struct UsbDescriptorSource {
  void* context = nullptr;
  // Reads up to length bytes: the count, 0 at the end, or -errno.
  ssize_t (*read)(void* context, void* buffer, size_t length) = nullptr;
  // Moves length bytes forward: 0 or -errno.
  int (*skip)(void* context, size_t length) = nullptr;
  // Caches string index (1..127) of the record: configuration and interface names; may be null.
  void (*cacheString)(void* context, UsbPortRec& rec, uint8_t index) = nullptr;
};

// Reads the device descriptor and walks the configurations, interfaces and endpoints into the
// record (configuration table, counts, video flag). 1 at the end of the data (also when a
// descriptor shorter than 2 bytes ends the walk early), 0 for a bad device descriptor, a
// configuration count outside 1..32, more configurations than announced or a short body.
int fetchDescriptorsFrom(UsbPortRec& rec, const UsbDescriptorSource& source);
// fetchDescriptorsFrom the record's usbfs descriptor, from its start.
int fetchDescriptors(UsbPortRec& rec);
// Caches the manufacturer, product and serial strings and, for USB 2 and later devices that
// survive it, string 0xEE. Uses the record's descriptor.
void readStrings(UsbPortRec& rec);
// String index as ASCII (UTF-16 characters beyond 0xFF and control characters become '?') into
// out, at most size - 1 characters; learns the language id from string 0 first. The length, or
// -1 when the device has no strings or the request failed.
int getStringAscii(UsbPortRec& rec, uint8_t index, char* out, int size);
// String descriptor index in language through fd (GET_DESCRIPTOR, 1000 ms), from the cache when
// there: the descriptor's length (copied up to length bytes), 0 when the device failed it (the
// failure is cached too), -1 for bad arguments and for string 0xEE of the devices it harms.
int getStringDescriptor(UsbPortRec& rec, int fd, uint16_t language, uint8_t index, uint8_t* buffer,
                        int length);
// The cached string index in language (0: any language) copied into buffer: the bytes copied
// (at most size; 0 for a cached failure), or -1 when it is not cached.
int findCachedString(UsbPortRec& rec, uint16_t language, uint8_t index, uint8_t* buffer, int size);

// Whether index names a record (0..R-1).
bool isPortIndex(int index);
// Whether index names a record of that port number that is present or attached.
bool checkPortRef(int index, int port);
// For an attached record owned by an IPv4 peer: {3, 4, 0, 0, 0, a, b, c, d} into out; returns 9,
// or 0 otherwise or when size < 9.
int getOwnerAddr(const UsbPortRec& rec, uint8_t* out, int size);
// One text of a present or attached record into buffer (emptied first): 1 manufacturer, 2
// product, 3 serial (each only when shorter than size), 4 owner IPv4 address, "----" without
// one, empty for another owner; 5 "1" when attached; 6 product id, 7 vendor id ("0x%04X");
// other items "id err !!". The text length, or -1 for an invalid index, a record neither present
// nor attached, or no buffer.
int getUsbPortInfo(int index, int item, char* buffer, int size);
// Copies the record under the table mutex. 1, or 0 for an invalid index.
int copyPortRec(int index, UsbPortSnapshot* out);

// Writers for the device commands: each under the table mutex; 1, or 0 for an invalid index.
int setPortState(int index, int32_t state);
int setPortOwner(int index, UsbSrvWatch* owner);
int setPortDeviceWatch(int index, UsbSrvWatch* watch);
// The record's state under the table mutex; -1 for an invalid index.
int32_t portState(int index);
// Whether the record is attached and owner holds it (under the table mutex); false for an
// invalid index.
bool portAttachedBy(int index, const UsbSrvWatch* owner);
