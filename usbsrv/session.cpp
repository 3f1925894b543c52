#include "usbsrv/session.h"

#include <errno.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "params/models.h"
#include "params/param.h"
#include "params/product.h"
#include "params/table.h"
#include "runtime/streamconnection.h"
#include "runtime/tick.h"
#include "usbsrv/access.h"
#include "usbsrv/devcmd.h"
#include "usbsrv/transfer.h"
#include "usbsrv/usbsrv.h"
#include "usbsrv/usbtable.h"

using namespace usbwire;

namespace {

std::atomic<int> sessionCount{0};

UsbSrvHooks& hooksStorage() {
  static UsbSrvHooks hooks;
  return hooks;
}

UsbSrvLimits& limitsStorage() {
  static UsbSrvLimits limits;
  return limits;
}

// The live sessions, oldest first.
std::mutex sessionsLock;
std::vector<UsbSrvdPrcs*> sessionList;  // guarded by sessionsLock

std::mutex tlsInfoLock;
char tlsInfo[kUsbSrvTlsInfoSize];  // guarded by tlsInfoLock

// Ticks of a time-out in milliseconds, at least one.
int64_t ticksOf(int timeoutMs) { return std::max(timeoutMs / 10, 1); }

// Size of a plain session's read-ahead buffer.
constexpr int kReadAhead = 4096;

// Whether the session holds received bytes that the socket no longer signals: in its read-ahead
// buffer or in its TLS layer.
bool inputPending(const UsbSrvWatch* watch) {
  if (watch->aheadStart < watch->aheadEnd) return true;
  return watch->connection && watch->connection->ssl && SSL_has_pending(watch->connection->ssl);
}

void describeTls(UsbSrvWatch* watch) {
  if (watch->tlsDescribed || !watch->connection) return;
  watch->tlsDescribed = true;
  char text[kUsbSrvTlsInfoSize];
  if (!watch->connection->cipherInfo(text, sizeof text)) return;
  std::lock_guard guard(tlsInfoLock);
  memcpy(tlsInfo, text, sizeof tlsInfo);
  tlsInfo[sizeof tlsInfo - 1] = '\0';
}

// A whole request came: the first-request limit ends and the session no longer gives way.
void requestCame(UsbSrvWatch* watch) {
  watch->firstRequestBy = 0;
  if (watch->requestDone) watch->requestDone->store(true, std::memory_order_release);
}

// Clears the record pointers that still name a session's watch after its ports were released,
// so that the table never holds a freed watch.
void forgetWatch(UsbSrvWatch* watch) {
  lockPortTable();
  for (int i = 0; i < portRecordCount(); ++i) {
    UsbPortRec* rec = portRec(i);
    if (rec->owner != watch && rec->deviceWatch != watch) continue;
    fprintf(stderr, "UsbSrvdPrcs: record %d still names an ended session\n", i);
    if (rec->owner == watch) rec->owner = nullptr;
    if (rec->deviceWatch == watch) rec->deviceWatch = nullptr;
  }
  unlockPortTable();
}

// ---- Command handlers ------------------------------------------------------------------------
//
// The handlers of the commands of the wire protocol that the session answers itself. The device
// commands and transfers are in usbsrv/devcmd.cpp and usbsrv/transfer.cpp.

DeviceRef refOf(std::span<const uint8_t> fixed) {
  DeviceRef ref;
  if (fixed.size() >= kDeviceRefSize) ref = {fixed[0], fixed[1]};
  return ref;
}

bool validRef(const DeviceRef& ref) { return checkPortRef(ref.index, ref.port); }

int replyNoDevice(UsbSrvWatch* watch, const RequestHeader& request) {
  return usbSrvReply(watch, request, kStatusError, kCodeNoDevice);
}

int cmdVersion(UsbSrvWatch* watch, const RequestHeader& request, std::span<const uint8_t>) {
  uint8_t data[8];
  const size_t n = encodeVersionData(false, 0, data);
  return usbSrvReply(watch, request, kStatusError, 3, data, n);
}

int cmdVersionPorts(UsbSrvWatch* watch, const RequestHeader& request, std::span<const uint8_t>) {
  uint8_t data[8];
  const size_t n = encodeVersionData(true, static_cast<uint16_t>(portRecordCount()), data);
  return usbSrvReply(watch, request, kStatusOk, kCodeNone, data, n);
}

int cmdListShort(UsbSrvWatch* watch, const RequestHeader& request, std::span<const uint8_t>) {
  return usbSrvReply(watch, request, kStatusError, 3);
}

int cmdKeepAlive(UsbSrvWatch* watch, const RequestHeader& request, std::span<const uint8_t> fixed) {
  uint32_t value = 0;
  if (!decodeU32(fixed, &value)) return -1;
  watch->keepAlive = value;
  watch->lastRequest = static_cast<uint64_t>(tickCount());
  uint8_t echo[4];
  encodeU32(value, echo);
  return usbSrvReply(watch, request, kStatusOk, kCodeNone, echo, sizeof echo);
}

int cmdTagList(UsbSrvWatch* watch, const RequestHeader& request, std::span<const uint8_t>) {
  uint8_t list[kMaxPorts * (kTagSize + 2) + 1];
  size_t at = 0;
  const int ports = std::min<int>(static_cast<int>(productInfo().usb_ports_phy), kMaxPorts);
  for (int port = 1; port <= ports; ++port) {
    if (!checkPortVlan(port, usbSrvVlanId(watch))) continue;
    StringParam* tag = nullptr;
    if (Param* p = paramTable().find("dyr_tag_", 8, port); p && p->type() == ParamType::String)
      tag = static_cast<StringParam*>(p);
    if (!tag) continue;
    const std::string text = tag->value();
    if (text.empty()) continue;
    at += encodeTagEntry(static_cast<uint8_t>(port), text.c_str(), list + at, sizeof list - at);
  }
  list[at++] = 0;
  return usbSrvReply(watch, request, kStatusOk, kCodeNone, list, at);
}

int cmdAttachedMap(UsbSrvWatch* watch, const RequestHeader& request, std::span<const uint8_t>) {
  uint32_t map = 0;
  for (int i = 0; i < portRecordCount(); ++i)
    if (portState(i) == kPortAttached) map |= attachedMapBit(i);
  uint8_t data[4];
  encodeU32(map, data);
  return usbSrvReply(watch, request, kStatusOk, kCodeNone, data, sizeof data);
}

int cmdDeviceName(UsbSrvWatch* watch, const RequestHeader& request, std::span<const uint8_t>) {
  Param* name = paramTable().find("sys_name");
  if (!name) return usbSrvReply(watch, request, kStatusOk, 1);
  char text[kDeviceNameSize + 1];
  const int n = name->toText(text, sizeof text);
  if (n < 0) return usbSrvReply(watch, request, kStatusOk, 1);
  return usbSrvReply(watch, request, kStatusOk, kCodeNone, text,
                     std::min<size_t>(static_cast<size_t>(n), kDeviceNameSize));
}

// The owner's host name as CMD_PORT_INFO sends it: usb_owner_<index+1> up to its first "(",
// empty when the text holds none.
void ownerName(int index, char* out, size_t size) {
  out[0] = '\0';
  Param* owner = paramTable().find("usb_owner_", 10, index + 1);
  if (!owner || owner->type() != ParamType::String) return;
  const std::string text = static_cast<StringParam*>(owner)->value();
  const size_t open = text.find('(');
  if (open == std::string::npos) return;
  const size_t n = std::min(open, size - 1);
  memcpy(out, text.data(), n);
  out[n] = '\0';
}

int cmdPortInfo(UsbSrvWatch* watch, const RequestHeader& request, std::span<const uint8_t> fixed) {
  const DeviceRef ref = refOf(fixed);
  if (!validRef(ref)) return replyNoDevice(watch, request);
  PortInfo info;
  const bool attached = portState(ref.index) == kPortAttached;
  if (attached) info.flags |= kPortBusy;
  if (!checkPortAccess(ref.index, ref.port)) info.flags |= kPortBusy | kPortDeviceRefused;
  if (portRequiresTls(ref.port)) info.flags |= kPortNeedsTls;
  if (attached) {
    uint8_t owner[kOwnerAddrSize];
    if (getOwnerAddr(*portRec(ref.index), owner, sizeof owner) == kOwnerAddrSize) {
      info.hasOwner = true;
      memcpy(info.ownerAddr, owner + 5, 4);
      ownerName(ref.index, info.ownerName, sizeof info.ownerName);
    }
  }
  uint8_t data[4 + kOwnerAddrSize + kOwnerNameSize];
  const size_t n = encodePortInfo(info, data);
  return usbSrvReply(watch, request, kStatusOk, kCodeNone, data, n);
}

int cmdList(UsbSrvWatch* watch, const RequestHeader& request, std::span<const uint8_t>) {
  rescanUsbDevices();
  KeyProofList proofs;
  uint32_t challenge = 0;
  uint8_t payload[kMaxProofList];
  switch (classifyListPayload(request.length)) {
    case ListPayload::kNone:
      break;
    case ListPayload::kProofs: {
      const int n = static_cast<int>(request.length);
      if (usbSrvRecv(watch, payload, n, kUsbSrvIoTimeoutMs) != n) return -1;
      if (!decodeKeyProofList({payload, request.length}, &proofs)) return -1;
      challenge = watch->challenge;
      break;
    }
    case ListPayload::kDrain:
      // Too long for a proof list: read off the stream and listed as without proofs.
      if (!usbSrvDrain(watch, request.length, kUsbSrvIoTimeoutMs)) return -1;
      break;
    case ListPayload::kEndSession:
      return -1;
  }
  bool visible[kMaxPorts + 1] = {};
  for (int port = 1; port <= kMaxPorts; ++port) {
    const bool proven = checkKeyProof(port, challenge, proofs);
    visible[port] = proven && checkPortVlan(port, usbSrvVlanId(watch));
    // A port with a key is attached only by a session that proved the key.
    if (proven && proofs.count > 0 && portRequiresProof(port)) watch->provenPorts |= 1u << port;
  }

  uint8_t data[kListHeadSize + kListEntrySize * kMaxRecords];
  int k = 0;
  lockPortTable();
  for (int i = 0; i < portRecordCount() && k < kMaxRecords; ++i) {
    const UsbPortRec& rec = *portRec(i);
    if (rec.state != kPortPresent && rec.state != kPortAttached) continue;
    const int port = rec.dev.port;
    if (port < 1 || port > kMaxPorts || !visible[port]) continue;
    encodeListEntry({static_cast<uint8_t>(i), static_cast<uint8_t>(port)},
                    static_cast<uint8_t>(rec.dev.speed), rec.deviceDescriptor,
                    data + kListHeadSize + kListEntrySize * static_cast<size_t>(k));
    ++k;
  }
  unlockPortTable();
  encodeListHead(static_cast<uint8_t>(k), data);
  return usbSrvReply(watch, request, kStatusOk, kCodeNone, data,
                     kListHeadSize + kListEntrySize * static_cast<size_t>(k));
}

// The handlers of the served commands (usbwire::Disposition::kServe), by command number.
struct CommandHandler {
  uint32_t command;
  UsbSrvCommand handler;
};
constexpr CommandHandler kCommandHandlers[] = {
    {CMD_VERSION, cmdVersion},         {CMD_LIST_SHORT, cmdListShort},
    {CMD_CLAIM_IF, cmdClaimIf},        {CMD_RELEASE_IF, cmdReleaseIf},
    {CMD_DETACH, cmdDetach},           {CMD_SUBMIT_URB, submitUrb},
    {CMD_CANCEL_URB, cmdCancelUrb},    {CMD_DISCARD_EP, cmdDiscardEp},
    {CMD_CLEAR_HALT, cmdClearHalt},    {CMD_RESET, cmdReset},
    {CMD_KEEP_ALIVE, cmdKeepAlive},    {CMD_SET_CONFIG, cmdSetConfig},
    {CMD_TAG_LIST, cmdTagList},        {CMD_ATTACHED_MAP, cmdAttachedMap},
    {CMD_DEVICE_NAME, cmdDeviceName},  {CMD_ATTACH, cmdAttach},
    {CMD_PORT_INFO, cmdPortInfo},      {CMD_VERSION_PORTS, cmdVersionPorts},
    {CMD_LIST, cmdList},
};

// A fixed payload part that came short: the command's table row says what follows.
int shortPayload(UsbSrvWatch* watch, const RequestHeader& request, const CommandSpec& spec) {
  switch (spec.onShort) {
    case OnShort::kMalformed: {
      const int sent = usbSrvReply(watch, request, kStatusError, kCodeMalformed);
      // A transfer request whose URB header did not come leaves a stream that cannot be
      // followed: its OUT data would be read as requests.
      if (request.command == CMD_SUBMIT_URB) return -1;
      return request.command == CMD_CANCEL_URB ? 0 : sent;
    }
    case OnShort::kNoDevice:
      return replyNoDevice(watch, request);
    case OnShort::kEndSession:
    case OnShort::kNotApplicable:
      break;
  }
  return -1;
}

}  // namespace

