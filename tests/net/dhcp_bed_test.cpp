// The DHCP/BOOTP client task in the device namespace of the network test bed, against a fake
// server on port 67 in the peer namespace that answers with hand-built replies: the state table
// (ACK, NAK, OFFER or nothing per state), renewal and rebinding, the restart message, BOOTP, and
// replies that are short, broken or hostile.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "net/dhcp.h"
#include "net/ipsetup.h"
#include "net/netif.h"
#include "netbed.h"
#include "params/table.h"
#include "runtime/netsettings.h"
#include "runtime/task.h"
#include "tests/support/param_testing.h"
#include "tests/support/task_helpers.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes be32(uint32_t value) {
  return {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
          static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
}

Bytes address(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  const auto* p = reinterpret_cast<const uint8_t*>(&a.s_addr);
  return Bytes(p, p + 4);
}

// Options as a byte list: code, then the data (its length is added).
Bytes option(uint8_t code, const Bytes& data) {
  Bytes out{code, static_cast<uint8_t>(data.size())};
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// One message the client sent, with its options.
struct ClientMessage {
  Bytes data;
  std::string from;  // source address
  int type = -1;     // option 53, 0 for BOOTP, -1 when nothing came
  std::map<int, Bytes> options;

  uint16_t flags() const { return static_cast<uint16_t>(data[10] << 8 | data[11]); }
  std::string ciaddr() const {
    char text[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &data[12], text, sizeof text);
  }
};

// The fake server: a UDP socket on port 67 of the peer's link.
class FakeServer {
 public:
  explicit FakeServer(const NetBed& bed) : fd_(bed.peerSocket(AF_INET, SOCK_DGRAM)) {
    const int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    setsockopt(fd_, SOL_SOCKET, SO_BINDTODEVICE, "peer0", 6);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(67);
    ready_ = bind(fd_, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0;
  }
  ~FakeServer() { close(fd_); }
  bool ready() const { return ready_; }

  // The next message of the client; type -1 when none came within the (loose) limit.
  ClientMessage next(int seconds = 40) {
    ClientMessage message;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, seconds * 1000) != 1) return message;
    uint8_t buffer[2048];
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const ssize_t n =
        recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 240) return message;
    message.data.assign(buffer, buffer + n);
    char text[INET_ADDRSTRLEN];
    message.from = inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    message.type = dhcpMessageType(buffer, static_cast<size_t>(n));
    for (size_t at = 240; at + 1 < message.data.size() && buffer[at] != 255;) {
      if (buffer[at] == 0) {
        ++at;
        continue;
      }
      message.options[buffer[at]] = Bytes(buffer + at + 2, buffer + at + 2 + buffer[at + 1]);
      at += 2 + buffer[at + 1];
    }
    return message;
  }

  // A reply to the request: op 2, its xid and chaddr, yiaddr, the server as siaddr, the type
  // (0: none, a BOOTP reply) and the options; sent to 255.255.255.255:68, cut to length when
  // given.
  void answer(const ClientMessage& request, int type, const char* yiaddr, const Bytes& options,
              size_t length = 0) {
    Bytes reply(240);
    reply[0] = 2;
    reply[1] = 1;
    reply[2] = 6;
    memcpy(&reply[4], &request.data[4], 4);
    memcpy(&reply[16], address(yiaddr).data(), 4);
    memcpy(&reply[20], address(NetBed::kPeerIp).data(), 4);
    memcpy(&reply[28], &request.data[28], 16);
    memcpy(&reply[236], "\x63\x82\x53\x63", 4);
    if (type) {
      const Bytes typeOption = option(53, {static_cast<uint8_t>(type)});
      reply.insert(reply.end(), typeOption.begin(), typeOption.end());
    }
    reply.insert(reply.end(), options.begin(), options.end());
    if (length) reply.resize(length);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(68);
    to.sin_addr.s_addr = INADDR_BROADCAST;
    sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }

 private:
  int fd_;
  bool ready_ = false;
};

// The parameter store of the demo model in the calling child, the device at 198.51.100.1.
class ClientStore : public kvdtest::NetParamStore {
 public:
  ClientStore() {
    set("ip_addr", NetBed::kDutIp);
    set("sys_name", "kvd-lab");
    paramTable().resetModified();
  }
};

const Bytes kServerId = option(54, address(NetBed::kPeerIp));

