// End-to-end tests of addresses, interfaces, sockets and the simulated PHY in the network test
// bed: the code under test runs in the device namespace, its counterparts in the peer namespace.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "net/ipsetup.h"
#include "net/netif.h"
#include "netbed.h"
#include "runtime/connection.h"
#include "runtime/files.h"
#include "runtime/netaddress.h"
#include "runtime/netsettings.h"
#include "runtime/udp.h"
#include "tests/support/param_testing.h"
#include "tests/support/task_helpers.h"

namespace {

using namespace std::chrono_literals;

// Builds a NetAddress from text and a port; the default port 0 suits masks and gateways, and lets
// a bind pick any free port.
NetAddress addr(const char* text, int port = 0) {
  NetAddress a;
  a.fromText(text);
  a.setPort(port);
  return a;
}

// Reads a whole file into a string; a file that cannot be opened yields an empty string, which the
// comparisons then reject.
std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Polls until the predicate holds, at most about two seconds.
template <typename F>
bool eventually(F predicate) {
  // 100 tries with 20 ms sleeps give the two-second bound; the last call after the loop still
  // counts a predicate that turned true during the final sleep.
  for (int i = 0; i < 100; ++i) {
    if (predicate()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return predicate();
}

// Every test needs a ready bed, so SetUp stops a test at once when the namespaces could not be
// prepared.
class Bed : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(bed_.ready()); }
  NetBed bed_;
};

// --- TCP ----------------------------------------------------------------------------------------

TEST_F(Bed, DualStackListenerIsReachableOverBothFamilies) {
  EXPECT_TRUE(bed_.inDut([&] {
    NetInterface& eth0 = eth0Interface();
    ASSERT_EQ(eth0.openSocket(), 1);
    Connection* listener = openListener(nullptr, 9300, &eth0, 0);
    ASSERT_NE(listener, nullptr);

    std::set<std::string> peers;
    for (const char* target : {NetBed::kDutIp, NetBed::kDutIp6}) {
      const NetAddress to = addr(target, 9300);
      const int client = bed_.peerSocket(to.sa.sa_family, SOCK_STREAM);
      ASSERT_GE(client, 0);
      ASSERT_EQ(connect(client, &to.sa, to.length()), 0) << target;
      // The listener must become readable for each client, and acceptOn then takes that one
      // pending connection before the next family is tried.
      ASSERT_EQ(listener->wait4read(300, nullptr, true), 1);
      Connection accepted(nullptr, &eth0, -1);
      ASSERT_EQ(accepted.acceptOn(listener->fd), 1);
      peers.insert(accepted.peer.str());
      close(client);
    }
    // The IPv4 client appears in its v4-mapped form, so a single IPv6 listener is taking both
    // families.
    EXPECT_EQ(peers, (std::set<std::string>{"::ffff:198.51.100.2", NetBed::kPeerIp6}));
    delete listener;
  }));
}

TEST_F(Bed, ConnectTimesOutOnADroppingPortServingMessagesAndRefusedReturnsAtOnce) {
  EXPECT_TRUE(bed_.inDut([&] {
    // A peer listener whose accept queue is full drops every further SYN.
    const int listener = bed_.peerSocket(AF_INET, SOCK_STREAM);
    const NetAddress service = addr(NetBed::kPeerIp, 9009);
    const int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ASSERT_EQ(bind(listener, &service.sa, service.length()), 0);
    // A backlog of 0 plus the filler's connection leaves no room in the queue, so the client's
    // SYNs are dropped rather than refused.
    ASSERT_EQ(listen(listener, 0), 0);
    const int filler = bed_.peerSocket(AF_INET, SOCK_STREAM);
    ASSERT_EQ(connect(filler, &service.sa, service.length()), 0);
    // The pause lets the filler's handshake finish, so it fills the queue before the timed connect
    // starts.
    std::this_thread::sleep_for(100ms);

    runInTask([&](FunctionTask& task) {
      // Posts one message half a second into the wait; its flag has the same value as
      // MessageCounter::kMarker, which no task acts on.
      std::thread poster([&task] {
        std::this_thread::sleep_for(500ms);
        TaskMessage message;
        message.flags = 0x20;
        task.post(message);
      });
      Connection client(&task, nullptr, -1);
      ASSERT_TRUE(client.open(AF_INET, SOCK_STREAM));
      client.setNonBlocking();
      client.peer = addr(NetBed::kPeerIp, 9009);
      rusage before{}, after{};
      getrusage(RUSAGE_THREAD, &before);
      const auto start = std::chrono::steady_clock::now();
      // The checks below expect the wait of 200 to last at least 1.9 s and the posted message not
      // to end it early.
      EXPECT_EQ(client.connect(200), 0);
      const auto elapsed = std::chrono::steady_clock::now() - start;
      getrusage(RUSAGE_THREAD, &after);
      poster.join();
      EXPECT_GE(elapsed, 1900ms);
      EXPECT_EQ(task.handled(), 1);  // the message was served during the wait
      // Thread CPU time as seconds plus microseconds of user and system time; e.g. 0.1 s user and
      // 0.05 s system give 0.15, under the 0.5 limit.
      const double cpu = (after.ru_utime.tv_sec - before.ru_utime.tv_sec) +
                         (after.ru_stime.tv_sec - before.ru_stime.tv_sec) +
                         (after.ru_utime.tv_usec - before.ru_utime.tv_usec) / 1e6 +
                         (after.ru_stime.tv_usec - before.ru_stime.tv_usec) / 1e6;
      EXPECT_LT(cpu, 0.5) << "the connect wait should sleep, not spin";

      // Nothing listens on 9010, so the peer answers with a reset: connect returns 0 with
      // ECONNREFUSED, and the 2 s bound shows it does not sit out its wait.
      Connection refused(&task, nullptr, -1);
      ASSERT_TRUE(refused.open(AF_INET, SOCK_STREAM));
      refused.peer = addr(NetBed::kPeerIp, 9010);
      const auto start2 = std::chrono::steady_clock::now();
      EXPECT_EQ(refused.connect(500), 0);
      EXPECT_EQ(errno, ECONNREFUSED);
      EXPECT_LT(std::chrono::steady_clock::now() - start2, 2s);
    });
    // The peer sockets are closed only after the task is done, so the queue stays full for the
    // whole timed connect.
    close(filler);
    close(listener);
  }));
}

// --- UDP server task ----------------------------------------------------------------------------

// Answers every datagram through the reply socket with the kind of socket it came on.
class Responder : public UdpServerTask {
 public:
  // Serves port 4270 and records both groups before start(); run() reports openSockets' result
  // through the promise so the test sends only once the sockets exist.
  Responder(NetInterfaceBase* iface, std::promise<int>* opened)
      : UdpServerTask("Responder", 4270, nullptr, nullptr), iface_(iface), opened_(opened) {
    firstGroup_ = slpGroup();
    secondGroup_ = allHostsGroup();
  }
  // The loop never returns; a failed or empty receive, or a datagram with no reply socket, is
  // skipped.
  void run() override {
    opened_->set_value(openSockets(iface_, true));
    ByteBuffer buffer;
    for (;;) {
      UdpSocket* socket = nullptr;
      UdpSocket* reply = nullptr;
      const int n = receive(buffer, 0, &socket, &reply);
      if (n <= 0 || !reply) continue;
      // A datagram that came in on the reply socket itself counts as unicast; otherwise socket
      // (0,1) is taken as the first group and any other as the second.
      std::string kind = socket == reply ? "unicast" : socket == socketAt(0, 1) ? "group1" : "group2";
      // The answer is kind, length and at most the first eight bytes, e.g. 1600 bytes of 'x' give
      // "unicast:1600:xxxxxxxx".
      std::string answer = kind + ":" + std::to_string(n) + ":" + std::string(buffer.data, std::min(n, 8));
      // The answer goes back to the sender even for group traffic, and leaves from the reply
      // socket, so the sender sees the device's unicast address.
      reply->peer.assign(socket->peer);
      reply->send(answer.data(), static_cast<int>(answer.size()), false);
    }
  }

