#include "usbsrv/listener.h"

#include <sys/epoll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "params/param.h"
#include "params/product.h"
#include "params/table.h"
#include "runtime/connection.h"
#include "runtime/netifbase.h"
#include "runtime/netsettings.h"
#include "runtime/streamconnection.h"
#include "runtime/tick.h"
#include "usbsrv/publish.h"
#include "usbsrv/session.h"
#include "usbsrv/transfer.h"
#include "usbsrv/usbsrv.h"
#include "usbsrv/usbtable.h"

namespace {

std::atomic<int> listenerObjects{0};

// Marks the parameters of the per-record families (usb_*_<n>) whose number exceeds the record
// count as not present on this device.
void hideRecordParams(int records) {
  int count = 0;
  Param* const* all = paramTable().entries(&count);
  for (int i = 0; i < count; ++i) {
    Param* param = all[i];
    if (!param->hasAnyFlag(kFlagPerSlot)) continue;
    const char* name = param->name();
    const char* end = name + strlen(name);
    const char* digits = end;
    while (digits > name && digits[-1] >= '0' && digits[-1] <= '9') --digits;
    if (digits == end) continue;
    if (atoi(digits) > records) param->addFlags(kFlagAbsent);
  }
}

bool gpioTaskAlive() {
  bool alive = false;
  forEachTask([&alive](Task& task) { alive = alive || strcmp(task.name(), "GPio") == 0; });
  return alive;
}


}  // namespace

UsbSrvd::UsbSrvd(NetInterfaceBase* iface) : Task("UsbSrvd"), iface_(iface) {
  listenerObjects.fetch_add(1);
  for (auto& pair : table_)
    for (EpollHandler& record : pair) record = {};
  const int records = initPortTable();
  prepareUsbfs();
  hideRecordParams(records);
  clearPortIndicators();
  clearUrbCount();
}

UsbSrvd::~UsbSrvd() {
  closeListeners();
  for (int i = 0; i < portRecordCount(); ++i) {
    // An attachment that a session still holds ends first as on a removal, so that the session
    // frees its device watch, which the cleared record would no longer name.
    PortRecLock recLock(*portRec(i));
    if (portState(i) == kPortAttached && usbTableHooks().revokeAttachment)
      usbTableHooks().revokeAttachment(i);
    freePortRec(*portRec(i));
  }
  listenerObjects.fetch_sub(1);
}

int usbSrvListenerCount() { return listenerObjects.load(); }

uint32_t UsbSrvd::handleMessage(const TaskMessage& message) {
  if (message.flags & kMsgNetChanged) reopen_ = true;
  return message.flags & ~kMsgNetChanged;
}

void UsbSrvd::waitForGpio() {
  bool (*const ready)() = usbServerPanel().ready;
  if (!ready) return;
  const int64_t start = tickCount();
  while (!ready()) {
    // Without a GPio task nothing will ever set the flag.
    if (!gpioTaskAlive()) return;
    if (tickCount() - start >= kUsbSrvGpioWaitTicks) {
      fprintf(stderr, "UsbSrvd: GPIO start-up not finished after %lld s, serving anyway\n",
              static_cast<long long>(kUsbSrvGpioWaitTicks / 100));
      return;
    }
    wait(25, -1);
  }
}

void UsbSrvd::run() {
  waitForGpio();
  openListeners();
  reopen_ = false;
  int64_t lastRescan = 0;
  for (;;) {
    dispatchEvents(5000);
    const int64_t now = tickCount();
    if (now - lastRescan > kUsbSrvRescanTicks) {
      lastRescan = now;
      rescanUsbDevices();
    }
    if (reopen_) {
      closeListeners();
      openListeners();
      reopen_ = false;
    } else if (missingListeners_ > 0 && now - lastOpen_ >= kUsbSrvRescanTicks) {
      // A port that was just closed can stay taken for a moment, and an interface may come
      // later: the listeners that did not open are tried again.
      openListeners();
    }
  }
}

