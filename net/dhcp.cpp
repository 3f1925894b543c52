// The client task: sends the requests, waits for replies and applies what they carry.
#include "net/dhcp.h"

#include <errno.h>
#include <linux/if_ether.h>
#include <sched.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "net/ipsetup.h"
#include "params/param.h"
#include "params/product.h"
#include "params/table.h"
#include "runtime/tick.h"

namespace {

// Ticks are hundredths of a second here: each reply wait, in the DHCP states that expect an answer
// and in the BOOTP loop, lasts 500 ticks.
constexpr int64_t kReplyWait = 500;        // 5 s
// Between two BOOTP requests the loop keeps waiting 5 s at a time, so a BOOTP reply to the earlier
// request is still accepted.
constexpr int64_t kBootpInterval = 12000;  // 120 s between BOOTP requests
constexpr int kClientStack = 20480;

NetAddress ipv4Of(uint32_t address) {
  NetAddress value;
  value.setIpv4(address);
  return value;
}

// A missing parameter, or one that is not of type Ip4, is left alone without any error.
void storeIp4(const char* name, const NetAddress& value) {
  Param* param = paramTable().find(name);
  if (param && param->type() == ParamType::Ip4) static_cast<Ip4Param*>(param)->setAddress(value);
}

void storeText(const char* name, const char* value) {
  // The store refuses control characters: such a text leaves the parameter as it was.
  if (Param* param = paramTable().find(name)) param->set(value, -1);
}

bool macIsZero(const uint8_t* mac) {
  static constexpr uint8_t kZero[6] = {};
  return memcmp(mac, kZero, 6) == 0;
}

}  // namespace

// A function-local static, so it is created on first use; C++ makes that creation thread-safe.
DhcpLease& dhcpLease() {
  static DhcpLease lease;
  return lease;
}

int startBootpClient(NetInterface* iface) {
  if (!iface) return -1;
  auto* client = new BootpClient(iface);
  // Without a table slot no quit could reach the task.
  if (!client->inTable()) {
    delete client;
    return -1;
  }
  const int id = client->start(kClientStack);
  if (id < 0) delete client;
  return id;
}

// If the interface has no MAC yet, chaddr stays zero; clientLoop reads the MAC again before the
// first send.
BootpClient::BootpClient(NetInterface* iface) : Task("Bootp"), interface_(iface) {
  uint8_t mac[6] = {};
  iface->getMac(mac);
  packet_.init(mac);
  startTick_ = tickCount();
}

BootpClient::~BootpClient() { delete udpSocket_; }

void BootpClient::run() {
  clientLoop();
  exit();
}

// Both stores are relaxed. restart_ is what step and waitReply check: their waits return early and
// the next step starts at DISCOVER.
uint32_t BootpClient::handleMessage(const TaskMessage& message) {
  if (message.flags & kMsgWlanUp) {
    state_.store(kInit, std::memory_order_relaxed);
    restart_.store(true, std::memory_order_relaxed);
  }
  return message.flags & ~kMsgAddressChanged;
}

// A stored lease address starts with an init-reboot REQUEST for that address instead of a
// DISCOVER. A failed socket open when ip_addr is set ends the task.
void BootpClient::clientLoop() {
  if (storedIp4("ip_bootp_addr").isSet()) state_ = kReboot;
  if (storedIp4("ip_addr").isSet() && openUdpSocket() < 0) return;
  if (macIsZero(packet_.mac())) {
    uint8_t mac[6] = {};
    interface_->getMac(mac);
    packet_.init(mac);
  }
  bool firstBootp = true;
  int64_t lastBootp = 0;
  // Both switches are read again on every pass. A DHCP round runs until a state gives up
  // (kFailed), then the next round starts from DISCOVER. With BOOTP also on, each BOOTP wait comes
  // between two DHCP rounds.
  for (;;) {
    const bool dhcp = paramTable().isOn("ip_dhcp");
    const bool bootp = paramTable().isOn("ip_bootp");
    if (!dhcp && !bootp) return;
    if (dhcp) {
      while (state_ != kFailed) step();
      state_ = kInit;
    }
    if (!bootp) continue;
    if (firstBootp || tickCount() - lastBootp > kBootpInterval) {
      firstBootp = false;
      lastBootp = tickCount();
      sendBootpRequest();
    }
    const int length = waitReply(kReplyWait);
    // A reply without option 53 counts as a BOOTP answer: it is applied, and the task ends.
    if (length >= 0 && dhcpMessageType(reply_, length) == 0) {
      parseReply();
      applyLease("bootp");
      return;
    }
  }
}