 private:
  // Not owned by the task.
  NetInterfaceBase* iface_;
  // Points at a promise owned by the test; run() sets it once at its start.
  std::promise<int>* opened_;
};

TEST_F(Bed, UdpServerTaskAnswersUnicastAndMulticastExactlyOnce) {
  EXPECT_TRUE(bed_.inDut([&] {
    NetInterface& eth0 = eth0Interface();
    ASSERT_EQ(eth0.openSocket(), 1);
    std::promise<int> opened;
    // Created with new and never deleted, since run() never returns.
    auto* responder = new Responder(&eth0, &opened);
    responder->start();
    // Blocks until run() has called openSockets; 1 means the sockets are open.
    ASSERT_EQ(opened.get_future().get(), 1);

    const int peer = bed_.peerSocket(AF_INET, SOCK_DGRAM);
    ASSERT_GE(peer, 0);
    // Multicast leaves the peer through the interface of its address (it has no route for it).
    ip_mreqn via{};
    via.imr_address.s_addr = addr(NetBed::kPeerIp).ipv4Value();
    ASSERT_EQ(setsockopt(peer, IPPROTO_IP, IP_MULTICAST_IF, &via, sizeof via), 0);
    // Binding to the peer address fixes the source the device sees and brings the answers back to
    // this socket.
    const NetAddress bindTo = addr(NetBed::kPeerIp, 0);
    ASSERT_EQ(bind(peer, &bindTo.sa, bindTo.length()), 0);

    // Sends one datagram and gathers every answer, waiting up to 2 s for the first and 300 ms for
    // each further one, so a duplicate shows up as a second entry; every answer must come from the
    // device address.
    auto exchange = [&](const NetAddress& to, const std::string& data) {
      EXPECT_EQ(sendto(peer, data.data(), data.size(), 0, &to.sa, to.length()),
                static_cast<ssize_t>(data.size()));
      std::vector<std::string> answers;
      for (;;) {
        pollfd p{peer, POLLIN, 0};
        if (poll(&p, 1, answers.empty() ? 2000 : 300) != 1) break;
        char buffer[256];
        NetAddress from;
        socklen_t length = sizeof from;
        const ssize_t n = recvfrom(peer, buffer, sizeof buffer, 0, &from.sa, &length);
        if (n > 0) answers.emplace_back(buffer, static_cast<size_t>(n));
        EXPECT_STREQ(from.str(), NetBed::kDutIp);
      }
      return answers;
    };
    using Answers = std::vector<std::string>;
    EXPECT_EQ(exchange(addr(NetBed::kDutIp, 4270), "hello"), Answers{"unicast:5:hello"});
    EXPECT_EQ(exchange(addr("224.0.1.22", 4270), "slp"), Answers{"group1:3:slp"});
    EXPECT_EQ(exchange(addr("224.0.0.1", 4270), "all"), Answers{"group2:3:all"});
    EXPECT_EQ(exchange(addr(NetBed::kDutIp, 4270), std::string(1600, 'x')),
              Answers{"unicast:1600:xxxxxxxx"});
    // A 4000-byte datagram must draw no answer at all.
    EXPECT_EQ(exchange(addr(NetBed::kDutIp, 4270), std::string(4000, 'y')), Answers{});

    TaskMessage changed;
    changed.flags = kMsgNetChanged;
    // After a network-changed broadcast and a short pause, unicast and the first group must each
    // still be answered exactly once.
    broadcastMessage(changed);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(exchange(addr(NetBed::kDutIp, 4270), "again"), Answers{"unicast:5:again"});
    EXPECT_EQ(exchange(addr("224.0.1.22", 4270), "slp2"), Answers{"group1:4:slp2"});
    close(peer);
  }));
}

// --- interface control --------------------------------------------------------------------------

TEST_F(Bed, VlanSlotsKeepEveryEnabledAddress) {
  EXPECT_TRUE(bed_.inDut([&] {
    // Four slots are allowed; slots 1 to 3 below all use VLAN 5.
    setNetSettingsSource([](NetSettings& s) { s.vlanSlots = 4; });
    NetInterface eth0("eth0");
    ASSERT_EQ(eth0.openSocket(), 1);
    const NetAddress mask = addr("255.255.255.0"), none = addr("0.0.0.0");
    // configureSlot returns 1 when it changed something and 0 when the slot already holds the same
    // settings.
    EXPECT_EQ(eth0.configureSlot(1, addr("10.5.0.1"), mask, none, 5), 1);
    EXPECT_EQ(eth0.configureSlot(1, addr("10.5.0.1"), mask, none, 5), 0);
    EXPECT_EQ(eth0.configureSlot(2, addr("10.5.0.2"), mask, none, 5), 1);
    // The first slot on VLAN 5 owns eth0.5 and its main label, later slots on it become eth0.5:0
    // and eth0.5:1 in order, and the log records the VLAN interface as a macvlan.
    auto labels = NetBed::ipv4ByLabel();
    EXPECT_EQ(labels["eth0.5"], "10.5.0.1/24");
    EXPECT_EQ(labels["eth0.5:0"], "10.5.0.2/24");
    EXPECT_NE(readText(bed_.root() + "/sim/net.log").find("macvlan eth0.5"), std::string::npos);

    EXPECT_EQ(eth0.configureSlot(3, addr("10.5.0.3"), mask, none, 5), 1);
    EXPECT_EQ(NetBed::ipv4ByLabel()["eth0.5:1"], "10.5.0.3/24");

    // Reconfiguring the middle slot must not take the third slot's alias.
    EXPECT_EQ(eth0.configureSlot(2, addr("10.5.0.22"), mask, none, 5), 1);
    // Every address on an eth0.5 label, as a set, so the checks do not depend on which alias holds
    // which address.
    auto addresses = [] {
      std::set<std::string> set;
      for (const auto& [label, address] : NetBed::ipv4ByLabel())
        if (label.rfind("eth0.5", 0) == 0) set.insert(address);
      return set;
    };
    EXPECT_EQ(addresses(), (std::set<std::string>{"10.5.0.1/24", "10.5.0.22/24", "10.5.0.3/24"}));

    // Releasing the owner deletes the VLAN interface; the others come back at once.
    EXPECT_EQ(eth0.releaseSlot(1), 1);
    EXPECT_EQ(addresses(), (std::set<std::string>{"10.5.0.22/24", "10.5.0.3/24"}));
    // Slot 2 now carries no alias number, since it took over the plain eth0.5 label.
    EXPECT_EQ(eth0.slot(2).alias, -1);

    // An untagged slot is an alias of eth0 itself; a device route on the VLAN carries metric 5.
    EXPECT_EQ(eth0.configureSlot(0, addr("10.9.0.1"), mask, none, -1), 1);
    EXPECT_EQ(NetBed::ipv4ByLabel()["eth0:0"], "10.9.0.1/24");
    EXPECT_NE(NetBed::capture("ip route show default").find("dev eth0.5 scope link metric 5"),
              std::string::npos);

    eth0.releaseAllSlots();
    // ip exits with 1 when the link does not exist, so 1 means eth0.5 was deleted.
    EXPECT_EQ(NetBed::shell("ip link show eth0.5 >/dev/null 2>&1"), 1);
    EXPECT_EQ(NetBed::ipv4ByLabel().count("eth0:0"), 0u);
    // The main address of eth0 survives releaseAllSlots.
    EXPECT_EQ(NetBed::ipv4ByLabel()["eth0"], "198.51.100.1/24");
  }));
}

// Counts the re-open messages it is sent.
class MessageCounter : public Task {
 public:
  MessageCounter() : Task("Counter") {}
  void run() override {
    // Waits without end, leaving the task to its messages through handleMessage.
    for (;;) wait(-1, -1);
  }
  // Each flag is counted on its own, so one message carrying several flags bumps several counters.
  uint32_t handleMessage(const TaskMessage& message) override {
    if (message.flags & kMsgAddressChanged) reopens.fetch_add(1);
    if (message.flags & kMsgNetChanged) netChanges.fetch_add(1);
    if (message.flags & kMarker) markers.fetch_add(1);
    return message.flags;
  }
  // A flag no task acts on: once a broadcast marker arrived, every earlier broadcast has.
  static constexpr uint32_t kMarker = 0x20;
  // Static, so the free helper and the tests read the counts without keeping the task, which is
  // started with new and not stored.
  static std::atomic<int> reopens, netChanges, markers;
};
std::atomic<int> MessageCounter::reopens{0};
std::atomic<int> MessageCounter::netChanges{0};
std::atomic<int> MessageCounter::markers{0};

// The network-changed messages the counter got, after every earlier broadcast was served.
int netChangesSoFar() {
  // The target is taken before the broadcast, so the wait cannot match a marker count reached
  // earlier.
  const int expected = MessageCounter::markers.load() + 1;
  TaskMessage marker;
  marker.flags = MessageCounter::kMarker;
  broadcastMessage(marker);
  // If the marker is not counted within the polling bound, the expectation fails and the count
  // read next may be short.
  EXPECT_TRUE(eventually([&] { return MessageCounter::markers.load() == expected; }));
  return MessageCounter::netChanges.load();
}

// The LED hook is a lambda without captures, so what it observes is kept in these globals.
std::atomic<int> ledCalls{0};
std::atomic<bool> ledConfigured{false};

TEST_F(Bed, InterfaceFlagsAddressesRoutesAndMulticast) {
  EXPECT_TRUE(bed_.inDut([&] {
    NetInterface eth0("eth0");
    ASSERT_EQ(eth0.openSocket(), 1);
    (new MessageCounter)->start();
    setAddressLedHook([](bool configured) {
      ledCalls.fetch_add(1);
      ledConfigured.store(configured);
    });

    ASSERT_EQ(eth0.down(), 1);
    EXPECT_FALSE(eth0.isUp());
    ASSERT_EQ(eth0.up(), 1);
    int flags = 0;
    ASSERT_EQ(eth0.getFlags(flags), 1);
    // Only the low 16 flag bits are compared, with IFF_RUNNING masked out since the carrier may
    // not be reported yet; the wait below covers it.
    EXPECT_EQ(flags & 0xffff & ~IFF_RUNNING, 0x1043 & ~IFF_RUNNING);
    // By now arp_ignore must read 1 both for all interfaces and for ones created later.
    EXPECT_EQ(readText("/proc/sys/net/ipv4/conf/all/arp_ignore"), "1\n");
    EXPECT_EQ(readText("/proc/sys/net/ipv4/conf/default/arp_ignore"), "1\n");
    EXPECT_TRUE(eventually([&] { return eth0.isUp(nullptr, true) && eth0.isRunning(); }));

    // The same address changes nothing; a new one is announced to the tasks.
    EXPECT_EQ(eth0.setAddress(addr(NetBed::kDutIp)), 1);
    EXPECT_EQ(eth0.setAddress(addr("198.51.100.5")), 1);
    // Only the new address counts as re-addressing: one re-open message and one LED call reporting
    // configured.
    EXPECT_TRUE(eventually([] { return MessageCounter::reopens.load() == 1; }));
    EXPECT_EQ(ledCalls.load(), 1);
    EXPECT_TRUE(ledConfigured.load());
    NetAddress now;
    ASSERT_EQ(eth0.getAddress(now), 1);
    EXPECT_STREQ(now.str(), "198.51.100.5");
    EXPECT_EQ(eth0.setNetmask(addr("255.255.255.0")), 1);
    EXPECT_EQ(eth0.setNetmask(addr("255.255.255.1")), 0);  // implausible

    // A refused address is a failure: nothing announced, the LED left alone.
    EXPECT_EQ(eth0.setAddress(addr("198.51.100.6"), "nosuch0"), 0);
    // A first address on an interface without one is no re-addressing.
    ASSERT_EQ(eth0.addVlan(7), 1);
    EXPECT_EQ(eth0.setAddress(addr("10.7.0.1"), "eth0.7"), 1);
    // The pause gives any re-open message time to be counted before the check.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(MessageCounter::reopens.load(), 1);
    EXPECT_EQ(ledCalls.load(), 2);
    NetAddress onVlan;
    // The VLAN address is read back by VLAN id 7 rather than by name.
    EXPECT_EQ(eth0.getAddress(onVlan, nullptr, 7), 1);
    EXPECT_STREQ(onVlan.str(), "10.7.0.1");
    EXPECT_EQ(eth0.deleteVlan("eth0.7"), 1);

    // Default route through the peer, then removed again.
    ASSERT_EQ(eth0.addRoute(addr("0.0.0.0"), addr(NetBed::kPeerIp), addr("0.0.0.0")), 1);
    EXPECT_NE(NetBed::capture("ip route show default").find("via 198.51.100.2 dev eth0"),
              std::string::npos);
    ASSERT_EQ(eth0.deleteDefaultRoute(addr(NetBed::kPeerIp)), 1);
    EXPECT_EQ(NetBed::capture("ip route show default"), "");

    EXPECT_EQ(eth0.joinMulticast(slpGroup(), -1), 1);
    EXPECT_NE(NetBed::capture("ip maddr show dev eth0").find("01:00:5e:00:01:16"), std::string::npos);

    uint8_t mac[6], own[6];
    ASSERT_EQ(eth0.getMac(mac), 1);
    getOwnMac(own, "eth0");
    // macDiffers gives 0 for equal MACs.
    EXPECT_EQ(macDiffers(mac, own), 0);
    // Six two-digit bytes with five colons take 17 characters plus the terminator.
    char text[18];
    formatMac(mac, text);
    EXPECT_NE(NetBed::capture("ip link show eth0").find(text), std::string::npos);

    char state[64];
    ASSERT_GT(eth0.linkStateText(state, sizeof state), 0);
    // The veth link reports a fixed speed and duplex, so the text can be compared exactly.
    EXPECT_STREQ(state, "up 10000Mbit full duplex");

    setActiveInterface(&eth0);
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    // With eth0 active, force2face binds the socket to it, and SO_BINDTODEVICE reads the bound
    // name back.
    EXPECT_EQ(force2face(fd), 0);
    char bound[IFNAMSIZ] = {};
    socklen_t length = sizeof bound;
    getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, bound, &length);
    EXPECT_STREQ(bound, "eth0");
    close(fd);
  }));
}

