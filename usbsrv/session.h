// The USB server's session task (one per client connection), its descriptor watches, and the
// request dispatcher of the wire protocol.
//
// A session task owns its accepted connection and one socket watch. Its loop waits on the task's
// epoll set (its message pipe, the socket and, once devices are attached, their usbfs
// descriptors), calls the dispatcher whenever the socket is readable, runs the pending device
// resets about once a second and ends on a failed request, an error of the wait or the idle
// limit. A TLS session runs its server handshake first, in its own task (so that a silent peer
// holds up nobody else). A session must complete its first request within the first-request
// time after it is ready (a trickling peer too: the receives of that request end at the same
// time); until then it is one that gives way to a new connection at the session limit
// (usbSrvAdmitSession). A send that makes no progress for the send-stall time ends the session.
// Whatever way the thread ends (also a quit message inside a wait), the destructor
// releases the session's ports and its connection exactly once.
//
// The dispatcher reads a request header, looks the command up in the wire protocol's command
// table (usbwire::commandSpec), reads the command's fixed payload part, and calls the command's
// handler from one constant table keyed by command number (usbSrvCommand); the few calls that
// unit tests count go through UsbSrvHooks.
//
// The daemon's lock order, with this module's mutexes in it: "Lock order" in DESIGN.md.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "runtime/task.h"
#include "usbsrv/transfer.h"
#include "usbsrv/wire.h"

class StreamConnection;

// The most sessions at once; a connection beyond them is closed at accept, unless a session that
// has not completed a request gives way to it.
inline constexpr int kUsbSrvMaxSessions = 60;
// Time in which a ready session must complete its first request, in milliseconds.
inline constexpr int kUsbSrvFirstRequestMs = 5000;
// Time a gather-send (completions, control replies) may make no progress, in milliseconds.
inline constexpr int kUsbSrvSendStallMs = 30000;
// The longest wait of an idle session between two looks at its work, in milliseconds; a wait
// that passes without a request empties the session's piece pool.
inline constexpr int kUsbSrvIdleWaitMs = 1000;
// Minimum stack of a session task.
inline constexpr int kUsbSrvSessionStack = 20480;
// Time-out of a payload receive and of a reply send, in milliseconds.
inline constexpr int kUsbSrvIoTimeoutMs = 1000;
// Size of the text buffer with the latest TLS session's protocol and cipher.
inline constexpr size_t kUsbSrvTlsInfoSize = 140;

// A descriptor watch of a session: the socket watch of the session, or the watch of a usbfs
// descriptor of a device the session attached. Its embedded EpollHandler is what the session's
// epoll set dispatches (owner = the watch, callback = usbSrvWatchCb).
struct UsbSrvWatch {
  int fd = -1;                          // the watched descriptor
  EpollHandler handler;                 // {this watch, usbSrvWatchCb, fd}
  int (*dispatch)(UsbSrvWatch* watch) = nullptr;  // usbSrvDispatch, or the device poll
  uint32_t events = 0;                  // the epoll events registered
  uint32_t lastEvents = 0;              // the events of the last wake-up
  int error = 0;                        // -1 once the handler failed
  int recordIndex = -1;                 // device record of a device watch
  Task* task = nullptr;                 // the owning session task
  StreamConnection* connection = nullptr;  // the session connection (socket watch only)
  uint32_t keepAlive = 0;               // the value of the last CMD_KEEP_ALIVE
  uint64_t lastRequest = 0;             // tick time of the last request or keep-alive
  // Tick time by which the first whole request (header and fixed part) must have come; 0 for
  // none, and from that request on.
  int64_t firstRequestBy = 0;
  // The session's flag that a whole request has come (read by the listener's admission); null
  // outside a session task.
  std::atomic<bool>* requestDone = nullptr;
  uint32_t challenge = 0;               // key challenge of the last version request
  uint32_t provenPorts = 0;             // bit p: port p's key was proven in a CMD_LIST
  bool tlsDescribed = true;             // the TLS description has been recorded
  // Bytes of a plain session read off the socket ahead of the request that needs them: a
  // request's header, fixed part and small data come in one receive rather than three.
  std::unique_ptr<uint8_t[]> ahead;
  int aheadStart = 0;
  int aheadEnd = 0;
  // What the session's transfers hold, against its budget (socket watch only; transfer.h).
  UsbSrvBudget budget;
  // Piece buffers its transfers gave back, for their next pieces (socket watch only).
  UsbSrvPiecePool pool;
};