// Each step first waits as the current state needs, then acts on what arrived. The restart flag is
// read and cleared once per step, so a restart during any wait leaves the other transitions
// undone.
void BootpClient::step() {
  const auto restarted = [this] {
    if (!restart_.exchange(false)) return false;
    state_ = kInit;
    return true;
  };
  const auto ackReceived = [this] {
    parseReply();
    applyLease("dhcp");
    dhcpLease().start = tickCount();
    state_ = kBound;
  };
  const int current = state_;
  int length = -1;
  if (current == kRebootWait || current == kSelecting || current == kRequesting) {
    length = waitReply(kReplyWait);
  } else if (current == kRenewing || current == kRebinding) {
    // Renewing waits until the rebind point, rebinding until the lease runs out. With lease 3600 s
    // and no T1/T2 the defaults are 1800 s and 3150 s, which gives 1350 s and then 450 s.
    const DhcpWaits waits = dhcpWaits(lease_, t1_, t2_);
    length = waitReply(current == kRenewing ? waits.rebind : waits.expire);
  }
  if (restarted()) return;
  replyType_ = length >= 0 ? dhcpMessageType(reply_, length) : 0;

  switch (current) {
    case kReboot:
      sendRequest(2, 2);
      state_ = kRebootWait;
      break;
    // Replies of any other type keep this state, so the next step waits another 5 s.
    case kRebootWait:
      if (length >= 0 && replyType_ == kDhcpAck) {
        ackReceived();
      } else if (length < 0 || replyType_ == kDhcpNak) {
        resetToZeroConf();
        state_ = kInit;
      }
      break;
    case kInit:
      startTick_ = tickCount();
      sendDiscover();
      state_ = kSelecting;
      break;
    // When no reply comes in 5 s the round fails and control goes back to clientLoop. A reply that
    // is not an OFFER keeps the client selecting.
    case kSelecting:
      if (length < 0) {
        state_ = kFailed;
      } else if (replyType_ == kDhcpOffer) {
        parseReply();
        sendRequest(2, 1);
        state_ = kRequesting;
      }
      break;
    // A NAK or a timeout here only starts a new DISCOVER; the current address is kept.
    case kRequesting:
      if (length >= 0 && replyType_ == kDhcpAck)
        ackReceived();
      else if (length < 0 || replyType_ == kDhcpNak)
        state_ = kInit;
      break;
    // A negative renew means an infinite lease. The client then waits with no deadline until a
    // restart or a wait result of 1.
    case kBound: {
      // Only a restart ends the wait early; other messages (our own 0x4000 too) are served.
      const int64_t renew = dhcpWaits(lease_, t1_, t2_).renew;
      const int64_t deadline = tickCount() + renew;
      for (;;) {
        const int64_t left = renew < 0 ? -1 : deadline - tickCount();
        if (renew >= 0 && left <= 0) break;
        const int result = wait(left, -1);
        if (restarted()) return;
        if (result == 1) break;
      }
      startTick_ = tickCount();
      // Unicast to the server. The state is still kBound, so sendRequest puts the lease in ciaddr.
      sendRequest(1, 2);
      state_ = kRenewing;
      break;
    }
    // dhcpLease().offered changes only in parseReply, so a mismatch means ip_addr was changed by
    // someone else.
    case kRenewing:
      if (length >= 0 && dhcpLease().offered != storedIp4("ip_addr").ipv4Value()) {
        // Another source set the address meanwhile: the lease is given up, the address stays.
        state_ = kFailed;
      } else if (length >= 0 && replyType_ == kDhcpAck) {
        ackReceived();
      } else if (length >= 0 && replyType_ == kDhcpNak) {
        resetToZeroConf();
        state_ = kInit;
      } else if (length < 0) {
        // The renew wait ran until the rebind point; the REQUEST is now broadcast, still with
        // ciaddr, because the state is kRenewing.
        sendRequest(2, 2);
        state_ = kRebinding;
      }
      break;
    case kRebinding:
      // This ACK is not parsed: the address, mask and timers from the earlier lease stay.
      if (length >= 0 && replyType_ == kDhcpAck) {
        dhcpLease().start = tickCount();
        state_ = kBound;
      } else {
        resetToZeroConf();
        // A timeout or a NAK starts over at DISCOVER. Any other reply type ends the round.
        state_ = length >= 0 && replyType_ != kDhcpNak ? kFailed : kInit;
      }
      break;
    default:
      break;
  }
  sched_yield();
}

