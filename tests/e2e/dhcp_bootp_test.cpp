// Plain BOOTP from dnsmasq (--bootp-dynamic): the address is applied as "bootp" and the client task
// ends; a BOOTP request sent after a DHCP REQUEST carries none of the REQUEST's options.
#include "dhcp_fixture.h"

namespace {

using namespace dhcptest;

class DhcpBootp : public DhcpBed {
 protected:
  // Waits for the BOOTP lease and the end of the client task.
  void expectBootpLease() {
    ASSERT_TRUE(waitSaved("ip_setby", "bootp", 20000))
        << params() << daemon_.errorText() << serverLog("dnsmasq.log");
    EXPECT_EQ(saved("ip_addr"), kLeased);
    EXPECT_EQ(saved("ip_bootp_addr"), kLeased);
    EXPECT_TRUE(testbed::eventually([&] { return !taskRunning("Bootp"); }, 10000));
  }
  // What every BOOTP request shows: a raw broadcast with nothing but pad bytes after the cookie.
  void expectBootpRequest(const Frame& frame) {
    SCOPED_TRACE(frame.payload);
    EXPECT_EQ(frame.type, 0);
    expectRawBroadcast(frame);
    EXPECT_EQ(frame.ciaddr, "0.0.0.0");
    EXPECT_EQ(frame.payload.substr(472, 8), "63825363");
    EXPECT_EQ(optionArea(frame), std::string(616, '0'));
  }
};

TEST_F(DhcpBootp, WithDhcpOffTheBootpReplyIsAppliedAndTheTaskEnds) {
  startDnsmasq("--bootp-dynamic --dhcp-host=" + mac() + ",198.51.100.50");
  startCapture("bootp.pcap");
  startDaemon({{"ip_dhcp", "off"}, {"ip_bootp", "on"}});
  expectBootpLease();
  const std::vector<Frame> sent = captured(kFromDevice);
  ASSERT_FALSE(sent.empty());
  for (const Frame& frame : sent) expectBootpRequest(frame);
}

TEST_F(DhcpBootp, BootpRequestAfterADhcpRequestHasNoOptionsLeft) {
  // The server ignores DHCP: the REQUEST for the stored address and the DISCOVER go unanswered, and
  // the client turns to BOOTP.
  startDnsmasq("--bootp-dynamic --dhcp-ignore=tag:!bootp --dhcp-host=" + mac() + ",198.51.100.50");
  startCapture("both.pcap");
  const std::string name(40, 'n');
  startDaemon({{"ip_dhcp", "on"},
               {"ip_bootp", "on"},
               {"ip_bootp_addr", "198.51.100.77"},
               {"ip_setby", "http"},
               {"sys_name", name}});
  expectBootpLease();
  const std::vector<Frame> sent = captured(kFromDevice);
  ASSERT_GE(sent.size(), 3u);
  EXPECT_EQ(sent[0].type, 3);
  EXPECT_EQ(sent[0].option(12), hex(name + '\0'));
  EXPECT_EQ(sent[1].type, 1);
  expectBootpRequest(sent[2]);
}

}  // namespace