// ---- Hooks and the command table --------------------------------------------------------------

void setUsbSrvHooks(const UsbSrvHooks& hooks) { hooksStorage() = hooks; }

const UsbSrvHooks& usbSrvHooks() { return hooksStorage(); }

void setUsbSrvLimits(const UsbSrvLimits& limits) { limitsStorage() = limits; }

const UsbSrvLimits& usbSrvLimits() { return limitsStorage(); }

UsbSrvCommand usbSrvCommand(uint32_t command) {
  if (command > kLastCommand || commandSpec(command).disposition != Disposition::kServe)
    return nullptr;
  for (const CommandHandler& entry : kCommandHandlers)
    if (entry.command == command) return entry.handler;
  return nullptr;
}

// ---- The session task ------------------------------------------------------------------------

int usbSrvSessionCount() { return sessionCount.load(); }

UsbSrvdPrcs::UsbSrvdPrcs(StreamConnection* connection, bool tls)
    : Task("UsbSrvdPrcs"), connection_(connection), handshake_(tls && connection) {
  sessionCount.fetch_add(1);
  {
    std::lock_guard guard(sessionsLock);
    sessionList.push_back(this);
  }
  if (!connection_) return;
  // The session's own waits serve the session's messages, not the listener's.
  connection_->owner = this;
  connection_->setNonBlocking();
  watch_ = newUsbSrvWatch(this, connection_->fd, -1, usbSrvDispatch, EPOLLIN | EPOLLHUP);
  if (!watch_) return;
  watch_->connection = connection_;
  watch_->requestDone = &requestDone_;
}