// With no address yet it returns 0 and leaves no socket. With an unchanged address and an open
// socket it keeps that socket. After a failed open the next call tries again, because udpSocket_
// is null.
int BootpClient::openUdpSocket() {
  NetAddress address;
  if (!interface_->getAddress(address) || !address.isSet()) return 0;
  if (udpSocket_ && address.equals(lastAddress_)) return 0;
  lastAddress_ = address;
  delete udpSocket_;
  udpSocket_ = new UdpSocket(this, interface_, -1);
  if (!udpSocket_->open(AF_INET, SOCK_DGRAM) || !udpSocket_->setNonBlocking() ||
      !udpSocket_->bindGroup(68, ipv4Broadcast(), false)) {
    delete udpSocket_;
    udpSocket_ = nullptr;
    return -1;
  }
  return 0;
}

// The socket is checked again on each call, so an address change is picked up before waiting. Only
// a wait result of 3 with a socket leads to a read. Datagrams that fail acceptDhcpReply are
// dropped, and the wait goes on until the same deadline.
int BootpClient::waitReply(int64_t ticks) {
  if (ticks < 1) ticks = 1;
  openUdpSocket();
  // Without a socket the time is still waited out: the caller's loop must not spin.
  const int fd = udpSocket_ ? udpSocket_->fd : -1;
  const int64_t deadline = tickCount() + ticks;
  for (;;) {
    const int64_t left = deadline - tickCount();
    if (left <= 0) return -1;
    const int result = wait(left, fd);
    if (result == 1) return -1;
    if (result == 0 && errno != EINTR) return -1;
    if (restart_.load(std::memory_order_relaxed)) return -1;
    if (result != 3 || fd < 0) continue;
    const ssize_t length = recv(fd, reply_, sizeof reply_, MSG_DONTWAIT);
    if (length < 0) continue;
    if (acceptDhcpReply(reply_, static_cast<size_t>(length), packet_.xid(), packet_.mac())) {
      replyLength_ = static_cast<int>(length);
      return replyLength_;
    }
  }
}

// Mask and gateway are cleared on every reply, so options an earlier reply sent are not applied
// again. offered, lease_ and the host name keep their old values when the reply lacks them.
void BootpClient::parseReply() {
  DhcpReply reply;
  parseDhcpReply(reply_, static_cast<size_t>(replyLength_), reply);
  DhcpLease& lease = dhcpLease();
  offeredMask_.clear(false);
  offeredGateway_.clear(false);
  if (reply.mask) offeredMask_.setIpv4(reply.mask);
  if (reply.gateway) offeredGateway_.setIpv4(reply.gateway);
  if (reply.yiaddr) lease.offered = reply.yiaddr;
  // Without option 54 the siaddr field serves as the server address for unicast renewals.
  lease.serverId = reply.serverId ? reply.serverId : reply.siaddr;
  t1_ = reply.t1;
  t2_ = reply.t2;
  if (reply.hasLease) {
    lease_ = reply.lease;
    lease.seconds = reply.lease;
  }
  if (reply.hasDns) {
    storeIp4("dns_primary", ipv4Of(reply.dnsPrimary));
    storeIp4("dns_secondary", ipv4Of(reply.dnsSecondary));
  }
  if (reply.hasHostName) {
    memcpy(hostName_, reply.hostName, sizeof hostName_);
    storeText("sys_name", hostName_);
  }
  domainName_[0] = '\0';
  if (reply.hasDomainName) {
    memcpy(domainName_, reply.domainName, sizeof domainName_);
    storeText("dns_domain", domainName_);
  }
  if (reply.ntpServer) storeText("ntp_server", ipv4Of(reply.ntpServer).str());
  saveChanges();
}

// The address is stored in ip_bootp_addr, so the next start does an init-reboot for it. The lock
// keeps other set-up sources out between the apply steps.
void BootpClient::applyLease(const char* origin) {
  const NetAddress offered = ipv4Of(dhcpLease().offered);
  if (!offered.isSet()) return;  // a reply without an address has nothing to apply
  std::lock_guard lock(ipSetupMutex());
  storeIp4("ip_bootp_addr", offered);
  applyIpAddress(offered, *interface_, origin, true);
  if (offeredMask_.isSet()) applyNetmask(offeredMask_, *interface_, true);
  // With no gateway in the reply, the configured ip_gate is put on the interface.
  applyGateway(offeredGateway_.isSet() ? offeredGateway_ : storedIp4("ip_gate"), *interface_, true);
  saveChanges();
}

