/*
 * Unit tests that need no network bed: the names given to VLAN and alias slots, the range checks
 * on slot numbers, the simulated PHY's registers with their clause 22 indirect MMD access, and the
 * accessors that read a packed ethtool buffer. The PHY and buffer tests build their input by hand,
 * so each expected value can be traced from the writes above it.
 */
#include "net/netif.h"

#include <gtest/gtest.h>
#include <linux/ethtool.h>

#include <cstring>

#include "platform/sim/phy.h"
#include "runtime/netsettings.h"

namespace {

TEST(SlotName, FormsAndLength) {
  NetInterface eth("eth0");
  char name[16];
  struct Case {
    int vlan, alias;
    const char* expected;
  } cases[] = {{5, -1, "eth0.5"}, {5, 0, "eth0.5:0"}, {-1, 1, "eth0:1"},
               {-1, -1, "eth0"},  {4096, 99, "eth0.4096:99"}, {4097, 100, "eth0"}};
  // Out-of-range numbers such as 4097 and 100 fall back to the bare name; the return is always the
  // name's length.
  for (const Case& c : cases) {
    EXPECT_EQ(eth.slotName(name, c.vlan, c.alias), static_cast<int>(strlen(c.expected)));
    EXPECT_STREQ(name, c.expected);
  }
  // A 15-character name leaves no room for a suffix within 16 bytes, so the bare name comes back.
  NetInterface longName("enx0123456789ab");
  EXPECT_EQ(longName.slotName(name, 4094, 42), 15);
  EXPECT_STREQ(name, "enx0123456789ab");
}

TEST(SlotConfig, OutOfRangeSlotsAreRefused) {
  // With two slots allowed, slots 3 and -1 are refused; the interface need not exist for that.
  setNetSettingsSource([](NetSettings& s) { s.vlanSlots = 2; });
  NetInterface eth("kvdnosuchif");
  NetAddress a, m, g;
  a.fromText("10.0.0.1");
  m.fromText("255.255.255.0");
  EXPECT_EQ(eth.configureSlot(3, a, m, g, 5), 0);
  EXPECT_EQ(eth.configureSlot(-1, a, m, g, 5), 0);
  EXPECT_EQ(eth.releaseSlot(1), 0);  // unused
  setNetSettingsSource(nullptr);
}

TEST(SimPhy, RegistersLinkBitsAndMmdIndirection) {
  platform::SimPhy phy;
  const uint16_t control = phy.read(0, true);
  phy.write(0, control ^ 0x4000);
  EXPECT_EQ(phy.read(0, true), control ^ 0x4000);
  phy.write(0, 0x8000 | control);  // reset completes at once
  EXPECT_EQ(phy.read(0, true), control);

  // Bit 0x400 of register 17 and bit 0x4 of register 1 appear only when read gets true.
  EXPECT_EQ(phy.read(17, true) & 0x400, 0x400);
  EXPECT_EQ(phy.read(17, false) & 0x400, 0);
  phy.write(17, 0x400);  // read-only
  EXPECT_EQ(phy.read(17, false) & 0x400, 0);
  EXPECT_EQ(phy.read(1, true) & 0x4, 0x4);
  EXPECT_EQ(phy.read(1, false) & 0x4, 0);

  // Annex 22D: address function, then data without post-increment.
  phy.write(13, 7);
  phy.write(14, 0x8000);
  phy.write(13, 0x4000 | 7);
  phy.write(14, 0x1234);
  EXPECT_EQ(phy.mmd(7, 0x8000), 0x1234);
  EXPECT_EQ(phy.read(14, true), 0x1234);
  EXPECT_EQ(phy.read(14, true), 0x1234);  // no increment
  // Post-increment on reads and writes.
  phy.setMmd(3, 20, 0xaaaa);
  phy.setMmd(3, 21, 0xbbbb);
  phy.write(13, 3);
  phy.write(14, 20);
  phy.write(13, 0x8000 | 3);
  EXPECT_EQ(phy.read(14, true), 0xaaaa);
  EXPECT_EQ(phy.read(14, true), 0xbbbb);
  phy.write(13, 3);
  // Two post-incrementing reads moved the latched address from 20 to 22, and the address function
  // reads it back.
  EXPECT_EQ(phy.read(14, true), 22);  // the latched address moved on
}

TEST(EthtoolBuffer, AccessorsCheckTheLayout) {
  ByteBuffer buffer;
  ASSERT_TRUE(buffer.reserve(12 + 64 + 8 + 16));
  // For two counters: 12-byte header, names at 12 and 44, stats header at 76, values at 84, 100
  // bytes in all.
  memset(buffer.base, 0, 100);
  const uint32_t words[3] = {ETHTOOL_GSTRINGS, ETH_SS_STATS, 2};
  memcpy(buffer.base, words, 12);
  strcpy(buffer.base + 12, "rx_packets");
  memset(buffer.base + 44, 'z', 32);  // a name of exactly 32 bytes, unterminated
  const uint32_t stats[2] = {ETHTOOL_GSTATS, 2};
  memcpy(buffer.base + 76, stats, 8);
  const uint64_t values[2] = {7, 1ull << 40};
  memcpy(buffer.base + 84, values, 16);  // not 8-byte aligned: read by copy
  buffer.length = 100;
  EXPECT_EQ(ethtoolStatCount(buffer), 2);
  int length = 0;
  EXPECT_STREQ(ethtoolStatName(buffer, 0, &length), "rx_packets");
  ethtoolStatName(buffer, 1, &length);
  EXPECT_EQ(length, 32);
  EXPECT_EQ(ethtoolStatValue(buffer, 0), 7u);
  EXPECT_EQ(ethtoolStatValue(buffer, 1), 1ull << 40);
  EXPECT_EQ(ethtoolStatName(buffer, 2, nullptr), nullptr);
  // 90 bytes fall short of the 100 two counters need.
  buffer.length = 90;  // a count the buffer cannot hold is not believed
  EXPECT_EQ(ethtoolStatCount(buffer), 0);
  buffer.release();
}

}  // namespace
