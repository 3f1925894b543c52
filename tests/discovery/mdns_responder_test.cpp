// The DNS-SD responder task in the device namespace of the network test bed, asked by queriers
// in the peer namespace.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "discovery/mdns.h"
#include "net/netif.h"
#include "netbed.h"
#include "params/product.h"
#include "params/table.h"
#include "runtime/task.h"
#include "testbed.h"
#include "tests/discovery/bed_device.h"
#include "tests/discovery/mdns_wire.h"
#include "tests/discovery/slp_client.h"

namespace {

using mdnstest::Decoded;
using mdnstest::decode;
using mdnstest::message;
using mdnstest::question;

constexpr const char* kGroup = "224.0.0.251";
constexpr const char* kInstance = "DYR-6004@ZAV109608";

sockaddr_in endpoint(const char* address, int port) {
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address, &target.sin_addr);
  return target;
}

// A UDP socket of a querier: bound to address:port, sending multicast out of address.
class Querier {
 public:
  Querier(int fd, const char* address, int port, bool joinGroup) : fd_(fd) {
    const int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const unsigned char off = 0;
    setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_LOOP, &off, sizeof off);
    in_addr out{};
    inet_pton(AF_INET, address, &out);
    setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof out);
    sockaddr_in local = endpoint(joinGroup ? "0.0.0.0" : address, port);
    ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
    if (joinGroup) {
      ip_mreq request{};
      inet_pton(AF_INET, kGroup, &request.imr_multiaddr);
      request.imr_interface = out;
      ok_ = ok_ && setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) == 0;
    }
  }
  ~Querier() { close(fd_); }
  Querier(const Querier&) = delete;
  Querier& operator=(const Querier&) = delete;

  bool ok() const { return ok_; }
  bool send(const std::string& bytes, const char* to, int port = kMdnsPort) {
    const sockaddr_in target = endpoint(to, port);
    return sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&target),
                  sizeof target) == static_cast<ssize_t>(bytes.size());
  }
  // The next datagram within ms that satisfies wanted (others are passed to seen); not ok when
  // none came.
  Decoded next(const std::function<bool(const Decoded&)>& wanted, int ms,
               const std::function<void(const Decoded&)>& seen = nullptr) {
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, ms) != 1) return Decoded{};
      char buffer[9000];
      const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return Decoded{};
      Decoded d = decode(std::string(buffer, static_cast<size_t>(n)));
      if (wanted(d)) return d;
      if (seen) seen(d);
    }
  }

 private:
  int fd_;
  bool ok_ = false;
};

// Whether the datagram answers with a record of type under name.
bool answers(const Decoded& d, const std::string& name, unsigned type) {
  for (const auto& r : d.records)
    if (r.section == 1 && r.name == name && r.type == type) return true;
  return false;
}

bool isGoodbye(const Decoded& d) {
  for (const auto& r : d.records)
    if (r.section == 1 && r.type == 12 && r.ttl == 0) return true;
  return false;
}

class MdnsResponderBed : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(bed_.ready()); }

  // In the device namespace: the DYR-6004 identity, ip_addr, eth0 with that address.
  NetInterface& startDevice() { return discoverytest::startBedDevice(bed_, NetBed::kDutIp); }

  NetBed bed_;
};