TEST_F(Bed, SimulatedPhyFollowsTheCarrier) {
  EXPECT_TRUE(bed_.inDut([&] {
    NetInterface eth0("eth0");
    ASSERT_EQ(eth0.openSocket(), 1);
    // The single-PHY model at address 4 gives a link mask of bit 4, 0x10.
    setPhyModel(4, PhyLinkModel::kSinglePhy);
    EXPECT_TRUE(eth0.phyResponds());
    uint32_t mask = 0;
    EXPECT_TRUE(eth0.phyLinkMask(&mask));
    EXPECT_EQ(mask, 0x10u);

    // Taking the peer's end of the veth down drops the carrier, which the PHY model must follow.
    const std::string peerLink = "ip -n " + bed_.peer() + " link set peer0 ";
    ASSERT_EQ(NetBed::shell(peerLink + "down"), 0);
    // Without link, phyLinkMask returns false and leaves the mask at 0.
    EXPECT_TRUE(eventually([&] { return !eth0.phyLinkMask(&mask); }));
    EXPECT_EQ(mask, 0u);
    ASSERT_EQ(NetBed::shell(peerLink + "up"), 0);
    EXPECT_TRUE(eventually([&] { return eth0.phyLinkMask(&mask); }));

    setPhyModel(4, PhyLinkModel::kTwoPhy);
    EXPECT_TRUE(eth0.phyLinkMask(&mask));
    // The two-PHY model sets bit 0 beside bit 4, giving 0x11.
    EXPECT_EQ(mask, 0x11u);
    setPhyModel(4, PhyLinkModel::kAlwaysLink);
    // A sentinel: the always-link model returns true without writing the mask, even while the
    // carrier is down.
    mask = 0xdead;
    ASSERT_EQ(NetBed::shell(peerLink + "down"), 0);
    EXPECT_TRUE(eth0.phyLinkMask(&mask));
    EXPECT_EQ(mask, 0xdeadu);
    // The carrier comes back before the single-PHY model returns, so later reads see the link.
    ASSERT_EQ(NetBed::shell(peerLink + "up"), 0);
    setPhyModel(4, PhyLinkModel::kSinglePhy);

    uint16_t value = 0;
    ASSERT_EQ(eth0.mmdAccess(7, 61, false, value), 1);
    EXPECT_EQ(value, 0x0006);
    value = 0xbeef;
    // A value written to MMD 7 register 0x8000 must read back unchanged.
    ASSERT_EQ(eth0.mmdAccess(7, 0x8000, true, value), 1);
    value = 0;
    ASSERT_EQ(eth0.mmdAccess(7, 0x8000, false, value), 1);
    EXPECT_EQ(value, 0xbeef);
    const std::string log = readText(bed_.root() + "/sim/net.log");
    // The log shows the indirect access: register 13 written with the data function 0x4000 for
    // device 7.
    EXPECT_NE(log.find("mii write eth0 phy 4 reg 13 0x4007"), std::string::npos);

    // An interface that does not exist still opens its socket but reports no link.
    NetInterface missing("nosuch0");
    ASSERT_EQ(missing.openSocket(), 1);
    EXPECT_FALSE(missing.phyLinkMask(&mask));
  }));
}

