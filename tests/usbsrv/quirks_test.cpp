// The per-device exception table's lookup. What each exception does is tested through the device
// commands and transfers (engine tests); this pins how rows match a device.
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

// The lookup rules: a listed pair, rows for any product of a vendor or any vendor of a product,
// flags of several matching rows combined, and pairs that only look alike.
TEST(UsbQuirks, RowsMatchByVendorAndProductOrAnyOfThem) {
  struct Case {
    int vendor, product;
    uint32_t quirks;
  };
  const Case cases[] = {
      {0x0424, 0x2740, kQuirkNotOffered},
      {0x0d46, 0x0000, kQuirkUnconfigureByDisconnect},
      {0x0d46, 0x1234, kQuirkUnconfigureByDisconnect},
      {0x0001, 0x8086, kQuirkDetachResetAfterNoDevice},
      {0x1139, 0x0001, kQuirkDetachResetAfterNoDevice},
      {0x1139, 0x8086, kQuirkDetachResetAfterNoDevice},
      {0x8086, 0x1139, kQuirkNone},
      {0x0424, 0x2741, kQuirkNone},
      {0x0101, 0x0819, kQuirkNone},
      {kAnyUsbId, kAnyUsbId, kQuirkNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(idText(c.vendor, c.product));
    EXPECT_EQ(deviceQuirks(c.vendor, c.product), c.quirks);
  }
  EXPECT_TRUE(hasQuirk(0x088e, 0x5036, kQuirkReleasePowerOff300));
  EXPECT_FALSE(hasQuirk(0x088e, 0x5036, kQuirkReleasePowerOff200));
}

}  // namespace
