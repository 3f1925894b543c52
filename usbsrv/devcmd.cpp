/*
 * Carries out the device commands of the server's sessions on the port records, and the operations
 * that end attachments. Each handler resolves the port reference, asks for a refusal where it
 * applies, takes the record mutex, and reads Holder and Ids snapshots under the table mutex. It
 * then issues usbfs calls on the record's descriptor, writes the new holder through setHolder and
 * answers with usbSrvReply. The record's descriptor, configuration index, releasePublished flag
 * and resetPending flag are shared across these paths. cmdSetConfig and usbSrvDisconnectPort only
 * set resetPending, and runPendingResets carries out the reset later.
 */
#include "usbsrv/devcmd.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "params/product.h"
#include "platform/usbfs.h"
#include "usbsrv/access.h"
#include "usbsrv/portpower.h"
#include "usbsrv/publish.h"
#include "usbsrv/quirks.h"
#include "usbsrv/session.h"
#include "usbsrv/transfer.h"
#include "usbsrv/usbtable.h"

using namespace usbwire;

namespace {

// Copy of a record's identity, taken under the table mutex so that callers can use it after that
// mutex is released; has() is true when any bit of the given quirk mask is set.
struct Ids {
  int vendor = 0;
  int product = 0;
  int port = 0;
  uint32_t quirks = 0;  // deviceQuirks of vendor and product
  bool has(UsbQuirk quirk) const { return (quirks & quirk) != 0; }
};

// With no record at the index, the result is all zeros: port 0 and no quirks, so every has() test
// is false.
Ids idsOf(int index) {
  Ids ids;
  UsbPortRec* rec = portRec(index);
  if (!rec) return ids;
  PortTableLock tableLock;
  ids.vendor = rec->dev.vendor;
  ids.product = rec->dev.product;
  ids.port = rec->dev.port;
  ids.quirks = deviceQuirks(ids.vendor, ids.product);
  return ids;
}

// Copy of who holds a record; with no record it stays kPortEmpty with both pointers null.
struct Holder {
  int32_t state = kPortEmpty;
  UsbSrvWatch* owner = nullptr;
  UsbSrvWatch* watch = nullptr;
};

Holder holderOf(int index) {
  Holder h;
  UsbPortRec* rec = portRec(index);
  if (!rec) return h;
  PortTableLock tableLock;
  h.state = rec->state;
  h.owner = rec->owner;
  h.watch = rec->deviceWatch;
  return h;
}

// Owner, device watch and state in one write of the table.
void setHolder(int index, UsbSrvWatch* owner, UsbSrvWatch* watch, int32_t state) {
  // When the index names no record, nothing is written.
  UsbPortRec* rec = portRec(index);
  if (!rec) return;
  PortTableLock tableLock;
  rec->owner = owner;
  rec->deviceWatch = watch;
  rec->state = state;
}

bool poswitch() { return featurePoswitch() != 0; }

// Callers give a port number starting at 1, and the scheduler takes it starting at 0: port 3
// schedules entry 2. Callers pass 100 or 400 ticks.
void powerOff(int port, int64_t ticks) { schedulePortPowerOff(port - 1, ticks); }

// Publishes the end of the record's attachment, once. Under the record mutex.
void releaseOnce(int index) {
  // cmdAttach clears the flag on a fresh attachment, so each attachment publishes its end through
  // the optional hook at most once.
  bool& released = portRec(index)->attachment.releasePublished;
  if (released) return;
  released = true;
  if (usbSrvHooks().releasePort) usbSrvHooks().releasePort(index);
}

// usbfs takes the argument by pointer, so the value is passed as the address of this local copy.
int ioctlArg(int fd, unsigned long request, unsigned value) {
  return platform::usbfsIoctl(fd, request, &value);
}

// Closes the record's descriptor and frees its transfers; their owner, when given, gets their
// 2/0x20 completions. Under the record mutex.
void closeRecord(int index, UsbSrvWatch* owner) {
  // The index is dereferenced unchecked, so the caller must already have checked it.
  UsbPortRec& rec = *portRec(index);
  closeDevice(rec);
  dropTransfers(index, owner);
}

// Releases every interface of the current configuration (results ignored). Under the record
// mutex.
void releaseInterfaces(UsbPortRec& rec) {
  // Nothing is done without a descriptor, when unconfigured (currentConfig -1), or when the index
  // lies outside configs.
  if (rec.fd < 0 || rec.currentConfig < 0 ||
      rec.currentConfig >= static_cast<int>(rec.configs.size()))
    return;
  const UsbConfigEntry& config = rec.configs[static_cast<size_t>(rec.currentConfig)];
  for (int i = 0; i < config.interfaceCount; ++i)
    ioctlArg(rec.fd, USBDEVFS_RELEASEINTERFACE, config.interfaces[i]);
}

// usbfs results are negative errno values, and the wire code is the positive number: -ENODEV (-19)
// becomes 19.
uint32_t errnoCode(int r) { return static_cast<uint32_t>(-r); }

// When fixed is shorter than kDeviceRefSize, the ref stays default-built and is left for
// checkPortRef to judge.
DeviceRef refOf(std::span<const uint8_t> fixed) {
  DeviceRef ref;
  if (fixed.size() >= kDeviceRefSize) ref = {fixed[0], fixed[1]};
  return ref;
}

}  // namespace

