#include "usbsrv/devcmd.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "params/product.h"
#include "platform/usbfs.h"
#include "usbsrv/access.h"
#include "usbsrv/portpower.h"
#include "usbsrv/publish.h"
#include "usbsrv/session.h"
#include "usbsrv/transfer.h"
#include "usbsrv/usbtable.h"

using namespace usbwire;

namespace {

// Per record, under its record mutex: the release of the current attachment was published
// (by the administrator's disconnect), so the end of the attachment does not publish it again.
bool released[kUsbMaxRecords];

struct Ids {
  int vendor = 0;
  int product = 0;
  int port = 0;
  bool is(int v, int p) const { return vendor == v && product == p; }
};

Ids idsOf(int index) {
  Ids ids;
  UsbPortRec* rec = portRec(index);
  if (!rec) return ids;
  lockPortTable();
  ids.vendor = rec->dev.vendor;
  ids.product = rec->dev.product;
  ids.port = rec->dev.port;
  unlockPortTable();
  return ids;
}

struct Holder {
  int32_t state = kPortEmpty;
  UsbSrvWatch* owner = nullptr;
  UsbSrvWatch* watch = nullptr;
};

Holder holderOf(int index) {
  Holder h;
  UsbPortRec* rec = portRec(index);
  if (!rec) return h;
  lockPortTable();
  h.state = rec->state;
  h.owner = rec->owner;
  h.watch = rec->deviceWatch;
  unlockPortTable();
  return h;
}

// Owner, device watch and state in one write of the table.
void setHolder(int index, UsbSrvWatch* owner, UsbSrvWatch* watch, int32_t state) {
  UsbPortRec* rec = portRec(index);
  if (!rec) return;
  lockPortTable();
  rec->owner = owner;
  rec->deviceWatch = watch;
  rec->state = state;
  unlockPortTable();
}

bool poswitch() { return featurePoswitch() != 0; }

void powerOff(int port, int64_t ticks) { schedulePortPowerOff(port - 1, ticks); }

// Publishes the end of the record's attachment, once. Under the record mutex.
void releaseOnce(int index) {
  if (released[index]) return;
  released[index] = true;
  if (usbSrvHooks().releasePort) usbSrvHooks().releasePort(index);
}

// Opens the record's usbfs node: the descriptor or -errno. A node that is gone retires the
// record as openDevice does.
int openNode(UsbPortRec& rec, int flags) {
  char path[64];
  lockPortTable();
  snprintf(path, sizeof path, "/dev/bus/usb/%03d/%03d", rec.dev.bus, rec.dev.devnum);
  unlockPortTable();
  const int fd = platform::usbfsOpen(path, flags);
  if (fd == -ENOENT || fd == -ENODEV || fd == -ENXIO) {
    int again = -1;
    if (openDevice(rec, flags, &again) && again >= 0) platform::usbfsClose(again);
  }
  return fd;
}

int ioctlArg(int fd, unsigned long request, unsigned value) {
  return platform::usbfsIoctl(fd, request, &value);
}

// Closes the record's descriptor and frees its transfers; their owner, when given, gets their
// 2/0x20 completions. Under the record mutex.
void closeRecord(int index, UsbSrvWatch* owner) {
  UsbPortRec& rec = *portRec(index);
  closeDevice(rec);
  dropTransfers(index, owner);
}

// Releases every interface of the current configuration (results ignored). Under the record
// mutex.
void releaseInterfaces(UsbPortRec& rec) {
  if (rec.fd < 0 || rec.currentConfig < 0 ||
      rec.currentConfig >= static_cast<int>(rec.configs.size()))
    return;
  const UsbConfigEntry& config = rec.configs[static_cast<size_t>(rec.currentConfig)];
  for (int i = 0; i < config.interfaceCount; ++i)
    ioctlArg(rec.fd, USBDEVFS_RELEASEINTERFACE, config.interfaces[i]);
}

uint32_t errnoCode(int r) { return static_cast<uint32_t>(-r); }

DeviceRef refOf(std::span<const uint8_t> fixed) {
  DeviceRef ref;
  if (fixed.size() >= kDeviceRefSize) ref = {fixed[0], fixed[1]};
  return ref;
}

bool attachedBy(int index, const UsbSrvWatch* s) {
  const Holder h = holderOf(index);
  return h.state == kPortAttached && h.owner == s;
}

}  // namespace

