/*
 * Maps the three model numbers of the device identity to fixed per-model constants held in four
 * constant tables. The models are keyed by product_id, feature groups by group number, GPIO
 * layouts by gpio_hw_project and USB rows by usbtable_product_id. Each lookup is a linear scan
 * that returns the first matching row. An unknown number falls back to a default: a null pointer,
 * the last group row, the Wide layout, or the default record count and match level.
 */
#include "params/models.h"

#include <iterator>

#include "params/param.h"
#include "params/product.h"

namespace {

// compat_id bits: one per product family, 0x80 for IPv6 and a WLAN bit (0x200 or 0x800) on the
// radio models. No family bit lies in kWlanCompatMask.
constexpr uint32_t kV6 = 0x80;
// Each WLAN row carries kWlan except DYR-1101W, which carries kWlanB instead; QRX100 is the only
// row without kV6.
constexpr uint32_t kWlan = 0x200;
constexpr uint32_t kWlanB = 0x800;

constexpr uint32_t kBeep = kTraitStartBeep;
constexpr uint32_t kPowerOn = kTraitPowerOnDefault;

// Product ids are grouped by decade: 100s group 1, 110 group 2 and so on.
constexpr ModelInfo kModels[] = {
    // id, name, group, traits, compat_id, gpio_hw_project, usbtable_product_id, ports, types
    {100, "DYR-1001", 1, kPowerOn, 0x10000 | kV6, 41, 1, 1, "U"},
    {101, "DYR-1002W", 1, kPowerOn, 0x10000 | kV6 | kWlan, 10, 1, 2, "UU"},
    {110, "DYR-K1", 2, kPowerOn, 0x20000 | kV6, 21, 2, 2, "UUUU"},
    {120, "DYR-D4", 3, kBeep, 0x40000 | kV6, 51, 3, 4, "UUUU"},
    {130, "DYR-R4", 4, kBeep, 0x80000 | kV6, 22, 4, 4, "UUUU"},
    {140, "DYR-K2", 5, 0, 0x100000 | kV6, 23, 5, 6, "UUUUUUUU"},
    {150, "DYR-6004", 6, 0, 0x200000 | kV6, 10, 6, 4, "UUUU"},
    {151, "DYR-6008", 6, 0, 0x200000 | kV6, 24, 7, 8, "UUUUUUUU"},
    {152, "DYR-6016", 6, 0, 0x200000 | kV6, 31, 8, 16, "UUUUUUUUUUUUUUUU"},
    {153, "DYR-6020D", 6, kTraitTwoPhy, 0x200000 | kV6, 32, 9, 20, "UUUUUUUUUUUUUUUUUUUU"},
    {154, "DYR-6004W", 6, 0, 0x200000 | kV6 | kWlan, 10, 10, 4, "UUUU"},
    {160, "DYR-7002", 7, 0, 0x800000 | kV6, 42, 11, 2, "UU"},
    {170, "DYR-K3", 8, 0, 0x1000000 | kV6, 43, 12, 2, "U"},
    {180, "DYR-9001B", 9, kBeep | kTraitActivityLed, 0x2000000 | kV6, 44, 13, 1, "U"},
    {181, "DYR-9002B", 9, kTraitActivityLed, 0x2000000 | kV6, 10, 13, 2, "UU"},
    {190, "DYR-1104", 10, kPowerOn, 0x8000000 | kV6, 10, 14, 4, "UUUU"},
    {191, "DYR-1104W", 10, kTraitPhyProbeWlan, 0x8000000 | kV6 | kWlan, 10, 14, 4, "UUUU"},
    {192, "DYR-1101W", 10, kTraitCablelessWlan, 0x8000000 | kV6 | kWlanB, 10, 15, 1, "U"},
    {193, "DYR-1102", 10, kPowerOn, 0x8000000 | kV6, 10, 16, 2, "UU"},
    {194, "DYR-1108", 10, kPowerOn, 0x8000000 | kV6, 10, 17, 8, "UUUUUUUU"},
    {195, "DYR-1101", 10, 0, 0x8000000 | kV6, 10, 15, 1, "U"},
    {196, "QRX100", 10, kTraitQrxTemplates, 0x8000000, 10, 18, 1, "U"},
    {197, "DYR-1102S", 10, 0, 0x8000000 | kV6, 10, 16, 2, "UU"},
};

// The kUnknownModelGroup row must stay last, because modelGroup returns the last row for any
// unlisted group. Port corrections against kModels: group 2 raises DYR-K1's 2 ports to 4, group 5
// raises DYR-K2's 6 to 8, and group 8 lowers DYR-K3's 2 to 1, matching the lengths of their
// device_types strings.
constexpr ModelGroup kGroups[] = {
    {1, 0, 0, 0, nullptr, true},
    {2, 0, 4, 0, "DYR-K1", false},
    // mail, access control, port power, IPv4 VLANs, display, events, buzzer, SD slot
    {3, 0x3eb000, 0, 0, nullptr, false},
    // mail, access control, port power, IPv4 VLANs, events, SD slot, relay
    {4, 0x6ab000, 0, 0, nullptr, false},
    // mail, access control, port power, IPv4 VLANs
    {5, 0x2b000, 8, 0, "DYR-K2", false},
    {6, 0x2b000, 0, 0, nullptr, false},
    // mail, access control, port power
    {7, 0xb000, 0, 0, nullptr, false},
    // group 7 and USB compression
    {8, 0x1b000, 0, 1, "DYR-K3", false},
    // mail, buzzer
    {9, 0x101000, 0, 0, nullptr, false},
    // mail
    {10, 0x1000, 0, 0, nullptr, false},
    {kUnknownModelGroup, 0, 0, 0, nullptr, false},
};

// Codes missing here, such as 10, which many models use, get the Wide layout from gpioModel;
// port1Quirk is set only for code 22.
constexpr GpioModel kGpioModels[] = {
    {21, PortLineLayout::Paired, false},        {22, PortLineLayout::Paired, true},
    {23, PortLineLayout::Paired, false},        {24, PortLineLayout::Paired, false},
    {31, PortLineLayout::PairedShifted, false}, {32, PortLineLayout::PairedShifted, false},
    {41, PortLineLayout::SingleLine, false},    {42, PortLineLayout::SingleLine, false},
    {43, PortLineLayout::SingleLine, false},    {44, PortLineLayout::SingleLine, false},
    {51, PortLineLayout::Extended, false},
};

// A records value of 0 makes usbRecordCount report kDefaultUsbRecords (5). In the FixedPerBus
// rows, bus 1 maps to port 1, bus 2 to port 2, and buses 3 and 4 map to 0, which the final range
// check refuses.
constexpr UsbModel kUsbModels[] = {
    // code, records, match level, rule, bus, base, busPort, indicators, WPS
    {1, 0, 1, DevpathRule::SecondIsPort, 0, 0, {}, false, false},
    {2, 6, 1, DevpathRule::SecondIsPort, 0, 0, {}, true, false},
    {3, 10, 2, DevpathRule::SecondIsPort, 0, 0, {}, true, false},
    {4, 10, 2, DevpathRule::SecondIsPort, 0, 0, {}, true, false},
    {5, 12, 0, DevpathRule::FiveHubs, 0, 0, {}, true, false},
    {6, 6, 1, DevpathRule::SecondIsPort, 0, 0, {}, true, false},
    {7, 12, 1, DevpathRule::HubBehindSix, 0, 0, {}, true, false},
    {8, 16, 1, DevpathRule::FiveHubs, 0, 0, {}, true, false},
    {9, 40, 2, DevpathRule::FiveHubs, 0, 0, {}, true, false},
    {10, 6, 1, DevpathRule::SecondIsPort, 0, 0, {}, true, true},
    {11, 0, 1, DevpathRule::FixedPerBus, 0, 0, {0, 1, 2, 0, 0}, false, false},
    {12, 0, 1, DevpathRule::SecondIsPort, 0, 0, {}, false, false},
    {13, 0, 1, DevpathRule::FixedPlusSecond, 1, 0, {}, false, false},
    {14, 6, 1, DevpathRule::SecondIsPort, 0, 0, {}, false, false},
    {15, 0, 1, DevpathRule::SecondIsPort, 0, 0, {}, false, false},
    {16, 0, 1, DevpathRule::FixedPerBus, 0, 0, {0, 1, 2, 0, 0}, false, false},
    {17, 10, 1, DevpathRule::HubBehindSix, 0, 0, {}, true, false},
    {18, 0, 1, DevpathRule::FixedPlusSecond, 2, 0, {}, false, false},
};

}  // namespace