// ---- Attachment ----------------------------------------------------------------------------

int revokeAttachment(int index) {
  // The holder and ids are copied before the record is cleared, because the notice and the watch
  // retirement after the table write still need the old owner, watch and port. A record mutex that
  // cannot be had counts as not attached.
  if (!isPortIndex(index)) return 0;
  PortRecLock recLock(*portRec(index));
  if (!recLock.owns()) return 0;
  const Holder h = holderOf(index);
  if (h.state != kPortAttached) return 0;
  const Ids ids = idsOf(index);
  closeRecord(index, h.owner);
  releaseOnce(index);
  setHolder(index, nullptr, nullptr, kPortPresent);
  engineNotify(h.owner, CMD_DEVICE_GONE, index, ids.port);
  engineRetireWatch(h.owner, h.watch);
  return 1;
}

int cmdAttach(UsbSrvWatch* s, const RequestHeader& request, std::span<const uint8_t> fixed) {
  AttachRequest attach;
  if (!decodeAttach(fixed, &attach) || !checkPortRef(attach.ref.index, attach.ref.port))
    return usbSrvReply(s, request, kStatusError, kCodeNoDevice);
  const int index = attach.ref.index;
  const int port = attach.ref.port;
  // Every rule is checked before anything changes: a refused client disturbs nobody.
  if (const uint32_t refused = attachRefusal(s, index, port))
    return usbSrvReply(s, request, kStatusRefused, refused);
  if (!engineOpenSession(s)) return usbSrvReply(s, request, kStatusError, kCodeNotAttached);

  UsbPortRec& rec = *portRec(index);
  PortRecLock recLock(rec);
  if (!recLock.owns()) return usbSrvReply(s, request, kStatusError, kCodeNoDevice);
  // A fresh attach resets the device when the port needs it; a session attaching again to its own
  // record keeps the device as it is.
  bool reattach = false;
  bool reset = true;
  Holder h = holderOf(index);
  // Take-over: the other session's URBs are cancelled, and revokeAttachment sends it
  // CMD_DEVICE_GONE before this session opens the device.
  if (h.state == kPortAttached && h.owner != s) {
    cancelAllUrbs(index);
    revokeAttachment(index);
  } else if (h.state == kPortAttached) {
    // The old descriptor's completions go to s itself. The record stays attached to s with no
    // watch, so a failure below must end the attachment.
    reattach = true;
    reset = false;
    closeRecord(index, s);
    engineRetireWatch(s, h.watch);
    setHolder(index, s, nullptr, kPortAttached);
  }
  if (!portNeedsPrereset(port)) reset = false;
  // Transfers left without a holder are freed with no completions sent.
  dropTransfers(index, nullptr);
  uint32_t status = kStatusOk, code = kCodeNone;
  // A descriptor still open means some other path holds the device; this is answered with
  // kCodeMalformed, and the -EBUSY value is not used.
  int fd = rec.fd >= 0 ? -EBUSY : openDeviceNode(rec, O_RDWR);
  if (rec.fd >= 0) {
    status = kStatusError;
    code = kCodeMalformed;
  } else if (fd < 0) {
    status = kStatusError;
    code = errnoCode(fd);
  } else if (reset) {
    // The reset descriptor is closed. After the pause and rescan, the device is opened afresh only
    // if the ref still checks and no other session attached while the mutex was free; otherwise
    // the code is ENODEV.
    platform::usbfsIoctl(fd, USBDEVFS_RESET, nullptr);
    platform::usbfsClose(fd);
    // The scan takes the record mutex itself and must not find it held.
    recLock.unlock();
    sleep(1);
    rescanUsbDevices();
    if (!recLock.lock()) return usbSrvReply(s, request, kStatusError, kCodeNoDevice);
    h = holderOf(index);
    if (!checkPortRef(index, port) || h.state == kPortAttached) {
      fd = -ENODEV;
    } else {
      fd = rec.fd >= 0 ? -EBUSY : openDeviceNode(rec, O_RDWR);
    }
    if (fd < 0) {
      status = kStatusError;
      code = errnoCode(fd);
    }
  }
  UsbSrvWatch* watch = nullptr;
  if (status == kStatusOk) {
    // The new watch owns nothing yet; on failure the opened descriptor is closed here, because
    // rec.fd was never set.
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
    recLock.unlock();
    return usbSrvReply(s, request, status, code);
  }
  rec.fd = fd;
  // releasePublished is cleared only for a new attachment; a re-attach keeps the flag of the
  // attachment it continues.
  if (!reattach) rec.attachment.releasePublished = false;
  // Owner and state are in place before the reply: a failed send ends the session, whose end
  // releases the port.
  setHolder(index, s, watch, kPortAttached);
  recLock.unlock();
  if (!reattach && usbSrvHooks().publishPortOwner)
    usbSrvHooks().publishPortOwner(index, attach.hostName[0] ? attach.hostName : nullptr);
  return usbSrvReply(s, request, kStatusOk, kCodeNone);
}