// ---- Attachment ----------------------------------------------------------------------------

int revokeAttachment(int index) {
  if (!isPortIndex(index)) return 0;
  UsbPortRec& rec = *portRec(index);
  if (!muxIn(rec)) return 0;
  const Holder h = holderOf(index);
  if (h.state != kPortAttached) {
    unlockPortRec(rec);
    return 0;
  }
  const Ids ids = idsOf(index);
  closeRecord(index, h.owner);
  releaseOnce(index);
  setHolder(index, nullptr, nullptr, kPortPresent);
  engineNotify(h.owner, CMD_DEVICE_GONE, index, ids.port);
  engineRetireWatch(h.owner, h.watch);
  unlockPortRec(rec);
  return 1;
}

int cmdAttach(UsbSrvWatch* s, const RequestHeader& request, std::span<const uint8_t> fixed) {
  AttachRequest attach;
  if (!decodeAttach(fixed, &attach) || !checkPortRef(attach.ref.index, attach.ref.port))
    return usbSrvReply(s, request, kStatusError, kCodeNoDevice);
  const int index = attach.ref.index;
  const int port = attach.ref.port;
  // Every rule is checked before anything changes: a refused client disturbs nobody.
  if (!checkPortAccess(index, port) ||
      (portRequiresProof(port) && !(s->provenPorts & (1u << port))) || !checkPortVlan(port, usbSrvVlanId(s)))
    return usbSrvReply(s, request, kStatusRefused, kCodeAccessRefused);
  if (!isTlsSession(s) && portRequiresTls(port))
    return usbSrvReply(s, request, kStatusRefused, kCodeNeedsTls);
  if (!engineOpenSession(s)) return usbSrvReply(s, request, kStatusError, kCodeNotAttached);

  UsbPortRec& rec = *portRec(index);
  if (!muxIn(rec)) return usbSrvReply(s, request, kStatusError, kCodeNoDevice);
  bool reattach = false;
  bool reset = true;
  Holder h = holderOf(index);
  if (h.state == kPortAttached && h.owner != s) {
    cancelAllUrbs(index);
    revokeAttachment(index);
  } else if (h.state == kPortAttached) {
    reattach = true;
    reset = false;
    closeRecord(index, s);
    engineRetireWatch(s, h.watch);
    setHolder(index, s, nullptr, kPortAttached);
  }
  if (!portNeedsPrereset(port)) reset = false;
  dropTransfers(index, nullptr);
  uint32_t status = kStatusOk, code = kCodeNone;
  int fd = rec.fd >= 0 ? -EBUSY : openNode(rec, O_RDWR);
  if (rec.fd >= 0) {
    status = kStatusError;
    code = kCodeMalformed;
  } else if (fd < 0) {
    status = kStatusError;
    code = errnoCode(fd);
  } else if (reset) {
    platform::usbfsIoctl(fd, USBDEVFS_RESET, nullptr);
    platform::usbfsClose(fd);
    unlockPortRec(rec);
    sleep(1);
    rescanUsbDevices();
    if (!muxIn(rec)) return usbSrvReply(s, request, kStatusError, kCodeNoDevice);
    h = holderOf(index);
    if (!checkPortRef(index, port) || h.state == kPortAttached) {
      fd = -ENODEV;
    } else {
      fd = rec.fd >= 0 ? -EBUSY : openNode(rec, O_RDWR);
    }
    if (fd < 0) {
      status = kStatusError;
      code = errnoCode(fd);
    }
  }
  UsbSrvWatch* watch = nullptr;
  if (status == kStatusOk) {
    watch = newDeviceWatch(s, fd, index);
    if (!watch) {
      platform::usbfsClose(fd);
      status = kStatusError;
      code = kCodeNotAttached;
    }
  }
  if (status != kStatusOk) {
    if (reattach) {
      // The session's attachment ends with the failed re-open.
      releaseOnce(index);
      setHolder(index, nullptr, nullptr, kPortPresent);
    }
    unlockPortRec(rec);
    return usbSrvReply(s, request, status, code);
  }
  rec.fd = fd;
  if (!reattach) released[index] = false;
  // Owner and state are in place before the reply: a failed send ends the session, whose end
  // releases the port.
  setHolder(index, s, watch, kPortAttached);
  unlockPortRec(rec);
  if (!reattach && usbSrvHooks().publishPortOwner)
    usbSrvHooks().publishPortOwner(index, attach.hostName[0] ? attach.hostName : nullptr);
  return usbSrvReply(s, request, kStatusOk, kCodeNone);
}