// The lease options of an ACK: mask, router, two DNS servers, domain, host name, NTP server.
Bytes settingsOptions() {
  return join({option(1, address("255.255.255.0")), option(3, address(NetBed::kPeerIp)),
               option(6, join({address("198.51.100.7"), address("198.51.100.8")})),
               option(15, {'l', 'a', 'b', '.', 't', 'e', 's', 't'}),
               option(12, {'k', 'v', 'd', '-', 'l', 'e', 'a', 's', 'e', 'd'}),
               option(42, address(NetBed::kPeerIp))});
}

Bytes leaseOption(uint32_t seconds) { return option(51, be32(seconds)); }

// DISCOVER, OFFER, REQUEST and ACK with the ACK's extra options: the client is bound to
// 198.51.100.50.
// DISCOVER answered by an OFFER of 198.51.100.50 with the options; the REQUEST that follows
// (type -1 when something else came).
ClientMessage offerAndRequest(FakeServer& server, const Bytes& offerOptions) {
  const ClientMessage discover = server.next();
  EXPECT_EQ(discover.type, kDhcpDiscover);
  if (discover.type != kDhcpDiscover) return {};
  server.answer(discover, kDhcpOffer, "198.51.100.50", offerOptions);
  ClientMessage request = server.next();
  EXPECT_EQ(request.type, kDhcpRequest);
  if (request.type != kDhcpRequest) return {};
  return request;
}

void bindLease(FakeServer& server, const Bytes& ackOptions) {
  const ClientMessage request = offerAndRequest(server, join({kServerId, leaseOption(3600)}));
  ASSERT_EQ(request.type, kDhcpRequest);
  server.answer(request, kDhcpAck, "198.51.100.50", join({kServerId, ackOptions}));
  ASSERT_TRUE(eventually([] { return ClientStore::text("ip_addr") == "198.51.100.50"; }, 30000));
}

bool clientRunning() {
  bool found = false;
  forEachTask([&](Task& task) { found |= strcmp(task.name(), "Bootp") == 0; });
  return found;
}

int postToClient(uint32_t flags) {
  TaskMessage message;
  message.flags = flags;
  return sendToTaskByName("Bootp", message);
}

class DhcpBed : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(bed_.ready()); }

  // Runs body in the device namespace with the store, the interface and a fake server ready;
  // prepare may change the store before the client starts.
  void run(const std::function<void(FakeServer&)>& body,
           const std::function<void()>& prepare = {}) {
    EXPECT_TRUE(bed_.inDut(
        [&] {
          ClientStore store;
          ASSERT_EQ(eth0Interface().openSocket(), 1);
          if (prepare) prepare();
          paramTable().resetModified();
          FakeServer server(bed_);
          ASSERT_TRUE(server.ready());
          ASSERT_GE(startBootpClient(&eth0Interface()), 0);
          body(server);
        },
        "", 240));
  }

  // Runs body in the device namespace with the client started against a real server in the
  // peer, the protocol named by off switched off.
  void runAgainstServer(const char* off, const std::function<void()>& body) {
    EXPECT_TRUE(bed_.inDut(
        [&] {
          ClientStore store;
          ClientStore::set(off, "off");
          ASSERT_EQ(eth0Interface().openSocket(), 1);
          ASSERT_GE(startBootpClient(&eth0Interface()), 0);
          body();
        },
        "", 120));
  }

  NetBed bed_;
};

