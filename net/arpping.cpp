// The ArpPing task and its packet check.
#include "net/arpping.h"

#include <linux/if_packet.h>
#include <sched.h>
#include <sys/socket.h>

#include <cstring>
#include <mutex>

#include "net/ipsetup.h"
#include "params/param.h"
#include "params/table.h"
#include "runtime/tick.h"

namespace {

// How long one receive waits before the loop passes again (1 s).
constexpr int64_t kReceiveTicks = 100;
// The pause between closing an old socket and opening the new one (1 s).
constexpr int64_t kReopenPauseTicks = 100;
constexpr int kIcmpProtocol = 1;
constexpr uint8_t kEchoRequest = 8;
constexpr size_t kIcmpEchoHeader = 8;

// Whether the first octets make an address that a host may hold as its own unicast address.
bool isUsableHost(const uint8_t* a) {
  if (a[0] == 0 || a[0] == 127 || a[0] >= 224) return false;  // this network, loopback, D and E
  if (a[0] == 169 && a[1] == 254) return false;                // link-local
  return a[3] != 0 && a[3] != 255;
}

}  // namespace

NetAddress arpPingTarget(const uint8_t* packet, size_t length, int packetType,
                         const NetAddress& current) {
  NetAddress ignored;
  ignored.setOctets(0, 0, 0, 0);
  // Only frames to the device's own MAC: on a shared medium (bridge, hub, promiscuous NIC) the
  // pings to other hosts' MACs come in too, as PACKET_OTHERHOST.
  if (packetType != PACKET_HOST || !current.isLinkLocal()) return ignored;
  if (length < 20 || (packet[0] >> 4) != 4) return ignored;
  const size_t headerLength = static_cast<size_t>(packet[0] & 0x0f) * 4;
  if (headerLength < 20 || length <= headerLength + kIcmpEchoHeader) return ignored;
  const bool laterFragment = ((packet[6] & 0x1f) | packet[7]) != 0;
  if (laterFragment || packet[9] != kIcmpProtocol || packet[headerLength] != kEchoRequest)
    return ignored;
  const uint8_t* destination = packet + 16;
  if (!isUsableHost(destination)) return ignored;
  NetAddress target;
  uint32_t word;
  memcpy(&word, destination, sizeof word);
  target.setIpv4(word);
  return target;
}

ArpPing::ArpPing(NetInterface* iface) : Task("ArpPing"), iface_(iface) {}

ArpPing::~ArpPing() {
  socket_.reset();
  buffer_.release();
}

uint32_t ArpPing::handleMessage(const TaskMessage& message) {
  if (message.flags & kMsgAddressChanged) reopen_ = true;
  return message.flags & ~static_cast<uint32_t>(kMsgAddressChanged);
}

bool ArpPing::openSocket() {
  if (socket_) {
    socket_.reset();
    const int64_t end = tickCount() + kReopenPauseTicks;
    for (int64_t now = tickCount(); now < end; now = tickCount()) wait(end - now, -1);
  }
  socket_ = std::make_unique<RawSocket>(this, iface_, -1);
  uint8_t mac[6];
  memset(mac, 0xff, sizeof mac);
  // Protocol 0 at first: nothing is queued until the bind names IPv4 and the interface.
  // Index 0 would bind to every interface.
  const int index = socket_->interfaceIndex();
  if (index == 0 || !socket_->open(AF_PACKET, SOCK_DGRAM, 0) ||
      !socket_->bindInterface(index, mac)) {
    socket_.reset();
    return false;
  }
  reopen_ = false;
  return true;
}

bool ArpPing::takeAddress(const NetAddress& address) {
  // One set-up sequence: no other source may change the address between the test and the apply.
  std::lock_guard<std::recursive_mutex> lock(ipSetupMutex());
  if (!storedIp4("ip_addr").isLinkLocal()) return false;
  if (!applyIpAddress(address, *iface_, "ping", true)) return false;
  applyNetmask(classfulNetmask(address), *iface_, true);
  if (paramTable().resetModified() & kActionSave) paramTable().save();
  return true;
}

void ArpPing::run() {
  for (;;) {
    if (reopen_ && !openSocket()) return;
    int packetType = -1;
    const int count = socket_->receive(buffer_, kReceiveTicks, &packetType);
    if (count > 0) {
      const NetAddress target =
          arpPingTarget(reinterpret_cast<const uint8_t*>(buffer_.data),
                        static_cast<size_t>(count), packetType, storedIp4("ip_addr"));
      if (target.isSet() && takeAddress(target)) return;
    }
    sched_yield();
  }
}

int startArpPing(NetInterface* iface) {
  if (!iface) return -1;
  auto* task = new ArpPing(iface);
  const int id = task->start(kDefaultStack);
  if (id < 0) delete task;
  return id;
}
