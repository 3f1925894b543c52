// The USB server's listener task "UsbSrvd": the listening sockets (plain TCP on dyr_port, TLS on
// dyr_sslport, one pair per network binding), the accept that starts a session task per client,
// and the periodic rescan of the USB devices.
//
// Bindings: index 0 is the untagged interface (an IPv6 dual-stack socket, so IPv4 clients
// arrive IPv4-mapped), indexes 1..N the IPv4 VLAN sets of ip4vlan_on_<i> and ip4vlan_id_<i> (N
// the device's physical port count), index N + 1 the management VLAN. A network-configuration
// message (0x4000) closes and re-opens them all; established sessions go on.
#pragma once

#include <cstdint>

#include "runtime/task.h"

class NetInterfaceBase;
class StreamConnection;

// The most listener indexes: 20 VLAN sets, the untagged binding and the management VLAN.
inline constexpr int kUsbSrvMaxListeners = 22;
// How long the listener waits for the GPIO start-up while a GPio task runs (ticks, 30 s).
inline constexpr int64_t kUsbSrvGpioWaitTicks = 3000;
// The listen backlog of the USB server's listeners: a whole session limit's worth of clients
// (kUsbSrvMaxSessions) may connect at once.
inline constexpr int kUsbSrvListenBacklog = 64;
// How often the listener rescans the USB devices, at most (ticks).
inline constexpr int64_t kUsbSrvRescanTicks = 100;

class UsbSrvd : public Task {
 public:
  // The task "UsbSrvd" serving on the interface: sets up the device table for the model
  // (record count, matching level), prepares usbfs, marks the per-record parameters above the
  // record count as not present, and clears the port indicator and transfer counters. Created
  // by startUsbServer (usbsrv/usbsrv.h).
  explicit UsbSrvd(NetInterfaceBase* iface);
  // Closes the listeners and frees every device record.
  ~UsbSrvd() override;

  // Waits for the front panel's start-up (see waitForGpio), opens the listeners, then serves
  // accepts, rescans every kUsbSrvRescanTicks at most, re-opens the listeners after a
  // network-configuration message and tries the ones that did not open again (at most every
  // kUsbSrvRescanTicks), until the task is told to quit.
  void run() override;
  // A 0x4000 message sets the re-open flag; returns the flags without 0x4000.
  uint32_t handleMessage(const TaskMessage& message) override;

  // Opens the listener pairs of every binding that are not open yet (ports from dyr_port and
  // dyr_sslport; a port of 0 opens none) and registers them for readability. Listeners that
  // should exist but could not be opened are counted; run tries them again. Returns 1.
  int openListeners();
  // Removes every listener from the epoll set, closes and frees it.
  void closeListeners();
  // Clears the owner word of every listener-table record that names owner (dispatch skips them).
  void unregisterListeners(void* owner);
  // Accepts the pending connections of the listener with that descriptor until none is left
  // (at most kUsbSrvListenBacklog) and starts a session for each (see startSession). A failed
  // accept starts nothing.
  void accept(int descriptor);

  // The listener indexes in use (N + 2 once open).
  int listenerCount() const { return listenerCount_; }
  // The plain and the TLS listener of index, null when not open.
  const StreamConnection* plainListener(int index) const;
  const StreamConnection* tlsListener(int index) const;

 private:
  // Waits in steps of 25 ticks (serving messages) until the panel's ready function says the
  // GPIO device has finished its start-up; goes on without it when there is no such function,
  // when no GPio task runs or after kUsbSrvGpioWaitTicks.
  void waitForGpio();
  // Starts the session of an accepted connection (which runs the TLS handshake of a TLS
  // listener's connection in its own task); closes it at once when usbSrvAdmitSession refuses
  // it (the limit is reached and every session has completed a request).
  void startSession(StreamConnection* connection, bool tls);

  NetInterfaceBase* iface_;
  bool reopen_ = false;
  int missingListeners_ = 0;  // wanted listeners that did not open
  int64_t lastOpen_ = 0;      // tick time of the last openListeners
  int listenerCount_ = 1;
  StreamConnection* plain_[kUsbSrvMaxListeners] = {};
  StreamConnection* tls_[kUsbSrvMaxListeners] = {};
  // Per index {plain, TLS}: {owner, usbSrvAcceptCb, descriptor}; free: {null, null, -1}.
  EpollHandler table_[kUsbSrvMaxListeners][2];
};

// The epoll callback of a listener: UsbSrvd::accept with the record's descriptor. 0, or -1 when
// the record or its owner is missing.
int usbSrvAcceptCb(EpollHandler* handler, uint32_t events);

// The number of listener task objects that exist (constructed, destructor not finished).
int usbSrvListenerCount();