TEST_F(MdnsResponderBed, AnswersOnTheLinkOnlyAndKeepsOneResponder) {
  const bool passed = bed_.inDut([&] {
    NetInterface& eth0 = startDevice();
    Querier peer(bed_.peerSocket(AF_INET, SOCK_DGRAM), NetBed::kPeerIp, kMdnsPort, true);
    ASSERT_TRUE(peer.ok());
    bool goodbye = false;
    auto noteGoodbye = [&](const Decoded& d) { goodbye = goodbye || isGoodbye(d); };

    const int id = startBonjourResponder(&eth0);
    ASSERT_GT(id, 0);
    const Decoded announcement = peer.next(
        [](const Decoded& d) { return d.flags == 0x8400 && d.records.size() == 7; }, 10000);
    ASSERT_TRUE(announcement.ok);
    EXPECT_TRUE(answers(announcement, std::string(kInstance) + "._http._tcp.local", 33));
    EXPECT_TRUE(bonjourRunning());
    EXPECT_EQ(bonjourCurrentName(), kInstance);

    // A shared question by multicast: the answer follows by multicast with the instance's
    // records in the additional section.
    ASSERT_TRUE(peer.send(message(0, 0, 1, 0, 0, question("_http._tcp.local", 12)), kGroup));
    const Decoded answer =
        peer.next([](const Decoded& d) { return answers(d, "_http._tcp.local", 12); }, 5000);
    ASSERT_TRUE(answer.ok);
    EXPECT_EQ(mdnstest::lines(answer),
              "1 _http._tcp.local 12 1 7200 DYR-6004@ZAV109608._http._tcp.local\n"
              "3 DYR-6004@ZAV109608._http._tcp.local 33 32769 60 80 ZAV109608.local\n"
              "3 DYR-6004@ZAV109608._http._tcp.local 16 32769 60 00\n"
              "3 ZAV109608.local 1 32769 60 198.51.100.1\n");

    // Legacy unicast queries: from outside the device's subnet (routed back through the peer)
    // no answer; from the link the id and the question come back with the A record.
    ASSERT_EQ(NetBed::shell("ip route add 203.0.113.0/24 dev eth0"), 0);
    ASSERT_EQ(NetBed::shell("ip netns exec " + bed_.peer() + " ip addr add 203.0.113.9/24 dev peer0"), 0);
    Querier offLink(bed_.peerSocket(AF_INET, SOCK_DGRAM), "203.0.113.9", 0, false);
    Querier onLink(bed_.peerSocket(AF_INET, SOCK_DGRAM), NetBed::kPeerIp, 0, false);
    ASSERT_TRUE(offLink.ok() && onLink.ok());
    const std::string hostQuestion = question("ZAV109608.local", 1);
    ASSERT_TRUE(offLink.send(message(1, 0x0100, 1, 0, 0, hostQuestion), NetBed::kDutIp));
    ASSERT_TRUE(onLink.send(message(2, 0x0100, 1, 0, 0, hostQuestion), NetBed::kDutIp));
    const Decoded legacy = onLink.next([](const Decoded&) { return true; }, 5000);
    ASSERT_TRUE(legacy.ok);
    EXPECT_EQ(legacy.id, 2u);
    EXPECT_EQ(mdnstest::lines(legacy),
              "0 ZAV109608.local 1 1 0 \n1 ZAV109608.local 1 1 60 198.51.100.1\n");
    EXPECT_FALSE(offLink.next([](const Decoded&) { return true; }, 300).ok);

    // A query from another own address (a second address on eth0, looped back by multicast) is
    // ignored.
    ASSERT_EQ(NetBed::shell("ip addr add 198.51.100.7/24 dev eth0"), 0);
    const int ownFd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    {
      Querier own(ownFd, "198.51.100.7", 0, false);
      const unsigned char on = 1;
      setsockopt(ownFd, IPPROTO_IP, IP_MULTICAST_LOOP, &on, sizeof on);
      ASSERT_TRUE(own.ok());
      ASSERT_TRUE(own.send(
          message(0, 0, 1, 0, 0, question("DYR-6004@ZAV109608._https._tcp.local", 33)), kGroup));
    }
    // The peer's own question goes out after it: everything the peer sees up to its answer.
    const std::string instanceHttps = std::string(kInstance) + "._https._tcp.local";
    const std::string instanceHttp = std::string(kInstance) + "._http._tcp.local";
    ASSERT_TRUE(peer.send(message(0, 0, 1, 0, 0, question(instanceHttp, 16)), kGroup));
    bool answeredOwn = false;
    EXPECT_TRUE(peer.next([&](const Decoded& d) { return answers(d, instanceHttp, 16); }, 5000,
                          [&](const Decoded& d) {
                            answeredOwn = answeredOwn || answers(d, instanceHttps, 33);
                          })
                    .ok);
    EXPECT_FALSE(answeredOwn);

    // A second responder ends at once without a goodbye; the first keeps the guard and answers.
    auto* second = new BonjourResponder(&eth0);
    bonjourReset(*second, true);
    const int secondId = second->start(65536);
    ASSERT_GT(secondId, 0);
    EXPECT_TRUE(testbed::eventually(
        [&] {
          TaskMessage probe;
          return sendToTaskById(secondId, probe) < 0;
        },
        5000));
    EXPECT_TRUE(bonjourRunning());
    EXPECT_EQ(bonjourCurrentName(), kInstance);
    ASSERT_TRUE(peer.send(message(0, 0, 1, 0, 0, question("_https._tcp.local", 12)), kGroup));
    EXPECT_TRUE(peer.next([](const Decoded& d) { return answers(d, "_https._tcp.local", 12); },
                          5000, noteGoodbye)
                    .ok);
    EXPECT_FALSE(goodbye);

    // The quit: a goodbye for both PTR records, and the guard is free.
    TaskMessage quit;
    quit.flags = kMsgQuit;
    ASSERT_EQ(sendToTaskById(id, quit), 0);
    const Decoded bye = peer.next(isGoodbye, 5000);
    EXPECT_EQ(mdnstest::lines(bye),
              "1 _https._tcp.local 12 1 0 DYR-6004@ZAV109608._https._tcp.local\n"
              "1 _http._tcp.local 12 1 0 DYR-6004@ZAV109608._http._tcp.local\n");
    EXPECT_TRUE(testbed::eventually([] { return !bonjourRunning(); }, 5000));
  });
  EXPECT_TRUE(passed);
}


