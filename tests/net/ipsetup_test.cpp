// The IPv4 set-up operations without a kernel interface: class masks, the refusal of IPv6 values,
// and an address the kernel refuses.
#include "net/ipsetup.h"

#include <gtest/gtest.h>

#include "params/table.h"
#include "tests/support/param_testing.h"

namespace {

// Parses text into a NetAddress; the parse result is ignored.
NetAddress addr(const char* text) {
  NetAddress a;
  a.fromText(text);
  return a;
}

TEST(ClassfulNetmask, ByFirstOctet) {
  const struct {
    const char* address;
    const char* mask;
  } cases[] = {{"0.1.2.3", "255.0.0.0"},         {"127.255.0.1", "255.0.0.0"},
               {"128.0.0.1", "255.255.0.0"},     {"169.254.7.9", "255.255.0.0"},
               {"191.255.1.1", "255.255.0.0"},   {"192.0.2.1", "255.255.255.0"},
               {"198.51.100.1", "255.255.255.0"}, {"223.1.1.1", "255.255.255.0"},
               {"224.0.0.1", "0.0.0.0"},         {"255.255.255.255", "0.0.0.0"}};
  for (const auto& c : cases) EXPECT_STREQ(classfulNetmask(addr(c.address)).str(), c.mask) << c.address;
  const NetAddress v6 = classfulNetmask(addr("fd42:6b76:64::1"));
  EXPECT_FALSE(v6.isSet());
}

// Each test gets the table built for model dyr-6004 under a temporary root, and an emptied table
// afterwards.
class IpSetupStore : public ::testing::Test {
 protected:
  void SetUp() override { kvdtest::buildForModel(paramTable(), root_, "dyr-6004"); }
  void TearDown() override { paramTable().clear(); }
  kvdtest::TempRoot root_;
};

TEST_F(IpSetupStore, Ipv6ValuesAndRefusedAddressesChangeNothing) {
  // An interface without a socket: the kernel refuses every request.
  NetInterface none("kvdnosuchif");
  // The four parameters joined with "|" form one snapshot, compared whole after the calls.
  const std::string before = paramTable().textOf("ip_addr") + "|" + paramTable().textOf("ip_mask") +
                             "|" + paramTable().textOf("ip_gate") + "|" +
                             paramTable().textOf("ip_setby");
  const NetAddress v6 = addr("fd42:6b76:64::1");
  EXPECT_EQ(applyIpAddress(v6, none, "slp", true), 0);
  EXPECT_EQ(applyNetmask(v6, none, true), 0);
  EXPECT_EQ(applyGateway(v6, none, true), 0);
  // An IPv4 address the kernel refuses on a missing interface also returns 0 and leaves the store
  // unchanged.
  EXPECT_EQ(applyIpAddress(addr("198.51.100.7"), none, "slp", true), 0);
  EXPECT_EQ(paramTable().textOf("ip_addr") + "|" + paramTable().textOf("ip_mask") + "|" +
                paramTable().textOf("ip_gate") + "|" + paramTable().textOf("ip_setby"),
            before);
  EXPECT_EQ(paramTable().resetModified(), 0) << "nothing was marked modified";
}

TEST_F(IpSetupStore, VlanSetUpNeedsTheFeature) {
  NetInterface none("kvdnosuchif");
  EXPECT_EQ(setupIp4Vlans(none), 1);
  ParamTable& table = paramTable();
  // Rebuilding the same table for another model turns the result from 1 to 0, so it follows the
  // model while the interface is missing in both calls.
  kvdtest::buildForModel(table, root_, "dyr-1002w");
  EXPECT_EQ(setupIp4Vlans(none), 0);
}

}  // namespace
