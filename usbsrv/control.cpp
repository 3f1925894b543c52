/*
 * Handles a control-transfer submission. It receives the OUT bytes (setup packet, then OUT data)
 * and checks the setup packet and the device reference. GET_DESCRIPTOR is answered from cached or
 * usbfs descriptor data where possible, and anything else goes through usbfs on the session's own
 * device descriptor. A session that does not hold the device gets only those descriptor answers
 * and vendor IN request 1, the latter through a descriptor opened just for it. The reply header
 * and IN bytes go out in one vectored send. -1 is returned only when the stream can no longer be
 * kept in step, and 0 otherwise.
 */
#include "usbsrv/control.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/uio.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "platform/usbfs.h"
#include "usbsrv/quirks.h"
#include "usbsrv/session.h"
#include "usbsrv/usbtable.h"

using namespace usbwire;

namespace {

// The exceptions of the record's device (deviceQuirks), 0 for an invalid index.
uint32_t quirksOf(int index) {
  // The record is found without a lock, and its ids are read under the table lock.
  UsbPortRec* rec = portRec(index);
  if (!rec) return 0;
  PortTableLock tableLock;
  return deviceQuirks(rec->dev.vendor, rec->dev.product);
}

int ioctlArg(int fd, unsigned long request, unsigned value) {
  return platform::usbfsIoctl(fd, request, &value);
}

// usbfs calls return -errno, so the negation is the reply code: -5 gives code 5.
uint32_t errnoCode(int r) { return static_cast<uint32_t>(-r); }

// Reads the whole usbfs descriptor stream of the record through a descriptor of its own, at most
// limit bytes. The bytes, or -errno.
int readDescriptorStream(UsbPortRec& rec, std::vector<uint8_t>* out, size_t limit) {
  // Its own descriptor leaves the session's rec.fd untouched.
  const int fd = openDeviceNode(rec, O_RDONLY);
  if (fd < 0) return fd;
  out->clear();
  uint8_t chunk[4096];
  for (;;) {
    const ssize_t n = platform::usbfsRead(fd, chunk, sizeof chunk);
    // End of stream and read errors both stop the loop, keeping what was already read.
    if (n <= 0) break;
    out->insert(out->end(), chunk, chunk + n);
    // The limit is tested after appending, so the result may exceed it by up to one chunk.
    if (out->size() >= limit) break;
  }
  platform::usbfsClose(fd);
  return static_cast<int>(out->size());
}

// The defaults are refused/not attached. answered tells processCtrlReq whether a further path must
// handle the request.
struct CtrlResult {
  uint32_t status = kStatusRefused;
  uint32_t code = kCodeNotAttached;
  int length = 0;  // IN bytes to send
  bool answered = false;
};

// GET_DESCRIPTOR answered without a control transfer; answered stays false for a request that
// needs one.
CtrlResult getDescriptor(int index, bool mine, const SetupPacket& setup, uint8_t* in, int n) {
  CtrlResult result;
  UsbPortRec& rec = *portRec(index);
  // wValue carries the descriptor type in its high byte and the descriptor index in its low byte.
  const int type = setup.value >> 8;
  const int which = setup.value & 0xff;
  const uint32_t quirks = quirksOf(index);
  if (type == 1) {
    PortTableLock tableLock;
    // The device descriptor is 18 bytes, copied up to the room n.
    const int length = std::min(n, 18);
    memcpy(in, rec.deviceDescriptor, static_cast<size_t>(length));
    return {kStatusOk, kCodeNone, length, true};
  }
  if (type == 2) {
    // With this quirk and a held device, configurations other than 0 are left unanswered, so they
    // are asked of the device itself.
    if ((quirks & kQuirkConfigHeaderFromDevice) && which != 0 && mine) return result;
    int count;
    {
      PortTableLock tableLock;
      // Byte 17 of the device descriptor is the configuration count.
      count = rec.deviceDescriptor[17];
    }
    // Index count is one past the last configuration.
    if (which >= count) return {kStatusError, kCodeNotPossible, 0, true};
    std::vector<uint8_t> stream;
    const int got = readDescriptorStream(rec, &stream, size_t{1} << 20);
    if (got < 0) return {kStatusError, errnoCode(got), 0, true};
    // The first descriptor's own length byte skips it, to reach the first configuration.
    size_t at = stream.empty() ? 0 : stream[0];
    for (int k = 0; at + 4 <= stream.size(); ++k) {
      // wTotalLength is in bytes 2-3, little endian. Stopping on a total below 9 also rules out a
      // zero-length step, which would loop forever.
      const size_t total = stream[at + 2] | size_t{stream[at + 3]} << 8;
      if (total < 9 || stream[at + 1] != 2) break;
      if (k == which) {
        // The copy is clipped to n, to total and to what the stream still holds.
        const size_t length = std::min({static_cast<size_t>(n), total, stream.size() - at});
        memcpy(in, stream.data() + at, length);
        return {kStatusOk, kCodeNone, static_cast<int>(length), true};
      }
      at += total;
    }
    return {kStatusError, kCodeNotPossible, 0, true};
  }
  if (type == 3) {
    int r;
    {
      PortRecLock recLock(rec);
      if (!recLock.owns()) return {kStatusError, kCodeNoDevice, 0, true};
      r = findCachedString(rec, setup.index, static_cast<uint8_t>(which), in, n);
      // The device is asked only when the string is not cached and the index is below 0xEE.
      if (r < 0 && which < 0xEE) {
        int fd = mine ? rec.fd : -1;
        int temporary = -1;
        if (fd < 0) {
          temporary = fd = openDeviceNode(rec, O_RDWR);
          if (fd < 0) return {kStatusError, errnoCode(fd), 0, true};
        }
        r = getStringDescriptor(rec, fd, setup.index, static_cast<uint8_t>(which), in, n);
        if (temporary >= 0) platform::usbfsClose(temporary);
      }
    }
    if (r > 0) return {kStatusOk, kCodeNone, std::min(r, n), true};
    // As a fallback, a string descriptor of length 2 (type 3) with no characters is returned.
    if (n >= 2) {
      in[0] = 2;
      in[1] = 3;
      return {kStatusOk, kCodeNone, 2, true};
    }
    return {kStatusRefused, 3, 0, true};
  }
  return result;
}

// A control transfer through fd: IN bytes or 0 for OUT, or -errno.
int controlTransfer(int fd, const SetupPacket& setup, uint8_t* data, uint16_t length) {
  usbdevfs_ctrltransfer c{};
  c.bRequestType = setup.requestType;
  c.bRequest = setup.request;
  c.wValue = setup.value;
  c.wIndex = setup.index;
  c.wLength = length;
  c.timeout = 1000;
  // No data pointer is passed for a zero-length transfer.
  c.data = length ? data : nullptr;
  return platform::usbfsIoctl(fd, USBDEVFS_CONTROL, &c);
}

}  // namespace

