// The device table's view of a device's descriptors: the walk over the usbfs descriptor stream
// and the string descriptor cache.
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/usbfs.h"
#include "usbsrv/quirks.h"
#include "usbsrv/usbtable.h"

namespace {

// Descriptor type codes from the USB standard, matched against byte 1 of each descriptor in the
// walk below.
constexpr uint8_t kDtDevice = 1;
constexpr uint8_t kDtConfig = 2;
constexpr uint8_t kDtString = 3;
constexpr uint8_t kDtInterface = 4;
constexpr uint8_t kDtEndpoint = 5;
constexpr uint8_t kClassVideo = 0x0e;
constexpr uint8_t kMsOsString = 0xee;
// Timeout in milliseconds for the GET_DESCRIPTOR control transfer that getStringDescriptor sends.
constexpr unsigned kControlTimeoutMs = 1000;

// Devices that string 0xEE harms: it is refused for them.
bool refusesMsOsString(const UsbPortRec& rec) {
  return hasQuirk(rec.dev.vendor, rec.dev.product, kQuirkRefuseMsOsString);
}

// Devices whose string 0xEE is not read when they are added.
bool skipsMsOsString(const UsbPortRec& rec) {
  return hasQuirk(rec.dev.vendor, rec.dev.product, kQuirkNoMsOsStringAtAdd);
}

// Saturates at 0xff, so a device with more than 255 interfaces or endpoints of one kind leaves the
// counter at 255 instead of wrapping to 0.
void countUp(uint8_t& counter) {
  if (counter < 0xff) ++counter;
}

// Reads exactly length bytes unless the data ends: the count read, or -errno.
ssize_t readFull(const UsbDescriptorSource& source, void* buffer, size_t length) {
  // Accumulates partial reads; a read of 0 stops early, so callers compare the result with length
  // to detect data that ended mid-descriptor.
  size_t done = 0;
  while (done < length) {
    ssize_t n = source.read(source.context, static_cast<uint8_t*>(buffer) + done, length - done);
    if (n < 0) return n;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

void wantString(const UsbDescriptorSource& source, UsbPortRec& rec, uint8_t index) {
  // Index 0 means the device has no string, so it is never requested; a source without a
  // cacheString callback caches nothing.
  if (index >= 1 && index <= 127 && source.cacheString) source.cacheString(source.context, rec, index);
}

ssize_t usbfsSourceRead(void* context, void* buffer, size_t length) {
  // The context is the address of the local fd in fetchDescriptors, so it is only valid for that
  // call.
  return platform::usbfsRead(*static_cast<int*>(context), buffer, length);
}

int usbfsSourceSkip(void* context, size_t length) {
  // Skips forward from the current position; a negative seek result becomes the return value, and
  // the walk then fails.
  off_t r = platform::usbfsLseek(*static_cast<int*>(context), static_cast<off_t>(length), SEEK_CUR);
  return r < 0 ? static_cast<int>(r) : 0;
}

void usbfsSourceCacheString(void*, UsbPortRec& rec, uint8_t index) {
  char text[kUsbTextSize];
  // The text is discarded: the call only fills the record's string cache through
  // getStringDescriptor.
  getStringAscii(rec, index, text, sizeof text);
}

// Failures of the request itself rather than answers of the device: not cached.
bool localFailure(int r) {
  // These results return 0 from getStringDescriptor without creating a cache entry, so a later
  // call asks the device again.
  return r == -EBADF || r == -EPERM || r == -EFAULT || r == -EINVAL || r == -ENOMEM || r == -EINTR;
}

// The cache entry of (language, index); with anyLanguage, language 0 matches every language.
// Call under the record mutex.
const UsbCachedString* findEntry(const UsbPortRec& rec, uint16_t language, uint8_t index,
                                 bool anyLanguage) {
  // With anyLanguage and language 0, the first entry with the index is returned, whatever its
  // language.
  for (const UsbCachedString& s : rec.strings)
    if (s.index == index && (s.language == language || (anyLanguage && language == 0))) return &s;
  return nullptr;
}

}  // namespace

// Returns 1 when the stream ends cleanly or on a descriptor length below 2, and 0 on a bad device
// descriptor, a truncated descriptor, a failed skip or one configuration too many.
int fetchDescriptorsFrom(UsbPortRec& rec, const UsbDescriptorSource& source) {
  uint8_t device[18];
  if (readFull(source, device, sizeof device) != static_cast<ssize_t>(sizeof device) ||
      device[1] != kDtDevice)
    return 0;
  int announced = device[17];
  if (announced < 1 || announced > kUsbMaxConfigs) {
    fprintf(stderr, "%s ERROR, configurations %d > %d\n", "fetchDescriptors", announced,
            kUsbMaxConfigs);
    return 0;
  }
  memcpy(rec.deviceDescriptor, device, sizeof device);
  // One empty entry per announced configuration; for example, announced 2 and a third
  // configuration descriptor makes the check at the config case return 0.
  rec.configs.assign(static_cast<size_t>(announced), UsbConfigEntry{});

  int current = -1;  // the configuration that interfaces and endpoints belong to
  for (;;) {
    uint8_t head[2];
    ssize_t n = readFull(source, head, sizeof head);
    // A clean end exactly at a descriptor boundary; a single leftover byte returns 0 instead.
    if (n == 0) return 1;
    if (n != static_cast<ssize_t>(sizeof head)) return 0;
    uint8_t length = head[0], type = head[1];
    if (length < 2) {
      // A length that does not advance the walk: it ends here, as at the end of the data, with
      // what was read so far.
      fprintf(stderr, "fetchDescriptors: descriptor of length %u, walk ended\n", length);
      return 1;
    }
    size_t body = length - 2u;
    // By default the whole body is skipped; each case sets skip to what it left unread.
    size_t skip = body;
    switch (type) {
      case kDtConfig: {
        if (rec.configCount >= announced) return 0;
        UsbConfigEntry& entry = rec.configs[rec.configCount];
        entry.descriptor[0] = length;
        entry.descriptor[1] = type;
        // A configuration of another length keeps its two header bytes but does not advance
        // configCount, so the next configuration descriptor overwrites this entry, and interfaces
        // stay with the previous configuration.
        if (length != 9) break;
        if (readFull(source, entry.descriptor + 2, 7) != 7) return 0;
        skip = 0;
        current = rec.configCount++;
        entry.interfaceCount = 0;
        // Byte 6 of a configuration descriptor is its string index (iConfiguration).
        wantString(source, rec, entry.descriptor[6]);
        break;
      }
      case kDtInterface: {
        // Interfaces before any configuration, and ones too short to hold their fields, are
        // skipped; a longer one is read up to its 9 bytes.
        if (current < 0 || length < 9) break;
        uint8_t intf[9] = {length, type};
        if (readFull(source, intf + 2, 7) != 7) return 0;
        // For example, length 12 gives body 10: seven bytes read and 3 skipped.
        skip = body - 7;
        countUp(rec.interfaceCount);
        wantString(source, rec, intf[8]);
        // Byte 5 is bInterfaceClass; one video interface marks the whole device.
        if (intf[5] == kClassVideo) rec.video = 1;
        UsbConfigEntry& entry = rec.configs[current];
        // Only alternate setting 0 records the interface number, so each interface is listed once;
        // interfaces past kUsbConfigInterfaces are still counted in rec.interfaceCount.
        if (intf[3] == 0 && entry.interfaceCount < kUsbConfigInterfaces)
          entry.interfaces[entry.interfaceCount++] = intf[2];
        break;
      }
      case kDtEndpoint: {
        // Only 7-byte endpoints and their 9-byte form with two extra fields are counted; other
        // lengths are skipped.
        if (current < 0 || (length != 7 && length != 9)) break;
        uint8_t ep[9] = {length, type};
        if (readFull(source, ep + 2, body) != static_cast<ssize_t>(body)) return 0;
        skip = 0;
        int kind = ep[3] & 3;
        // Bit 7 of the address selects IN or OUT, and the low two bits of the attributes select
        // the transfer type counter.
        countUp((ep[2] & 0x80) ? rec.endpointsIn[kind] : rec.endpointsOut[kind]);
        break;
      }
      default:
        break;
    }
    // Whatever the case left unread is skipped so the next read starts at the next descriptor
    // header.
    if (skip > 0 && source.skip(source.context, skip) < 0) return 0;
  }
}

int fetchDescriptors(UsbPortRec& rec) {
  PortRecLock recLock(rec);
  if (!recLock.owns()) return 0;
  int fd = rec.fd;
  // The walk reads from the descriptor's file position, so it is rewound to the start first.
  if (fd < 0 || platform::usbfsLseek(fd, 0, SEEK_SET) != 0) return 0;
  UsbDescriptorSource source;
  source.context = &fd;
  source.read = usbfsSourceRead;
  source.skip = usbfsSourceSkip;
  source.cacheString = usbfsSourceCacheString;
  return fetchDescriptorsFrom(rec, source);
}

void readStrings(UsbPortRec& rec) {
  char text[kUsbTextSize];
  // Each call fills the string cache; the text is discarded.
  for (int offset : {14, 15, 16})  // iManufacturer, iProduct, iSerialNumber
    if (rec.deviceDescriptor[offset]) getStringAscii(rec, rec.deviceDescriptor[offset], text, sizeof text);
  // String 0xEE is requested only when the device version's first byte is at least 2 and no quirk
  // excludes it; the reply is only cached.
  if (rec.dev.version[0] >= 2 && !skipsMsOsString(rec)) {
    uint8_t buffer[255];
    getStringDescriptor(rec, rec.fd, static_cast<uint16_t>(rec.language), kMsOsString, buffer,
                        sizeof buffer);
  }
}

int getStringAscii(UsbPortRec& rec, uint8_t index, char* out, int size) {
  if (!out || size <= 0) return -1;
  out[0] = '\0';
  uint8_t buffer[255];
  int n = 0;
  {
    PortRecLock recLock(rec);
    if (!recLock.owns()) return -1;
    // The language is learned once from string 0: bytes 2 and 3 hold the first language ID,
    // little-endian; if that fails, it is asked again on the next call.
    if (!rec.languageKnown) {
      int n0 = getStringDescriptor(rec, rec.fd, 0, 0, buffer, sizeof buffer);
      if (n0 >= 4 && buffer[0] > 3) {
        rec.language = buffer[2] | buffer[3] << 8;
        rec.languageKnown = true;
      }
    }
    if (rec.languageKnown)
      n = getStringDescriptor(rec, rec.fd, static_cast<uint16_t>(rec.language), index, buffer,
                              sizeof buffer);
  }
  if (n < 2) return -1;
  // UTF-16 code units follow the 2-byte header; for example, n 10 and size 3 give min(4, 2), so 2
  // characters are written.
  int chars = std::min((n - 2) / 2, size - 1);
  for (int i = 0; i < chars; ++i) {
    uint8_t low = buffer[2 + 2 * i], high = buffer[3 + 2 * i];
    // Anything outside printable ASCII becomes '?'.
    out[i] = high || low < 0x20 || low >= 0x7f ? '?' : static_cast<char>(low);
  }
  out[chars] = '\0';
  return chars;
}

int getStringDescriptor(UsbPortRec& rec, int fd, uint16_t language, uint8_t index, uint8_t* buffer,
                        int length) {
  if (!buffer || length <= 0) return -1;
  // Refused before the cache or the device is consulted.
  if (index == kMsOsString && refusesMsOsString(rec)) return -1;
  {
    PortRecLock recLock(rec);
    if (!recLock.owns()) return -1;
    if (const UsbCachedString* s = findEntry(rec, language, index, false)) {
      int n = static_cast<int>(s->data.size());
      if (n > 0) memcpy(buffer, s->data.data(), std::min(n, length));
      // Returns the cached length, which may be 0 for a device that refused the string, and may
      // exceed the bytes copied.
      return n;
    }
  }

  uint8_t reply[255] = {};
  usbdevfs_ctrltransfer request{};
  request.bRequestType = 0x80;
  request.bRequest = 6;  // GET_DESCRIPTOR
  request.wValue = static_cast<uint16_t>(kDtString << 8 | index);
  request.wIndex = language;
  request.wLength = sizeof reply;
  request.timeout = kControlTimeoutMs;
  request.data = reply;
  int r = platform::usbfsIoctl(fd, USBDEVFS_CONTROL, &request);
  // A reply counts only when its bLength byte equals the byte count received.
  bool valid = r >= 2 && r <= 254 && reply[0] == r;
  if (!valid && localFailure(r)) return 0;

  // An invalid answer from the device is cached as an empty entry, so that string is not asked for
  // again.
  int n = valid ? r : 0;
  {
    PortRecLock recLock(rec);
    if (!recLock.owns()) return 0;
    // Checked again because the mutex was released during the control transfer; past
    // kUsbMaxCachedStrings the reply is returned but not cached.
    if (!findEntry(rec, language, index, false) && rec.strings.size() < kUsbMaxCachedStrings) {
      UsbCachedString entry;
      entry.index = index;
      entry.language = language;
      entry.data.assign(reply, reply + n);
      rec.strings.push_back(std::move(entry));
    }
  }
  memcpy(buffer, reply, std::min(n, length));
  return n;
}

int findCachedString(UsbPortRec& rec, uint16_t language, uint8_t index, uint8_t* buffer, int size) {
  PortRecLock recLock(rec);
  if (!recLock.owns()) return -1;
  const UsbCachedString* s = findEntry(rec, language, index, true);
  if (!s) return -1;
  // A null buffer only tests whether the string is cached.
  if (!buffer) return 0;
  // A negative size is treated as 0, so nothing is copied.
  const int n = std::min(static_cast<int>(s->data.size()), std::max(size, 0));
  if (n > 0) memcpy(buffer, s->data.data(), n);
  return n;
}
