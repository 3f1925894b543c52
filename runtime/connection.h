// Connection: the daemon's socket object (TCP, UDP or UNIX; IPv4 or IPv6; optionally bound to an
// interface or VLAN interface) with waits that keep serving the owner task's messages.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/netaddress.h"
#include "runtime/netifbase.h"
#include "runtime/netsettings.h"

class Task;

// Connection states.
enum : int { kConnClosed = 0, kConnListening = 1, kConnConnected = 3 };
// Error codes of the waits and the stream I/O.
enum : int { kErrTimeout = -2, kErrPeerClosed = -3, kErrIo = -4, kErrNoSocket = -19 };

class Connection {
 public:
  // A closed connection of the owner task on the interface (VLAN id -1: untagged).
  Connection(Task* owner, NetInterfaceBase* iface, int vlanId);
  // Closes the descriptor.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Creates the socket (close-on-exec), closing an old one first; an IPv6 socket that cannot be
  // created is retried once as IPv4. 1/0.
  int open(int family, int type, int protocol = 0);
  // Closes the descriptor (1 when close succeeded, 0 when there was none); state closed. A UNIX
  // datagram socket named by openUnixDatagram loses its file.
  int close();
  // Sets or clears O_NONBLOCK; 1/0.
  int setNonBlocking();
  int setBlocking();
  // SO_REUSEADDR on; 1/0.
  int setReuseAddr();
  // TCP_MAXSEG; complains on stderr about a descriptor above 256. 1/0.
  int set_maxseg(int value);
  // TCP_NODELAY on; complains like set_maxseg. 1/0.
  int set_nagleon();
  // SO_BINDTODEVICE to "<interface>" or "<interface>.<vlanId>" ("NoIFace" without interface);
  // 0 for a descriptor below 1. 1/0.
  int bindToInterface();
  // Binds to port: IPv6 to :: (dual stack); IPv4 with vlanIndex >= 1 to that VLAN set's address,
  // with any to 0.0.0.0, else to the interface's address for the VLAN id. Reads back the local
  // address. 1/0.
  int bind(int port, bool any, int vlanIndex);
  // listen() for IPv4/IPv6 stream sockets; state listening. 1/0.
  int listen(int backlog);
  // Accepts from the listening descriptor into this object: descriptor, peer, local address and
  // family. 1/0.
  int acceptOn(int listenFd);
  // The bound or accepted local address, else the interface's address for the VLAN id. 1/0.
  int localAddress(NetAddress& out);
  // Connects to the peer address. IPv4/IPv6 stream sockets with timeout >= 0 (ticks, 0 = no
  // limit) wait for the connection while serving the owner's messages; other sockets or a
  // negative timeout make one attempt. 1 when connected, 0 on failure or time-out.
  int connect(int timeoutTicks);
  // Connects a UNIX stream socket to path (refused above 105 characters); a socket file that
  // refuses the connection is stale and removed. 1/0.
  int connectUnix(const char* path);

  // Waits up to ticks (negative: no limit) for readability while serving the owner's messages.
  // 1 when readable; 0 on time-out (error -2, status 1), on a failed poll (error -errno), or on a
  // network-changed message while the socket is not readable (error untouched); error -19 when
  // there is no socket. EINTR is retried when retryEintr is set.
  int wait4read(int64_t ticks, int* error, bool retryEintr);
  // The same for writability; a time-out returns 1 when ticks was 0 (the caller tries again at
  // once), else 0.
  int wait4write(int64_t ticks, int* error, bool retryEintr);
  // Waits without time limit until the socket is writable, serving the owner's messages; for send
  // loops that have no time limit. 1, or 0 when the poll failed or there is no socket.
  int awaitWritable();

  int port = 0;                       // local port given to bind (host order)
  int family = 0;                     // AF_UNIX, AF_INET, AF_INET6; 0 before open
  int type = 0;                       // SOCK_STREAM, SOCK_DGRAM, ...
  int fd = -1;                        // the descriptor, -1 when closed
  int vlanId = -1;                    // VLAN of the interface binding, -1 untagged
  NetInterfaceBase* iface = nullptr;  // the interface the socket works on; may be nullptr
  int state = kConnClosed;
  NetAddress local;                   // bound or accepted local address
  NetAddress peer;                    // address to connect or send to, or the accepted peer
  Task* owner = nullptr;              // task whose messages the waits serve
  int status = 0;                     // 1 after a wait timed out, 2 after an I/O failure

 private:
  friend int openUnixDatagram(Connection& connection, const char* path);
  int waitReady(bool write, int64_t ticks, int* error, bool retryEintr);

  std::string ownUnixName_;  // name of a UNIX datagram socket we named ourselves
};

// The interface name a connection binds to: "<interface>[.<vlanId>]", "NoIFace" without one, cut
// to 15 characters. Returns the length.
int connectionIfName(const NetInterfaceBase* iface, int vlanId, char* out, size_t size);

// Opens a UNIX datagram socket bound to path, or to a name of its own ("/var/unixsock_<pid>-<n>"
// under the root) when path is nullptr; a name in use is removed and bound once more. 1/0.
int openUnixDatagram(Connection& connection, const char* path);

// The family and VLAN id of listener index (0 untagged IPv6 dual stack, 1..N the VLAN sets,
// above N the management VLAN); false when that binding is switched off.
bool listenerBinding(int index, const NetSettings& settings, int& family, int& vlanId);
// The listen backlog of a listener unless its server asks for more.
inline constexpr int kListenBacklog = 8;

// Opens, binds (to the interface, then the port) and listens (non-blocking, with the backlog)
// on a fresh connection for listener index. 1/0.
int setupListener(Connection& connection, int port, int index, int family,
                  const NetSettings& settings, int backlog = kListenBacklog);

// Creates the listening socket of the web server or the USB server for listener index on the
// interface, with the listen backlog; nullptr without interface, for a port <= 0, for a binding
// that is switched off, or when the socket cannot be set up. C is Connection or a class derived
// from it with the same constructor (StreamConnection).
template <class C = Connection>
C* openListener(Task* owner, int port, NetInterfaceBase* iface, int index,
                int backlog = kListenBacklog) {
  if (!iface || port <= 0) return nullptr;
  const NetSettings settings = netSettings();
  int family = 0, vlanId = -1;
  if (!listenerBinding(index, settings, family, vlanId)) return nullptr;
  C* connection = new C(owner, iface, vlanId);
  if (!setupListener(*connection, port, index, family, settings, backlog)) {
    delete connection;
    return nullptr;
  }
  return connection;
}