TEST_F(MdnsResponderBed, UserNameIsRenamedOnConflictAndSaved) {
  const bool passed = bed_.inDut([&] {
    NetInterface& eth0 = startDevice();
    Param* name = paramTable().find("bonjour_name");
    ASSERT_NE(name, nullptr);
    name->setFromString("Office", -1);
    name->clearModified();
    Querier peer(bed_.peerSocket(AF_INET, SOCK_DGRAM), NetBed::kPeerIp, kMdnsPort, true);
    ASSERT_TRUE(peer.ok());
    ASSERT_GT(startBonjourResponder(&eth0), 0);

    // "Office (2)" is taken on the peer: its probe is answered with another SRV record.
    const std::string taken = "Office (2)._http._tcp.local";
    const Decoded probe = peer.next(
        [&](const Decoded& d) {
          return d.flags == 0 && d.records.size() == 4 && d.records[1].name == taken;
        },
        10000);
    ASSERT_TRUE(probe.ok);
    ASSERT_TRUE(peer.send(message(0, 0x8400, 0, 1, 0,
                                  mdnstest::record(taken, 33, 120,
                                                   mdnstest::srvData(80, "other.local"), 0x8001)),
                          kGroup));
    const Decoded announcement = peer.next(
        [](const Decoded& d) { return d.flags == 0x8400 && d.records.size() == 7; }, 10000);
    ASSERT_TRUE(announcement.ok);
    EXPECT_TRUE(answers(announcement, "Office (3)._http._tcp.local", 33))
        << mdnstest::lines(announcement);
    // The new name is stored at once, and only this parameter's change is taken back.
    EXPECT_TRUE(testbed::eventually(
        [&] {
          return testbed::readFile(bed_.root() + "/etc/params.dat").find("Office (3)") !=
                 std::string::npos;
        },
        5000));
    EXPECT_EQ(paramTable().textOf("bonjour_name"), "Office (3)");
    EXPECT_FALSE(name->modified());
  });
  EXPECT_TRUE(passed);
}


TEST_F(MdnsResponderBed, NetworkChangeKeepsItWhileOnAndEndsItWhenOff) {
  const bool passed = bed_.inDut([&] {
    NetInterface& eth0 = startDevice();
    Querier peer(bed_.peerSocket(AF_INET, SOCK_DGRAM), NetBed::kPeerIp, kMdnsPort, true);
    ASSERT_TRUE(peer.ok());
    const int id = startBonjourResponder(&eth0);
    ASSERT_GT(id, 0);
    ASSERT_TRUE(peer.next([](const Decoded& d) { return d.flags == 0x8400; }, 10000).ok);
    EXPECT_EQ(startBonjourResponder(&eth0), -1);

    TaskMessage changed;
    changed.flags = kMsgNetChanged;
    ASSERT_EQ(sendToTaskById(id, changed), 0);
    // The re-created sockets answer (asked again until they are open); no goodbye meanwhile.
    const std::string host = "ZAV109608.local";
    bool goodbye = false;
    bool answered = false;
    for (int i = 0; i < 20 && !answered; ++i) {
      ASSERT_TRUE(peer.send(message(0, 0, 1, 0, 0, question(host, 1)), kGroup));
      answered = peer.next([&](const Decoded& d) { return answers(d, host, 1); }, 250,
                           [&](const Decoded& d) { goodbye = goodbye || isGoodbye(d); })
                     .ok;
    }
    EXPECT_TRUE(answered);
    EXPECT_FALSE(goodbye);

    Param* bonjour = paramTable().find("bonjour");
    ASSERT_NE(bonjour, nullptr);
    bonjour->setFromString("off", -1);
    ASSERT_EQ(sendToTaskById(id, changed), 0);
    EXPECT_TRUE(peer.next(isGoodbye, 5000).ok);
    EXPECT_TRUE(testbed::eventually([] { return !bonjourRunning(); }, 5000));
  });
  EXPECT_TRUE(passed);
}

}  // namespace
