/*
 * Implements the daemon's UDP and packet sockets and the UDP server task that serves them. sendAll
 * writes until all bytes are out. When the send queue is full, waitSendRoom polls the socket
 * together with the owner task's pipe, so a message for the task ends a blocked send instead of
 * waiting behind it. UdpServerTask keeps rows of sockets: row 0 for the untagged interface, one
 * row per enabled VLAN slot, and a last row for the management VLAN. In each row, slot 0 is the
 * unicast socket and slots 1 and 2 join the configured groups. receive polls the pipe and all
 * sockets and reports the ready socket along with the row's unicast socket to reply on.
 * handleMessage rebuilds or re-opens the sockets when the network or an address changes.
 */
#include "runtime/udp.h"

#include <errno.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "platform/netdev.h"

namespace {

// A fresh datagram buffer gets this many bytes.
constexpr int kDatagramBuffer = 4000;
// A reused owned buffer is rewound only if capacity - length is at least this much.
constexpr int kMinimumRoom = 1500;
// RawSocket::receive reserves and reads at most this many bytes per frame.
constexpr int kFrameBuffer = 2048;

int setOption(int fd, int level, int name, const void* value, socklen_t length) {
  // A socket without a descriptor counts as failure (0), and setsockopt is not called.
  if (fd < 0) return 0;
  return setsockopt(fd, level, name, value, length) == 0 ? 1 : 0;
}

// Milliseconds for poll timeouts, taken from the same monotonic clock as the ticks.
int64_t nowMillis() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Waits until the socket can take more data. A message for the owner ends the wait (false)
// without being read: the owner serves it in its own loop, where re-creating its sockets is safe.
bool waitSendRoom(int fd, Task* owner) {
  const int pipeFd = owner ? owner->pipeReadFd() : -1;
  for (;;) {
    pollfd fds[2] = {{fd, POLLOUT, 0}, {pipeFd, POLLIN, 0}};
    // Blocks without limit: only room on the socket, a message in the pipe, or a poll error ends
    // the wait.
    const int ready = poll(fds, pipeFd >= 0 ? 2 : 1, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return false;
    // The pipe is checked first, so a waiting message ends the wait even when room appeared at the
    // same time. Any revents on the socket, POLLERR and POLLHUP included, returns true, and the
    // next send reports the error.
    if (pipeFd >= 0 && fds[1].revents) return false;
    if (fds[0].revents) return true;
  }
}

// Sends until all bytes are out: to the address, or with write when to is nullptr (a connected
// socket). A full send queue is waited out unless noRetry is set; a message for the owner ends
// the wait. Returns the count sent, or -errno when the send failed.
int sendAll(int fd, Task* owner, const void* data, int length, bool noRetry, const sockaddr* to,
            socklen_t toLength) {
  const auto* bytes = static_cast<const char*>(data);
  int sent = 0;
  while (sent < length) {
    const size_t rest = static_cast<size_t>(length - sent);
    const ssize_t n = to ? sendto(fd, bytes + sent, rest, 0, to, toLength)
                         : write(fd, bytes + sent, rest);
    if (n > 0) {
      sent += static_cast<int>(n);
      continue;
    }
    // A zero count, EINTR and a full queue can be retried; with noRetry they return the count so
    // far, which may be 0.
    if (n == 0 || errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
      if (noRetry) return sent;
      // EINTR retries at once; only a full queue waits for room.
      if (n < 0 && errno == EINTR) continue;
      // A wait ended by a message returns the partial count rather than an error, so the caller
      // can see fewer bytes than length.
      if (!waitSendRoom(fd, owner)) return sent;
      continue;
    }
    // Any other error returns -errno, and the count of bytes already sent is not reported.
    return -errno;
  }
  return sent;
}

}  // namespace

// --- UdpSocket ----------------------------------------------------------------------------------

namespace {
// A buffer with room for one datagram: a foreign or nearly full one gets 4000 fresh bytes, any
// other is rewound.
bool prepareDatagramBuffer(ByteBuffer& buffer) {
  if (!buffer.owned) buffer.forget();
  // An owned buffer of capacity 4000 holding 2600 bytes has 1400 free, which is under 1500, so it
  // is released and reserved again; holding 2000, it is rewound.
  if (buffer.owned && buffer.capacity - buffer.length >= kMinimumRoom) {
    buffer.rewind();
    return true;
  }
  buffer.release();
  // Only a reserve result of 1 counts as success; anything else makes the receive return -1.
  return buffer.reserve(kDatagramBuffer) == 1;
}
}  // namespace

int UdpSocket::receive(ByteBuffer& buffer, int64_t ticks) {
  if (!prepareDatagramBuffer(buffer)) return -1;
  // A timeout or failed wait releases the buffer before returning -1.
  if (!wait4read(ticks, nullptr, true)) {
    buffer.release();
    return -1;
  }
  return readDatagram(buffer);
}

// For a socket already reported readable, as in UdpServerTask::receive: reads without waiting, so
// on a non-blocking socket an empty queue gives -1 with EAGAIN.
int UdpSocket::receiveReady(ByteBuffer& buffer) {
  if (!prepareDatagramBuffer(buffer)) return -1;
  return readDatagram(buffer);
}

int UdpSocket::readDatagram(ByteBuffer& buffer) {
  const int room = buffer.capacity - buffer.length;
  ssize_t count;
  // A connected socket reads with read and leaves peer as it is. Otherwise recvfrom overwrites
  // peer with the sender, which send then answers.
  if (state == kConnConnected) {
    count = read(fd, buffer.data, static_cast<size_t>(room));
  } else {
    socklen_t length = sizeof peer;
    count = recvfrom(fd, buffer.data, static_cast<size_t>(room), 0, &peer.sa, &length);
  }
  // Anything shorter than the room is a whole datagram; 0 is a valid empty one.
  if (count >= 0 && count < room) {
    buffer.length = static_cast<int>(count);
    return static_cast<int>(count);
  }
  // A longer datagram is cut to the buffer without an error, so exactly room bytes cannot be told
  // apart from a cut one. With room 4000, a datagram of exactly 4000 bytes is rejected too.
  if (count == room) {
    // The datagram filled the whole room: it may have been cut.
    buffer.release();
    errno = EMSGSIZE;
    return -1;
  }
  // Here count is -1 from the failed read, with errno as that read set it.
  return static_cast<int>(count);
}

int UdpSocket::send(const void* data, int length, bool noRetry) {
  // A connected socket sends with write; any other sends to peer, which is the last sender
  // recvfrom stored or the address set on the socket.
  const bool connected = state == kConnConnected;
  return sendAll(fd, owner, data, length, noRetry, connected ? nullptr : &peer.sa,
                 connected ? 0 : peer.length());
}

// Goes straight to the system writev, with no retry and no wait for room.
ssize_t UdpSocket::writev(const iovec* vector, int count) { return ::writev(fd, vector, count); }

int UdpSocket::disableMulticastLoop() {
  const unsigned char off = 0;
  return setOption(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &off, sizeof off);
}

int UdpSocket::setDontRoute(bool on) {
  const int value = on ? 1 : 0;
  return setOption(fd, SOL_SOCKET, SO_DONTROUTE, &value, sizeof value);
}

int UdpSocket::setMulticastTtl(int ttl) {
  // The TTL is cut to one byte, so 256 becomes 0.
  const unsigned char value = static_cast<unsigned char>(ttl);
  return setOption(fd, IPPROTO_IP, IP_MULTICAST_TTL, &value, sizeof value);
}

int UdpSocket::bindGroup(int port_, const NetAddress& group, bool dontRoute) {
  port = port_;
  local.clear(false);
  // local takes the interface's address for the VLAN; it serves as the membership's interface
  // address below, and the bound name then replaces it.
  if (iface) iface->getAddress(local, nullptr, vlanId);
  local.sa.sa_family = static_cast<sa_family_t>(family);
  local.setPort(port_);

  // A broadcast group binds to INADDR_ANY and keeps multicast loop on. Any other group binds to
  // the group address itself, so the socket takes only datagrams sent to that address.
  const bool broadcast = group.ipv4Value() == INADDR_BROADCAST;
  setReuseAddr();
  setMulticastTtl(1);
  if (!broadcast) disableMulticastLoop();
  if (dontRoute) setDontRoute(true);

  NetAddress target;
  target.setIpv4(broadcast ? INADDR_ANY : group.ipv4Value());
  target.setPort(port_);
  // Binds with the size of an IPv4 address, so this path serves AF_INET only.
  if (::bind(fd, &target.sa, sizeof(sockaddr_in)) != 0) return 0;
  // IN_MULTICAST expects host byte order, hence ntohl; ipv4Value is used unconverted as s_addr.
  if (IN_MULTICAST(ntohl(group.ipv4Value()))) {
    ip_mreqn request{};
    request.imr_multiaddr.s_addr = group.ipv4Value();
    request.imr_address.s_addr = local.ipv4Value();
    // With index 0, the interface is chosen by imr_address, the interface's own address read
    // above.
    request.imr_ifindex = 0;
    if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) != 0) return 0;
  }
  socklen_t length = sizeof local;
  // Replaces local with the bound address; the result is not checked.
  getsockname(fd, &local.sa, &length);
  return 1;
}