UsbSrvdPrcs::~UsbSrvdPrcs() {
  if (watch_) {
    if (usbSrvHooks().releaseSessionPorts) usbSrvHooks().releaseSessionPorts(watch_);
    forgetWatch(watch_);
    removeHandler(watch_->fd);
  }
  {
    std::lock_guard guard(sessionsLock);
    std::erase(sessionList, this);
  }
  // The slot is free before the client sees the connection close.
  sessionCount.fetch_sub(1);
  delete connection_;
  connection_ = nullptr;
  delete watch_;
  watch_ = nullptr;
}

bool usbSrvAdmitSession() {
  int leaving = -1;
  {
    std::lock_guard guard(sessionsLock);
    int staying = 0;
    UsbSrvdPrcs* oldestWithout = nullptr;
    for (UsbSrvdPrcs* session : sessionList) {
      if (session->givingWay_) continue;
      ++staying;
      if (!oldestWithout && !session->requestDone_.load(std::memory_order_acquire))
        oldestWithout = session;
    }
    if (staying < usbSrvLimits().maxSessions) return true;
    if (!oldestWithout) return false;
    oldestWithout->givingWay_ = true;
    leaving = oldestWithout->id();
  }
  // It holds no port: it has not completed a request. Its thread ends inside its next wait.
  TaskMessage quit;
  quit.flags = kMsgQuit;
  sendToTaskById(leaving, quit);
  return true;
}