TEST_F(Bed, EthtoolStatisticsAgreeWithEthtool) {
  EXPECT_TRUE(bed_.inDut([&] {
    NetInterface eth0("eth0");
    ASSERT_EQ(eth0.openSocket(), 1);
    ByteBuffer stats;
    ASSERT_EQ(eth0.ethtoolStats(stats), 1);
    const int n = ethtoolStatCount(stats);
    ASSERT_GT(n, 0);
    // Layout: a 12-byte string request, 32 bytes per name, an 8-byte stats request and 8 bytes per
    // value; e.g. 10 counters give 12 + 320 + 8 + 80 = 420 bytes.
    EXPECT_EQ(stats.length, 12 + 32 * n + 8 + 8 * n);

    std::istringstream lines(NetBed::capture("ethtool -S eth0"));
    std::string line;
    std::getline(lines, line);  // "NIC statistics:"
    int i = 0;
    while (std::getline(lines, line)) {
      // The name runs from the first non-space to the last colon, so a name that holds a colon
      // stays whole.
      const size_t colon = line.rfind(':');
      const std::string name = line.substr(line.find_first_not_of(' '), colon - line.find_first_not_of(' '));
      const unsigned long long value = std::stoull(line.substr(colon + 1));
      int length = 0;
      const char* ours = ethtoolStatName(stats, i, &length);
      ASSERT_NE(ours, nullptr);
      EXPECT_EQ(std::string(ours, static_cast<size_t>(length)), name);
      EXPECT_EQ(ethtoolStatValue(stats, i), value) << name;  // veth's counters stay put here
      ++i;
    }
    EXPECT_EQ(i, n);
    // Released before reuse, so the second call starts from an empty buffer.
    stats.release();

    // A driver without statistics gives an empty set.
    ASSERT_EQ(eth0.addVlan(9), 1);
    NetInterface vlan("eth0.9");
    ASSERT_EQ(vlan.openSocket(), 1);
    ASSERT_EQ(vlan.ethtoolStats(stats), 1);
    EXPECT_EQ(ethtoolStatCount(stats), 0);
    // With no counters only the two request headers remain, 12 + 8 = 20 bytes.
    EXPECT_EQ(stats.length, 20);
    stats.release();
  }));
}