// The calls between the sessions, the device commands and the publication that unit tests count
// or replace (the server tests count the session ends and the reset passes without a device
// engine behind them; the engine tests count the owner and release publications). Everything
// else inside the USB server is called directly. startUsbServer installs the record, with the
// real function for every member left null; a member that is null here does nothing.
struct UsbSrvHooks {
  // Resets the devices whose reset is pending; every session loop calls it about once a second.
  void (*runPendingResets)() = nullptr;
  // Ends every attachment of the session's socket watch. Called once from the session's
  // destructor, before its connection is closed: the thread has left its task by then
  // (currentTask() is null), so it must not wait on the task's message pipe.
  void (*releaseSessionPorts)(UsbSrvWatch* session) = nullptr;
  // Publication: a session attached the device of record index (host name, or null for none).
  void (*publishPortOwner)(int index, const char* hostName) = nullptr;
  // Publication: a session's attachment of record index ended (owner "Available", power-off).
  void (*releasePort)(int index) = nullptr;
};

// The session limits. Tests make them small; the daemon keeps the defaults.
struct UsbSrvLimits {
  int maxSessions = kUsbSrvMaxSessions;
  int firstRequestMs = kUsbSrvFirstRequestMs;
  int sendStallMs = kUsbSrvSendStallMs;
  int idleWaitMs = kUsbSrvIdleWaitMs;
};
// Installs the limits (copied). Only while no listener or session runs.
void setUsbSrvLimits(const UsbSrvLimits& limits);
// The installed limits.
const UsbSrvLimits& usbSrvLimits();

// Installs the hooks (copied); startUsbServer does it before the listener starts.
void setUsbSrvHooks(const UsbSrvHooks& hooks);
// The installed hooks.
const UsbSrvHooks& usbSrvHooks();

// A command handler: the request header and the command's fixed payload part, already received
// (usbwire::CommandSpec::fixedLength bytes; empty for commands without one). Returns 0 or a
// positive value to keep the session, negative to end it.
using UsbSrvCommand = int (*)(UsbSrvWatch* watch, const usbwire::RequestHeader& request,
                              std::span<const uint8_t> fixed);
// The handler of a command from the dispatcher's constant table (the session's own commands, the
// device commands and the transfers), null for a command that is not served.
UsbSrvCommand usbSrvCommand(uint32_t command);

// The session task "UsbSrvdPrcs".
class UsbSrvdPrcs : public Task {
 public:
  // Takes over the accepted connection (the session becomes its owner, the socket becomes
  // non-blocking so that send time-outs hold), counts the session, enters it in the list of
  // sessions by age and registers the socket watch with the task's epoll set. With tls, run
  // starts with the server handshake. Without a watch (allocation or epoll failure) the task
  // exits at once when run.
  explicit UsbSrvdPrcs(StreamConnection* connection, bool tls = false);
  // Releases the session's ports (hook), leaves the list, gives back the session's count, then
  // closes and frees the connection (a client that sees the close finds the slot free) and frees
  // the watch. Also right for a session that never ran.
  ~UsbSrvdPrcs() override;

  // The session loop (see the file comment), after the TLS handshake when there is one (a
  // failed one ends the task); the thread ends with Task::exit.
  void run() override;

  // The socket watch, null when the session has none.
  UsbSrvWatch* watch() const { return watch_; }

 private:
  friend bool usbSrvAdmitSession();

  StreamConnection* connection_;
  UsbSrvWatch* watch_ = nullptr;
  bool handshake_ = false;  // the TLS handshake is still to run
  bool givingWay_ = false;  // told to end for a new connection (under the sessions' lock)
  std::atomic<bool> requestDone_{false};  // a whole request has come (the watch's flag)
};