int cmdDetach(UsbSrvWatch* s, const RequestHeader& request, std::span<const uint8_t> fixed) {
  const DeviceRef ref = refOf(fixed);
  if (!checkPortRef(ref.index, ref.port)) return usbSrvReply(s, request, kStatusError, kCodeNoDevice);
  const int index = ref.index;
  cancelAllUrbs(index);
  UsbPortRec& rec = *portRec(index);
  if (!muxIn(rec)) return usbSrvReply(s, request, kStatusError, kCodeNoDevice);
  uint32_t status = kStatusOk, code = kCodeNone;
  const Holder h = holderOf(index);
  if (h.state == kPortAttached) {
    const Ids ids = idsOf(index);
    if (rec.fd >= 0) {
      bool done = false;
      if (!ids.is(0x04b4, 0x1235)) {
        const int r = platform::usbfsIoctl(rec.fd, platform::kUsbfsRequest5520, nullptr);
        if (r == 0) {
          releaseInterfaces(rec);
          done = true;
        } else if (r == -ENODEV && ids.product != 0x8086 && ids.vendor != 0x1139) {
          done = true;
        }
      }
      if (!done) {
        if (ids.is(0x04b4, 0x1235)) {
          powerOff(ids.port, 400);
        } else if (poswitch()) {
          powerOff(ids.port, 100);
        } else {
          const int r = platform::usbfsIoctl(rec.fd, USBDEVFS_RESET, nullptr);
          if (r == 0) {
            releaseInterfaces(rec);
          } else {
            status = kStatusError;
            code = errnoCode(r);
          }
        }
      }
    }
    closeRecord(index, h.owner);
    if (ids.is(0x054c, 0x0cb2) || ids.is(0x054c, 0x0d10)) powerOff(ids.port, 100);
    releaseOnce(index);
    rec.currentConfig = -1;
    setHolder(index, nullptr, nullptr, kPortPresent);
    engineRetireWatch(h.owner, h.watch);
  }
  unlockPortRec(rec);
  return usbSrvReply(s, request, status, code);
}

// ---- Interfaces, configuration, halt, reset --------------------------------------------------

int cmdClaimIf(UsbSrvWatch* s, const RequestHeader& request, std::span<const uint8_t> fixed) {
  DeviceArg arg;
  if (!decodeDeviceArg(fixed, &arg)) return usbSrvReply(s, request, kStatusError, kCodeMalformed);
  if (!checkPortRef(arg.ref.index, arg.ref.port))
    return usbSrvReply(s, request, kStatusError, kCodeNoDevice);
  UsbPortRec& rec = *portRec(arg.ref.index);
  if (!muxIn(rec)) return usbSrvReply(s, request, kStatusError, kCodeNoDevice);
  uint32_t status = kStatusOk, code = kCodeNone;
  if (rec.fd >= 0) {
    status = kStatusError;
    code = kCodeMalformed;
  } else {
    // A descriptor of its own, closed again at once: the claim only tells whether it can be had.
    const int fd = openNode(rec, O_RDWR);
    if (fd < 0) {
      status = kStatusError;
      code = errnoCode(fd);
    } else {
      const int r = ioctlArg(fd, USBDEVFS_CLAIMINTERFACE, arg.arg);
      if (r < 0) {
        status = kStatusError;
        code = errnoCode(r);
      }
      platform::usbfsClose(fd);
    }
  }
  unlockPortRec(rec);
  return usbSrvReply(s, request, status, code);
}

