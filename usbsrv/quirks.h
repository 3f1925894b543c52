// The per-device exceptions of the USB server: one table of vendor and product ids (either may
// be any) with what each device needs done differently, read through deviceQuirks.
#pragma once

#include <cstdint>

// What a device needs done differently; each flag is named for what the code does for it.
enum UsbQuirk : uint32_t {
  kQuirkNone = 0,
  // The scan does not offer the device (it is part of the appliance).
  kQuirkNotOffered = 1u << 0,
  // The device counts as configured (its first configuration) as soon as it is added.
  kQuirkConfiguredAtAdd = 1u << 1,
  // Detach: no usbfs disconnect; the port's power goes off 400 ticks later instead.
  kQuirkDetachPowerOff400 = 1u << 2,
  // Detach: a usbfs disconnect that fails with ENODEV still falls back to the reset (or to the
  // port's power switch).
  kQuirkDetachResetAfterNoDevice = 1u << 3,
  // Detach: the port's power goes off 100 ticks after the device is closed.
  kQuirkPowerOffAfterDetach = 1u << 4,
  // SET_CONFIG 1 only selects the first configuration in the record; the device is not asked.
  kQuirkConfigOneNotSent = 1u << 5,
  // SET_CONFIG is sent even when the value is the current configuration.
  kQuirkAlwaysSetConfig = 1u << 6,
  // SET_CONFIG 0 is a usbfs disconnect (a reset when the disconnect is not there or finds no
  // device) instead of a configuration request.
  kQuirkUnconfigureByDisconnect = 1u << 7,
  // SET_CONFIG above 1: a usbfs disconnect and configuration 0 first.
  kQuirkDisconnectBeforeHighConfig = 1u << 8,
  // SET_CONFIG of a configuration: configuration 0 is set first.
  kQuirkUnconfigureBeforeSetConfig = 1u << 9,
  // CLEAR_HALT is answered but not sent to the device.
  kQuirkNoClearHalt = 1u << 10,
  // CLEAR_HALT becomes a usbfs endpoint reset.
  kQuirkResetEpForClearHalt = 1u << 11,
  // RESET is a usbfs disconnect, whatever its result.
  kQuirkResetByDisconnect = 1u << 12,
  // The holder's GET_DESCRIPTOR of a configuration other than the first goes to the device, and
  // its 9-byte header replaces the one read at the scan.
  kQuirkConfigHeaderFromDevice = 1u << 13,
  // A control transfer that times out resets the device.
  kQuirkResetAfterControlTimeout = 1u << 14,
  // String 0xEE is refused (it harms the device).
  kQuirkRefuseMsOsString = 1u << 15,
  // String 0xEE is not read when the device is added.
  kQuirkNoMsOsStringAtAdd = 1u << 16,
  // The port's power stays off 300 ticks after a release when the port has no duration set
  // (releasePowerOffTicks in usbsrv/portpower.cpp).
  kQuirkReleasePowerOff300 = 1u << 17,
  // The same for 200 ticks.
  kQuirkReleasePowerOff200 = 1u << 18,
};

// A vendor or product id that matches every device.
inline constexpr int kAnyUsbId = -1;

// One row of the exception table.
struct UsbQuirkEntry {
  int vendor;
  int product;
  uint32_t quirks;
};

// The exception table; a device gets the flags of every row that matches it.
inline constexpr UsbQuirkEntry kUsbQuirks[] = {
    {0x0424, 0x2740, kQuirkNotOffered},
    {0x04b4, 0x1235, kQuirkConfiguredAtAdd | kQuirkDetachPowerOff400},
    {kAnyUsbId, 0x8086, kQuirkDetachResetAfterNoDevice},
    {0x1139, kAnyUsbId, kQuirkDetachResetAfterNoDevice},
    {0x054c, 0x0cb2, kQuirkPowerOffAfterDetach | kQuirkConfigOneNotSent | kQuirkNoMsOsStringAtAdd},
    {0x054c, 0x0d10, kQuirkPowerOffAfterDetach | kQuirkConfigOneNotSent | kQuirkNoMsOsStringAtAdd},
    {0x126f, 0x1165, kQuirkConfigOneNotSent},
    {0x2bc5, 0x060b, kQuirkConfigOneNotSent | kQuirkRefuseMsOsString | kQuirkNoMsOsStringAtAdd},
    {0x110a, 0x1151,
     kQuirkAlwaysSetConfig | kQuirkDisconnectBeforeHighConfig | kQuirkConfigHeaderFromDevice},
    {0x0819, 0x0101, kQuirkAlwaysSetConfig | kQuirkUnconfigureBeforeSetConfig | kQuirkNoClearHalt},
    {0x0d46, kAnyUsbId, kQuirkUnconfigureByDisconnect},
    {0x088e, 0x5036,
     kQuirkUnconfigureBeforeSetConfig | kQuirkNoMsOsStringAtAdd | kQuirkReleasePowerOff300},
    {0x0a50, 0x0101, kQuirkNoClearHalt},
    {0x2457, 0x101e, kQuirkResetEpForClearHalt},
    {0x28db, 0x094c, kQuirkResetEpForClearHalt},
    {0x08df, 0x3201, kQuirkResetByDisconnect},
    {0x0529, 0x0001, kQuirkResetAfterControlTimeout},
    {0x1bc0, 0x8101, kQuirkRefuseMsOsString | kQuirkNoMsOsStringAtAdd},
    {0x1b52, 0x2103, kQuirkReleasePowerOff200},
};

// The flags of the device with vendor and product: those of every matching row, or 0.
constexpr uint32_t deviceQuirks(int vendor, int product) {
  uint32_t quirks = 0;
  for (const UsbQuirkEntry& e : kUsbQuirks)
    if ((e.vendor == kAnyUsbId || e.vendor == vendor) &&
        (e.product == kAnyUsbId || e.product == product))
      quirks |= e.quirks;
  return quirks;
}

// Whether the device with vendor and product has the quirk.
constexpr bool hasQuirk(int vendor, int product, UsbQuirk quirk) {
  return (deviceQuirks(vendor, product) & quirk) != 0;
}