void UsbSrvdPrcs::run() {
  const IntParam* heartbeatParam = paramTable().findInt("dyr_heartbeat");
  const uint32_t heartbeat =
      heartbeatParam ? static_cast<uint32_t>(std::max(heartbeatParam->value(), 0)) : 0;
  UsbSrvWatch* watch = watch_;
  if (!watch) exit();
  if (handshake_) {
    // Bounded by the handshake's own time limit; a quit message (giving way) ends it too.
    handshake_ = false;
    connection_->ssl = connection_->sslAccept();
    if (!connection_->ssl) exit();
    // A session's receives take what the TLS layer holds before they wait on the socket, and
    // its wait loop dispatches while the layer holds data: reading ahead saves a read per
    // record.
    SSL_set_read_ahead(connection_->ssl, 1);
  }
  if (connection_->ssl) watch->tlsDescribed = false;
  watch->lastRequest = static_cast<uint64_t>(tickCount());
  watch->firstRequestBy = tickCount() + ticksOf(usbSrvLimits().firstRequestMs);
  int64_t nextPass = tickCount() - 1;
  for (;;) {
    const int idleWaitMs = usbSrvLimits().idleWaitMs;
    int waitMs = idleWaitMs;
    if (watch->firstRequestBy != 0)
      waitMs = static_cast<int>(
          std::clamp<int64_t>((watch->firstRequestBy - tickCount()) * 10, 0, idleWaitMs));
    const int events = usbSrvWait(watch, waitMs);
    const int64_t now = tickCount();
    // A connection that does not come up with a whole first request in time is closed.
    if (watch->firstRequestBy != 0 && now >= watch->firstRequestBy) break;
    if (now > nextPass) {
      nextPass = now + 100;
      if (usbSrvHooks().runPendingResets) usbSrvHooks().runPendingResets();
    }
    // Idle for a whole wait: the pieces kept for a stream of transfers go back.
    if (events == 0) emptyPiecePool(watch->pool);
    if (events == 0 && heartbeat != 0) {
      // Only requests and keep-alives renew the time; transfer completions do not.
      if (static_cast<uint32_t>(now - static_cast<int64_t>(watch->lastRequest)) > 100 * heartbeat)
        break;
      continue;
    }
    if (events < 0) break;
  }
  exit();
}