TEST_F(DhcpBed, LeaseIsAppliedAndARestartDiscoversAgain) {
  run([](FakeServer& server) {
    const ClientMessage discover = server.next();
    ASSERT_EQ(discover.type, kDhcpDiscover);
    EXPECT_EQ(discover.from, "0.0.0.0");
    EXPECT_EQ(discover.flags(), 0x8000);
    EXPECT_EQ(discover.options.at(12), (Bytes{'k', 'v', 'd', '-', 'l', 'a', 'b', 0}));
    EXPECT_EQ(discover.options.at(61).size(), 7u);
    EXPECT_EQ(discover.options.count(50), 0u);

    // Another client's reply and one to an old xid are not taken.
    ClientMessage other = discover;
    other.data[28] ^= 1;
    server.answer(other, kDhcpOffer, "198.51.100.66", kServerId);
    other = discover;
    other.data[7] ^= 1;
    server.answer(other, kDhcpOffer, "198.51.100.67", kServerId);
    // A reply of another type does not end the wait for an OFFER.
    server.answer(discover, kDhcpAck, "198.51.100.68", kServerId);
    server.answer(discover, kDhcpOffer, "198.51.100.50", join({kServerId, leaseOption(3600)}));
    const ClientMessage request = server.next();
    ASSERT_EQ(request.type, kDhcpRequest);
    EXPECT_EQ(request.flags(), 0x8000);
    EXPECT_EQ(request.ciaddr(), "0.0.0.0");
    EXPECT_EQ(request.options.at(50), address("198.51.100.50"));
    EXPECT_EQ(request.options.at(54), address(NetBed::kPeerIp));

    // Nor does one of another type end the wait for the ACK.
    server.answer(request, kDhcpOffer, "198.51.100.69", kServerId);
    server.answer(request, kDhcpAck, "198.51.100.50",
                  join({kServerId, settingsOptions(), leaseOption(0xFFFFFFFF)}));
    // The lease's settings are stored first, then the address, the mask and last the gateway.
    ASSERT_TRUE(eventually([] { return ClientStore::text("ip_addr") == "198.51.100.50"; }, 30000));
    EXPECT_TRUE(eventually([] { return ClientStore::text("ip_gate") == NetBed::kPeerIp; }));
    const std::map<std::string, std::string> expected = {{"ntp_server", NetBed::kPeerIp},
                                                         {"ip_setby", "dhcp"},
                                                         {"ip_mask", "255.255.255.0"},
                                                         {"ip_gate", NetBed::kPeerIp},
                                                         {"ip_bootp_addr", "198.51.100.50"},
                                                         {"dns_primary", "198.51.100.7"},
                                                         {"dns_secondary", "198.51.100.8"},
                                                         {"dns_domain", "lab.test"},
                                                         {"sys_name", "kvd-leased"}};
    for (const auto& [name, value] : expected)
      EXPECT_EQ(ClientStore::text(name.c_str()), value) << name;
    EXPECT_EQ(NetBed::ipv4ByLabel()["eth0"], "198.51.100.50/24");
    EXPECT_EQ(dhcpLease().offered.load(), inet_addr("198.51.100.50"));
    EXPECT_EQ(dhcpLease().serverId.load(), inet_addr(NetBed::kPeerIp));
    EXPECT_EQ(dhcpLease().seconds.load(), 0u) << "infinite";

    // An infinite lease is not renewed, but the WLAN-up message starts over, now asking for the
    // leased address.
    ASSERT_EQ(postToClient(kMsgWlanUp), 1);
    const ClientMessage again = server.next();
    ASSERT_EQ(again.type, kDhcpDiscover);
    EXPECT_EQ(again.options.at(50), address("198.51.100.50"));
    EXPECT_EQ(again.options.at(55).front(), 50);
  });
}

TEST_F(DhcpBed, NakWhileRequestingStartsOverWithoutZeroConf) {
  run(
      [](FakeServer& server) {
        const ClientMessage request = offerAndRequest(server, kServerId);
        ASSERT_EQ(request.type, kDhcpRequest);
        server.answer(request, kDhcpNak, "0.0.0.0", kServerId);
        EXPECT_EQ(server.next().type, kDhcpDiscover);
        EXPECT_EQ(ClientStore::text("ip_addr"), NetBed::kDutIp);
        EXPECT_EQ(ClientStore::text("ip_setby"), "dhcp");
      },
      [] { ClientStore::set("ip_setby", "dhcp"); });
}

TEST_F(DhcpBed, NakOnRebootFallsBackToZeroConfOnlyForALeasedAddress) {
  for (const char* setBy : {"dhcp", "http"}) {
    SCOPED_TRACE(setBy);
    run(
        [&](FakeServer& server) {
          // A stored lease: the first message asks for it by a broadcast REQUEST.
          const ClientMessage request = server.next();
          ASSERT_EQ(request.type, kDhcpRequest);
          EXPECT_EQ(request.flags(), 0x8000);
          EXPECT_EQ(request.ciaddr(), "0.0.0.0");
          EXPECT_EQ(request.options.at(50), address("198.51.100.50"));
          server.answer(request, kDhcpNak, "0.0.0.0", kServerId);
          const ClientMessage discover = server.next();
          EXPECT_EQ(discover.type, kDhcpDiscover);
          if (std::string(setBy) == "dhcp") {
            EXPECT_EQ(ClientStore::text("ip_addr").rfind("169.254.", 0), 0u)
                << ClientStore::text("ip_addr");
            EXPECT_EQ(ClientStore::text("ip_setby"), "zconf");
            EXPECT_EQ(ClientStore::text("ip_bootp_addr"), "0.0.0.0");
            EXPECT_EQ(discover.options.count(50), 0u);
          } else {
            EXPECT_EQ(ClientStore::text("ip_addr"), NetBed::kDutIp);
            EXPECT_EQ(ClientStore::text("ip_setby"), "http");
          }
        },
        [&] {
          ClientStore::set("ip_setby", setBy);
          ClientStore::set("ip_bootp_addr", "198.51.100.50");
        });
  }
}