// --- resolver and ARP ---------------------------------------------------------------------------

TEST_F(Bed, ResolveHostAgainstTheDnsServerOfThePeer) {
  // dnsmasq runs in the foreground in the peer, bound to the peer address only, and serves just
  // one host record with an IPv4 and an IPv6 address.
  bed_.spawnProgramInPeer({"dnsmasq", "-k", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                           "--user=root", "--pid-file=", "--bind-interfaces",
                           std::string("--listen-address=") + NetBed::kPeerIp,
                           "--host-record=kvd-test.example,198.51.100.77,fd42:6b76:64::77"});
  // resolv.conf content naming the peer as server, handed to inDut; a one-second timeout and two
  // attempts keep failing lookups short.
  const std::string resolvConf = std::string("nameserver ") + NetBed::kPeerIp + "\noptions timeout:1 attempts:2\n";
  EXPECT_TRUE(bed_.inDut(
      [&] {
        setNetSettingsSource([](NetSettings& s) {
          s.dns = true;
          s.ipv6 = false;
        });
        NetAddress out;
        // Retried because dnsmasq may not be answering yet when the device side starts.
        EXPECT_TRUE(eventually([&] { return resolveHost(out, "kvd-test.example") == 1; }));
        EXPECT_STREQ(out.str(), "198.51.100.77");
        EXPECT_EQ(resolveHost(out, "unknown.example"), 0);

        setNetSettingsSource([](NetSettings& s) { s.ipv6 = true; });
        // With IPv6 on, the same name must resolve to its IPv6 address.
        ASSERT_EQ(resolveHost(out, "kvd-test.example"), 1);
        EXPECT_STREQ(out.str(), "fd42:6b76:64::77");

        setNetSettingsSource([](NetSettings& s) { s.dns = false; });
        // With DNS off names fail, but a literal address still resolves.
        EXPECT_EQ(resolveHost(out, "kvd-test.example"), 0);
        EXPECT_EQ(resolveHost(out, "198.51.100.9"), 1);
      },
      resolvConf));
}