UsbSrvWatch* newUsbSrvWatch(Task* task, int fd, int recordIndex,
                            int (*dispatch)(UsbSrvWatch* watch), uint32_t events) {
  if (!task || fd < 0) return nullptr;
  auto* watch = new (std::nothrow) UsbSrvWatch;
  if (!watch) return nullptr;
  watch->fd = fd;
  watch->handler = {watch, usbSrvWatchCb, fd};
  watch->dispatch = dispatch;
  watch->events = events;
  watch->recordIndex = recordIndex;
  watch->task = task;
  if (task->addHandler(&watch->handler, events) != 0) {
    delete watch;
    return nullptr;
  }
  return watch;
}

int usbSrvWatchCb(EpollHandler* handler, uint32_t events) {
  auto* watch = static_cast<UsbSrvWatch*>(handler ? handler->owner : nullptr);
  if (!watch) return 0;
  watch->lastEvents = events;
  if (watch->dispatch && watch->dispatch(watch) < 0) watch->error = -1;
  if (currentModelHas(kTraitActivityLed) && usbServerPanel().activity) usbServerPanel().activity();
  return 0;
}

// ---- The dispatcher --------------------------------------------------------------------------

int usbSrvDispatch(UsbSrvWatch* watch) {
  uint8_t head[kRequestHeaderSize];
  if (usbSrvRecv(watch, head, sizeof head, kUsbSrvIoTimeoutMs) != static_cast<int>(sizeof head))
    return -1;
  RequestHeader request;
  if (!decodeRequestHeader(head, &request)) return -1;
  watch->lastRequest = static_cast<uint64_t>(tickCount());

  const CommandSpec& spec = commandSpec(request.command);
  if (spec.disposition == Disposition::kIgnore) {
    requestCame(watch);
    return 3;
  }
  if (spec.disposition == Disposition::kEndSession) return -1;

  uint8_t fixed[kAttachSize];
  static_assert(kAttachSize >= kUrbHeaderSize && kAttachSize >= kSetConfigHeadSize);
  const int fixedLength = std::min<int>(spec.fixedLength, sizeof fixed);
  if (fixedLength > 0 &&
      usbSrvRecv(watch, fixed, fixedLength, kUsbSrvIoTimeoutMs) != fixedLength)
    return shortPayload(watch, request, spec);
  // Before the reply: a client that has its answer never finds its session giving way.
  requestCame(watch);

  const UsbSrvCommand handler = usbSrvCommand(request.command);
  const int result =
      handler ? handler(watch, request, {fixed, static_cast<size_t>(fixedLength)}) : -1;
  if (request.command == CMD_VERSION || request.command == CMD_VERSION_PORTS)
    watch->challenge = result >= 0 ? request.tag : 0;
  return result;
}

