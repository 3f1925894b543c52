/*
 * Connection owns one socket descriptor with its family, type, state and local and peer addresses,
 * and closes it when destroyed. A caller opens it first, then binds and listens, accepts from a
 * listener's descriptor, or connects; setupListener runs these steps in the order a listener
 * needs. Every wait polls the socket together with the owner task's message pipe, so a task keeps
 * serving messages while it blocks; times in ticks count 10 ms each. A unix datagram socket bound
 * under a generated name remembers that name so close removes the file.
 */
#include "runtime/connection.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>

#include "platform/paths.h"
#include "runtime/task.h"

namespace {

// The monotonic clock keeps deadlines unaffected by changes to the wall clock.
int64_t nowMillis() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Milliseconds left until the deadline for poll (never negative); -1 without deadline.
int pollTimeout(int64_t deadline) {
  if (deadline < 0) return -1;
  // A deadline already past gives 0, so poll returns at once; a distant one is capped at INT_MAX.
  return static_cast<int>(std::clamp<int64_t>(deadline - nowMillis(), 0, INT_MAX));
}

int setOption(int fd, int level, int name, int value) {
  return setsockopt(fd, level, name, &value, sizeof value) == 0 ? 1 : 0;
}

// Reading the flags first keeps every other file status flag as it was.
int setFlag(int fd, int flag, bool on) {
  if (fd < 0) return 0;
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return 0;
  return fcntl(fd, F_SETFL, on ? flags | flag : flags & ~flag) == 0 ? 1 : 0;
}

// Numbers the generated unix socket names so that one process never reuses a name.
std::atomic<int> unixSocketCounter{0};

}  // namespace

Connection::Connection(Task* owner_, NetInterfaceBase* iface_, int vlanId_)
    : vlanId(vlanId_), iface(iface_), owner(owner_) {}

Connection::~Connection() { close(); }

// Any earlier descriptor is closed first. Where the kernel refuses AF_INET6 the socket falls back
// to AF_INET, and family records the family actually opened.
int Connection::open(int family_, int type_, int protocol) {
  close();
  fd = socket(family_, type_ | SOCK_CLOEXEC, protocol);
  if (fd < 0 && family_ == AF_INET6) {
    family_ = AF_INET;
    fd = socket(family_, type_ | SOCK_CLOEXEC, protocol);
  }
  if (fd < 0) return 0;
  family = family_;
  type = type_;
  return 1;
}

// Returns 1 only when a descriptor was open and closed without error; the state and any generated
// socket file are reset either way.
int Connection::close() {
  int result = 0;
  if (fd >= 0) result = ::close(fd) == 0 ? 1 : 0;
  fd = -1;
  state = kConnClosed;
  if (!ownUnixName_.empty()) {
    unlink(ownUnixName_.c_str());
    ownUnixName_.clear();
  }
  return result;
}

int Connection::setNonBlocking() { return setFlag(fd, O_NONBLOCK, true); }

int Connection::setBlocking() { return setFlag(fd, O_NONBLOCK, false); }

int Connection::setReuseAddr() { return setOption(fd, SOL_SOCKET, SO_REUSEADDR, 1); }

int Connection::set_maxseg(int value) {
  // A descriptor of -1 becomes a large unsigned value and is reported as well.
  if (static_cast<unsigned>(fd) > 256)
    fprintf(stderr, "%s %s %d fd:%d!!\n", "connection.cpp", "set_maxseg", __LINE__, fd);
  return setOption(fd, IPPROTO_TCP, TCP_MAXSEG, value);
}

int Connection::set_nagleon() {
  if (static_cast<unsigned>(fd) > 256)
    fprintf(stderr, "%s %s %d fd:%d!!\n", "connection.cpp", "set_nagleon", __LINE__, fd);
  return setOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
}

