// A NAK from an authoritative dnsmasq to the request for the stored address: the ZeroConf fall-back
// comes only when the address came from DHCP, and the client starts over with DISCOVER.
#include "dhcp_fixture.h"

namespace {

using namespace dhcptest;

class DhcpNak : public DhcpBed, public ::testing::WithParamInterface<const char*> {};

TEST_P(DhcpNak, ZeroConfOnlyForAnAddressFromDhcp) {
  const std::string origin = GetParam();
  startDnsmasq("--dhcp-authoritative");
  // 198.51.100.99 lies outside the server's range.
  startDaemon(
      {{"ip_addr", "198.51.100.99"}, {"ip_bootp_addr", "198.51.100.99"}, {"ip_setby", origin}});
  ASSERT_TRUE(testbed::eventually(
      [&] {
        return serverLog("dnsmasq.log").find("DHCPNAK(peer0) 198.51.100.99") != std::string::npos;
      },
      10000))
      << serverLog("dnsmasq.log") << daemon_.errorText();
  // After the NAK the client asks for a new lease by DISCOVER.
  ASSERT_TRUE(testbed::eventually(
      [&] {
        return serverLog("dnsmasq.log").find("DHCPACK(peer0)") != std::string::npos &&
               saved("ip_setby") == "dhcp";
      },
      20000))
      << serverLog("dnsmasq.log") << daemon_.errorText() << params();
  EXPECT_EQ(hasZeroConfLine(daemon_.errorText()), origin == "dhcp") << daemon_.errorText();
  EXPECT_EQ(count(daemon_.errorText(), kZeroConfLine), origin == "dhcp" ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Origins, DhcpNak, ::testing::Values("dhcp", "http"));

}  // namespace
