// The SLP responder task and the answer to a SrvRqst.
#include "discovery/slp.h"

#include <sched.h>

#include <cstdio>
#include <mutex>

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

// An address change that the request asks for: taken only when the request names the device and
// the device's ip_addr is link-local; then the address (origin "slp"), the mask and the gateway
// are applied and stored. Whether the change was taken; *refused when it was asked for but the
// device has an address of its own.
bool takeAddressChange(NetInterface& iface, const SlpRequest& request, bool* refused) {
  *refused = false;
  if (!request.hasName || !request.address.isSet()) return false;
  // One set-up sequence: no other source may change the address between the test and the apply.
  std::lock_guard<std::recursive_mutex> lock(ipSetupMutex());
  const NetAddress current = storedIp4("ip_addr");
  if (request.address.equals(current)) return false;
  if (!current.isLinkLocal()) {
    *refused = true;
    return false;
  }
  // A refused address leaves the mask and gateway as they are: no half-applied change.
  if (!applyIpAddress(request.address, iface, "slp", true)) return false;
  if (request.netmask.isSet()) applyNetmask(request.netmask, iface, true);
  if (request.gateway.isSet()) applyGateway(request.gateway, iface, true);
  return true;
}

// After a taken change: the change collection, the save and the restart when the changes ask
// for them.
void completeAddressChange() {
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
      // A multicast request is answered through the row's unicast socket, on the link only.
      const bool multicast = socket != reply;
      if (multicast) {
        reply->peer.assign(socket->peer);
        reply->setDontRoute(true);
      }
      slpHandleRequest(*this, *reply, buffer, local);
      if (multicast) reply->setDontRoute(false);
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

  NetInterface* iface = responder.interface();
  bool limited = false;
  const bool changed = iface && takeAddressChange(*iface, request, &limited);

  char url[kUrlRoom];
  const int urlLength = slpServiceUrl(local, limited, url, sizeof url);
  uint8_t reply[kSlpReplyHeaderSize + kUrlRoom];
  const int replyLength =
      slpWriteReply(bytes, url, static_cast<size_t>(urlLength), reply, sizeof reply);
  if (changed) completeAddressChange();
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