int connectionIfName(const NetInterfaceBase* iface, int vlanId, char* out, size_t size) {
  const char* base = iface ? iface->name() : "NoIFace";
  char name[64];
  if (vlanId >= 0)
    snprintf(name, sizeof name, "%s.%d", base, vlanId);
  else
    snprintf(name, sizeof name, "%s", base);
  // Cutting at 15 characters fits the kernel's interface name limit: "eth0" with VLAN 12 becomes
  // "eth0.12".
  name[15] = '\0';
  return snprintf(out, size, "%s", name);
}

int Connection::bindToInterface() {
  // Descriptors below 1 are refused.
  if (fd < 1) return 0;
  char name[32] = {};
  connectionIfName(iface, vlanId, name, 16);
  return setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, sizeof name) == 0 ? 1 : 0;
}

// The local address comes from one case: IPv6 binds all addresses, a VLAN index of 1 or more takes
// that VLAN's IPv4 address, otherwise the interface's address unless any is set.
int Connection::bind(int port_, bool any, int vlanIndex) {
  port = port_;
  local.clear(false);
  if (family == AF_INET6) {
    local.clear(true);
    // One listener for both families: IPv4 peers arrive as IPv4-mapped addresses.
    setOption(fd, IPPROTO_IPV6, IPV6_V6ONLY, 0);
  } else if (vlanIndex >= 1) {
    const NetSettings settings = netSettings();
    if (const VlanSetting* vlan = settings.vlanSet(vlanIndex)) local.setIpv4(vlan->address.ipv4Value());
  } else if (!any && iface) {
    iface->getAddress(local, nullptr, vlanId);
  }
  local.setPort(port_);
  setReuseAddr();
  if (::bind(fd, &local.sa, local.length()) != 0) return 0;
  socklen_t length = sizeof local;
  // getsockname picks up the port the kernel chose when port_ is 0.
  getsockname(fd, &local.sa, &length);
  return 1;
}

int Connection::listen(int backlog) {
  // Only TCP over IPv4 or IPv6 may listen; anything else returns 0 without a system call.
  if ((family != AF_INET && family != AF_INET6) || type != SOCK_STREAM) return 0;
  if (::listen(fd, backlog) != 0) return 0;
  state = kConnListening;
  return 1;
}

// The peer and local addresses and the family come from the kernel, since the accepted socket sets
// them.
int Connection::acceptOn(int listenFd) {
  close();
  socklen_t length = sizeof peer;
  fd = accept4(listenFd, &peer.sa, &length, SOCK_CLOEXEC);
  if (fd < 0) return 0;
  length = sizeof peer;
  getpeername(fd, &peer.sa, &length);
  length = sizeof local;
  getsockname(fd, &local.sa, &length);
  family = peer.sa.sa_family;
  return 1;
}

// A bound address wins; otherwise the interface supplies one, and without an interface the result
// is 0.
int Connection::localAddress(NetAddress& out) {
  if (local.isSet()) {
    out.assign(local);
    return 1;
  }
  return iface ? iface->getAddress(out, nullptr, vlanId) : 0;
}

