// The web server's listener task "HTTPD": a plain HTTP and a TLS listening socket for every
// network binding on which the web interface is reachable, and the accept that hands every
// connection to a new connection task (HttpConn, web/httpconn.h).
//
// Bindings: index 0 is the untagged interface, indexes 1..N the IPv4 VLAN sets (N the device's
// physical port count, with ip4vlan_mgmt_any), index N + 1 the management VLAN (ip4vlan_mgmt);
// index 0 only when the management VLAN is off or ip4vlan_mgmt_untag is on. A network-
// configuration message (0x4000) closes and re-opens them all; connections go on.
//
// The listener never waits for a client: listening sockets are non-blocking, each readiness
// accepts what is pending, and the TLS handshake runs in the connection task.
#pragma once

#include <cstdint>

#include "runtime/task.h"

class NetInterfaceBase;
class StreamConnection;
struct NetSettings;

// The most listener indexes: 20 VLAN sets, the untagged binding and the management VLAN.
inline constexpr int kHttpMaxListeners = 22;
// The listen backlog of the web listeners.
inline constexpr int kHttpListenBacklog = 64;
// Listeners that did not open are tried again at most this often (ticks).
inline constexpr int64_t kHttpRetryTicks = 100;

// The listener indexes in use under the settings: 1, or N + 2 (N the VLAN sets, at most
// kHttpMaxListeners - 2) when the management VLAN or ip4vlan_mgmt_any is on.
int httpListenerCount(const NetSettings& settings);
// Whether listener index gets its pair under the settings: 0 without the management VLAN or
// with ip4vlan_mgmt_untag, 1..N with ip4vlan_mgmt_any, N + 1 with the management VLAN. The
// binding's own switch (a VLAN set that is off) is listenerBinding's (runtime/connection.h).
bool httpListenerWanted(int index, const NetSettings& settings);

class Httpd : public Task {
 public:
  // The task "HTTPD" for the ports (negative: no listener of that kind) on the interface.
  // Both ports negative: "HTTPD stopps, no ports are specified?!" through perror, and the task
  // opens no listener.
  Httpd(int httpPort, int httpsPort, NetInterfaceBase* iface);
  // Closes the listeners. The page table stays (connections may still read it).
  ~Httpd() override;

  // Opens the listeners, then serves accepts, re-opens after a 0x4000 message and tries the
  // listeners that did not open again, until the task is told to quit.
  void run() override;
  // A 0x4000 message sets the re-open flag; returns the flags without 0x4000.
  uint32_t handleMessage(const TaskMessage& message) override;

  // Opens the listener pairs of the bindings in use that are not open yet. Returns the number
  // that should exist but did not open.
  int openListeners();
  // Removes every listener from the epoll set, closes and frees it.
  void closeListeners();
  // Accepts what is pending on the listener with that descriptor and starts a connection task
  // for each admitted one (httpAdmitConnection, web/connlimit.h).
  void accept(int descriptor);

  int httpPort() const { return httpPort_; }
  int httpsPort() const { return httpsPort_; }
  // Listener indexes in use; the plain and TLS listener of an index (null when not open).
  int listenerCount() const { return listenerCount_; }
  const StreamConnection* plainListener(int index) const;
  const StreamConnection* tlsListener(int index) const;

 private:
  // Starts the connection task of an accepted connection when httpAdmitConnection lets it in;
  // else, or when the task cannot be made or started, the connection is closed.
  void startConnection(StreamConnection* connection, bool tls);

  int httpPort_;
  int httpsPort_;
  NetInterfaceBase* iface_;
  bool reopen_ = false;
  int listenerCount_ = 1;
  int missing_ = 0;
  int64_t lastOpen_ = 0;
  StreamConnection* plain_[kHttpMaxListeners] = {};
  StreamConnection* tls_[kHttpMaxListeners] = {};
  EpollHandler records_[kHttpMaxListeners][2] = {};
};
