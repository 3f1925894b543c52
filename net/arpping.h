// Address assignment by ping: a device on a link-local address takes the destination of the first
// ICMP echo request sent to its MAC as its IPv4 address (origin "ping"), with the class mask.
//
// The packet check (arpPingTarget) is a pure function over the IPv4 bytes; the task adds the
// packet socket and the parameters. One thread: the task owns its socket; the address is set
// through the IPv4 set-up operations (net/ipsetup.h), which hold their own lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "net/netif.h"
#include "runtime/bytebuffer.h"
#include "runtime/netaddress.h"
#include "runtime/task.h"
#include "runtime/udp.h"

// The address an IPv4 packet (without link header) of the given link-layer packet type asks the
// device to take, while the device's current address is `current`: the destination of an ICMP
// echo request sent to the device's own MAC (PACKET_HOST) when current is link-local. The type
// is read at the header length the packet gives; a fragment other than the first is no request.
// Destinations that are no usable unicast host are refused: 0/8, 127/8, 169.254/16, multicast
// and 240/4, and a last octet of 0 or 255. The address, or 0.0.0.0 when the packet is ignored.
NetAddress arpPingTarget(const uint8_t* packet, size_t length, int packetType,
                         const NetAddress& current);

// The task "ArpPing": listens to every IPv4 packet on the interface and takes the first address
// that arpPingTarget gives (applyIpAddress with origin "ping", then the class mask), saves the
// parameters and ends. It also ends when its socket cannot be opened.
class ArpPing : public Task {
 public:
  explicit ArpPing(NetInterface* iface);
  // Closes the socket.
  ~ArpPing() override;

  void run() override;
  // 0x1000 (an address was replaced): the socket is re-opened before the next receive. Returns
  // the flags without 0x1000.
  uint32_t handleMessage(const TaskMessage& message) override;

 private:
  // Closes an old socket and pauses 1 s (serving messages), then opens a packet socket for IPv4
  // bound to the interface. Whether it is open.
  bool openSocket();
  // Applies and saves the address when ip_addr is still link-local. Whether it was taken.
  bool takeAddress(const NetAddress& address);

  NetInterface* iface_;
  std::unique_ptr<RawSocket> socket_;
  bool reopen_ = true;  // owner thread only: messages are served inside its own waits
  ByteBuffer buffer_;
};

// Creates and starts the task "ArpPing" on the interface. The task id, or -1.
int startArpPing(NetInterface* iface);