TEST_F(Bed, GratuitousArpReachesThePeer) {
  // arp_accept lets the peer create a neighbour entry from an unsolicited ARP.
  ASSERT_EQ(NetBed::shell("ip netns exec " + bed_.peer() +
                          " sysctl -qw net.ipv4.conf.peer0.arp_accept=1"),
            0);
  std::string mac;
  EXPECT_TRUE(bed_.inDut([&] {
    // The address is put on eth0 first; sending for nosuch0 must fail with 0.
    ASSERT_EQ(NetBed::shell("ip addr add 198.51.100.9/24 dev eth0"), 0);
    EXPECT_EQ(sendGratuitousArp("eth0", addr("198.51.100.9")), 1);
    EXPECT_EQ(sendGratuitousArp("nosuch0", addr("198.51.100.9")), 0);
  }));
  uint8_t own[6] = {};
  const std::string link = NetBed::capture("ip -n " + bed_.dut() + " -o link show eth0");
  const size_t at = link.find("link/ether ");
  ASSERT_NE(at, std::string::npos);
  // 11 skips "link/ether " and 17 is the length of the MAC text; parsing and formatting give it
  // the same spelling as the neighbour table.
  parseMac(own, link.substr(at + 11, 17).c_str());
  char expected[18];
  formatMac(own, expected);
  bool seen = eventually([&] {
    return NetBed::capture("ip -n " + bed_.peer() + " neigh show 198.51.100.9").find(expected) !=
           std::string::npos;
  });
  EXPECT_TRUE(seen) << NetBed::capture("ip -n " + bed_.peer() + " neigh");
}

}  // namespace