int UdpSocket::bindPort(int port_, bool broadcast, bool dontRoute, bool any) {
  port = port_;
  // Broadcast binds go through bindGroup with the broadcast address; all others go to bind with
  // any and -1.
  if (broadcast) return bindGroup(port_, ipv4Broadcast(), dontRoute);
  return bind(port_, any, -1);
}

// --- RawSocket ----------------------------------------------------------------------------------

int RawSocket::interfaceIndex() {
  char name[32];
  // The name includes the VLAN. The index is 0 when no such interface exists, as openSockets
  // tests.
  connectionIfName(iface, vlanId, name, sizeof name);
  return platform::ifIndexByName(name);
}

int RawSocket::bindInterface(int ifindex, const uint8_t mac[6]) {
  sockaddr_ll link{};
  link.sll_family = AF_PACKET;
  // Binds to IPv4 frames only (ETH_P_IP), with the protocol in network order.
  link.sll_protocol = htons(ETH_P_IP);
  link.sll_ifindex = ifindex;
  link.sll_halen = 6;
  memcpy(link.sll_addr, mac, 6);
  static_assert(sizeof link <= sizeof local);
  // The link address is kept in local so that send reuses it as the destination; the assert keeps
  // it within local's size.
  memcpy(static_cast<void*>(&local), &link, sizeof link);
  return ::bind(fd, reinterpret_cast<sockaddr*>(&link), sizeof link) == 0 ? 1 : 0;
}