TEST_F(DhcpBed, ShortLeaseIsRenewedThenReboundThenLost) {
  run([](FakeServer& server) {
    // A 1 s lease whose T1 lies beyond T2: the defaults apply and every wait lasts 1 s.
    bindLease(server, join({leaseOption(1), option(58, be32(5)), option(59, be32(2))}));
    const ClientMessage renew = server.next();
    ASSERT_EQ(renew.type, kDhcpRequest);
    EXPECT_EQ(renew.from, "198.51.100.50") << "unicast";
    EXPECT_EQ(renew.flags(), 0);
    EXPECT_EQ(renew.ciaddr(), "198.51.100.50");
    const ClientMessage rebind = server.next();
    ASSERT_EQ(rebind.type, kDhcpRequest);
    EXPECT_EQ(rebind.from, "0.0.0.0") << "raw broadcast";
    EXPECT_EQ(rebind.flags(), 0x8000);
    EXPECT_EQ(rebind.ciaddr(), "198.51.100.50");
    // No answer: ZeroConf, then DISCOVER.
    EXPECT_EQ(server.next().type, kDhcpDiscover);
    EXPECT_EQ(ClientStore::text("ip_addr").rfind("169.254.", 0), 0u)
        << ClientStore::text("ip_addr");
    EXPECT_EQ(ClientStore::text("ip_setby"), "zconf");
  });
}

TEST_F(DhcpBed, AnswersWhileRenewing) {
  // T1 2 s, T2 8 s: the answer to a renewal has 6 s to arrive.
  const Bytes timers = join({leaseOption(10), option(58, be32(2)), option(59, be32(8))});
  // Without BOOTP a given-up lease goes straight back to DISCOVER.
  const auto noBootp = [] { ClientStore::set("ip_bootp", "off"); };
  // An ACK renews; a NAK falls back to ZeroConf.
  run(
      [&](FakeServer& server) {
        bindLease(server, timers);
        ClientMessage renew = server.next();
        ASSERT_EQ(renew.type, kDhcpRequest);
        server.answer(renew, kDhcpAck, "198.51.100.50", join({kServerId, timers}));
        renew = server.next();
        ASSERT_EQ(renew.type, kDhcpRequest) << "renewed, so renewing again";
        EXPECT_EQ(renew.flags(), 0);
        server.answer(renew, kDhcpNak, "0.0.0.0", kServerId);
        EXPECT_EQ(server.next().type, kDhcpDiscover);
        EXPECT_EQ(ClientStore::text("ip_addr").rfind("169.254.", 0), 0u)
            << ClientStore::text("ip_addr");
      },
      noBootp);
  // An address set by another source meanwhile: the lease is given up, the address stays.
  run(
      [&](FakeServer& server) {
        bindLease(server, timers);
        NetAddress other;
        other.fromText("198.51.100.77");
        ASSERT_EQ(applyIpAddress(other, eth0Interface(), "http", true), 1);
        const ClientMessage renew = server.next();
        ASSERT_EQ(renew.type, kDhcpRequest);
        server.answer(renew, kDhcpAck, "198.51.100.50", join({kServerId, timers}));
        EXPECT_EQ(server.next().type, kDhcpDiscover);
        EXPECT_EQ(ClientStore::text("ip_addr"), "198.51.100.77");
        EXPECT_EQ(ClientStore::text("ip_setby"), "http");
      },
      noBootp);
}

