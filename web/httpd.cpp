#include "web/httpd.h"

#include <sys/epoll.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <new>

#include "platform/failpoint.h"
#include "runtime/connection.h"
#include "runtime/netsettings.h"
#include "runtime/shutdown.h"
#include "runtime/streamconnection.h"
#include "runtime/tick.h"
#include "web/connlimit.h"
#include "web/httpconn.h"
#include "web/pagetable.h"

namespace {

// The epoll callback of a listener: Httpd::accept with the record's descriptor.
int acceptCallback(EpollHandler* handler, uint32_t) {
  if (!handler || !handler->owner) return -1;
  static_cast<Httpd*>(handler->owner)->accept(handler->fd);
  return 0;
}

// Milliseconds (at least 0) until the listeners that did not open are due again.
int msUntilRetry(int64_t lastOpen) {
  const int64_t left = kHttpRetryTicks - (tickCount() - lastOpen);
  return static_cast<int>(std::max<int64_t>(left, 0) * 10);
}

}  // namespace

int httpListenerCount(const NetSettings& settings) {
  if (!settings.mgmtVlan && !settings.mgmtAny) return 1;
  return std::min(settings.slotCount(), kHttpMaxListeners - 2) + 2;
}

bool httpListenerWanted(int index, const NetSettings& settings) {
  const int count = httpListenerCount(settings);
  if (index == 0) return !settings.mgmtVlan || settings.mgmtUntagged;
  if (index < count - 1) return settings.mgmtAny;
  if (index == count - 1) return settings.mgmtVlan;
  return false;
}

Httpd::Httpd(int httpPort, int httpsPort, NetInterfaceBase* iface)
    : Task("HTTPD"), httpPort_(httpPort), httpsPort_(httpsPort), iface_(iface) {
  if (httpPort_ < 0 && httpsPort_ < 0) {
    perror("HTTPD stopps, no ports are specified?!");
    return;
  }
  // Built here, before the first connection needs it; it stays for the whole process.
  httpPageTable();
}

Httpd::~Httpd() { closeListeners(); }

uint32_t Httpd::handleMessage(const TaskMessage& message) {
  if (message.flags & kMsgNetChanged) reopen_ = true;
  return message.flags & ~kMsgNetChanged;
}

void Httpd::run() {
  openListeners();
  reopen_ = false;
  for (;;) {
    // Without missing listeners the task sleeps until a client or a message comes.
    const int timeout = missing_ > 0 ? msUntilRetry(lastOpen_) : -1;
    if (dispatchEvents(timeout) < 0 && errno != EINTR) reopen_ = true;
    if (reopen_) {
      reopen_ = false;
      closeListeners();
      openListeners();
    } else if (missing_ > 0 && tickCount() - lastOpen_ >= kHttpRetryTicks) {
      // A port closed a moment ago can stay taken for a while, and an interface or VLAN may
      // come later.
      openListeners();
    }
  }
}

int Httpd::openListeners() {
  const NetSettings settings = netSettings();
  listenerCount_ = httpListenerCount(settings);
  const int ports[2] = {httpPort_, httpsPort_};
  int missing = 0;
  for (int i = 0; i < listenerCount_; ++i) {
    int family = 0, vlanId = -1;
    if (!httpListenerWanted(i, settings) || !listenerBinding(i, settings, family, vlanId))
      continue;
    StreamConnection** both[2] = {&plain_[i], &tls_[i]};
    for (int kind = 0; kind < 2; ++kind) {
      if (*both[kind] || ports[kind] <= 0) continue;
      StreamConnection* listener =
          openListener<StreamConnection>(this, ports[kind], iface_, i, kHttpListenBacklog);
      if (!listener) {
        ++missing;
        continue;
      }
      records_[i][kind] = {this, acceptCallback, listener->fd};
      if (addHandler(&records_[i][kind], EPOLLIN) != 0) {
        records_[i][kind] = {};
        delete listener;
        ++missing;
        continue;
      }
      *both[kind] = listener;
    }
  }
  if (missing && missing != missing_)
    fprintf(stderr, "HTTPD: %d listener(s) could not be opened, trying again\n", missing);
  missing_ = missing;
  lastOpen_ = tickCount();
  return missing;
}

void Httpd::closeListeners() {
  for (int i = 0; i < kHttpMaxListeners; ++i) {
    StreamConnection** both[2] = {&plain_[i], &tls_[i]};
    for (int kind = 0; kind < 2; ++kind) {
      if (records_[i][kind].fd >= 0) removeHandler(records_[i][kind].fd);
      records_[i][kind] = {};
      delete *both[kind];
      *both[kind] = nullptr;
    }
  }
}

const StreamConnection* Httpd::plainListener(int index) const {
  return index >= 0 && index < kHttpMaxListeners ? plain_[index] : nullptr;
}

const StreamConnection* Httpd::tlsListener(int index) const {
  return index >= 0 && index < kHttpMaxListeners ? tls_[index] : nullptr;
}

void Httpd::accept(int descriptor) {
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
  // Everything pending is taken on one readiness, at most a backlog's worth so that a flood
  // does not hold up the task. A connection that went away before it was taken is passed over;
  // any other failure (EAGAIN, no descriptors left) ends the round until the next readiness.
  for (int taken = 0; taken < kHttpListenBacklog; ++taken) {
    // A quit that came meanwhile ends the task here, with no connection in hand.
    pollMessage();
    // No handshake here: a TLS client that stays silent must not hold up the listener.
    StreamConnection* connection = StreamConnection::accept(*listener, false, false);
    if (connection) {
      startConnection(connection, tls);
    } else if (errno != ECONNABORTED && errno != EPROTO) {
      return;
    }
  }
}

void Httpd::startConnection(StreamConnection* connection, bool tls) {
  // At the task bound the admission waits a moment for a task to end; the listener takes
  // nothing else meanwhile.
  if (!httpAdmitConnection()) {
    // Every connection is past its header, or no task ended in time: the client sees the close.
    delete connection;
    return;
  }
  HttpConn* task = platform::failPoint("httpconn.alloc")
                       ? nullptr
                       : new (std::nothrow) HttpConn(connection, tls);
  if (!task) {
    fprintf(stderr, "%s:%d memerr\n", "httpd", __LINE__);
    delete connection;
    return;
  }
  // The task is in the table now: a stop that begins from here on tells it to quit. One that
  // began before may have missed it, and the task would hold its thread until its time limit.
  // Without a table slot (connections that gave way may still hold theirs) nothing could tell
  // it to quit at all.
  if (stopBegun() || !task->inTable()) {
    if (!task->inTable() && tickCount() - lastFullReport_ >= 100) {
      lastFullReport_ = tickCount();
      fprintf(stderr, "HTTPD: task table full, connections closed\n");
    }
    delete task;
    return;
  }
  if (task->start(kHttpConnStack) < 0) {
    fprintf(stderr, "HTTPD: could not start a connection task\n");
    delete task;  // closes the connection and leaves the connection limit's registry
  }
}
