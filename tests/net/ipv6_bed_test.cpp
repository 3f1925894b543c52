// The IPv6 set-up in the device namespace of the network test bed: the kernel's switches, the
// static address and on-link route, and their removal.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>

#include "net/ipv6.h"
#include "net/netif.h"
#include "netbed.h"
#include "tests/support/param_testing.h"

namespace {

using kvdtest::NetParamStore;

std::string conf(const std::string& tunable) {
  return kvdtest::readFile("/proc/sys/net/ipv6/conf/" + tunable);
}

// The global IPv6 addresses of eth0 ("<address>/<length>" each followed by a blank).
std::string eth0Addresses() {
  std::istringstream words(NetBed::capture("ip -6 -o addr show dev eth0 scope global"));
  std::string word, addresses;
  while (words >> word)
    if (word == "inet6" && words >> word) addresses += word + " ";
  return addresses;
}

// The line of `ip -6 route` for the destination on eth0; empty when there is none.
std::string eth0Route(const std::string& destination) {
  std::istringstream lines(NetBed::capture("ip -6 route show dev eth0"));
  std::string line;
  while (std::getline(lines, line))
    if (line.rfind(destination + " ", 0) == 0) return line;
  return "";
}

// The store's static IPv6 settings.
void setStatic(const char* address, const char* prefixLength, const char* gate) {
  NetParamStore::set("ipv6_addr", address);
  NetParamStore::set("ipv6_plen", prefixLength);
  NetParamStore::set("ipv6_gate", gate);
}

// What the orderly exit does.
void removeStatic(NetInterface& eth0) {
  setIpv6Address(eth0, false);
  setIpv6GatewayRoute(eth0, false);
}

class Ipv6Bed : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(bed_.ready()); }

  // Runs body in the device namespace with the demo store and eth0 holding no global IPv6 address
  // (the bed's own is taken away).
  void run(const std::function<void(NetInterface&)>& body) {
    EXPECT_TRUE(bed_.inDut([&] {
      NetParamStore store;
      ASSERT_EQ(NetBed::shell("ip -6 addr flush dev eth0 scope global"), 0);
      ASSERT_EQ(eth0Addresses(), "");
      body(eth0Interface());
    }));
  }

  NetBed bed_;
};

TEST_F(Ipv6Bed, SetupInstallsAddressAndOnLinkRouteAndExitRemovesExactlyThose) {
  run([](NetInterface& eth0) {
    setStatic("fd42:6b76:64::1", "64", "2001:db8:5::1");
    setupIpv6(eth0);
    EXPECT_EQ(eth0Addresses(), "fd42:6b76:64::1/64 ");
    const std::string route = eth0Route("2001:db8:5::/64");
    EXPECT_NE(route.find(" metric 1 "), std::string::npos) << route;

    // The settings change after start-up; the exit still removes what start-up installed, and an
    // address the kernel holds under the new values stays.
    setStatic("fd42:6b76:64::7", "48", "2001:db8:6::1");
    ASSERT_EQ(NetBed::shell("ip -6 addr add fd42:6b76:64::7/48 dev eth0 nodad"), 0);
    removeStatic(eth0);
    EXPECT_EQ(eth0Addresses(), "fd42:6b76:64::7/48 ");
    EXPECT_EQ(eth0Route("2001:db8:5::/64"), "");
  });
}

TEST_F(Ipv6Bed, UnsetAddressAndTargetInstallNothingAndNothingInstalledIsNothingRemoved) {
  run([](NetInterface& eth0) {
    const std::string routes = NetBed::capture("ip -6 route show dev eth0");
    setupIpv6(eth0);  // the defaults: :: and ::
    EXPECT_EQ(eth0Addresses(), "");
    EXPECT_EQ(NetBed::capture("ip -6 route show dev eth0"), routes);

    // Nothing was installed: the exit leaves an address and route of the current values alone.
    ASSERT_EQ(NetBed::shell("ip -6 addr add fd42:6b76:64::1/64 dev eth0 nodad"), 0);
    ASSERT_EQ(NetBed::shell("ip -6 route add 2001:db8:5::/64 dev eth0 metric 1"), 0);
    setStatic("fd42:6b76:64::1", "64", "2001:db8:5::1");
    removeStatic(eth0);
    EXPECT_EQ(eth0Addresses(), "fd42:6b76:64::1/64 ");
    EXPECT_NE(eth0Route("2001:db8:5::/64"), "");
  });
}

TEST_F(Ipv6Bed, AutoconfigurationFollowsTheSwitchAndTheKernelSwitchFollowsEnabled) {
  run([](NetInterface& eth0) {
    for (const char* value : {"off", "on"}) {
      NetParamStore::set("ipv6_auto", value);
      setupIpv6(eth0);
      const std::string expected = value == std::string("on") ? "1\n" : "0\n";
      EXPECT_EQ(conf("eth0/autoconf"), expected) << value;
      EXPECT_EQ(conf("eth0/accept_ra"), expected) << value;
    }
    setIpv6Enabled(eth0, false);
    EXPECT_EQ(conf("all/disable_ipv6"), "1\n");
    setIpv6Enabled(eth0, true);
    EXPECT_EQ(conf("all/disable_ipv6"), "0\n");
  });
}

}  // namespace
