// The responder task: its sockets, its timing and the parameters it reads and writes.
#include "discovery/mdns.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "net/ipsetup.h"
#include "params/product.h"
#include "params/table.h"
#include "runtime/tick.h"

namespace {

// Ticks from the last probe to the announcement (between probes: bonjourProbeInterval).
constexpr int64_t kProbeTicks = 25;
// The loop's wake-up while probing.
constexpr int64_t kProbeWakeTicks = 10;
// The responder's stack: the message and the parse live in the task object, not on it.
constexpr int kResponderStack = 65536;

// The group address, given to the base task at construction and used by send as the destination of
// every multicast message.
const NetAddress kGroup = mdnsGroup();

// The running responder's task id, -1 when none.
std::atomic<int> instanceGuard{-1};
// The instance name in use: written by the responder, read by the web page.
std::mutex currentNameMutex;
// Static storage starts zeroed, so bonjourCurrentName returns "" until a responder publishes a
// name.
char currentName[kBonjourNameSize];

// snprintf cuts a longer name to the buffer and always leaves it NUL-terminated.
void publishName(const char* name) {
  std::lock_guard lock(currentNameMutex);
  snprintf(currentName, sizeof currentName, "%s", name);
}
// Index 0 is the https port and index 1 the http port, matching rows 0 and 1 that mdnsInitRows
// fills in run; the values are atomic because bonjourSetPorts may store them from another task.
std::atomic<int> servicePorts[2] = {443, 80};

// run reads this again before each parse, so a changed parameter is used from the next datagram
// on.
std::string bonjourNameParam() { return paramTable().textOf("bonjour_name"); }

// The stored ip_addr parameter: placed in the A record and compared by ownAddress with a
// datagram's source.
uint32_t storedAddress() { return storedIp4("ip_addr").ipv4Value(); }

// Whether source is on an own interface (*own) and whether it lies in the subnet of local.
void classifySource(uint32_t source, uint32_t local, bool* own, bool* onLink) {
  *own = false;
  *onLink = false;
  ifaddrs* list = nullptr;
  // When the interface list cannot be read, both outputs stay false: the datagram is not taken as
  // our own, and a query sent to our unicast address counts as off-link and is dropped in run.
  if (getifaddrs(&list) != 0) return;
  for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
    const uint32_t address = reinterpret_cast<sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr;
    if (address == source) *own = true;
    // The subnet is judged only on the interface whose address equals local; when local is 0 and
    // no interface has that address, onLink stays false.
    if (address == local && entry->ifa_netmask) {
      const uint32_t mask = reinterpret_cast<sockaddr_in*>(entry->ifa_netmask)->sin_addr.s_addr;
      if ((source & mask) == (local & mask)) *onLink = true;
    }
  }
  freeifaddrs(list);
}

}  // namespace

void bonjourSetPorts(int httpPort, int httpsPort) {
  servicePorts[0].store(httpsPort);
  servicePorts[1].store(httpPort);
}

// True from the moment a run claims the guard until the destructor of that responder frees it.
bool bonjourRunning() { return instanceGuard.load() != -1; }

std::string bonjourCurrentName() {
  std::lock_guard lock(currentNameMutex);
  return currentName;
}

BonjourResponder::BonjourResponder(NetInterface* iface)
    : UdpServerTask("Bonjour", kMdnsPort, &kGroup, nullptr), iface_(iface) {}

void bonjourReset(BonjourResponder& responder, bool full) {
  bonjourReset(responder.state, full, productInfo().default_name);
}

BonjourResponder::~BonjourResponder() {
  // A responder whose run lost the guard race, or never ran, sends no goodbye and leaves the guard
  // to its owner.
  if (!holdsGuard_) return;
  send(kBonjourGoodbye, nullptr, nullptr);
  state.counter = 0;
  instanceGuard.store(-1);
}

bool BonjourResponder::ownAddress(const NetAddress& source) const {
  return source.ipv4Value() == storedAddress();
}