TEST_F(DhcpBed, HostileRepliesAreBoundedAndTheRenewalComes) {
  run([](FakeServer& server) {
    const ClientMessage request = offerAndRequest(server, kServerId);
    ASSERT_EQ(request.type, kDhcpRequest);
    // A 100-byte ACK, then one whose options run past the datagram, with an option 6 of 5
    // bytes, a newline in the host name and T1 > T2 on a 1 s lease.
    server.answer(request, kDhcpAck, "198.51.100.51", kServerId, 100);
    Bytes hostile = join({kServerId, option(6, join({address("198.51.100.7"), Bytes{198}})),
                          option(12, {'e', 'v', 'i', 'l', '\n', 'x'}), leaseOption(1),
                          option(58, be32(9)), option(59, be32(3)), Bytes{15, 200, 'a', 'b'}});
    server.answer(request, kDhcpAck, "198.51.100.50", hostile);
    ASSERT_TRUE(eventually([] { return ClientStore::text("ip_addr") == "198.51.100.50"; }, 30000));
    EXPECT_EQ(ClientStore::text("sys_name"), "kvd-lab") << "the store refuses the newline";
    EXPECT_EQ(ClientStore::text("dns_primary"), "198.51.100.7");
    EXPECT_EQ(ClientStore::text("dns_secondary"), "0.0.0.0");
    EXPECT_EQ(ClientStore::text("dns_domain"), "") << "option 15 did not fit";
    const ClientMessage renew = server.next();
    EXPECT_EQ(renew.type, kDhcpRequest);
    EXPECT_EQ(renew.from, "198.51.100.50");
  });
}

TEST_F(DhcpBed, BootpAfterFailedDhcpSendsNoOptionsAndEndsTheTask) {
  run(
      [](FakeServer& server) {
        // DISCOVER, OFFER, REQUEST (with the long name) unanswered, DISCOVER unanswered: the
        // client turns to BOOTP.
        const ClientMessage request = offerAndRequest(server, kServerId);
        ASSERT_EQ(request.type, kDhcpRequest);
        EXPECT_EQ(request.options.at(12).size(), 41u);
        EXPECT_EQ(server.next().type, kDhcpDiscover);
        const ClientMessage bootp = server.next();
        ASSERT_EQ(bootp.type, 0);
        EXPECT_EQ(bootp.ciaddr(), "0.0.0.0");
        EXPECT_EQ(Bytes(bootp.data.begin() + 240, bootp.data.end()), Bytes(308, 0));
        server.answer(bootp, 0, "198.51.100.60", option(1, address("255.255.255.0")));
        ASSERT_TRUE(
            eventually([] { return ClientStore::text("ip_addr") == "198.51.100.60"; }, 30000));
        EXPECT_EQ(ClientStore::text("ip_setby"), "bootp");
        EXPECT_EQ(ClientStore::text("ip_bootp_addr"), "198.51.100.60");
        EXPECT_TRUE(eventually([] { return !clientRunning(); }, 30000));
      },
      [] { ClientStore::set("sys_name", std::string(40, 'n').c_str()); });
}

TEST_F(DhcpBed, BootpOnlyAsksAtOnce) {
  run(
      [](FakeServer& server) {
        const ClientMessage bootp = server.next();
        ASSERT_EQ(bootp.type, 0);
        EXPECT_EQ(bootp.flags(), 0x8000);
        server.answer(bootp, 0, "198.51.100.61", {});
        ASSERT_TRUE(
            eventually([] { return ClientStore::text("ip_addr") == "198.51.100.61"; }, 30000));
        EXPECT_EQ(ClientStore::text("ip_setby"), "bootp");
        EXPECT_TRUE(eventually([] { return !clientRunning(); }, 30000));
      },
      [] { ClientStore::set("ip_dhcp", "off"); });
}

}  // namespace