// Only an address set by dhcp or bootp is replaced; a manual address stays. Clearing ip_bootp_addr
// makes the next start begin with a DISCOVER.
int BootpClient::resetToZeroConf() {
  const std::string setBy = paramTable().textOf("ip_setby");
  if (setBy != "dhcp" && setBy != "bootp") return 0;
  std::lock_guard lock(ipSetupMutex());
  storeIp4("ip_bootp_addr", ipv4Zero());
  NetAddress address;
  pickZeroConfAddress(address, packet_.mac());
  storeIp4("ip_addr", address);
  applyIpAddress(address, *interface_, "zconf", true);
  interface_->setupLinkLocal();
  fprintf(stderr, "### DHCP RESET ZeroConf IP:%s and linklocal configuration ###\n", address.str());
  saveChanges();
  return 1;
}

void BootpClient::hostNameForRequest(char* out, size_t size) const {
  const std::string name = paramTable().textOf("sys_name");
  snprintf(out, size, "%s", name.empty() ? productInfo().default_name : name.c_str());
}

void BootpClient::sendDiscover() {
  char name[64];
  hostNameForRequest(name, sizeof name);
  DhcpRequestFields fields;
  // The xid comes from the tick count, so each new message makes replies to the one before it fail
  // acceptDhcpReply.
  fields.xid = static_cast<uint32_t>(tickCount());
  fields.requested = storedIp4("ip_bootp_addr").ipv4Value();
  fields.hostName = name;
  writeDhcpDiscover(packet_, fields);
  sendRawBroadcast(2);
}

// Source 1 asks for the offered address. Otherwise the stored lease is asked for, or the offered
// address when there is none. ciaddr is filled only outside reboot, init and selecting, that is,
// for renew and rebind.
void BootpClient::sendRequest(int mode, int source) {
  char name[64];
  hostNameForRequest(name, sizeof name);
  DhcpRequestFields fields;
  fields.xid = static_cast<uint32_t>(tickCount());
  fields.serverId = dhcpLease().serverId;
  fields.hostName = name;
  const uint32_t leased = storedIp4("ip_bootp_addr").ipv4Value();
  const int current = state_;
  if (source != 1 && leased) {
    fields.requested = leased;
    if (current != kReboot && current != kInit && current != kSelecting) fields.ciaddr = leased;
  } else {
    fields.requested = dhcpLease().offered;
  }
  writeDhcpRequest(packet_, fields);
  if (mode == 2)
    sendRawBroadcast(2);
  else
    sendToServer(mode);
}

void BootpClient::sendBootpRequest() {
  writeBootpRequest(packet_, static_cast<uint32_t>(tickCount()));
  sendRawBroadcast(2);
}

// Returns -1 when there is no socket or sendto fails.
int BootpClient::sendToServer(int mode) {
  packet_.setFlags(mode == 2 ? kDhcpBroadcastFlag : 0);
  packet_.setSecs(secondsSinceStart());
  if (openUdpSocket() < 0 || !udpSocket_) return -1;
  NetAddress server = ipv4Of(dhcpLease().serverId);
  server.setPort(67);
  return sendto(udpSocket_->fd, packet_.bytes, sizeof packet_.bytes, 0, &server.sa,
                sizeof(sockaddr_in)) < 0
             ? -1
             : 0;
}

// A packet socket is opened for each send, bound to the interface with the broadcast MAC. If it
// cannot be opened or bound, the message is dropped without an error.
void BootpClient::sendRawBroadcast(int mode) {
  RawSocket raw(this, interface_, -1);
  static constexpr uint8_t kBroadcastMac[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  if (!raw.open(AF_PACKET, SOCK_DGRAM, htons(ETH_P_IP)) ||
      !raw.bindInterface(raw.interfaceIndex(), kBroadcastMac))
    return;
  packet_.setFlags(mode == 2 ? kDhcpBroadcastFlag : 0);
  packet_.setSecs(secondsSinceStart());
  uint8_t frame[kDhcpFrameSize];
  buildDhcpFrame(packet_, frame);
  raw.send(frame, sizeof frame, false);
}

// Ticks divided by 100 give seconds, clamped to the 16-bit field: 12345 ticks since the start give
// 123.
uint16_t BootpClient::secondsSinceStart() const {
  return static_cast<uint16_t>(std::clamp<int64_t>((tickCount() - startTick_) / 100, 0, 0xFFFF));
}

// Other tasks learn of the change only when the parameter file was actually written.
void BootpClient::saveChanges() {
  if (!(applyAndSaveParams(paramTable()) & kActionSave)) return;
  TaskMessage message;
  message.flags = kMsgNetChanged;
  broadcastMessage(message);
}