// --- IPv4 set-up --------------------------------------------------------------------------------

// The parameter store of the demo model (four VLAN sets) in the calling child, with the socket
// layer's settings read from it as in the daemon.
using ChildStore = kvdtest::NetParamStore;

// The default routes of the namespace, one line each, sorted.
std::set<std::string> defaultRoutes() {
  // A set sorts the lines and collapses duplicates, so two listings compare equal whatever their
  // order.
  std::set<std::string> routes;
  std::istringstream lines(NetBed::capture("ip -4 route show default"));
  for (std::string line; std::getline(lines, line);) routes.insert(line);
  return routes;
}

// True when any default route line contains the text.
bool hasRoute(const std::string& part) {
  for (const std::string& route : defaultRoutes())
    if (route.find(part) != std::string::npos) return true;
  return false;
}

TEST_F(Bed, AddressMaskAndDefaultRouteFollowTheStore) {
  EXPECT_TRUE(bed_.inDut([&] {
    ChildStore store;
    NetInterface& eth0 = eth0Interface();
    ASSERT_EQ(eth0.openSocket(), 1);

    // Without ip_mask the class mask applies and is stored.
    store.set("ip_mask", "0.0.0.0");
    EXPECT_EQ(applyIpAddress(addr("198.51.100.9"), eth0, "http", true), 1);
    EXPECT_EQ(NetBed::ipv4ByLabel()["eth0"], "198.51.100.9/24");
    EXPECT_EQ(store.text("ip_addr"), "198.51.100.9");
    EXPECT_EQ(store.text("ip_mask"), "255.255.255.0");
    EXPECT_EQ(store.text("ip_setby"), "http");
    store.set("ip_mask", "255.255.255.128");
    EXPECT_EQ(applyIpAddress(addr("198.51.100.1"), eth0, nullptr, true), 1);
    EXPECT_EQ(NetBed::ipv4ByLabel()["eth0"], "198.51.100.1/25");
    EXPECT_EQ(store.text("ip_setby"), "http") << "no origin given";

    // A new gateway replaces the default route; a link-local one is added beside it.
    EXPECT_EQ(applyGateway(addr("198.51.100.2"), eth0, true), 1);
    EXPECT_TRUE(hasRoute("default via 198.51.100.2 dev eth0"));
    EXPECT_EQ(applyGateway(addr("198.51.100.3"), eth0, true), 1);
    // Exactly one default route is left after the second gateway.
    EXPECT_EQ(defaultRoutes().size(), 1u);
    EXPECT_TRUE(hasRoute("default via 198.51.100.3 dev eth0"));
    EXPECT_EQ(store.text("ip_gate"), "198.51.100.3");
    // A link-local gateway applied with false must leave the existing default route in place.
    applyGateway(addr("169.254.1.1"), eth0, false);
    EXPECT_TRUE(hasRoute("default via 198.51.100.3 dev eth0"));

    // A link-local address: class mask whatever ip_mask says, no gateway, a device route.
    EXPECT_EQ(applyIpAddress(addr("169.254.9.9"), eth0, "zconf", true), 1);
    EXPECT_EQ(NetBed::ipv4ByLabel()["eth0"], "169.254.9.9/16");
    EXPECT_EQ(store.text("ip_mask"), "255.255.0.0");
    setupStoredRoute(eth0);
    EXPECT_EQ(store.text("ip_gate"), "0.0.0.0");
    EXPECT_TRUE(hasRoute("default dev eth0")) << NetBed::capture("ip route");
  }));
}

