// Datagram and raw link-level sockets, and UdpServerTask, the task base of the UDP responders:
// one UDP port on the untagged interface and on every IPv4 VLAN, with optional multicast groups.
#pragma once

#include <sys/uio.h>

#include <cstdint>

#include "runtime/bytebuffer.h"
#include "runtime/connection.h"
#include "runtime/task.h"

// A Connection of type datagram (AF_INET, SOCK_DGRAM) with the datagram operations.
class UdpSocket : public Connection {
 public:
  using Connection::Connection;

  // Receives one datagram into buffer after waiting up to ticks (wait4read, EINTR retried). A
  // buffer that does not own its memory, or that has 1499 bytes of room or less, gets 4000 fresh
  // bytes; otherwise it is rewound. Returns the byte count (also the buffer's length); -1 when
  // nothing became readable (buffer released), when the datagram filled the whole room and may
  // have been cut (buffer released, errno EMSGSIZE), or when the read failed; 0 for an empty
  // datagram.
  int receive(ByteBuffer& buffer, int64_t ticks);
  // The same without waiting and without serving messages: for a socket known to be readable.
  int receiveReady(ByteBuffer& buffer);
  // Sends data to the peer address (write on a connected socket); a full send queue is waited
  // out on the socket unless noRetry is set, and a message arriving meanwhile ends the send with
  // what was sent so far. Returns the count sent or -errno.
  int send(const void* data, int length, bool noRetry);
  // writev on the descriptor.
  ssize_t writev(const iovec* vector, int count);
  // IP_MULTICAST_LOOP off; 1/0 (0 without descriptor).
  int disableMulticastLoop();
  // SO_DONTROUTE; 1/0.
  int setDontRoute(bool on);
  // IP_MULTICAST_TTL; 1/0.
  int setMulticastTtl(int ttl);
  // Binds to group:port (0.0.0.0:port for 255.255.255.255) and joins a multicast group on the
  // interface address of the VLAN id. 1/0.
  int bindGroup(int port, const NetAddress& group, bool dontRoute);
  // Binds to the port: as a broadcast receiver, or through Connection::bind (port, any, -1). 1/0.
  int bindPort(int port, bool broadcast, bool dontRoute, bool any);

 private:
  int readDatagram(ByteBuffer& buffer);
};

// A Connection with a packet socket (ArpPing); its link-level address lives in `local`.
class RawSocket : public Connection {
 public:
  using Connection::Connection;

  // Index of the connection's interface ("<name>[.<vlanId>]"); 0 when it does not exist.
  int interfaceIndex();
  // Binds to the interface index with IPv4 as protocol and the MAC as hardware address. 1/0.
  int bindInterface(int ifindex, const uint8_t mac[6]);
  // Reads one frame of up to 2048 bytes, waiting up to ticks first unless ticks is 0. Returns
  // the count (also the buffer's length), 0 when nothing came or no memory, -1 on a failed read.
  int receive(ByteBuffer& buffer, int64_t ticks);
  // The same, also telling whom the frame was addressed to: *packetType := the link layer's
  // packet type (PACKET_HOST, PACKET_BROADCAST, PACKET_MULTICAST, PACKET_OTHERHOST, ...), -1
  // when no frame was read.
  int receive(ByteBuffer& buffer, int64_t ticks, int* packetType);
  // Sends the frame to the bound link-level address; a full queue is waited out unless noRetry
  // is set. Returns the count sent or -4.
  int send(const void* data, int length, bool noRetry);
};

inline constexpr int kUdpRows = 22;

class UdpServerTask : public Task {
 public:
  // A task serving port with up to two multicast groups (nullptr: none).
  UdpServerTask(const char* name, int port, const NetAddress* firstGroup,
                const NetAddress* secondGroup);
  ~UdpServerTask() override;

  // Creates the sockets of every row: row 0 the untagged interface (unless ip4vlan_mgmt_untag is
  // off), rows 1..N the enabled VLAN sets, row N+1 the management VLAN when it is on. Each row
  // has a unicast socket and one socket per group. Rows whose VLAN interface does not exist are
  // left empty. Any other failure closes every socket: 0; else 1.
  int openSockets(NetInterfaceBase* iface, bool any);
  // Closes and frees every socket of the rows in use.
  void closeSockets();
  // Re-opens a unicast socket: datagram, non-blocking, bound to the task's port (multicast
  // datagrams of other sockets' groups are not delivered to it) and to its interface. 1/0.
  int reopenSocket(UdpSocket* socket, bool any);
  // Waits up to ticks (<= 0: no limit) for a datagram on any socket while serving messages;
  // returns its length, or -1 when none came. *socket is the socket it came on, *reply the
  // unicast socket of its row to answer with.
  int receive(ByteBuffer& buffer, int64_t ticks, UdpSocket** socket, UdpSocket** reply);
  // 0x4000: re-creates every socket (re-created := 1); 0x1000: re-opens the unicast sockets.
  // Returns the flags without the bit it handled.
  uint32_t handleMessage(const TaskMessage& message) override;

  int rowCount() const { return rowCount_; }
  UdpSocket* socketAt(int row, int slot) const { return rows_[row][slot]; }

 protected:
  int port_;
  NetAddress firstGroup_;
  NetAddress secondGroup_;
  int recreated_ = 0;  // set after the sockets were re-created; the subclass reads and clears it

 private:
  int openRow(int row, int vlanId, bool any);

  int rowCount_ = 1;
  NetInterfaceBase* iface_ = nullptr;
  UdpSocket* rows_[kUdpRows][3] = {};
};