int processCtrlReq(UsbSrvWatch* s, const RequestHeader& request, const UrbHeader& urb) {
  // Both lengths are bounded by the wire checks: OUT at most 8 + 65535, IN at most 65535.
  const uint32_t outLength = urb.outLength;
  // nothrow: a failed allocation is answered instead of thrown.
  std::unique_ptr<uint8_t[]> out(new (std::nothrow) uint8_t[outLength]);
  if (!out) {
    fprintf(stderr, "%s mem fault size:%u!?\n", "processCtrlReq", outLength);
    // The unread OUT bytes are drained so the next request starts on a frame boundary. If draining
    // fails, -1 is returned.
    if (!usbSrvDrain(s, outLength, kUsbSrvIoTimeoutMs)) return -1;
    usbSrvReply(s, request, kStatusError, kCodeMalformed);
    return 0;
  }
  if (usbSrvRecv(s, out.get(), static_cast<int>(outLength), kUsbSrvIoTimeoutMs) !=
      static_cast<int>(outLength)) {
    usbSrvReply(s, request, kStatusError, kCodeMalformed);
    // A short receive leaves the stream out of step, hence -1.
    return -1;
  }
  SetupPacket setup;
  if (!decodeSetupPacket({out.get(), kSetupPacketSize}, &setup) || !controlFits(urb, setup)) {
    usbSrvReply(s, request, kStatusError, kCodeMalformed);
    return 0;
  }
  const int index = urb.ref.index;
  if (!checkPortRef(index, urb.ref.port)) {
    usbSrvReply(s, request, kStatusError, kCodeNoDevice);
    return 0;
  }
  const bool isInRequest = setup.requestType & 0x80;
  // Only what the reply can carry is allocated: the smaller of the IN length and wLength.
  const int n = isInRequest ? static_cast<int>(std::min<uint32_t>(urb.inLength, setup.length)) : 0;
  // At least one byte is allocated, zeroed, so in.get() is valid even when n is 0.
  std::unique_ptr<uint8_t[]> in(new (std::nothrow) uint8_t[std::max(n, 1)]());
  if (!in) {
    fprintf(stderr, "%s mem indata fault size:%d!?\n", "processCtrlReq", n);
    usbSrvReply(s, request, kStatusError, kCodeMalformed);
    return 0;
  }
  UsbPortRec& rec = *portRec(index);
  const bool mine = portAttachedBy(index, s);
  const bool getDesc = setup.requestType == 0x80 && setup.request == 6;
  CtrlResult result;
  if (getDesc) result = getDescriptor(index, mine, setup, in.get(), n);
  // For a session that does not hold the device, only vendor IN request 1 is served. Other
  // requests keep the refused/not-attached default.
  if (!result.answered && !mine) {
    if (setup.requestType == 0xC0 && setup.request == 1) {
      // The vendor request of a session that does not hold the device goes through a descriptor
      // of its own, opened for writing: usbfs refuses requests on read-only descriptors.
      const int fd = openDeviceNode(rec, O_RDWR);
      if (fd < 0) {
        result = {kStatusError, errnoCode(fd), 0, true};
      } else {
        const int r = controlTransfer(fd, setup, in.get(), static_cast<uint16_t>(n));
        platform::usbfsClose(fd);
        result = r < 0 ? CtrlResult{kStatusError, errnoCode(r), 0, true}
                       : CtrlResult{kStatusOk, kCodeNone, std::min(r, n), true};
      }
    }
  } else if (!result.answered) {
    const uint32_t quirks = quirksOf(index);
    PortRecLock recLock(rec);
    // A lock that cannot be owned means the record is gone, which is answered as no device.
    if (!recLock.owns()) {
      result = {kStatusError, kCodeNoDevice, 0, true};
    } else if (rec.fd < 0) {
      result = {kStatusError, kCodeMalformed, 0, true};
    } else if (setup.requestType == 0x01 && setup.request == 0x0B) {
      usbdevfs_setinterface setting{setup.index, setup.value};
      const int r = platform::usbfsIoctl(rec.fd, USBDEVFS_SETINTERFACE, &setting);
      result = r < 0 ? CtrlResult{kStatusRefused, kCodeNotPossible, 0, true}
                     : CtrlResult{kStatusOk, kCodeNone, 0, true};
    } else if (setup.requestType == 0x02 && setup.request == 0x01) {
      const int r = ioctlArg(rec.fd, USBDEVFS_CLEAR_HALT, setup.index);
      result = r < 0 ? CtrlResult{kStatusRefused, kCodeNotPossible, 0, true}
                     : CtrlResult{kStatusOk, kCodeNone, 0, true};
    } else {
      // OUT data follows the 8-byte setup packet in the received buffer.
      uint8_t* data = isInRequest ? in.get() : out.get() + kSetupPacketSize;
      const uint16_t length = isInRequest ? static_cast<uint16_t>(n) : setup.length;
      const int r = controlTransfer(rec.fd, setup, data, length);
      if (r < 0) {
        result = {kStatusError, errnoCode(r), 0, true};
        // Devices with this quirk are reset after a control timeout.
        if (r == -ETIMEDOUT && (quirks & kQuirkResetAfterControlTimeout))
          platform::usbfsIoctl(rec.fd, USBDEVFS_RESET, nullptr);
      } else {
        result = {kStatusOk, kCodeNone, isInRequest ? std::min(r, n) : 0, true};
        // This device's configuration headers are only right when asked of it.
        const int which = setup.value & 0xff;
        // A successful GET_DESCRIPTOR for a configuration refreshes the cached 9-byte header, when
        // the index is in range.
        if (getDesc && (setup.value >> 8) == 2 && (quirks & kQuirkConfigHeaderFromDevice) &&
            r >= 9 &&
            which < static_cast<int>(rec.configs.size()))
          memcpy(rec.configs[static_cast<size_t>(which)].descriptor, in.get(), 9);
      }
    }
  }
  uint8_t head[kReplyHeaderSize];
  encodeReplyHeader(replyTo(request, static_cast<uint32_t>(result.length), result.status,
                            result.code),
                    head);
  iovec pieces[2] = {{head, sizeof head}, {in.get(), static_cast<size_t>(result.length)}};
  // Only the header is sent when there are no IN bytes.
  usbSrvSendv(s, pieces, result.length > 0 ? 2 : 1);
  return 0;
}