int BonjourResponder::send(int kind, UdpSocket* receiving, const MdnsParse* query) {
  static_assert(sizeof(MdnsMessage) < 16384);
  // On the heap: the static_assert keeps the message under 16 KB. When bonjourBuild yields no
  // datagram, no socket is opened.
  auto message = std::make_unique<MdnsMessage>();
  const int parts = bonjourBuild(state, kind, query, *message);
  if (parts == 0) return 0;
  // Without a receiving socket the message leaves on the responder's interface, untagged (VLAN
  // -1).
  UdpSocket socket(this, receiving ? receiving->iface : iface_, receiving ? receiving->vlanId : -1);
  if (!socket.open(AF_INET, SOCK_DGRAM) || !socket.setNonBlocking() ||
      !socket.bind(kMdnsPort, false, -1) || !socket.bindToInterface())
    return 0;
  socket.disableMulticastLoop();
  // Only a legacy answer to a received datagram goes unicast, to the querier's address and port
  // with TTL 64; every other message goes to the group on port 5353 with TTL 255.
  const bool unicast = kind == kBonjourLegacy && receiving;
  if (unicast) {
    socket.peer.assign(receiving->peer);
    socket.setMulticastTtl(64);
  } else {
    socket.peer.assign(kGroup);
    socket.peer.setPort(kMdnsPort);
    socket.setMulticastTtl(255);
  }
  if (!socket.connect(-1)) return 0;
  for (int part = 0; part < parts; ++part)
    socket.send(message->buffer + message->offset[part], message->length[part], true);
  return 1;
}

void BonjourResponder::saveName() {
  // Saves only when the name carries a counter and differs from the parameter; run calls this
  // after each announcement.
  if (state.counter == 0 || bonjourNameParam() == state.name) return;
  Param* param = paramTable().find("bonjour_name");
  if (!param) return;
  param->setFromString(state.name, static_cast<int>(strlen(state.name)));
  // Only this parameter: the change collection of other tasks keeps its own bits.
  param->clearModified();
  paramTable().save();
}

uint32_t BonjourResponder::handleMessage(const TaskMessage& message) {
  const uint32_t rest = UdpServerTask::handleMessage(message);
  if ((message.flags & kMsgNetChanged) && !paramTable().isOn("bonjour")) exit();
  return rest;
}