int RawSocket::receive(ByteBuffer& buffer, int64_t ticks) {
  int packetType;
  return receive(buffer, ticks, &packetType);
}

int RawSocket::receive(ByteBuffer& buffer, int64_t ticks, int* packetType) {
  *packetType = -1;
  if (!buffer.reserve(kFrameBuffer)) return 0;
  // With ticks 0 the frame is read without waiting; a failed reserve or wait returns 0, not -1.
  if (ticks != 0 && !wait4read(ticks, nullptr, true)) return 0;
  sockaddr_ll from{};
  socklen_t fromLength = sizeof from;
  const ssize_t count = recvfrom(fd, buffer.data, kFrameBuffer, 0,
                                 reinterpret_cast<sockaddr*>(&from), &fromLength);
  if (count < 0) return -1;
  *packetType = from.sll_pkttype;
  buffer.length = static_cast<int>(count);
  return static_cast<int>(count);
}

int RawSocket::send(const void* data, int length, bool noRetry) {
  sockaddr_ll link;
  // The destination is the sockaddr_ll that bindInterface saved.
  memcpy(&link, &local, sizeof link);
  const int sent = sendAll(fd, owner, data, length, noRetry, reinterpret_cast<sockaddr*>(&link),
                           sizeof link);
  // Every send error, whatever its errno, becomes kErrIo; partial counts pass through.
  return sent < 0 ? kErrIo : sent;
}

// --- UdpServerTask ------------------------------------------------------------------------------

UdpServerTask::UdpServerTask(const char* name, int port, const NetAddress* firstGroup,
                             const NetAddress* secondGroup)
    : Task(name), port_(port) {
  // A missing group becomes the zero address, which openRow checks with isSet before opening a
  // group socket.
  firstGroup_ = firstGroup ? *firstGroup : ipv4Zero();
  secondGroup_ = secondGroup ? *secondGroup : ipv4Zero();
}

