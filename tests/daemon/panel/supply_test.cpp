#include <gtest/gtest.h>

#include <vector>

#include "daemon/panel/supply.h"

namespace {

TEST(PanelSupply, PowerSupplyChangesGiveRelayEvents) {
  struct Case {
    uint32_t last, now;
    std::vector<int> events;
  } cases[] = {
      {0, 0, {}},
      {0, 1, {0x10}},        // supply 1 established
      {1, 0, {0x40}},        // supply 1 interrupted
      {0, 2, {0x20}},        // supply 2 established
      {2, 0, {0x80}},        // supply 2 interrupted
      {1, 2, {0x40, 0x20}},  // one goes, the other comes
      {3, 3, {}},
      {0, 3, {0x10, 0x20}},
      {3, 0xfc, {0x40, 0x80}},  // other bits are ignored
  };
  for (const Case& c : cases) {
    int events[2] = {};
    const int count = supplyRelayEvents(c.last, c.now, events);
    EXPECT_EQ(std::vector<int>(events, events + count), c.events) << c.last << " -> " << c.now;
  }
}

}  // namespace
