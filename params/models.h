// The model table: every device model the firmware knows, and the per-model constants that the
// subsystems read (feature group, start-up special cases, GPIO layout, USB table, indicators).
//
// A model is identified by three numbers of its identity file (params/product.h): product_id
// selects the row of kModels (feature group and traits), gpio_hw_project the GPIO port-line
// layout, and usbtable_product_id the USB table row (device records, matching level, device path
// rule, per-port indicators, WPS button). This is the only place these numbers are interpreted.
#pragma once

#include <cstdint>
#include <span>

// Traits chosen by product_id.
inline constexpr uint32_t kTraitStartBeep = 0x1;       // one beep when started with KickOff 0
inline constexpr uint32_t kTraitPowerOnDefault = 0x2;  // a port without dyr_poff_<n> is powered
inline constexpr uint32_t kTraitTwoPhy = 0x4;          // two network connectors (two PHYs): cable
                                                       // state from the running flag, both
                                                       // ports linked read 0x11
inline constexpr uint32_t kTraitPhyProbeWlan = 0x8;    // WLAN model that first tests that the
                                                       // Ethernet PHY responds
inline constexpr uint32_t kTraitCablelessWlan = 0x10;  // WLAN model without a cable: never
                                                       // watches it, its link query always
                                                       // reports a link
inline constexpr uint32_t kTraitQrxTemplates = 0x20;   // web templates of the "QRX100" directory
inline constexpr uint32_t kTraitActivityLed = 0x40;    // USB server events blink the activity LED

// One model, with the identity values its factory files carry.
struct ModelInfo {
  uint32_t product_id;
  const char* product_name;
  int group;                     // feature group 1..10 (ModelGroup)
  uint32_t traits;               // kTrait* bits
  uint32_t compat_id;            // model bit mask (WLAN bits: kWlanCompatMask, IPv6: 0x80)
  uint32_t gpio_hw_project;      // GpioModel row
  uint32_t usbtable_product_id;  // UsbModel row
  uint32_t usb_ports_phy;        // as written in the identity file (before corrections)
  const char* device_types;      // one letter per port ('U' USB server port)
};

// A feature group: the sw_features bits its models add, and the port count correction that a
// few models need because their identity files carry a wrong usb_ports_phy.
struct ModelGroup {
  int group;
  uint32_t features;        // bits added to sw_features
  uint32_t raisePortsTo;    // non-zero: a smaller usb_ports_phy is raised to this
  uint32_t lowerPortsTo;    // non-zero: a larger usb_ports_phy is lowered to this
  const char* fixName;      // model name in the correction message
  bool noWifi;              // the wifi switch is absent (the models have no radio switch)
};

// Port-line layouts of the GPIO device's two indicator lines per USB port.
enum class PortLineLayout : uint8_t {
  Wide,           // A = 0x10000 << n, B = 0x100 << n (every code not listed)
  Paired,         // A = bit 2n+1, B = bit 2n
  PairedShifted,  // as paired for port n+1
  SingleLine,     // only port 0's B line (bit 1); no walk test
  Extended,       // extended driver interface: port records, LED bank, status display, beeper on
                  // bit 31, no driver probe, a long press leaves the restart action unset
};

// One GPIO layout code.
struct GpioModel {
  uint32_t gpio_hw_project;
  PortLineLayout layout;
  bool port1Quirk;  // port 1's B line is bit 1 instead of bit 2 (one paired model)
};

// How the USB table maps a sysfs device path (up to three numbers a.b.c) and the bus number to a
// front-panel port. A negative result refuses the device.
enum class DevpathRule : uint8_t {
  None,             // unknown model: every device is refused
  SecondIsPort,     // port = b; above the physical port count refused
  FiveHubs,         // port = b + 5 * (a - 1): a chain of five-port hubs
  HubBehindSix,     // port = b, or c + 6 when b exceeds 6: a hub behind port 6
  FixedPerBus,      // port = busPort[bus]: one root hub per port
  FixedPlusSecond,  // port = base + b on bus `bus` only
};

// One USB table model code.
struct UsbModel {
  uint32_t usbtable_product_id;
  int records;          // device records (slots); 5 for codes not in this table
  int matchLevel;       // a re-plugged device keeps its record only above this hub level (1
                        // for codes not in this table)
  DevpathRule rule;
  int bus;              // FixedPlusSecond: the bus
  int base;             // FixedPlusSecond: the port before the first
  int8_t busPort[5];    // FixedPerBus: the port of bus 1..4 (index = bus number; 0 none)
  bool portIndicators;  // per-port indicator counters and release power-off
  bool wpsButton;       // a short button press starts WPS
};

// Device records and matching level of a USB model code that is not in the table.
inline constexpr int kDefaultUsbRecords = 5;
inline constexpr int kDefaultMatchLevel = 1;
// The feature group of every product id not in the table.
inline constexpr int kUnknownModelGroup = 11;

// Every known model, in product id order.
std::span<const ModelInfo> allModels();
// The model of product_id, or NULL.
const ModelInfo* findModel(uint32_t productId);
// The model of the device identity (productInfo), or NULL for an unknown product.
const ModelInfo* currentModel();
// The feature group of product_id: 1..10, kUnknownModelGroup for an unknown product.
int modelGroupOf(uint32_t productId);
// The feature group record of group (1..11).
const ModelGroup& modelGroup(int group);
// Whether the model of product_id has every trait bit of traits.
bool modelHasTrait(uint32_t productId, uint32_t traits);
// modelHasTrait for the device identity.
bool currentModelHas(uint32_t traits);

// Every listed GPIO layout code.
std::span<const GpioModel> allGpioModels();
// The GPIO layout of gpio_hw_project (Wide, no quirk, for an unlisted code).
GpioModel gpioModel(uint32_t gpioHwProject);

// Every USB table model code.
std::span<const UsbModel> allUsbModels();
// The USB table row of usbtable_product_id, or NULL.
const UsbModel* findUsbModel(uint32_t usbtableProductId);
// The device record count of a USB model code (kDefaultUsbRecords when unlisted or 0).
int usbRecordCount(uint32_t usbtableProductId);
// The matching level of a USB model code (kDefaultMatchLevel when unlisted).
int usbMatchLevel(uint32_t usbtableProductId);
// The front-panel port of a device at bus and devpath numbers (a.b.c, 0 for a missing number)
// under the USB model code's rule, for a device with ports physical ports; -1 when refused.
int usbPortFromDevpath(uint32_t usbtableProductId, int ports, int bus, int a, int b, int c);

// Whether a compat_id marks a WLAN model.
bool isWlanCompat(uint32_t compatId);
// Whether a compat_id marks an IPv6-capable model.
bool hasIpv6Compat(uint32_t compatId);
