// The IPv6 route list of the settings page over route tables in files, and the address reader.
#include "net/ipv6.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <thread>

#include "net/netif.h"
#include "tests/support/param_testing.h"

namespace {

using Vars = std::map<std::string, std::string>;

std::string fixture(const char* name) {
  return std::string(KVD_SOURCE_DIR) + "/tests/fixtures/net/" + name;
}

// The page variables that listIpv6Routes sets for the interface, and its result into result.
Vars listRoutes(const char* ifname, const std::string& file, int* result) {
  NetInterface iface(ifname);
  Vars vars;
  *result = listIpv6Routes(iface, file.c_str(), [&](const char* name, const char* value) {
    EXPECT_TRUE(vars.emplace(name, value).second) << name << " set twice";
  });
  return vars;
}

struct RouteCase {
  const char* name;
  const char* file;
  const char* ifname;
  Vars expected;
};

void PrintTo(const RouteCase& c, std::ostream* out) { *out << c.name; }

class RouteList : public ::testing::TestWithParam<RouteCase> {};

// Only lines that are up and on the interface itself (not eth0.5) are kept, in canonical form; the
// count is set however the listing ends.
TEST_P(RouteList, KeepsTheInterfacesUpRoutesAndAlwaysSetsTheCount) {
  const RouteCase& c = GetParam();
  int result = -2;
  EXPECT_EQ(listRoutes(c.ifname, fixture(c.file), &result), c.expected);
  EXPECT_EQ(result, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Files, RouteList,
    ::testing::Values(
        RouteCase{"AllKinds",
                  "ipv6_route",
                  "eth0",
                  {{"ipv6_gatelist_0", "fd42:6b76:64::/64 </td><td> ::"},
                   {"ipv6_gatelist_1", "2001:db8:5::/64 </td><td> ::"},
                   {"ipv6_gatelist_2", "::/0 </td><td> fe80::211:22ff:fe33:4455"},
                   {"ipv6_gatelist_3", "fd42:6b76:64::1/128 </td><td> ::"},
                   {"ipv6_gatelist_#", "4"}}},
        RouteCase{"NoMatch", "ipv6_route", "wlan1", {{"ipv6_gatelist_#", "0"}}},
        // A destination shorter than 32 digits ends the listing.
        RouteCase{"ShortDestination",
                  "ipv6_route_short",
                  "eth0",
                  {{"ipv6_gatelist_0", "2001:db8:5::/64 </td><td> ::"}, {"ipv6_gatelist_#", "1"}}},
        // An over-long device name neither overflows nor matches; an over-long next hop ends the
        // listing.
        RouteCase{"OverlongFields",
                  "ipv6_route_odd",
                  "eth0",
                  {{"ipv6_gatelist_0", "2001:db8:5::/64 </td><td> ::"}, {"ipv6_gatelist_#", "1"}}},
        RouteCase{
            "OverlongDevice", "ipv6_route_odd", "xxxxxxxxxxxxxxx", {{"ipv6_gatelist_#", "0"}}}),
    [](const ::testing::TestParamInfo<RouteCase>& info) { return info.param.name; });

TEST(RouteListFile, MissingFileGivesMinusOneAndSetsNothing) {
  int result = 0;
  EXPECT_TRUE(listRoutes("eth0", fixture("no_such_table"), &result).empty());
  EXPECT_EQ(result, -1);
}

TEST(ResolveIpv6, NumericTextsAndFailures) {
  in6_addr out{};
  ASSERT_EQ(resolveIpv6("2001:db8:5::1", out), 0);
  char text[INET6_ADDRSTRLEN];
  EXPECT_STREQ(inet_ntop(AF_INET6, &out, text, sizeof text), "2001:db8:5::1");
  EXPECT_EQ(resolveIpv6("", out), -1);
}

// Start-up or the supplicant's interface restart may set up while the exit removes (a race shows
// under TSan). No interface can have that long a name, so nothing changes on the machine.
TEST(Ipv6Copies, SetupAndRemovalMayRunAtOnce) {
  kvdtest::NetParamStore store;
  kvdtest::NetParamStore::set("ipv6_addr", "fd42:6b76:64::1");
  kvdtest::NetParamStore::set("ipv6_gate", "2001:db8:5::1");
  NetInterface iface("no-such-interface");
  std::thread setup([&] {
    for (int i = 0; i < 200; ++i) setupIpv6(iface);
  });
  for (int i = 0; i < 200; ++i) {
    setIpv6Address(iface, false);
    setIpv6GatewayRoute(iface, false);
  }
  setup.join();
}

}  // namespace