// ---- Session I/O -----------------------------------------------------------------------------

int usbSrvRecv(UsbSrvWatch* watch, void* buffer, int n, int timeoutMs) {
  if (!watch || !watch->connection) return kErrNoSocket;
  StreamConnection& connection = *watch->connection;
  auto* bytes = static_cast<uint8_t*>(buffer);
  const int64_t limit = ticksOf(timeoutMs);
  // Before the first whole request, no receive outlasts its limit, however the bytes trickle.
  const int64_t firstBy = watch->firstRequestBy;
  const auto deadlineFrom = [&](int64_t now) {
    return firstBy != 0 ? std::min(now + limit, firstBy) : now + limit;
  };
  int64_t deadline = deadlineFrom(tickCount());
  int got = 0;
  int last = 0;
  while (got < n) {
    if (watch->aheadStart < watch->aheadEnd) {
      const int take = std::min(n - got, watch->aheadEnd - watch->aheadStart);
      memcpy(bytes + got, watch->ahead.get() + watch->aheadStart, static_cast<size_t>(take));
      watch->aheadStart += take;
      got += take;
      continue;
    }
    const int64_t left = deadline - tickCount();
    if (left <= 0) {
      last = kErrTimeout;
      break;
    }
    // Small reads of a plain session go through the read-ahead buffer; large ones (transfer
    // data) straight to their place. TLS has its own buffer.
    const bool small = !connection.ssl && n - got < kReadAhead;
    if (small && !watch->ahead) watch->ahead.reset(new (std::nothrow) uint8_t[kReadAhead]);
    if (small && watch->ahead) {
      last = connection.receiveInto(watch->ahead.get(), kReadAhead, left);
      if (last > 0) {
        watch->aheadStart = 0;
        watch->aheadEnd = last;
        deadline = deadlineFrom(tickCount());
        continue;
      }
    } else {
      last = connection.receiveInto(bytes + got, n - got, left);
    }
    if (last > 0) {
      got += last;
      deadline = deadlineFrom(tickCount());
      continue;
    }
    // 0: a message (network changed) ended the wait; a request must not be cut by it.
    if (last < 0) break;
  }
  if (got < n) return last > 0 ? 0 : last;
  describeTls(watch);
  return n;
}

int usbSrvDrain(UsbSrvWatch* watch, uint64_t n, int timeoutMs) {
  if (n == 0) return 1;
  constexpr size_t kPiece = 16384;
  std::unique_ptr<uint8_t[]> piece(new (std::nothrow) uint8_t[kPiece]);
  if (!piece) return 0;
  while (n > 0) {
    const int size = static_cast<int>(std::min<uint64_t>(n, kPiece));
    if (usbSrvRecv(watch, piece.get(), size, timeoutMs) != size) return 0;
    n -= static_cast<uint64_t>(size);
  }
  return 1;
}

int usbSrvSend(UsbSrvWatch* watch, const void* buffer, int n, int timeoutMs) {
  if (!watch || !watch->connection) return -1;
  return watch->connection->send(buffer, n, ticksOf(timeoutMs), false);
}

