// Device identity (product, firmware and installed software records), the per-model adaptation
// of the parameter table and the feature queries.
//
// The identity files are read by loadProductIdentity(), which main calls first thing (not during
// static initialisation, so that tests can load one model after another). The records do not
// change afterwards, except usb_ports_phy, which setRuntimeEnv may correct.
#pragma once

#include <cstddef>
#include <cstdint>

class ParamTable;

// The most physical USB ports any part of the system handles (interface slots, UDP rows, USB
// listeners); a larger usb_ports_phy in the identity file is clamped to it.
inline constexpr uint32_t kMaxPhysicalPorts = 20;
// compat_id bits of WLAN-capable models.
inline constexpr uint32_t kWlanCompatMask = 0x4405a02;
// compat_id bit of IPv6-capable models.
inline constexpr uint32_t kIpv6CompatBit = 0x80;

// The device identity from /conf.d/product_params.
struct ProductInfo {
  uint32_t product_id;           // selects the model (params/models.h)
  uint32_t compat_id;            // model bit mask (hexadecimal in the file)
  uint32_t oem_id;               // hexadecimal in the file
  char product_name[128];
  char default_name[128];        // default device name
  uint8_t hw_address[6];         // ethaddr0: the device MAC
  uint32_t network_type;
  uint32_t phy0_addr;            // MII address of the Ethernet PHY
  uint32_t software_id;
  uint32_t printer_ports;        // port count: printer_ports, or the length of device_types
  uint32_t usb_server_ports;     // 'U' characters of device_types
  uint32_t c_ports;              // 'C' characters
  uint32_t s_ports;              // 'S' characters
  uint32_t e_ports;              // 'E' characters
  uint32_t usb_ports_phy;        // physical USB ports, at most kMaxPhysicalPorts
  char device_types[128];        // one letter per port
  uint32_t hw_major;
  uint32_t hw_minor;
  uint32_t hw_project;
  uint32_t year;
  uint32_t month;
  uint32_t serial_no;
  uint32_t fpga_compat_id;
  uint32_t fpga_compat_level;
  uint32_t creation_time;
  uint32_t gpio_hw_project;      // selects the GPIO line layout
  uint32_t usbtable_product_id;  // selects the USB table model
};

// The firmware record from /conf.d/firmware_params.
struct FirmwareInfo {
  uint32_t compat_id;
  uint32_t compat_level;
  uint32_t firmware_version;
  uint32_t creation_time;
};

// The installed software package: the update header at the start of /flash/software.bin.
struct SoftwareInfo {
  uint32_t compat_id;
  uint32_t compat_level;
  uint32_t software_id;
  uint32_t version;
  uint32_t release;
  uint32_t subrelease;
  uint32_t creation_time;
};

// Fills record from the product identity file (path mapped under the path root); a missing file
// leaves it zero. Returns whether the file was read.
bool readProductParams(ProductInfo& record, const char* path = "/conf.d/product_params");
// Fills record from the firmware identity file; a missing file leaves it zero.
bool readFirmwareParams(FirmwareInfo& record, const char* path = "/conf.d/firmware_params");
// Fills record from the first 128 bytes of the installed software header; zero when the file is
// missing or shorter. Returns whether it was read.
bool readSoftwareHeader(SoftwareInfo& record, const char* path = "/flash/software.bin");

// Reads the three identity files into the process-wide records.
void loadProductIdentity();
// The process-wide device identity.
const ProductInfo& productInfo();
// The PHY link mask with every connector of the model linked: the bit of the PHY at phy0_addr,
// and on the two-PHY model also the PHY at address 0 (0x10 and 0x11 with the PHY at address 4).
uint32_t fullLinkMask();
// The process-wide firmware record.
const FirmwareInfo& firmwareInfo();
// The process-wide installed-software record.
const SoftwareInfo& softwareInfo();

// The per-model adaptation, once after the parameter file was loaded: corrects usb_ports_phy
// for three models, sets sw_features and dyrPortNumber, and marks absent every parameter the
// model lacks (missing feature bits, never present, per-port numbers above the port count,
// dailyrestart on small models, the syslog parameters everywhere).
void setRuntimeEnv(ParamTable& table);

// 1 when the named feature is there: the name is compared without regard to case with the
// feature rows in order, a leading part of a row name counting as equal.
int featureAvailable(const char* name);
// The feature bits of sw_features (of the process-wide table): non-zero when present.
int featureEmail();
int featureAccctrl();
int featureWlan();
int featurePoswitch();
int featureUcomp();
int featureIp4vlan();
// The syslog feature: never present.
int featureSyslog();
// The process-wide sw_features word.
uint32_t swFeatures();

// The text of one identity value for the web pages; " -- 2Do --" for an unknown key. Return the
// snprintf count.
int getProductInfo(const char* key, char* buffer, size_t size);
int getSoftwareInfo(const char* key, char* buffer, size_t size);
int getFirmwareInfo(const char* key, char* buffer, size_t size);