namespace {

// The dnsmasq of the peer on peer0 with the extra arguments.
void spawnDnsmasq(NetBed& bed, std::vector<std::string> extra) {
  std::vector<std::string> argv = {
      "dnsmasq",           "-k",         "--conf-file=/dev/null",
      "--no-resolv",       "--no-hosts", "--user=root",
      "--pid-file=",       "--port=0",   "--bind-interfaces",
      "--interface=peer0", "--no-ping",  "--dhcp-leasefile=" + bed.root() + "/dnsmasq.leases"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  bed.spawnProgramInPeer(argv);
  // A BOOTP client asks only every 120 s: the server must be listening before it starts.
  EXPECT_TRUE(eventually(
      [&] {
        return NetBed::capture("ip netns exec " + bed.peer() + " ss -Hlun 'sport = :67'")
                   .find(":67") != std::string::npos;
      },
      20000));
}

// dnsmasq in the peer hands out 198.51.100.50 to the device's MAC, with DNS servers, domain and
// NTP server: the client takes the lease and a restart asks for it again.
TEST_F(DhcpBed, LeaseFromDnsmasq) {
  const std::string mac =
      NetBed::capture("ip -n " + bed_.dut() + " -br link show eth0 | awk '{print $3}'");
  ASSERT_FALSE(mac.empty());
  spawnDnsmasq(bed_, {"--dhcp-range=198.51.100.40,198.51.100.60,255.255.255.0,1h",
                      "--dhcp-host=" + mac.substr(0, mac.find('\n')) + ",198.51.100.50",
                      "--domain=lab.test", "--dhcp-option=6,198.51.100.7,198.51.100.8",
                      "--dhcp-option=42,198.51.100.2", "--dhcp-option=3,198.51.100.2"});
  runAgainstServer("ip_bootp", [&] {
    ASSERT_TRUE(eventually([] { return ClientStore::text("ip_addr") == "198.51.100.50"; }, 60000));
    // The gateway is stored last.
    EXPECT_TRUE(eventually([] { return ClientStore::text("ip_gate") == NetBed::kPeerIp; }));
    EXPECT_EQ(ClientStore::text("ip_setby"), "dhcp");
    EXPECT_EQ(ClientStore::text("dns_primary"), "198.51.100.7");
    EXPECT_EQ(ClientStore::text("dns_secondary"), "198.51.100.8");
    EXPECT_EQ(ClientStore::text("dns_domain"), "lab.test");
    EXPECT_EQ(ClientStore::text("ntp_server"), NetBed::kPeerIp);
    EXPECT_EQ(ClientStore::text("ip_bootp_addr"), "198.51.100.50");
    EXPECT_EQ(dhcpLease().seconds.load(), 3600u);
  });
}

// With DHCP off, dnsmasq's dynamic BOOTP answers the plain BOOTP request: applied as "bootp",
// and the task ends.
TEST_F(DhcpBed, BootpLeaseFromDnsmasq) {
  spawnDnsmasq(bed_,
               {"--dhcp-range=198.51.100.40,198.51.100.60,255.255.255.0,1h", "--bootp-dynamic"});
  runAgainstServer("ip_dhcp", [&] {
    ASSERT_TRUE(eventually([] { return ClientStore::text("ip_setby") == "bootp"; }, 60000));
    EXPECT_EQ(ClientStore::text("ip_addr").rfind("198.51.100.", 0), 0u);
    EXPECT_NE(ClientStore::text("ip_addr"), NetBed::kDutIp);
    EXPECT_TRUE(eventually([] { return !clientRunning(); }, 30000));
  });
}

}  // namespace

namespace {

// isc-dhcp-server in the peer with a 6 s lease, T1 2 s and T2 4 s: the client renews by unicast
// and the server's ACK keeps the lease going (the lease start moves on).
TEST_F(DhcpBed, LeaseFromIscDhcpdIsRenewed) {
  const std::string conf = bed_.root() + "/dhcpd.conf";
  const std::string leases = bed_.root() + "/dhcpd.leases";
  kvdtest::writeFile(conf,
                     "authoritative;\n"
                     "default-lease-time 6; max-lease-time 6; min-lease-time 6;\n"
                     "option dhcp-renewal-time 2; option dhcp-rebinding-time 4;\n"
                     "subnet 198.51.100.0 netmask 255.255.255.0 {\n"
                     "  range 198.51.100.50 198.51.100.50;\n"
                     "  option routers 198.51.100.2;\n"
                     "}\n");
  kvdtest::writeFile(leases, "");
  bed_.spawnProgramInPeer({"dhcpd", "-f", "-4", "-q", "-cf", conf, "-lf", leases, "-pf",
                           bed_.root() + "/dhcpd.pid", "peer0"});
  runAgainstServer("ip_bootp", [&] {
    ASSERT_TRUE(eventually([] { return ClientStore::text("ip_addr") == "198.51.100.50"; }, 60000));
    EXPECT_EQ(dhcpLease().seconds.load(), 6u);
    // Two renewals later the lease still stands and was never given up.
    for (int renewal = 0; renewal < 2; ++renewal) {
      const int64_t start = dhcpLease().start.load();
      EXPECT_TRUE(eventually([&] { return dhcpLease().start.load() != start; }, 30000)) << renewal;
    }
    EXPECT_EQ(ClientStore::text("ip_addr"), "198.51.100.50");
    EXPECT_EQ(ClientStore::text("ip_setby"), "dhcp");
  });
}

}  // namespace
