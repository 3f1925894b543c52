// The SLP responder task and the answer to a SrvRqst.
#include "discovery/slp.h"

#include <sched.h>

#include <cstdio>
#include <cstring>

#include "net/ipsetup.h"
#include "params/product.h"
#include "params/table.h"
#include "runtime/shutdown.h"

namespace {

// How long one receive waits before the loop passes again (30 s).
constexpr int64_t kReceiveTicks = 3000;
constexpr int kShutdownDelaySeconds = 1;
// Room for the longest URL: the service type, an address and the identity texts (each at most
// 127 characters), the numbers and the suffix.
constexpr size_t kUrlRoom = 640;
// The SLP group 224.0.1.22 and the all-hosts group 224.0.0.1.
const NetAddress kSlpGroups[2] = {slpGroup(), allHostsGroup()};

// The accepted change: mask and gateway when given, then the change collection, the save and a
// restart when the changes ask for them.
void completeAddressChange(NetInterface& iface, const SlpRequest& request) {
  if (request.netmask.isSet()) applyNetmask(request.netmask, iface, true);
  if (request.gateway.isSet()) applyGateway(request.gateway, iface, true);
  const int actions = paramTable().resetModified();
  if (actions & 1) paramTable().save();
  if (actions & 4) requestShutdown(kShutdownDelaySeconds);
}

}  // namespace

SlpResponder::SlpResponder(NetInterface* iface)
    : UdpServerTask("SLP", kSlpPort, &kSlpGroups[0], &kSlpGroups[1]), iface_(iface) {}

void SlpResponder::run() {
  // Every row is bound to 0.0.0.0 on its interface: a socket bound to the interface address
  // could not answer once an accepted change replaced that address.
  if (!openSockets(iface_, true)) return;
  ByteBuffer buffer;
  for (;;) {
    UdpSocket* socket = nullptr;
    UdpSocket* reply = nullptr;
    const int count = receive(buffer, kReceiveTicks, &socket, &reply);
    if (count < 0 && socket) perror("SlpIN");
    if (count > 0 && socket && reply) {
      // The address the request came in on: the row's interface address now (its socket is
      // bound to 0.0.0.0).
      NetAddress local;
      if (reply->iface) reply->iface->getAddress(local, nullptr, reply->vlanId);
      if (socket != reply) {
        // Multicast: answered through the row's unicast socket, on the link only.
        reply->peer.assign(socket->peer);
        reply->setDontRoute(true);
        slpHandleRequest(*this, *reply, buffer, local);
        reply->setDontRoute(false);
      } else if (count >= 2 && buffer.data[0] == 1 && buffer.data[1] == 1) {
        slpHandleRequest(*this, *reply, buffer, local);
      }
    }
    sched_yield();
  }
}

int slpHandleRequest(SlpResponder& responder, UdpSocket& socket, ByteBuffer& message,
                     const NetAddress& local) {
  if (message.length < 2 || message.data[0] != 1 || message.data[1] != 1) return 0;
  return slpAnswerSrvRqst(responder, socket, message, local);
}

int slpAnswerSrvRqst(SlpResponder& responder, UdpSocket& socket, ByteBuffer& message,
                     const NetAddress& local) {
  if (message.length < kSlpHeaderSize) return 0;
  const auto* bytes = reinterpret_cast<const uint8_t*>(message.data);
  const SlpRequest request = slpParseSrvRqst(bytes, static_cast<size_t>(message.length));
  if (!request.answerable) return 0;
  if (request.hasName && !slpNameMatches(request, productInfo().default_name)) return 0;

  // An address change needs the device's name, and is taken only by a device that has no
  // address but its link-local one.
  NetInterface* iface = responder.interface();
  bool limited = false;
  bool accepted = false;
  if (request.hasName && request.address.isSet() && iface) {
    NetAddress current;
    current.fromText(paramTable().textOf("ip_addr").c_str());
    if (request.address.differs(current)) {
      if (current.isLinkLocal()) {
        applyIpAddress(request.address, *iface, "slp", true);
        accepted = true;
      } else {
        limited = true;
      }
    }
  }

  char url[kUrlRoom];
  const int urlLength = slpServiceUrl(local, limited, url, sizeof url);
  uint8_t reply[kSlpReplyHeaderSize + kUrlRoom];
  const int replyLength =
      slpWriteReply(bytes, url, static_cast<size_t>(urlLength), reply, sizeof reply);
  if (accepted) completeAddressChange(*iface, request);
  if (replyLength == 0) return 0;
  socket.send(reply, replyLength, true);
  return 1;
}

int startSlpResponder(NetInterface* iface) {
  auto* responder = new SlpResponder(iface);
  const int id = responder->start(kDefaultStack);
  if (id < 0) delete responder;
  return id;
}
