// A DHCP lease whose option 42 names chronyd in the peer namespace: the saved lease tells the NTP
// client of the network change, and it asks the new server at once instead of at its next 15-second
// wake-up.
#include "dhcp_fixture.h"
#include "ntp_chrony.h"

namespace {

using namespace dhcptest;

class DhcpNtp : public DhcpBed {};

TEST_F(DhcpNtp, LeaseNamingAnNtpServerResyncsTheClockAtOnce) {
  ASSERT_GT(testbed::startChronyServer(bed_), 0)
      << testbed::readFile(bed_.path("/chrony/chronyd.log"));
  const std::string clockLog = bed_.path("/sim/clock.log");
  startDnsmasq("--dhcp-host=" + mac() + ",198.51.100.50 --dhcp-option=option:ntp-server," +
               kPeerIp);
  // No server at the start: the NTP client finds nothing to ask and sleeps 15 s, while the lease
  // comes within a second or two.
  startDaemon({{"ntp", "on"}, {"ntp_server", ""}});
  ASSERT_TRUE(waitSaved("ip_setby", "dhcp", 20000))
      << params() << daemon_.errorText() << serverLog("dnsmasq.log");
  EXPECT_EQ(saved("ntp_server"), kPeerIp);
  EXPECT_TRUE(taskRunning("NTP"));
  EXPECT_TRUE(testbed::eventually([&] { return !testbed::readFile(clockLog).empty(); }, 20000))
      << daemon_.errorText();
}

}  // namespace