// A negative timeout or a socket other than TCP takes a single plain connect. Otherwise
// timeoutTicks counts 10 ms each: 300 gives a 3000 ms deadline, and 0 sets no deadline.
int Connection::connect(int timeoutTicks) {
  const socklen_t length = peer.isV6() ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  const bool waitable =
      (family == AF_INET || family == AF_INET6) && type == SOCK_STREAM && timeoutTicks >= 0;
  if (!waitable) {
    if (::connect(fd, &peer.sa, length) != 0) return 0;
    state = kConnConnected;
    return 1;
  }

  // The attempt runs non-blocking, so that the time limit holds and messages are served; a
  // blocking socket is made blocking again afterwards.
  const int flags = fcntl(fd, F_GETFL);
  const bool wasBlocking = flags >= 0 && !(flags & O_NONBLOCK);
  if (wasBlocking) setNonBlocking();
  const int64_t deadline = timeoutTicks > 0 ? nowMillis() + int64_t{timeoutTicks} * 10 : -1;
  int result = 0;
  for (;;) {
    // A repeated connect reports the attempt's progress: EISCONN once it succeeded, EALREADY while
    // it is still pending, otherwise the error that ended it, which leaves the loop with 0.
    if (::connect(fd, &peer.sa, length) == 0 || errno == EISCONN) {
      state = kConnConnected;
      result = 1;
      break;
    }
    if (errno != EINPROGRESS && errno != EALREADY) break;
    if (deadline >= 0 && nowMillis() >= deadline) {
      errno = ETIMEDOUT;
      break;
    }
    // Wait until the attempt has ended (writable) or a message arrives.
    pollfd fds[2] = {{fd, POLLOUT, 0}, {owner ? owner->pipeReadFd() : -1, POLLIN, 0}};
    const int ready = poll(fds, owner ? 2 : 1, pollTimeout(deadline));
    if (ready > 0 && owner && (fds[1].revents & POLLIN)) owner->pollMessage();
  }
  // errno is saved around setBlocking so the caller sees the connect error, not that of fcntl.
  const int error = errno;
  if (wasBlocking) setBlocking();
  errno = error;
  return result;
}

int Connection::connectUnix(const char* path) {
  // A path of at most 105 characters keeps the path and its terminator within sun_path.
  if (!path || strlen(path) > 105) return 0;
  if (fd < 0 || family != AF_UNIX) {
    if (!open(AF_UNIX, SOCK_STREAM)) return 0;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  memcpy(address.sun_path, path, strlen(path));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // Only a refused connection means nobody listens there any more: the file is stale. Other
    // errors (busy, no permission, wrong type) leave a live socket alone.
    struct stat st;
    if (errno == ECONNREFUSED && lstat(path, &st) == 0 && S_ISSOCK(st.st_mode)) {
      // errno is set again after lstat and unlink so the caller still sees the refusal.
      unlink(path);
      errno = ECONNREFUSED;
    }
    return 0;
  }
  state = kConnConnected;
  return 1;
}

// Without a path the socket is bound to a generated name such as "/var/unixsock_412-3" for process
// 412 and the third socket, mapped through kvdPath.
int openUnixDatagram(Connection& connection, const char* path) {
  if (!connection.open(AF_UNIX, SOCK_DGRAM)) return 0;
  const int number = unixSocketCounter.fetch_add(1) + 1;
  std::string name;
  if (path) {
    name = path;
  } else {
    char own[64];
    snprintf(own, sizeof own, "/var/unixsock_%d-%d", static_cast<int>(getpid()), number);
    name = platform::kvdPath(own);
  }
  sockaddr_un address{};
  if (name.size() > sizeof address.sun_path - 1) {
    connection.close();
    return 0;
  }
  address.sun_family = AF_UNIX;
  memcpy(address.sun_path, name.data(), name.size());
  auto* sa = reinterpret_cast<sockaddr*>(&address);
  // Any error other than EADDRINUSE closes the connection; for EADDRINUSE the file is removed and
  // the bind is tried once more.
  if (::bind(connection.fd, sa, sizeof address) != 0) {
    if (errno != EADDRINUSE) {
      connection.close();
      return 0;
    }
    // A file left behind by an earlier process of ours (or of the caller's path).
    unlink(name.c_str());
    if (::bind(connection.fd, sa, sizeof address) != 0) {
      connection.close();
      return 0;
    }
  }
  // Only a generated name is remembered; a caller's path stays in place when the connection
  // closes.
  if (!path) connection.ownUnixName_ = name;
  return 1;
}

