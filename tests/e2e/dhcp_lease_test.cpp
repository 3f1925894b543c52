// A lease from dnsmasq in the peer namespace: what the daemon stores and writes, the frames it
// sends, and the request for the same address at the next start.
#include <signal.h>

#include "dhcp_fixture.h"

namespace {

using namespace dhcptest;

class DhcpLease : public DhcpBed {};

TEST_F(DhcpLease, DnsmasqLeaseIsStoredAndAskedForAgainAtTheNextStart) {
  startDnsmasq("--dhcp-host=" + mac() + ",198.51.100.50,kvd-lab --domain=lab.example " +
               "--dhcp-option=option:router,198.51.100.2 " +
               "--dhcp-option=option:dns-server,198.51.100.2,203.0.113.53 " +
               "--dhcp-option=option:ntp-server,198.51.100.2");
  startCapture("first.pcap");
  startDaemon({{"sys_name", "kvd-before"}, {"ip_gate", "0.0.0.0"}});
  ASSERT_TRUE(waitSaved("ip_setby", "dhcp", 30000))
      << params() << daemon_.errorText() << serverLog("dnsmasq.log");

  EXPECT_EQ(saved("ip_addr"), kLeased);
  EXPECT_EQ(saved("ip_mask"), "255.255.255.0");
  EXPECT_EQ(saved("ip_gate"), kPeerIp);
  EXPECT_EQ(saved("dns_primary"), kPeerIp);
  EXPECT_EQ(saved("dns_secondary"), "203.0.113.53");
  EXPECT_EQ(saved("dns_domain"), "lab.example");
  EXPECT_EQ(saved("sys_name"), "kvd-lab");
  EXPECT_EQ(saved("ntp_server"), kPeerIp);
  EXPECT_EQ(saved("ip_bootp_addr"), kLeased);
  // A DHCP lease is renewed: the client task stays.
  EXPECT_TRUE(taskRunning("Bootp"));
  // The resolver file under the root follows the saved lease.
  EXPECT_TRUE(testbed::eventually(
      [&] {
        const std::string resolv = testbed::readFile(bed_.path("/etc/resolv.conf"));
        return resolv.find(
                   "search     lab.example\nnameserver 198.51.100.2\n"
                   "nameserver 203.0.113.53\n") != std::string::npos;
      },
      10000))
      << testbed::readFile(bed_.path("/etc/resolv.conf"));
  std::string address;
  bed_.run("dut", "ip -o -4 addr show dev eth0", &address);
  EXPECT_NE(address.find("198.51.100.50/24"), std::string::npos) << address;

  const std::vector<Frame> first = captured(kFromDevice);
  ASSERT_GE(first.size(), 2u);
  EXPECT_EQ(first[0].type, 1);  // DISCOVER
  EXPECT_EQ(first[0].option(12), hex(std::string("kvd-before") + '\0'));
  bool request = false;
  for (const Frame& frame : first) {
    SCOPED_TRACE(frame.payload);
    expectRawBroadcast(frame);
    EXPECT_EQ(frame.option(61), "01" + macHex());
    // The host name is sent with its terminating NUL.
    const std::string name = frame.option(12);
    EXPECT_TRUE(name.size() > 2 && name.substr(name.size() - 2) == "00") << name;
    if (frame.type == 3) {
      request = true;
      EXPECT_EQ(frame.option(50), hex("\xc6\x33\x64\x32"));  // 198.51.100.50
    }
  }
  EXPECT_TRUE(request);

  daemon_.signal(SIGTERM);
  ASSERT_EQ(daemon_.waitExit(), 0) << daemon_.errorText();

  // The next start asks for the stored address first, by a broadcast REQUEST without server.
  const std::string ack = "DHCPACK(peer0) 198.51.100.50";
  const int acks = count(serverLog("dnsmasq.log"), ack);
  startCapture("second.pcap");
  restartDaemon();
  ASSERT_TRUE(
      testbed::eventually([&] { return count(serverLog("dnsmasq.log"), ack) > acks; }, 30000))
      << serverLog("dnsmasq.log") << daemon_.errorText();
  const std::vector<Frame> second = captured(kFromDevice);
  ASSERT_FALSE(second.empty()) << serverLog("dnsmasq.log");
  EXPECT_EQ(second[0].type, 3);
  EXPECT_EQ(second[0].flags, "0x8000");
  EXPECT_EQ(second[0].destination, "255.255.255.255");
  EXPECT_EQ(second[0].ciaddr, "0.0.0.0");
  EXPECT_EQ(second[0].option(50), hex("\xc6\x33\x64\x32"));
  EXPECT_EQ(second[0].options.count(54), 0u);
  EXPECT_EQ(saved("ip_addr"), kLeased);
  EXPECT_EQ(saved("ip_setby"), "dhcp");
}

}  // namespace