int cmdDetach(UsbSrvWatch* s, const RequestHeader& request, std::span<const uint8_t> fixed) {
  const DeviceRef ref = refOf(fixed);
  if (!checkPortRef(ref.index, ref.port)) return usbSrvReply(s, request, kStatusError, kCodeNoDevice);
  const int index = ref.index;
  if (const uint32_t refused = deviceCommandRefusal(s, index, ref.port))
    return usbSrvReply(s, request, kStatusRefused, refused);
  cancelAllUrbs(index);
  UsbPortRec& rec = *portRec(index);
  PortRecLock recLock(rec);
  if (!recLock.owns()) return usbSrvReply(s, request, kStatusError, kCodeNoDevice);
  uint32_t status = kStatusOk, code = kCodeNone;
  const Holder h = holderOf(index);
  if (h.state == kPortAttached) {
    const Ids ids = idsOf(index);
    if (rec.fd >= 0) {
      bool done = false;
      // Without the 400 quirk, kUsbfsRequest5520 is tried first. Success releases the interfaces,
      // and -ENODEV also counts as done unless kQuirkDetachResetAfterNoDevice. Otherwise the
      // device is powered off after 400 ticks (quirk), powered off after 100 ticks (poswitch), or
      // reset, and only the reset's failure reaches the reply.
      if (!ids.has(kQuirkDetachPowerOff400)) {
        const int r = platform::usbfsIoctl(rec.fd, platform::kUsbfsRequest5520, nullptr);
        if (r == 0) {
          releaseInterfaces(rec);
          done = true;
        } else if (r == -ENODEV && !ids.has(kQuirkDetachResetAfterNoDevice)) {
          done = true;
        }
      }
      if (!done) {
        if (ids.has(kQuirkDetachPowerOff400)) {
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
    if (ids.has(kQuirkPowerOffAfterDetach)) powerOff(ids.port, 100);
    releaseOnce(index);
    // The next attachment starts unconfigured, so cmdSetConfig cannot take a value as already set.
    rec.currentConfig = -1;
    setHolder(index, nullptr, nullptr, kPortPresent);
    // Another session's detach ends the owner's attachment as a take-over does.
    if (h.owner != s) engineNotify(h.owner, CMD_DEVICE_GONE, index, ids.port);
    engineRetireWatch(h.owner, h.watch);
  }
  recLock.unlock();
  return usbSrvReply(s, request, status, code);
}

// ---- Interfaces, configuration, halt, reset --------------------------------------------------

int cmdClaimIf(UsbSrvWatch* s, const RequestHeader& request, std::span<const uint8_t> fixed) {
  DeviceArg arg;
  if (!decodeDeviceArg(fixed, &arg)) return usbSrvReply(s, request, kStatusError, kCodeMalformed);
  if (!checkPortRef(arg.ref.index, arg.ref.port))
    return usbSrvReply(s, request, kStatusError, kCodeNoDevice);
  UsbPortRec& rec = *portRec(arg.ref.index);
  PortRecLock recLock(rec);
  if (!recLock.owns()) return usbSrvReply(s, request, kStatusError, kCodeNoDevice);
  uint32_t status = kStatusOk, code = kCodeNone;
  // The claim is tried only on a record with no descriptor of its own; an open record answers
  // kCodeMalformed.
  if (rec.fd >= 0) {
    status = kStatusError;
    code = kCodeMalformed;
  } else {
    // A descriptor of its own, closed again at once: the claim only tells whether it can be had.
    const int fd = openDeviceNode(rec, O_RDWR);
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
  recLock.unlock();
  return usbSrvReply(s, request, status, code);
}

int cmdReleaseIf(UsbSrvWatch* s, const RequestHeader& request, std::span<const uint8_t> fixed) {
  DeviceArg arg;
  // A fixed payload that cannot be decoded ends the session instead of being answered.
  if (!decodeDeviceArg(fixed, &arg)) return -1;
  if (!checkPortRef(arg.ref.index, arg.ref.port))
    return usbSrvReply(s, request, kStatusError, kCodeNoDevice);
  if (const uint32_t refused = deviceCommandRefusal(s, arg.ref.index, arg.ref.port))
    return usbSrvReply(s, request, kStatusRefused, refused);
  UsbPortRec& rec = *portRec(arg.ref.index);
  PortRecLock recLock(rec);
  if (!recLock.owns()) return usbSrvReply(s, request, kStatusError, kCodeNoDevice);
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
  recLock.unlock();
  return usbSrvReply(s, request, status, code);
}

int cmdSetConfig(UsbSrvWatch* s, const RequestHeader& request, std::span<const uint8_t> fixed) {
  SetConfigHead head;
  if (!decodeSetConfigHead(fixed, &head)) return -1;
  InterfaceSetting pairs[255];
  const size_t pairBytes = setConfigPairsLength(head);
  // The pairs are read off the stream before any check, so a refused or failed command still
  // leaves the next request's bytes in place.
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
  if (const uint32_t refused = deviceCommandRefusal(s, index, head.ref.port))
    return usbSrvReply(s, request, kStatusRefused, refused);
  cancelAllUrbs(index);
  UsbPortRec& rec = *portRec(index);
  PortRecLock recLock(rec);
  if (!recLock.owns()) return usbSrvReply(s, request, kStatusError, kCodeNoDevice);
  const Ids ids = idsOf(index);
  const unsigned v = head.value;
  uint32_t status = kStatusOk, code = kCodeNone;
  // When plain stays false after the reply, URBs are cancelled and a reset is made pending.
  bool plain = false;
  int r = 0;
  // The descriptor may have been closed by runPendingResets; it is reopened here, and the owner's
  // watch is armed again.
  if (rec.fd < 0) {
    r = openDeviceNode(rec, O_RDWR);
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
  } else if (v == 1 && haveConfigs && ids.has(kQuirkConfigOneNotSent)) {
    rec.currentConfig = 0;
    plain = true;
  } else if (v != 0 && rec.currentConfig >= 0 &&
             rec.currentConfig < static_cast<int>(rec.configs.size()) &&
             !ids.has(kQuirkAlwaysSetConfig) &&
             v == rec.configs[static_cast<size_t>(rec.currentConfig)].descriptor[5]) {
    plain = true;  // nothing to do
  } else {
    releaseInterfaces(rec);
    rec.currentConfig = -1;
    // Unconfiguring: with the quirk, kUsbfsRequest5520 is used, falling back to a reset when it
    // gives ENOTTY or ENODEV. Any other error leaves status OK with plain false, so a reset
    // follows.
    if (v == 0) {
      if (ids.has(kQuirkUnconfigureByDisconnect)) {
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
      // Configurations above 1 may first need kUsbfsRequest5520 and an unconfigure, according to
      // quirks. The results of these preparatory calls are ignored.
      const bool disconnect = ids.has(kQuirkDisconnectBeforeHighConfig) && v > 1;
      if (disconnect) platform::usbfsIoctl(rec.fd, platform::kUsbfsRequest5520, nullptr);
      if (disconnect || ids.has(kQuirkUnconfigureBeforeSetConfig))
        ioctlArg(rec.fd, USBDEVFS_SETCONFIGURATION, 0);
      r = ioctlArg(rec.fd, USBDEVFS_SETCONFIGURATION, v);
      int entry = -1;
      // The last entry with a matching value wins. A value the device accepted but configs does
      // not list is answered kCodeNotPossible and leaves currentConfig at -1.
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
        // Every interface is claimed, then each alternate setting is applied in order; the first
        // failure stops both loops and sets status.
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
  recLock.unlock();
  const int sent = usbSrvReply(s, request, status, code);
  // The reset is made pending only after the reply is sent, so the client gets its answer before
  // its URBs are cancelled.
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
  // A ref that does not check, or a port that is not attached, gets no reply at all.
  if (!checkPortRef(index, arg.ref.port) || portState(index) != kPortAttached) return 0;
  if (const uint32_t refused = deviceCommandRefusal(s, index, arg.ref.port))
    return usbSrvReply(s, request, kStatusRefused, refused);
  UsbPortRec& rec = *portRec(index);
  PortRecLock recLock(rec);
  if (!recLock.owns()) return 0;
  const bool open = rec.fd >= 0;
  recLock.unlock();
  if (!open) return 0;
  // The client is answered OK before the halt is cleared. With kQuirkNoClearHalt nothing more is
  // done, and a failed send ends the session.
  if (usbSrvReply(s, request, kStatusOk, kCodeNone) < 0) return -1;
  const Ids ids = idsOf(index);
  if (ids.has(kQuirkNoClearHalt)) return 0;
  if (!recLock.lock()) return 0;
  // The mutex was free while the reply was sent, so the descriptor is checked again; the ioctl's
  // result is ignored.
  if (rec.fd >= 0) {
    const bool resetEp = ids.has(kQuirkResetEpForClearHalt);
    ioctlArg(rec.fd, resetEp ? USBDEVFS_RESETEP : USBDEVFS_CLEAR_HALT, arg.arg);
  }
  return 0;
}

int cmdReset(UsbSrvWatch* s, const RequestHeader& request, std::span<const uint8_t> fixed) {
  const DeviceRef ref = refOf(fixed);
  if (!checkPortRef(ref.index, ref.port)) return usbSrvReply(s, request, kStatusError, kCodeNoDevice);
  if (const uint32_t refused = deviceCommandRefusal(s, ref.index, ref.port))
    return usbSrvReply(s, request, kStatusRefused, refused);
  UsbPortRec& rec = *portRec(ref.index);
  PortRecLock recLock(rec);
  if (!recLock.owns()) return usbSrvReply(s, request, kStatusError, kCodeNoDevice);
  uint32_t status = kStatusOk, code = kCodeNone;
  // A record without a descriptor is answered OK with nothing done. The disconnect quirk's result
  // is ignored, and a failed reset under poswitch becomes a power-off answered OK.
  if (rec.fd >= 0) {
    const Ids ids = idsOf(ref.index);
    if (ids.has(kQuirkResetByDisconnect)) {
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
  recLock.unlock();
  return usbSrvReply(s, request, status, code);
}

// ---- Ends of attachments -------------------------------------------------------------------

void releaseSessionPorts(UsbSrvWatch* session) {
  if (!session) return;
  // Each record the session owns is handled under its own mutex; a record whose mutex cannot be
  // had is skipped.
  for (int index = 0; index < portRecordCount(); ++index) {
    UsbPortRec& rec = *portRec(index);
    PortRecLock recLock(rec);
    if (!recLock.owns()) continue;
    const Holder h = holderOf(index);
    if (h.owner != session) continue;
    if (h.state == kPortAttached) {
      const Ids ids = idsOf(index);
      // A failed reset under poswitch falls back to a power-off after 100 ticks.
      if (rec.fd >= 0 && platform::usbfsIoctl(rec.fd, USBDEVFS_RESET, nullptr) < 0 && poswitch())
        powerOff(ids.port, 100);
      // The session is ending, so its transfers are freed without completions.
      closeRecord(index, nullptr);
      releaseOnce(index);
      setHolder(index, nullptr, nullptr, kPortPresent);
      // The session's loop has ended: no dispatch batch can hold the watch.
      delete h.watch;
    } else {
      // A record the session still names but that is not attached only has its descriptor and
      // transfers dropped.
      closeRecord(index, nullptr);
    }
  }
  engineCloseSession(session);
}

void runPendingResets() {
  for (int index = 0; index < portRecordCount(); ++index) {
    UsbPortRec& rec = *portRec(index);
    // The flag is cleared before the mutex is taken, so a request made during this round waits for
    // the next one. A flag on a record that is not attached is simply dropped.
    if (!rec.resetPending.exchange(0)) continue;
    PortRecLock recLock(rec);
    if (!recLock.owns()) continue;
    const Holder h = holderOf(index);
    if (h.state == kPortAttached) {
      if (rec.fd >= 0) platform::usbfsIoctl(rec.fd, USBDEVFS_RESET, nullptr);
      closeRecord(index, h.owner);
      // The owner keeps the record with no descriptor and no watch until cmdSetConfig reopens it.
      setHolder(index, h.owner, nullptr, kPortAttached);
      engineRetireWatch(h.owner, h.watch);
    }
  }
}

int usbSrvDisconnectPort(int port) {
  for (int index = 0; index < portRecordCount(); ++index) {
    UsbPortRec& rec = *portRec(index);
    PortRecLock recLock(rec);
    if (!recLock.owns()) continue;
    const Holder h = holderOf(index);
    const Ids ids = idsOf(index);
    // Only an attachment is released, and only once.
    if (ids.port == port && h.state == kPortAttached &&
        !rec.attachment.releasePublished) {
      releaseOnce(index);
      rec.resetPending.store(1);
      engineNotify(h.owner, CMD_PORT_DISCONNECTED, index, port);
    }
  }
  return 1;
}