int cmdReleaseIf(UsbSrvWatch* s, const RequestHeader& request, std::span<const uint8_t> fixed) {
  DeviceArg arg;
  if (!decodeDeviceArg(fixed, &arg)) return -1;
  if (!checkPortRef(arg.ref.index, arg.ref.port))
    return usbSrvReply(s, request, kStatusError, kCodeNoDevice);
  UsbPortRec& rec = *portRec(arg.ref.index);
  if (!muxIn(rec)) return usbSrvReply(s, request, kStatusError, kCodeNoDevice);
  uint32_t status = kStatusOk, code = kCodeNone;
  if (rec.fd < 0) {
    status = kStatusError;
    code = kCodeMalformed;
  } else {
    const int r = ioctlArg(rec.fd, USBDEVFS_RELEASEINTERFACE, arg.arg);
    if (r < 0) {
      status = kStatusError;
      code = errnoCode(r);
    }
  }
  unlockPortRec(rec);
  return usbSrvReply(s, request, status, code);
}

int cmdSetConfig(UsbSrvWatch* s, const RequestHeader& request, std::span<const uint8_t> fixed) {
  SetConfigHead head;
  if (!decodeSetConfigHead(fixed, &head)) return -1;
  InterfaceSetting pairs[255];
  const size_t pairBytes = setConfigPairsLength(head);
  if (pairBytes > 0) {
    uint8_t buffer[2 * 255];
    if (usbSrvRecv(s, buffer, static_cast<int>(pairBytes), kUsbSrvIoTimeoutMs) !=
            static_cast<int>(pairBytes) ||
        !decodeSetConfigPairs({buffer, pairBytes}, head, pairs))
      return usbSrvReply(s, request, kStatusError, kCodeMalformed);
  }
  const int index = head.ref.index;
  if (!checkPortRef(index, head.ref.port) || portState(index) != kPortAttached)
    return usbSrvReply(s, request, kStatusError, kCodeNoDevice);
  cancelAllUrbs(index);
  UsbPortRec& rec = *portRec(index);
  if (!muxIn(rec)) return usbSrvReply(s, request, kStatusError, kCodeNoDevice);
  const Ids ids = idsOf(index);
  const unsigned v = head.value;
  uint32_t status = kStatusOk, code = kCodeNone;
  bool plain = false;
  int r = 0;
  if (rec.fd < 0) {
    r = openNode(rec, O_RDWR);
    if (r >= 0) {
      rec.fd = r;
      // The owner reaps through a watch of this descriptor (a pending reset took the old one).
      const Holder h = holderOf(index);
      if (h.state == kPortAttached && h.owner && !h.watch) engineArmWatch(h.owner, index);
    }
  }
  const bool haveConfigs = !rec.configs.empty();
  if (r < 0) {
    status = kStatusError;
    code = errnoCode(r);
  } else if (v == 1 && haveConfigs &&
             (ids.is(0x126f, 0x1165) || ids.is(0x054c, 0x0cb2) || ids.is(0x054c, 0x0d10) ||
              ids.is(0x2bc5, 0x060b))) {
    rec.currentConfig = 0;
    plain = true;
  } else if (v != 0 && rec.currentConfig >= 0 &&
             rec.currentConfig < static_cast<int>(rec.configs.size()) &&
             !ids.is(0x110a, 0x1151) && !ids.is(0x0819, 0x0101) &&
             v == rec.configs[static_cast<size_t>(rec.currentConfig)].descriptor[5]) {
    plain = true;  // nothing to do
  } else {
    releaseInterfaces(rec);
    rec.currentConfig = -1;
    if (v == 0) {
      if (ids.vendor == 0x0d46) {
        r = platform::usbfsIoctl(rec.fd, platform::kUsbfsRequest5520, nullptr);
        if (r == 0) {
          plain = true;
        } else if (r == -ENOTTY || r == -ENODEV) {
          r = platform::usbfsIoctl(rec.fd, USBDEVFS_RESET, nullptr);
          if (r < 0) {
            status = kStatusError;
            code = errnoCode(r);
          }
        }
      } else {
        r = ioctlArg(rec.fd, USBDEVFS_SETCONFIGURATION, 0);
        if (r < 0) {
          status = kStatusError;
          code = errnoCode(r);
        } else {
          plain = true;
        }
      }
    } else {
      const bool big1151 = ids.is(0x110a, 0x1151) && v > 1;
      if (big1151) platform::usbfsIoctl(rec.fd, platform::kUsbfsRequest5520, nullptr);
      if (big1151 || ids.is(0x088e, 0x5036) || ids.is(0x0819, 0x0101))
        ioctlArg(rec.fd, USBDEVFS_SETCONFIGURATION, 0);
      r = ioctlArg(rec.fd, USBDEVFS_SETCONFIGURATION, v);
      int entry = -1;
      for (size_t k = 0; k < rec.configs.size(); ++k)
        if (rec.configs[k].descriptor[5] == v) entry = static_cast<int>(k);
      if (r < 0) {
        status = kStatusError;
        code = errnoCode(r);
      } else if (entry < 0) {
        status = kStatusError;
        code = kCodeNotPossible;
      } else {
        rec.currentConfig = entry;
        const UsbConfigEntry& config = rec.configs[static_cast<size_t>(entry)];
        for (int k = 0; k < config.interfaceCount && status == kStatusOk; ++k) {
          r = ioctlArg(rec.fd, USBDEVFS_CLAIMINTERFACE, config.interfaces[k]);
          if (r < 0) {
            status = kStatusError;
            code = errnoCode(r);
          }
        }
        for (int k = 0; k < head.pairCount && status == kStatusOk; ++k) {
          usbdevfs_setinterface setting{pairs[k].interface, pairs[k].alternate};
          r = platform::usbfsIoctl(rec.fd, USBDEVFS_SETINTERFACE, &setting);
          if (r < 0) {
            status = kStatusError;
            code = errnoCode(r);
          }
        }
        plain = status == kStatusOk;
      }
    }
  }
  unlockPortRec(rec);
  const int sent = usbSrvReply(s, request, status, code);
  if (!plain) {
    cancelAllUrbs(index);
    rec.resetPending.store(1);
  }
  return sent;
}

