// The per-device exception table: every listed device with exactly its flags, the rows that match
// any vendor or any product, near misses and devices that are not listed.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "usbsrv/quirks.h"

namespace {

std::string idText(int vendor, int product) {
  char text[16];
  snprintf(text, sizeof text, "%04x:%04x", vendor, product);
  return text;
}

TEST(UsbQuirks, EachDeviceHasExactlyItsFlags) {
  struct Case {
    int vendor, product;
    uint32_t quirks;
  };
  const Case cases[] = {
      {0x0424, 0x2740, kQuirkNotOffered},
      {0x04b4, 0x1235, kQuirkConfiguredAtAdd | kQuirkDetachPowerOff400},
      {0x054c, 0x0cb2, kQuirkPowerOffAfterDetach | kQuirkConfigOneNotSent | kQuirkNoMsOsStringAtAdd},
      {0x054c, 0x0d10, kQuirkPowerOffAfterDetach | kQuirkConfigOneNotSent | kQuirkNoMsOsStringAtAdd},
      {0x126f, 0x1165, kQuirkConfigOneNotSent},
      {0x2bc5, 0x060b, kQuirkConfigOneNotSent | kQuirkRefuseMsOsString | kQuirkNoMsOsStringAtAdd},
      {0x110a, 0x1151,
       kQuirkAlwaysSetConfig | kQuirkDisconnectBeforeHighConfig | kQuirkConfigHeaderFromDevice},
      {0x0819, 0x0101, kQuirkAlwaysSetConfig | kQuirkUnconfigureBeforeSetConfig | kQuirkNoClearHalt},
      {0x088e, 0x5036,
       kQuirkUnconfigureBeforeSetConfig | kQuirkNoMsOsStringAtAdd | kQuirkReleasePowerOff300},
      {0x0a50, 0x0101, kQuirkNoClearHalt},
      {0x2457, 0x101e, kQuirkResetEpForClearHalt},
      {0x28db, 0x094c, kQuirkResetEpForClearHalt},
      {0x08df, 0x3201, kQuirkResetByDisconnect},
      {0x0529, 0x0001, kQuirkResetAfterControlTimeout},
      {0x1bc0, 0x8101, kQuirkRefuseMsOsString | kQuirkNoMsOsStringAtAdd},
      {0x1b52, 0x2103, kQuirkReleasePowerOff200},
      // Rows with any vendor or any product.
      {0x0d46, 0x0000, kQuirkUnconfigureByDisconnect},
      {0x0d46, 0x1234, kQuirkUnconfigureByDisconnect},
      {0x1139, 0x0001, kQuirkDetachResetAfterNoDevice},
      {0x0001, 0x8086, kQuirkDetachResetAfterNoDevice},
      {0x8086, 0x8086, kQuirkDetachResetAfterNoDevice},
      {0x1139, 0x8086, kQuirkDetachResetAfterNoDevice},
      // Near misses and unlisted devices have none.
      {0x8086, 0x1139, kQuirkNone},
      {0x0424, 0x2741, kQuirkNone},
      {0x04b4, 0x1234, kQuirkNone},
      {0x054c, 0x0cb3, kQuirkNone},
      {0x0101, 0x0819, kQuirkNone},
      {0x0000, 0x0000, kQuirkNone},
      {kAnyUsbId, kAnyUsbId, kQuirkNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(idText(c.vendor, c.product));
    EXPECT_EQ(deviceQuirks(c.vendor, c.product), c.quirks);
  }
}

}  // namespace