UdpServerTask::~UdpServerTask() { closeSockets(); }

void UdpServerTask::closeSockets() {
  // Covers every row, not only the first rowCount_, and nulls each pointer so receive and
  // handleMessage skip it.
  for (auto& row : rows_) {
    for (UdpSocket*& socket : row) {
      delete socket;
      socket = nullptr;
    }
  }
}

// Re-opens an existing socket object in place, so the pointers held in rows_ stay valid.
int UdpServerTask::reopenSocket(UdpSocket* socket, bool any) {
  if (!socket) return 0;
  if (!socket->open(AF_INET, SOCK_DGRAM) || !socket->setNonBlocking()) return 0;
  // Without this, a socket bound to 0.0.0.0 also gets the datagrams of every group that another
  // socket joined, and a request would be answered twice.
  const int off = 0;
  setsockopt(socket->fd, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off);
  // With broadcast false, bindPort goes to the plain bind; the result is 1 only when both that and
  // bindToInterface succeed.
  return socket->bindPort(port_, false, false, any) && socket->bindToInterface();
}

int UdpServerTask::openRow(int row, int vlanId, bool any) {
  // Two sockets without a second group, three with one: slot 0 unicast, slot 1 the first group,
  // slot 2 the second.
  const int sockets = secondGroup_.isSet() ? 3 : 2;
  for (int slot = 0; slot < sockets; ++slot) {
    auto* socket = new UdpSocket(this, iface_, vlanId);
    // The socket is stored before it is opened, so a failure leaves it in rows_ for closeSockets
    // to delete.
    rows_[row][slot] = socket;
    if (slot == 0) {
      if (!reopenSocket(socket, any)) return 0;
      continue;
    }
    const NetAddress& group = slot == 1 ? firstGroup_ : secondGroup_;
    // An unset first group leaves slot 1 as an object that was never opened.
    if (!group.isSet()) continue;
    if (!socket->open(AF_INET, SOCK_DGRAM) || !socket->setNonBlocking() ||
        !socket->bindGroup(port_, group, false) || !socket->bindToInterface())
      return 0;
    // For slot 2 the interface joins allHostsGroup, while the socket itself joined secondGroup_ in
    // bindGroup.
    iface_->joinMulticast(slot == 1 ? firstGroup_ : allHostsGroup(), vlanId);
  }
  return 1;
}

int UdpServerTask::openSockets(NetInterfaceBase* iface, bool any) {
  // Every call starts with no sockets; a failure in any row closes all rows again.
  closeSockets();
  iface_ = iface;
  if (!iface) return 0;
  const NetSettings settings = netSettings();
  const int slots = settings.slotCount();  // at most 20: the rows 1..N fit the 22 rows
  // Example: 4 VLAN slots and a management VLAN give 6 rows: 0 untagged, 1 to 4 for the VLANs, 5
  // for management.
  rowCount_ = slots + 1 + (settings.mgmtVlan ? 1 : 0);
  for (int row = 0; row < rowCount_; ++row) {
    int vlanId = -1;
    // Row 0 is the untagged interface (vlanId -1) and is opened only when management is untagged.
    if (row == 0) {
      if (!settings.mgmtUntagged) continue;
    } else if (row <= slots) {
      const VlanSetting* vlan = settings.vlanSet(row);
      if (!vlan || !vlan->on) continue;
      vlanId = vlan->id;
    } else {
      vlanId = settings.mgmtVlanId;
    }
    if (row > 0) {
      if (vlanId < 0) continue;
      // A VLAN interface that is not there (yet) leaves its row empty; the other rows serve.
      char name[32];
      connectionIfName(iface, vlanId, name, sizeof name);
      // Index 0 means the VLAN interface does not exist.
      if (platform::ifIndexByName(name) == 0) continue;
    }
    if (!openRow(row, vlanId, any)) {
      closeSockets();
      return 0;
    }
  }
  return 1;
}