int cmdClearHalt(UsbSrvWatch* s, const RequestHeader& request, std::span<const uint8_t> fixed) {
  DeviceArg arg;
  if (!decodeDeviceArg(fixed, &arg)) return -1;
  const int index = arg.ref.index;
  if (!checkPortRef(index, arg.ref.port) || portState(index) != kPortAttached) return 0;
  UsbPortRec& rec = *portRec(index);
  if (!muxIn(rec)) return 0;
  const bool open = rec.fd >= 0;
  unlockPortRec(rec);
  if (!open) return 0;
  if (usbSrvReply(s, request, kStatusOk, kCodeNone) < 0) return -1;
  const Ids ids = idsOf(index);
  if (ids.is(0x0819, 0x0101) || ids.is(0x0a50, 0x0101)) return 0;
  if (!muxIn(rec)) return 0;
  if (rec.fd >= 0) {
    const bool resetEp = ids.is(0x2457, 0x101e) || ids.is(0x28db, 0x094c);
    ioctlArg(rec.fd, resetEp ? USBDEVFS_RESETEP : USBDEVFS_CLEAR_HALT, arg.arg);
  }
  unlockPortRec(rec);
  return 0;
}

int cmdReset(UsbSrvWatch* s, const RequestHeader& request, std::span<const uint8_t> fixed) {
  const DeviceRef ref = refOf(fixed);
  if (!checkPortRef(ref.index, ref.port)) return usbSrvReply(s, request, kStatusError, kCodeNoDevice);
  UsbPortRec& rec = *portRec(ref.index);
  if (!muxIn(rec)) return usbSrvReply(s, request, kStatusError, kCodeNoDevice);
  uint32_t status = kStatusOk, code = kCodeNone;
  if (rec.fd >= 0) {
    const Ids ids = idsOf(ref.index);
    if (ids.is(0x08df, 0x3201)) {
      platform::usbfsIoctl(rec.fd, platform::kUsbfsRequest5520, nullptr);
    } else {
      const int r = platform::usbfsIoctl(rec.fd, USBDEVFS_RESET, nullptr);
      if (r < 0 && poswitch()) {
        powerOff(ids.port, 100);
      } else if (r < 0) {
        status = kStatusError;
        code = errnoCode(r);
      }
    }
  }
  unlockPortRec(rec);
  return usbSrvReply(s, request, status, code);
}

// ---- Ends of attachments -------------------------------------------------------------------