int usbSrvSendv(UsbSrvWatch* watch, const iovec* pieces, int count) {
  if (!watch || !watch->connection || !pieces || count <= 0) return -1;
  size_t wanted = 0;
  for (int i = 0; i < count; ++i) wanted += pieces[i].iov_len;
  const int sent = watch->connection->writev(pieces, count, ticksOf(usbSrvLimits().sendStallMs));
  if (sent < 0 || static_cast<size_t>(sent) != wanted) watch->error = -1;
  return sent;
}

int usbSrvReply(UsbSrvWatch* watch, const RequestHeader& request, uint32_t status, uint32_t code,
                const void* data, size_t dataLength) {
  uint8_t frame[kReplyHeaderSize + 1024];
  const ReplyHeader reply = replyTo(request, static_cast<uint32_t>(dataLength), status, code);
  encodeReplyHeader(reply, frame);
  if (!data) dataLength = 0;
  if (dataLength <= sizeof frame - kReplyHeaderSize) {
    if (dataLength) memcpy(frame + kReplyHeaderSize, data, dataLength);
    const int total = static_cast<int>(kReplyHeaderSize + dataLength);
    return usbSrvSend(watch, frame, total, kUsbSrvIoTimeoutMs) == total ? 0 : -1;
  }
  if (dataLength > static_cast<size_t>(INT32_MAX)) return -1;
  const int length = static_cast<int>(dataLength);
  if (usbSrvSend(watch, frame, kReplyHeaderSize, kUsbSrvIoTimeoutMs) !=
          static_cast<int>(kReplyHeaderSize) ||
      usbSrvSend(watch, data, length, kUsbSrvIoTimeoutMs) != length)
    return -1;
  return 0;
}

int usbSrvWait(UsbSrvWatch* watch, int timeoutMs) {
  if (!watch || !watch->task) return -1;
  int events = watch->task->dispatchEvents(inputPending(watch) ? 0 : timeoutMs);
  // A signal whose handler returns interrupts the wait: no event, not a failure.
  if (events < 0) events = errno == EINTR ? 0 : -1;
  // One receive can take several requests off the socket (into the read-ahead buffer, or inside
  // a TLS record): those do not wake the epoll set again, so they are dispatched here (a few per
  // pass, then the loop comes back with a zero wait).
  for (int round = 0; round < 8 && events >= 0 && watch->error >= 0 && inputPending(watch);
       ++round) {
    usbSrvWatchCb(&watch->handler, EPOLLIN);
    ++events;
  }
  return watch->error < 0 ? watch->error : events;
}

int usbSrvVlanId(const UsbSrvWatch* watch) {
  return watch && watch->connection ? watch->connection->vlanId : kNoSessionVlan;
}

bool isTlsSession(const UsbSrvWatch* watch) {
  return watch && watch->connection && watch->connection->ssl;
}

int getPeerAddr(UsbSrvWatch* watch, void* out, int size) {
  if (!watch || !out || watch->fd < 0) return 0;
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  if (getpeername(watch->fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return 0;
  if (peer.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&peer);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      // The untagged listener is an IPv6 socket: IPv4 clients arrive as ::ffff:a.b.c.d.
      sockaddr_in in{};
      in.sin_family = AF_INET;
      in.sin_port = in6->sin6_port;
      memcpy(&in.sin_addr, in6->sin6_addr.s6_addr + 12, 4);
      if (size < static_cast<int>(sizeof in)) return 0;
      memcpy(out, &in, sizeof in);
      return sizeof in;
    }
    if (size < static_cast<int>(sizeof(sockaddr_in6))) return 0;
    memcpy(out, in6, sizeof(sockaddr_in6));
    return sizeof(sockaddr_in6);
  }
  if (peer.ss_family == AF_INET) {
    if (size < static_cast<int>(sizeof(sockaddr_in))) return 0;
    memcpy(out, &peer, sizeof(sockaddr_in));
    return sizeof(sockaddr_in);
  }
  return 0;
}

int usbSrvTlsInfo(char* out, size_t size) {
  if (!out || size == 0) return 0;
  std::lock_guard guard(tlsInfoLock);
  const size_t n = std::min(strnlen(tlsInfo, sizeof tlsInfo), size - 1);
  memcpy(out, tlsInfo, n);
  out[n] = '\0';
  return static_cast<int>(n);
}