int Connection::waitReady(bool write, int64_t ticks, int* error, bool retryEintr) {
  if (fd < 0) {
    if (error) *error = kErrNoSocket;
    return 0;
  }
  // A negative ticks value waits without limit; the deadline is fixed once, so served messages do
  // not extend it.
  const int64_t deadline = ticks >= 0 ? nowMillis() + ticks * 10 : -1;
  const int pipeFd = owner ? owner->pipeReadFd() : -1;
  for (;;) {
    pollfd fds[2] = {{fd, static_cast<short>(write ? POLLOUT : POLLIN), 0}, {pipeFd, POLLIN, 0}};
    const int ready = poll(fds, pipeFd >= 0 ? 2 : 1, pollTimeout(deadline));
    if (ready < 0) {
      const int failure = errno;
      if (!write) perror("wait4read:");
      // EINTR is retried only on request; other failures report -errno.
      if (retryEintr && failure == EINTR) continue;
      if (error) *error = -failure;
      return 0;
    }
    if (ready == 0) {
      if (error) *error = kErrTimeout;
      status = 1;
      // On timeout a write wait of 0 ticks returns 1; every other wait returns 0.
      return write && ticks == 0 ? 1 : 0;
    }
    const bool socketReady = fds[0].revents != 0;
    if (pipeFd >= 0 && (fds[1].revents & (POLLIN | POLLHUP))) {
      const uint32_t result = owner->readMessage();
      // A network change ends the wait at once, returning whether the socket was ready as well.
      if (result & kMsgNetChanged) return socketReady ? 1 : 0;
      if (!write && socketReady) return 1;
      continue;
    }
    // Any event on the socket, errors and hang-ups included, counts as ready, so the following
    // read or write reports the error.
    if (socketReady) return 1;
  }
}

int Connection::wait4read(int64_t ticks, int* error, bool retryEintr) {
  return waitReady(false, ticks, error, retryEintr);
}

int Connection::wait4write(int64_t ticks, int* error, bool retryEintr) {
  return waitReady(true, ticks, error, retryEintr);
}

// Waits without a time limit; messages are read and the wait goes on until the socket has an
// event.
int Connection::awaitWritable() {
  if (fd < 0) return 0;
  const int pipeFd = owner ? owner->pipeReadFd() : -1;
  for (;;) {
    pollfd fds[2] = {{fd, POLLOUT, 0}, {pipeFd, POLLIN, 0}};
    const int ready = poll(fds, pipeFd >= 0 ? 2 : 1, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return 0;
    }
    if (pipeFd >= 0 && (fds[1].revents & (POLLIN | POLLHUP))) owner->readMessage();
    if (fds[0].revents) return 1;
  }
}

// With 4 slots, index 0 selects the IPv6 listener on all addresses, index 3 VLAN slot 3 (only when
// it is on with an id of 0 or more) and index 5 the management VLAN.
bool listenerBinding(int index, const NetSettings& settings, int& family, int& vlanId) {
  const int slots = settings.slotCount();
  if (index < 1) {
    family = AF_INET6;
    vlanId = -1;
    return true;
  }
  family = AF_INET;
  if (index <= slots) {
    const VlanSetting* vlan = settings.vlanSet(index);
    if (!vlan || !vlan->on || vlan->id < 0) return false;
    vlanId = vlan->id;
    return true;
  }
  if (!settings.mgmtVlan || settings.mgmtVlanId < 0) return false;
  vlanId = settings.mgmtVlanId;
  return true;
}

int setupListener(Connection& connection, int port, int index, int family,
                  const NetSettings& settings, int backlog) {
  if (!connection.open(family, SOCK_STREAM)) return 0;
  // The steps run in order and the first failure returns 0, leaving the socket open for the
  // caller; the TCP_MAXSEG setting is applied before listen and its result is not checked.
  if (!connection.setReuseAddr() || !connection.bindToInterface() ||
      !connection.bind(port, true, index) || !connection.setNonBlocking())
    return 0;
  if (settings.tcpMaxseg > 0) connection.set_maxseg(settings.tcpMaxseg);
  return connection.listen(backlog);
}