TEST_F(Bed, VlanSetsFollowTheStoreAndTheUdpTaskFollowsThem) {
  ASSERT_EQ(NetBed::shell("ip netns exec " + bed_.peer() + " ip addr add 203.0.113.9/24 dev peer0"),
            0);
  EXPECT_TRUE(bed_.inDut([&] {
    ChildStore store;
    NetInterface& eth0 = eth0Interface();
    ASSERT_EQ(eth0.openSocket(), 1);
    (new MessageCounter)->start();
    std::promise<int> opened;
    (new Responder(&eth0, &opened))->start();
    ASSERT_EQ(opened.get_future().get(), 1);
    // Sets 1 and 2 are both on VLAN 5, with addresses .1 and .2 and no gateway.
    for (const char* n : {"1", "2"}) {
      const std::string set = n;
      store.set(("ip4vlan_on_" + set).c_str(), "on");
      store.set(("ip4vlan_addr_" + set).c_str(), ("203.0.113." + set).c_str());
      store.set(("ip4vlan_mask_" + set).c_str(), "255.255.255.0");
      store.set(("ip4vlan_gate_" + set).c_str(), "0.0.0.0");
      store.set(("ip4vlan_id_" + set).c_str(), "5");
    }
    const int peer = bed_.peerSocket(AF_INET, SOCK_DGRAM);
    ASSERT_GE(peer, 0);
    // Whether the VLAN address answers on the responder's port (again and again while the
    // responder re-opens its sockets).
    auto answers = [&](const char* address) {
      const NetAddress to = addr(address, 4270);
      return eventually([&] {
        // Sends again on every try, since a datagram sent while the sockets are being re-opened
        // may go unanswered.
        sendto(peer, "vlan", 4, 0, &to.sa, to.length());
        pollfd p{peer, POLLIN, 0};
        if (poll(&p, 1, 100) != 1) return false;
        char buffer[64];
        return recv(peer, buffer, sizeof buffer, 0) > 0;
      }, 5000);
    };

    // A second pass with nothing changed must still return 1.
    EXPECT_EQ(setupIp4Vlans(eth0), 1);
    EXPECT_EQ(setupIp4Vlans(eth0), 1);
    EXPECT_EQ(netChangesSoFar(), 1) << "the unchanged second pass broadcasts nothing";
    auto labels = NetBed::ipv4ByLabel();
    EXPECT_EQ(labels["eth0.5"], "203.0.113.1/24");
    EXPECT_EQ(labels["eth0.5:0"], "203.0.113.2/24");
    EXPECT_TRUE(answers("203.0.113.1"));

    // Set 1 off: its VLAN interface goes, set 2's address stays on a new one.
    store.set("ip4vlan_on_1", "off");
    EXPECT_EQ(setupIp4Vlans(eth0), 1);
    EXPECT_EQ(netChangesSoFar(), 2);
    labels = NetBed::ipv4ByLabel();
    // With set 1 off, set 2 takes the VLAN's main label and no alias is left.
    EXPECT_EQ(labels["eth0.5"], "203.0.113.2/24");
    EXPECT_EQ(labels.count("eth0.5:0"), 0u);
    EXPECT_TRUE(answers("203.0.113.2"));

    store.set("ip4vlan_on_2", "off");
    EXPECT_EQ(setupIp4Vlans(eth0), 1);
    EXPECT_EQ(netChangesSoFar(), 3);
    EXPECT_EQ(NetBed::shell("ip link show eth0.5 >/dev/null 2>&1"), 1);
    // Once the last set is off, no UDP socket on a 203.0.113 address may remain; ss -Hluna lists
    // UDP sockets numerically without a header.
    EXPECT_TRUE(eventually([] {
      return NetBed::capture("ss -Hluna").find("203.0.113.") == std::string::npos;
    }, 5000)) << NetBed::capture("ss -Hluna");
    close(peer);
  }));
}

TEST_F(Bed, RestartPutsTheDefaultAndSlotRoutesBack) {
  EXPECT_TRUE(bed_.inDut([&] {
    ChildStore store;
    NetInterface& eth0 = eth0Interface();
    ASSERT_EQ(eth0.openSocket(), 1);
    store.set("ip_addr", NetBed::kDutIp);
    store.set("ip_gate", NetBed::kPeerIp);
    store.set("ip4vlan_mgmt", "on");
    store.set("ip4vlan_mgmt_id", "7");
    store.set("ip4vlan_on_1", "on");
    store.set("ip4vlan_addr_1", "203.0.113.1");
    store.set("ip4vlan_mask_1", "255.255.255.0");
    store.set("ip4vlan_gate_1", "203.0.113.254");
    store.set("ip4vlan_id_1", "5");
    EXPECT_EQ(applyIpAddress(addr(NetBed::kDutIp), eth0, nullptr, true), 1);
    setupStoredRoute(eth0);
    EXPECT_EQ(setupIp4Vlans(eth0), 1);
    EXPECT_EQ(NetBed::ipv4ByLabel()["eth0.7"], "198.51.100.1/24") << "the management VLAN";
    const std::set<std::string> routes = defaultRoutes();
    // Three default routes: the main gateway on eth0 and on eth0.7, and set 1's gateway on eth0.5;
    // the trailing space in each pattern keeps eth0 from matching eth0.5 or eth0.7.
    EXPECT_EQ(routes.size(), 3u);
    EXPECT_TRUE(hasRoute("via 198.51.100.2 dev eth0 "));
    EXPECT_TRUE(hasRoute("via 198.51.100.2 dev eth0.7 "));
    EXPECT_TRUE(hasRoute("via 203.0.113.254 dev eth0.5 "));

    // restart must bring back exactly the same default routes and leave both VLAN interfaces up.
    EXPECT_EQ(eth0.restart(), 1);
    EXPECT_EQ(defaultRoutes(), routes) << NetBed::capture("ip route");
    EXPECT_TRUE(eth0.isUp("eth0.5"));
    EXPECT_TRUE(eth0.isUp("eth0.7"));
    eth0.releaseAllSlots();
  }));
}