void releaseSessionPorts(UsbSrvWatch* session) {
  if (!session) return;
  for (int index = 0; index < portRecordCount(); ++index) {
    UsbPortRec& rec = *portRec(index);
    if (!muxIn(rec)) continue;
    const Holder h = holderOf(index);
    if (h.owner != session) {
      unlockPortRec(rec);
      continue;
    }
    if (h.state == kPortAttached) {
      const Ids ids = idsOf(index);
      if (rec.fd >= 0 && platform::usbfsIoctl(rec.fd, USBDEVFS_RESET, nullptr) < 0 && poswitch())
        powerOff(ids.port, 100);
      closeRecord(index, nullptr);
      releaseOnce(index);
      setHolder(index, nullptr, nullptr, kPortPresent);
      // The session's loop has ended: no dispatch batch can hold the watch.
      delete h.watch;
    } else {
      closeRecord(index, nullptr);
    }
    unlockPortRec(rec);
  }
  engineCloseSession(session);
}

void runPendingResets() {
  engineFreeRetired();
  for (int index = 0; index < portRecordCount(); ++index) {
    UsbPortRec& rec = *portRec(index);
    if (!rec.resetPending.exchange(0)) continue;
    if (!muxIn(rec)) continue;
    const Holder h = holderOf(index);
    if (h.state == kPortAttached) {
      if (rec.fd >= 0) platform::usbfsIoctl(rec.fd, USBDEVFS_RESET, nullptr);
      closeRecord(index, h.owner);
      setHolder(index, h.owner, nullptr, kPortAttached);
      engineRetireWatch(h.owner, h.watch);
    }
    unlockPortRec(rec);
  }
}

int usbSrvDisconnectPort(int port) {
  for (int index = 0; index < portRecordCount(); ++index) {
    UsbPortRec& rec = *portRec(index);
    if (!muxIn(rec)) continue;
    const Holder h = holderOf(index);
    const Ids ids = idsOf(index);
    // Only an attachment is released, and only once.
    if (ids.port == port && h.state == kPortAttached && !released[index]) {
      releaseOnce(index);
      rec.resetPending.store(1);
      engineNotify(h.owner, CMD_PORT_DISCONNECTED, index, port);
    }
    unlockPortRec(rec);
  }
  return 1;
}

// ---- Control transfers ---------------------------------------------------------------------