std::span<const ModelInfo> allModels() { return kModels; }

// The pointer stays valid for the program's lifetime because it points into the constant table.
const ModelInfo* findModel(uint32_t productId) {
  for (const ModelInfo& m : kModels) {
    if (m.product_id == productId) return &m;
  }
  return nullptr;
}

// Null when the identity's product_id has no row.
const ModelInfo* currentModel() { return findModel(productInfo().product_id); }

int modelGroupOf(uint32_t productId) {
  const ModelInfo* m = findModel(productId);
  return m ? m->group : kUnknownModelGroup;
}

// Group 0, or any value above 11, also yields the kUnknownModelGroup row, which adds no features
// and makes no corrections.
const ModelGroup& modelGroup(int group) {
  for (const ModelGroup& g : kGroups) {
    if (g.group == group) return g;
  }
  return kGroups[std::size(kGroups) - 1];
}

bool modelHasTrait(uint32_t productId, uint32_t traits) {
  const ModelInfo* m = findModel(productId);
  // All requested bits must be set, so traits 0 is true for every known model, and every query is
  // false for an unknown product.
  return m && (m->traits & traits) == traits;
}

bool currentModelHas(uint32_t traits) { return modelHasTrait(productInfo().product_id, traits); }

std::span<const GpioModel> allGpioModels() { return kGpioModels; }

