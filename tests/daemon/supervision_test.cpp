// The cable watch's decision in the supervision loop's work pass.
#include <gtest/gtest.h>

#include "daemon/supervision.h"

namespace {

TEST(CableWatch, RestartsOnlyAWlanModelWithWifiOnWhoseCableDisagreesWithTheWiredChoice) {
  struct Case {
    const char* name;
    bool cableWatch, wlanModel, wifiOn, linked, wired;
    bool restart;
  } cases[] = {
      {"WLAN over the air, cable plugged", true, true, true, true, false, true},
      {"WLAN model wired, cable pulled", true, true, true, false, true, true},
      {"WLAN model wired, cable in", true, true, true, true, true, false},
      {"WLAN over the air, no cable", true, true, true, false, false, false},
      {"WLAN model with wifi off, cable pulled", true, true, false, false, true, false},
      {"wired model, cable pulled", true, false, false, false, true, false},
      {"wired model with a stray wifi value", true, false, true, false, true, false},
      // The cable-less model never watches; its link query always reports a link.
      {"cable-less WLAN model", false, true, true, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cableWatchWantsRestart(c.cableWatch, c.wlanModel, c.wifiOn, c.linked, c.wired),
              c.restart);
  }
}

}  // namespace