namespace {

// Reads the whole usbfs descriptor stream of the record through a descriptor of its own, at most
// limit bytes. The bytes, or -errno.
int readDescriptorStream(UsbPortRec& rec, std::vector<uint8_t>* out, size_t limit) {
  const int fd = openNode(rec, O_RDONLY);
  if (fd < 0) return fd;
  out->clear();
  uint8_t chunk[4096];
  for (;;) {
    const ssize_t n = platform::usbfsRead(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    out->insert(out->end(), chunk, chunk + n);
    if (out->size() >= limit) break;
  }
  platform::usbfsClose(fd);
  return static_cast<int>(out->size());
}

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
  const int type = setup.value >> 8;
  const int which = setup.value & 0xff;
  const Ids ids = idsOf(index);
  if (type == 1) {
    lockPortTable();
    const int length = std::min(n, 18);
    memcpy(in, rec.deviceDescriptor, static_cast<size_t>(length));
    unlockPortTable();
    return {kStatusOk, kCodeNone, length, true};
  }
  if (type == 2) {
    if (ids.is(0x110a, 0x1151) && which != 0 && mine) return result;
    lockPortTable();
    const int count = rec.deviceDescriptor[17];
    unlockPortTable();
    // Index count is one past the last configuration.
    if (which >= count) return {kStatusError, kCodeNotPossible, 0, true};
    std::vector<uint8_t> stream;
    const int got = readDescriptorStream(rec, &stream, size_t{1} << 20);
    if (got < 0) return {kStatusError, errnoCode(got), 0, true};
    size_t at = stream.empty() ? 0 : stream[0];
    for (int k = 0; at + 4 <= stream.size(); ++k) {
      const size_t total = stream[at + 2] | size_t{stream[at + 3]} << 8;
      if (total < 9 || stream[at + 1] != 2) break;
      if (k == which) {
        const size_t length = std::min({static_cast<size_t>(n), total, stream.size() - at});
        memcpy(in, stream.data() + at, length);
        return {kStatusOk, kCodeNone, static_cast<int>(length), true};
      }
      at += total;
    }
    return {kStatusError, kCodeNotPossible, 0, true};
  }
  if (type == 3) {
    if (!muxIn(rec)) return {kStatusError, kCodeNoDevice, 0, true};
    int r = findCachedString(rec, setup.index, static_cast<uint8_t>(which), in, n);
    if (r < 0 && which < 0xEE) {
      int fd = mine ? rec.fd : -1;
      int temporary = -1;
      if (fd < 0) {
        temporary = fd = openNode(rec, O_RDWR);
        if (fd < 0) {
          unlockPortRec(rec);
          return {kStatusError, errnoCode(fd), 0, true};
        }
      }
      r = getStringDescriptor(rec, fd, setup.index, static_cast<uint8_t>(which), in, n);
      if (temporary >= 0) platform::usbfsClose(temporary);
    }
    unlockPortRec(rec);
    if (r > 0) return {kStatusOk, kCodeNone, std::min(r, n), true};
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
  c.data = length ? data : nullptr;
  return platform::usbfsIoctl(fd, USBDEVFS_CONTROL, &c);
}

}  // namespace

int processCtrlReq(UsbSrvWatch* s, const RequestHeader& request, const UrbHeader& urb) {
  // Both lengths are bounded by the wire checks: OUT at most 8 + 65535, IN at most 65535.
  const uint32_t outLength = urb.outLength;
  std::unique_ptr<uint8_t[]> out(new (std::nothrow) uint8_t[outLength]);
  if (!out) {
    fprintf(stderr, "%s mem fault size:%u!?\n", "processCtrlReq", outLength);
    if (!usbSrvDrain(s, outLength, kUsbSrvIoTimeoutMs)) return -1;
    usbSrvReply(s, request, kStatusError, kCodeMalformed);
    return 0;
  }
  if (usbSrvRecv(s, out.get(), static_cast<int>(outLength), kUsbSrvIoTimeoutMs) !=
      static_cast<int>(outLength)) {
    usbSrvReply(s, request, kStatusError, kCodeMalformed);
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
  std::unique_ptr<uint8_t[]> in(new (std::nothrow) uint8_t[std::max(n, 1)]());
  if (!in) {
    fprintf(stderr, "%s mem indata fault size:%d!?\n", "processCtrlReq", n);
    usbSrvReply(s, request, kStatusError, kCodeMalformed);
    return 0;
  }
  UsbPortRec& rec = *portRec(index);
  const bool mine = attachedBy(index, s);
  const bool getDesc = setup.requestType == 0x80 && setup.request == 6;
  CtrlResult result;
  if (getDesc) result = getDescriptor(index, mine, setup, in.get(), n);
  if (!result.answered && !mine) {
    if (setup.requestType == 0xC0 && setup.request == 1) {
      // The vendor request of a session that does not hold the device goes through a descriptor
      // of its own, opened for writing: usbfs refuses requests on read-only descriptors.
      const int fd = openNode(rec, O_RDWR);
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
    const Ids ids = idsOf(index);
    if (!muxIn(rec)) {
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
      uint8_t* data = isInRequest ? in.get() : out.get() + kSetupPacketSize;
      const uint16_t length = isInRequest ? static_cast<uint16_t>(n) : setup.length;
      const int r = controlTransfer(rec.fd, setup, data, length);
      if (r < 0) {
        result = {kStatusError, errnoCode(r), 0, true};
        if (r == -ETIMEDOUT && ids.is(0x0529, 0x0001))
          platform::usbfsIoctl(rec.fd, USBDEVFS_RESET, nullptr);
      } else {
        result = {kStatusOk, kCodeNone, isInRequest ? std::min(r, n) : 0, true};
        // This device's configuration headers are only right when asked of it.
        const int which = setup.value & 0xff;
        if (getDesc && (setup.value >> 8) == 2 && ids.is(0x110a, 0x1151) && r >= 9 &&
            which < static_cast<int>(rec.configs.size()))
          memcpy(rec.configs[static_cast<size_t>(which)].descriptor, in.get(), 9);
      }
    }
    unlockPortRec(rec);
  }
  uint8_t head[kReplyHeaderSize];
  encodeReplyHeader(replyTo(request, static_cast<uint32_t>(result.length), result.status,
                            result.code),
                    head);
  iovec pieces[2] = {{head, sizeof head}, {in.get(), static_cast<size_t>(result.length)}};
  usbSrvSendv(s, pieces, result.length > 0 ? 2 : 1);
  return 0;
}