void BonjourResponder::run() {
  int expected = -1;
  // The compare-and-swap from -1 to this task's id lets exactly one responder run; a loser returns
  // without touching the guard or sending anything.
  if (!instanceGuard.compare_exchange_strong(expected, id())) return;
  holdsGuard_ = true;
  const ProductInfo& product = productInfo();
  bonjourReset(state, false, product.default_name);
  mdnsInitRows(state, servicePorts[0].load(), servicePorts[1].load());
  // Returning here leaves the guard held until the destructor frees it and says goodbye.
  if (!openSockets(iface_, true)) return;
  std::string configured = bonjourNameParam();
  // bonjourLoadName first raises the counter to a stored " (N)" suffix, so bonjourMakeName keeps
  // that number instead of restarting at 2.
  bonjourLoadName(state, configured.c_str());
  bonjourMakeName(state, configured.c_str(), product.product_name, product.default_name);
  publishName(state.name);
  state.address = storedAddress();
  int64_t startTime = tickCount();
  int probes = 0;
  auto parse = std::make_unique<MdnsParse>();
  ByteBuffer buffer;
  // Probe schedule without conflicts: with startTime at T, probes go out at T+25, T+50 and T+75
  // (probe states 0, 1, 2), the announcement at T+100 (state 3 to 4). State -1, set by a won
  // tie-break, restarts the timing from now.
  for (;;) {
    int64_t now = tickCount();
    if (state.probeState == -1) {
      startTime = now;
      state.probeState = 0;
    } else if (state.probeState <= 2 && now - startTime >= bonjourProbeInterval(state, now)) {
      // The address is read again before each probe, so the probes carry the current A record.
      state.address = storedAddress();
      send(kBonjourHostProbe, nullptr, nullptr);
      send(kBonjourServiceProbe, nullptr, nullptr);
      ++state.probeState;
      ++probes;
      startTime = now;
    } else if (state.probeState == 3 && now - startTime >= kProbeTicks) {
      send(kBonjourAnnounce, nullptr, nullptr);
      state.probeState = 4;
      startTime = now;
      saveName();
      probes = 0;
    }

    // A pending delayed answer wakes the loop when due (at least 1 tick ahead); while probing,
    // with at most 9 probes since the last announcement, the loop wakes every 10 ticks.
    int64_t wait = 0;
    if (state.answerTime != 0)
      wait = std::max<int64_t>(state.answerTime - now, 1);
    else if (state.probeState <= 3 && probes <= 9)
      wait = kProbeWakeTicks;
    UdpSocket* socket = nullptr;
    UdpSocket* reply = nullptr;
    const int count = receive(buffer, wait, &socket, &reply);
    // After the base re-created the sockets: the task ends when `bonjour` is off; otherwise name
    // and address are rebuilt from the parameters.
    if (recreated_) {
      recreated_ = 0;
      if (!paramTable().isOn("bonjour")) return;
      configured = bonjourNameParam();
      bonjourMakeName(state, configured.c_str(), product.product_name, product.default_name);
      publishName(state.name);
      state.address = storedAddress();
    }
    now = tickCount();
    // No datagram: only a delayed shared answer that has fallen due is sent.
    if (count < 0 || !socket) {
      if (state.answerTime != 0 && now >= state.answerTime) {
        send(kBonjourAnswerAll, nullptr, nullptr);
        state.answerTime = 0;
      }
      continue;
    }
    const NetAddress& source = socket->peer;
    NetAddress local;
    if (reply && reply->iface) reply->iface->getAddress(local, nullptr, reply->vlanId);
    bool own = false;
    bool onLink = false;
    classifySource(source.ipv4Value(), local.ipv4Value(), &own, &onLink);
    // Datagrams from our own interfaces or our stored address are ignored, so our own multicast is
    // never parsed as a conflict or a query.
    if (own || ownAddress(source)) continue;
    // A query sent to our address from off the link is not answered (nor amplified).
    if (socket == reply && !onLink) continue;

    const auto* bytes = reinterpret_cast<const uint8_t*>(buffer.data);
    // Read again so that a conflict rename in the parse starts from the current parameter.
    configured = bonjourNameParam();
    *parse = bonjourParseMsg(state, bytes, static_cast<size_t>(count), now, configured.c_str(),
                             product.product_name, product.default_name);
    // Nothing is answered for a conflicting datagram; the conflict time feeds the probe throttle
    // and a renamed instance name is published at once.
    if (parse->verdict == MdnsVerdict::kConflict) {
      bonjourNoteConflict(state, now);
      publishName(state.name);
      continue;
    }
    // A truncated datagram is still parsed, so its known answers suppress ours, but gets no
    // answer. A source port other than 5353 marks a legacy resolver, which gets a unicast answer
    // besides any multicast one.
    if (parse->verdict == MdnsVerdict::kParsed && !parse->truncated) {
      if (source.port() != kMdnsPort) send(kBonjourLegacy, socket, parse.get());
      const int kind = bonjourMulticastKind(state, now);
      if (kind != 0) send(kind, socket, nullptr);
      // An answer of everything pending sent nothing that still waits, so the delay is cancelled.
      if (kind == kBonjourAnswerAll) state.answerTime = 0;
    }
    sched_yield();
  }
}

int startBonjourResponder(NetInterface* iface) {
  // A quick check only; the guard claimed in run decides when two starts race.
  if (bonjourRunning()) return -1;
  auto* responder = new BonjourResponder(iface);
  bonjourReset(*responder, true);
  const int id = responder->start(kResponderStack);
  // A task that did not start is deleted; its destructor sends no goodbye because it never took
  // the guard.
  if (id < 0) delete responder;
  return id;
}