// The number of live session objects (constructed, not yet destroyed). A TLS session counts from
// its accept, during its handshake too; a failed handshake gives its count back before the
// client sees the close.
int usbSrvSessionCount();
// The listener's admission of a new connection: true while fewer than maxSessions sessions exist
// that were not told to give way; at the limit, the oldest session that has not completed a
// request is told to end (a quit message) and true is returned; false when every session has
// completed one.
bool usbSrvAdmitSession();

// A new watch of fd for the task, registered with the task's epoll set for events; the watch's
// dispatch function is called for every event. Returns the watch, or null (nothing registered)
// when the allocation or the epoll registration failed. Free with delete after removing fd from
// the epoll set.
UsbSrvWatch* newUsbSrvWatch(Task* task, int fd, int recordIndex,
                            int (*dispatch)(UsbSrvWatch* watch), uint32_t events);
// The epoll callback of every watch: stores the events, calls the watch's dispatch function and
// marks the watch's error word -1 when that fails. Always 0, so that a failure never disarms the
// other records of a dispatch batch; blinks the activity LED on the models that have it.
int usbSrvWatchCb(EpollHandler* handler, uint32_t events);

// The request dispatcher of the socket watch: one request. 0 or positive to keep the session
// (3 for an ignored command), -1 to end it (short header, unknown or reserved command, a short
// payload where that ends the session, a failed reply).
int usbSrvDispatch(UsbSrvWatch* watch);

// Receives exactly n bytes from the session connection, each wait limited to timeoutMs without
// progress; a wait ended by a message (network changed) is retried within that time. Returns n,
// or the connection's last result (0 nothing came in time, negative: -2 timed out, -3 peer
// closed, -4 read error; -19 without watch or connection). The first complete receive of a TLS
// session records its protocol and cipher (usbSrvTlsInfo).
int usbSrvRecv(UsbSrvWatch* watch, void* buffer, int n, int timeoutMs);
// Reads and drops n bytes the same way, in pieces. 1 when all came, else 0.
int usbSrvDrain(UsbSrvWatch* watch, uint64_t n, int timeoutMs);
// Sends n bytes, each wait for the socket limited to timeoutMs. The count sent (n on success),
// negative on failure or time-out; -1 without watch or connection.
int usbSrvSend(UsbSrvWatch* watch, const void* buffer, int n, int timeoutMs);
// Sends every byte of the pieces in one gather-write (StreamConnection::writev), each wait for
// the socket limited to the send-stall time without progress. The total, the failing write's
// result (<= 0), or -1 without watch, connection or piece. A failed or stalled send marks the
// watch's error word: the frame is cut and the session ends.
int usbSrvSendv(UsbSrvWatch* watch, const iovec* pieces, int count);
// Sends the reply to request: the 24-byte header (length = dataLength, status, code, word 0 and
// tag as the command table says) and the data, in one send. 0, or -1 when it was not sent
// completely.
int usbSrvReply(UsbSrvWatch* watch, const usbwire::RequestHeader& request, uint32_t status,
                uint32_t code, const void* data = nullptr, size_t dataLength = 0);
// One wait of the session: dispatches the events of the owning task's epoll set for at most
// timeoutMs (at once when the TLS session holds request bytes that the socket no longer
// signals; those are dispatched too). The number of events (0 for none, also when a signal
// interrupted the wait), -1 when the wait failed, or the watch's error word when negative.
int usbSrvWait(UsbSrvWatch* watch, int timeoutMs);
// The VLAN id of the session's connection (-1: untagged), kNoSessionVlan without session or
// connection.
int usbSrvVlanId(const UsbSrvWatch* watch);
// Whether the session's connection carries a TLS session.
bool isTlsSession(const UsbSrvWatch* watch);
// The peer address of the session socket into out: 16 (sockaddr_in; also for an IPv4-mapped
// IPv6 peer, with the same port), 28 (sockaddr_in6), or 0 when unknown or when size is too small.
int getPeerAddr(UsbSrvWatch* watch, void* out, int size);

// Copies the protocol and cipher text of the latest TLS session (at most 139 characters) into
// out; returns its length ("" and 0 before any TLS session).
int usbSrvTlsInfo(char* out, size_t size);