GpioModel gpioModel(uint32_t gpioHwProject) {
  for (const GpioModel& g : kGpioModels) {
    if (g.gpio_hw_project == gpioHwProject) return g;
  }
  // An unlisted code is echoed back in the result, so the caller still sees its own code.
  return GpioModel{gpioHwProject, PortLineLayout::Wide, false};
}

std::span<const UsbModel> allUsbModels() { return kUsbModels; }

const UsbModel* findUsbModel(uint32_t usbtableProductId) {
  for (const UsbModel& u : kUsbModels) {
    if (u.usbtable_product_id == usbtableProductId) return &u;
  }
  return nullptr;
}

int usbRecordCount(uint32_t usbtableProductId) {
  const UsbModel* u = findUsbModel(usbtableProductId);
  // Example: code 9 gives 40, while code 1 (records 0) and an unlisted code both give 5.
  return u && u->records > 0 ? u->records : kDefaultUsbRecords;
}

int usbMatchLevel(uint32_t usbtableProductId) {
  const UsbModel* u = findUsbModel(usbtableProductId);
  return u ? u->matchLevel : kDefaultMatchLevel;
}

int usbPortFromDevpath(uint32_t usbtableProductId, int ports, int bus, int a, int b, int c) {
  const UsbModel* u = findUsbModel(usbtableProductId);
  // An unknown USB code refuses every device before any rule is applied.
  if (!u) return -1;
  int port = -1;
  switch (u->rule) {
    case DevpathRule::None:
      return -1;
    case DevpathRule::SecondIsPort:
      port = b;
      break;
    case DevpathRule::FiveHubs:
      // Example: a=2, b=3 gives 3 + 5 * 1 = 8; a or b below 1 refuses the device.
      port = a >= 1 && b >= 1 ? b + 5 * (a - 1) : -1;
      break;
    case DevpathRule::HubBehindSix:
      // Example: b=7, c=2 gives port 8; b=4 gives port 4; b=7 with c=0 is refused.
      port = b > 6 ? (c >= 1 ? c + 6 : -1) : b;
      break;
    case DevpathRule::FixedPerBus:
      // Only buses 1 to 4 index busPort; bus 0 or bus 5 and above is refused.
      port = bus >= 1 && bus < static_cast<int>(std::size(u->busPort)) ? u->busPort[bus] : -1;
      break;
    case DevpathRule::FixedPlusSecond:
      // Code 13 accepts only bus 1 and code 18 only bus 2, each with base 0, so the port equals b.
      port = bus == u->bus && b >= 1 ? u->base + b : -1;
      break;
  }
  // Every rule's result is checked against the device's physical ports, so port 8 on a device with
  // 4 ports becomes -1.
  return port >= 1 && port <= ports ? port : -1;
}

bool isWlanCompat(uint32_t compatId) { return (compatId & kWlanCompatMask) != 0; }

bool hasIpv6Compat(uint32_t compatId) { return (compatId & kIpv6CompatBit) != 0; }