int UsbSrvd::openListeners() {
  const int ports = std::clamp(static_cast<int>(productInfo().usb_ports_phy), 0,
                               kUsbSrvMaxListeners - 2);
  listenerCount_ = ports + 2;
  const int wantedPorts[2] = {paramTable().intOr("dyr_port", 0),
                               paramTable().intOr("dyr_sslport", 0)};
  const NetSettings settings = netSettings();
  int missing = 0;
  for (int i = 0; i < listenerCount_; ++i) {
    int family = 0, vlanId = -1;
    const bool bound = listenerBinding(i, settings, family, vlanId);
    StreamConnection** both[2] = {&plain_[i], &tls_[i]};
    for (int kind = 0; kind < 2; ++kind) {
      if (*both[kind] || wantedPorts[kind] <= 0 || !bound) continue;
      StreamConnection* listener =
          openListener<StreamConnection>(this, wantedPorts[kind], iface_, i, kUsbSrvListenBacklog);
      if (!listener) {
        ++missing;
        continue;
      }
      *both[kind] = listener;
      table_[i][kind] = {this, usbSrvAcceptCb, listener->fd};
      if (addHandler(&table_[i][kind], EPOLLIN) != 0) {
        table_[i][kind] = {};
        delete listener;
        *both[kind] = nullptr;
        ++missing;
      }
    }
  }
  if (missing && missing != missingListeners_)
    fprintf(stderr, "UsbSrvd: %d listener(s) could not be opened, trying again\n", missing);
  missingListeners_ = missing;
  lastOpen_ = tickCount();
  return 1;
}

void UsbSrvd::closeListeners() {
  for (int i = 0; i < kUsbSrvMaxListeners; ++i) {
    StreamConnection** both[2] = {&plain_[i], &tls_[i]};
    for (int kind = 0; kind < 2; ++kind) {
      if (table_[i][kind].fd >= 0) removeHandler(table_[i][kind].fd);
      table_[i][kind] = {};
      delete *both[kind];
      *both[kind] = nullptr;
    }
  }
}

void UsbSrvd::unregisterListeners(void* owner) {
  for (auto& pair : table_)
    for (EpollHandler& record : pair)
      if (record.owner == owner) record.owner = nullptr;
}

const StreamConnection* UsbSrvd::plainListener(int index) const {
  return index >= 0 && index < kUsbSrvMaxListeners ? plain_[index] : nullptr;
}

const StreamConnection* UsbSrvd::tlsListener(int index) const {
  return index >= 0 && index < kUsbSrvMaxListeners ? tls_[index] : nullptr;
}

void UsbSrvd::accept(int descriptor) {
  StreamConnection* listener = nullptr;
  bool tls = false;
  for (int i = 0; i < listenerCount_ && !listener; ++i) {
    if (plain_[i] && plain_[i]->fd == descriptor) {
      listener = plain_[i];
    } else if (tls_[i] && tls_[i]->fd == descriptor) {
      listener = tls_[i];
      tls = true;
    }
  }
  if (!listener) return;
  // Everything pending is taken on one readiness, so that a burst of clients does not wait in
  // the backlog (nor for a SYN retry once it is full). A connection that went away before it
  // was taken is passed over; any other failure (no descriptors left) ends the round, and the
  // listener's next readiness tries again. The bound keeps a flood from holding up the task.
  for (int taken = 0; taken < kUsbSrvListenBacklog; ++taken) {
    // The TLS handshake is the new session's first step, in its own task: a peer that stays
    // silent must not hold up the listener.
    StreamConnection* connection = StreamConnection::accept(*listener, false, false);
    if (connection) {
      startSession(connection, tls);
    } else if (errno != ECONNABORTED && errno != EPROTO) {
      return;
    }
  }
}

void UsbSrvd::startSession(StreamConnection* connection, bool tls) {
  if (!usbSrvAdmitSession()) {
    delete connection;  // the client sees the connection close
    return;
  }
  connection->set_nagleon();
  const int maxseg = paramTable().intOr("tcp_maxseg", 0);
  if (maxseg > 0) connection->set_maxseg(maxseg);
  auto* session = new UsbSrvdPrcs(connection, tls);
  if (session->start(kUsbSrvSessionStack) < 0) {
    fprintf(stderr, "UsbSrvd: could not start a session\n");
    delete session;  // closes the connection and gives back the session's count
  }
}

static_assert(kUsbSrvListenBacklog >= kUsbSrvMaxSessions);

int usbSrvAcceptCb(EpollHandler* handler, uint32_t) {
  if (!handler || !handler->owner) return -1;
  static_cast<UsbSrvd*>(handler->owner)->accept(handler->fd);
  return 0;
}