int UdpServerTask::receive(ByteBuffer& buffer, int64_t ticks, UdpSocket** socket,
                           UdpSocket** reply) {
  if (socket) *socket = nullptr;
  if (reply) *reply = nullptr;
  buffer.release();
  // Ticks are 1/100 s, so the wait is ticks * 10 ms: 50 ticks wait 500 ms. Ticks of 0 or less wait
  // without limit.
  const int64_t deadline = ticks > 0 ? nowMillis() + ticks * 10 : -1;
  int idleWakeups = 0;
  for (;;) {
    // Rebuilt on every pass, because serving a message may have re-created the sockets.
    pollfd fds[1 + kUdpRows * 3];
    UdpSocket* polled[1 + kUdpRows * 3] = {};
    int count = 0;
    // The pipe is entry 0, so messages show up in the same poll as datagrams.
    fds[count++] = {pipeReadFd(), POLLIN, 0};
    for (int row = 0; row < rowCount_; ++row) {
      for (UdpSocket* s : rows_[row]) {
        if (!s || s->fd < 0) continue;
        polled[count] = s;
        fds[count++] = {s->fd, POLLIN, 0};
      }
    }
    const int timeout =
        deadline < 0 ? -1 : static_cast<int>(std::clamp<int64_t>(deadline - nowMillis(), 0, INT_MAX));
    // A timeout and a poll error, EINTR included, both return -1.
    if (poll(fds, static_cast<nfds_t>(count), timeout) <= 0) return -1;

    UdpSocket* chosen = nullptr;
    UdpSocket* answer = nullptr;
    // First choice: the unicast socket of the lowest ready row.
    for (int row = 0; row < rowCount_ && !chosen; ++row) {
      for (int i = 1; i < count; ++i) {
        if (polled[i] == rows_[row][0] && fds[i].revents) {
          chosen = answer = polled[i];
          break;
        }
      }
    }
    bool groupChosen = false;
    // A ready group socket in the lowest such row then overrides that choice, and the reply still
    // goes through that row's unicast socket, slot 0.
    for (int row = 0; row < rowCount_ && !groupChosen; ++row) {
      for (int slot = 1; slot < 3 && !groupChosen; ++slot) {
        for (int i = 1; i < count; ++i) {
          if (polled[i] && polled[i] == rows_[row][slot] && fds[i].revents) {
            chosen = polled[i];
            answer = rows_[row][0];
            groupChosen = true;
            break;
          }
        }
      }
    }
    if (fds[0].revents) {
      // A network change re-creates the sockets: the choice of this pass is void.
      readMessage();
      continue;
    }
    if (!chosen) continue;
    // Reads without waiting; if the datagram is gone, the non-blocking socket gives EAGAIN.
    const int result = chosen->receiveReady(buffer);
    if (result < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Readiness without a datagram (one with a bad checksum was dropped): wait again, and do
      // not turn a socket that keeps doing this into a busy loop.
      if (++idleWakeups >= 3) {
        pollfd pipe = {pipeReadFd(), POLLIN, 0};
        if (poll(&pipe, 1, 10) > 0) readMessage();
      }
      continue;
    }
    // On success, and on any error other than EAGAIN, the chosen and reply sockets are returned
    // with the result.
    if (socket) *socket = chosen;
    if (reply) *reply = answer;
    return result;
  }
}

uint32_t UdpServerTask::handleMessage(const TaskMessage& message) {
  if (message.flags & kMsgNetChanged) {
    NetInterfaceBase* iface = iface_;
    // A network change rebuilds all rows from the current settings, with any set. Clearing
    // kMsgNetChanged from the result keeps that bit of 0xC010 from ending a Task::wait with 2.
    closeSockets();
    openSockets(iface, true);
    recreated_ = 1;
    return message.flags & ~kMsgNetChanged;
  }
  if (message.flags & kMsgAddressChanged) {
    // An address change re-opens only each row's unicast socket, in place, and keeps the group
    // sockets; reopenSocket's result is not checked.
    for (int row = 0; row < rowCount_; ++row) {
      if (UdpSocket* socket = rows_[row][0]) {
        socket->close();
        reopenSocket(socket, true);
      }
    }
    return message.flags & ~kMsgAddressChanged;
  }
  return message.flags;
}
