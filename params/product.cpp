/*
 * Loads the device identity and adapts the parameter table to the model. The product and firmware
 * files are read as key=value text and the installed software as a binary header, each into a
 * file-scope record that loadProductIdentity fills. setRuntimeEnv then reads the product record,
 * may correct its usb_ports_phy, writes sw_features and dyrPortNumber and marks missing parameters
 * absent, so it must run after loadProductIdentity. The feature queries read sw_features from
 * paramTable() rather than from the records, so they reflect the model only once setRuntimeEnv has
 * written to that table. The get*Info functions format single record values as text for the web
 * pages.
 */
#include "params/product.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

#include "params/models.h"
#include "params/table.h"
#include "platform/paths.h"
#include "runtime/files.h"
#include "runtime/text.h"

namespace {

// Zero until loadProductIdentity runs; afterwards only product.usb_ports_phy is changed, by
// setRuntimeEnv.
ProductInfo product{};
FirmwareInfo firmware{};
SoftwareInfo software{};

constexpr size_t kIdentityLine = 1024;  // a line holds at most 1023 characters
constexpr size_t kHeaderSize = 128;

// Reads the next line of at most kIdentityLine - 1 characters without its line end; a longer
// line is consumed whole and skipped. Returns false at end of file.
bool nextLine(FILE* file, char* line) {
  for (;;) {
    // readBoundedLine returns 0 at end of file and 2 for an over-long line that was consumed and
    // is skipped here.
    const int kind = readBoundedLine(file, line, kIdentityLine);
    if (kind == 0) return false;
    if (kind == 2) continue;
    const size_t n = strlen(line);
    // Drops a trailing carriage return of CRLF files, so copied texts such as product_name do not
    // keep it.
    if (n > 0 && line[n - 1] == '\r') line[n - 1] = '\0';
    return true;
  }
}

// Matches only the key's length at the start of the line, so "year_x=5" also sets year; the first
// matching branch in a chain wins.
bool startsWith(const char* line, const char* key) { return strncmp(line, key, strlen(key)) == 0; }

uint32_t number(const char* value, int base) {
  // A value that does not parse gives 0; with a 64-bit long, digits beyond 32 bits are cut off by
  // the cast.
  return static_cast<uint32_t>(strtoul(value, nullptr, base));
}

void copyText(char (&destination)[128], const char* value) {
  // Longer values are cut to 127 characters plus the terminator.
  snprintf(destination, sizeof destination, "%s", value);
}

// Six hexadecimal byte pairs three characters apart; only pairs that lie inside the value are
// read, and a pair that does not parse leaves its byte unchanged.
void parseHardwareAddress(uint8_t mac[6], const char* value) {
  // "00:c0:eb:01:02:03" has length 17, so pair 5 (3*5+2 = 17) is still read; "00:c0" gives only
  // bytes 0 and 1. The separator characters are never checked.
  const size_t length = strlen(value);
  for (size_t i = 0; i < 6 && 3 * i + 2 <= length; ++i) {
    char pair[3] = {value[3 * i], value[3 * i + 1], '\0'};
    unsigned byte;
    if (sscanf(pair, "%2x", &byte) == 1) mac[i] = static_cast<uint8_t>(byte);
  }
}

void applyProductLine(ProductInfo& r, const char* line, const char* value) {
  // Keys are tried in this order, and every line of the file is applied in file order, so a later
  // line overrides an earlier one. ethaddr0 and device_types use strstr and match anywhere in the
  // line.
  if (startsWith(line, "product_id")) r.product_id = number(value, 10);
  else if (startsWith(line, "compat_id")) r.compat_id = number(value, 16);
  else if (startsWith(line, "oem_id")) r.oem_id = number(value, 16);
  else if (startsWith(line, "product_name")) copyText(r.product_name, value);
  else if (startsWith(line, "default_name")) copyText(r.default_name, value);
  else if (strstr(line, "ethaddr0")) parseHardwareAddress(r.hw_address, value);
  else if (startsWith(line, "network_type")) r.network_type = number(value, 10);
  else if (startsWith(line, "phy0_addr")) r.phy0_addr = number(value, 10);
  else if (startsWith(line, "software_id")) r.software_id = number(value, 10);
  else if (startsWith(line, "printer_ports")) r.printer_ports = number(value, 10);
  else if (startsWith(line, "usb_ports_phy")) r.usb_ports_phy = number(value, 10);
  else if (startsWith(line, "hw_major")) r.hw_major = number(value, 10);
  else if (startsWith(line, "hw_minor")) r.hw_minor = number(value, 10);
  else if (startsWith(line, "hw_project")) r.hw_project = number(value, 10);
  else if (startsWith(line, "gpio_hw_project")) r.gpio_hw_project = number(value, 10);
  else if (startsWith(line, "year")) r.year = number(value, 10);
  else if (startsWith(line, "month")) r.month = number(value, 10);
  else if (startsWith(line, "serial_no")) r.serial_no = number(value, 10);
  else if (startsWith(line, "creation_time")) r.creation_time = number(value, 10);
  else if (startsWith(line, "fpga_compat_id")) r.fpga_compat_id = number(value, 10);
  else if (startsWith(line, "fpga_compat_level")) r.fpga_compat_level = number(value, 10);
  else if (startsWith(line, "usbtable_product_id")) r.usbtable_product_id = number(value, 10);
  else if (strstr(line, "device_types")) {
    // "UUCS" sets printer_ports to 4, usb_server_ports to 2 and c_ports and s_ports to 1. Other
    // letters count only toward printer_ports, and a printer_ports line later in the file
    // overrides the length.
    copyText(r.device_types, value);
    r.printer_ports = static_cast<uint32_t>(strlen(r.device_types));
    r.usb_server_ports = r.c_ports = r.s_ports = r.e_ports = 0;
    for (const char* p = r.device_types; *p; ++p) {
      if (*p == 'U') ++r.usb_server_ports;
      else if (*p == 'C') ++r.c_ports;
      else if (*p == 'S') ++r.s_ports;
      else if (*p == 'E') ++r.e_ports;
    }
  }
}

void applyFirmwareLine(FirmwareInfo& r, const char* line, const char* value) {
  if (startsWith(line, "compat_id")) r.compat_id = number(value, 16);
  else if (startsWith(line, "compat_level")) r.compat_level = number(value, 10);
  else if (startsWith(line, "firmware_version")) r.firmware_version = number(value, 10);
  else if (startsWith(line, "creation_time")) r.creation_time = number(value, 10);
}

template <typename Record, typename Apply>
bool readKeyFile(Record& record, const char* path, Apply apply) {
  // The record is reset before opening, so a missing or unreadable file leaves it zero. The 'e'
  // mode flag opens the file close-on-exec.
  record = Record{};
  FILE* file = fopen(platform::kvdPath(path).c_str(), "re");
  if (!file) return false;
  char* line = static_cast<char*>(malloc(kIdentityLine));
  if (!line) {
    fclose(file);
    return false;
  }
  // Lines without '=' are ignored; the value is everything after the first '='. An empty file
  // still returns true.
  while (nextLine(file, line)) {
    const char* equals = strchr(line, '=');
    if (equals) apply(record, line, equals + 1);
  }
  free(line);
  fclose(file);
  return true;
}

uint32_t bigEndian(const unsigned char* p) {
  // Bytes 00 00 01 02 give 258.
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

uint32_t featureWord() {
  // 0 when the table has no sw_features, which makes every bit-guarded feature report absent.
  const Param* p = paramTable().findAny("sw_features");
  return p ? static_cast<uint32_t>(p->intValue()) : 0;
}

}  // namespace

bool readProductParams(ProductInfo& record, const char* path) {
  // The clamp below also runs when the file is missing, where it leaves zero unchanged.
  const bool read = readKeyFile(record, path, applyProductLine);
  // The port count sizes interface slots, UDP rows and USB listeners: keep it within bounds.
  if (record.usb_ports_phy > kMaxPhysicalPorts) record.usb_ports_phy = kMaxPhysicalPorts;
  return read;
}

bool readFirmwareParams(FirmwareInfo& record, const char* path) {
  return readKeyFile(record, path, applyFirmwareLine);
}

bool readSoftwareHeader(SoftwareInfo& record, const char* path) {
  // The record is reset first, so a missing or short file leaves it zero.
  record = SoftwareInfo{};
  FILE* file = fopen(platform::kvdPath(path).c_str(), "rbe");
  if (!file) return false;
  unsigned char header[kHeaderSize];
  const size_t n = fread(header, 1, sizeof header, file);
  fclose(file);
  if (n < sizeof header) return false;
  // Only bytes 16 to 43 of the header are used: seven consecutive big-endian words.
  record.compat_id = bigEndian(header + 16);
  record.compat_level = bigEndian(header + 20);
  record.software_id = bigEndian(header + 24);
  record.creation_time = bigEndian(header + 28);
  record.version = bigEndian(header + 32);
  record.release = bigEndian(header + 36);
  record.subrelease = bigEndian(header + 40);
  return true;
}

void loadProductIdentity() {
  // Results are ignored; a missing file simply leaves its record zero.
  readProductParams(product);
  readFirmwareParams(firmware);
  readSoftwareHeader(software);
}

const ProductInfo& productInfo() { return product; }

const FirmwareInfo& firmwareInfo() { return firmware; }

uint32_t fullLinkMask() {
  const uint32_t address = product.phy0_addr;
  // phy0_addr 4 gives 0x10, or 0x11 with the two-PHY trait. Addresses of 32 or more set no bit
  // instead of shifting out of range.
  uint32_t mask = address < 32 ? 1u << address : 0;
  if (currentModelHas(kTraitTwoPhy)) mask |= 1;
  return mask;
}

const SoftwareInfo& softwareInfo() { return software; }

void setRuntimeEnv(ParamTable& table) {
  // The WLAN bit comes from compat_id, and the rest from the model group.
  uint32_t features = isWlanCompat(product.compat_id) ? kFeatureWlan : 0;
  const ModelGroup& group = modelGroup(modelGroupOf(product.product_id));
  features |= group.features;
  // The raise runs before the lower, so a group with both limits ends at the lower one when the
  // raise exceeds it.
  if (group.raisePortsTo && product.usb_ports_phy < group.raisePortsTo) {
    product.usb_ports_phy = group.raisePortsTo;
    fprintf(stderr, "%s BugFix %s force usb_port_phy -> %d\n", "setRuntimeEnv", group.fixName,
            product.usb_ports_phy);
  }
  if (group.lowerPortsTo && product.usb_ports_phy > group.lowerPortsTo) {
    product.usb_ports_phy = group.lowerPortsTo;
    fprintf(stderr, "%s BugFix %s force usb_port_phy -> %d\n", "setRuntimeEnv", group.fixName,
            product.usb_ports_phy);
  }

  // Set from the count of 'U' letters in device_types.
  if (Param* p = table.findAny("dyrPortNumber")) p->setInt(static_cast<int32_t>(product.usb_server_ports));
  if (Param* p = table.findAny("sw_features")) p->setInt(static_cast<int32_t>(features));

  int count = 0;
  Param* const* params = table.entries(&count);
  for (int i = 0; i < count; ++i) {
    Param* p = params[i];
    const uint32_t flags = p->flags();
    const uint32_t required = flags & kFlagFeatureMask;
    // A parameter is absent when its flags require any feature bit that is missing, or when it is
    // flagged never present.
    bool absent = (required && (required & features) != required) || (flags & kFlagNeverPresent);
    if (!absent && (flags & (kFlagPerPort | kFlagPerPortZero))) {
      // The port number is the decimal suffix after the last '_'. With usb_ports_phy 2, "usb_3" is
      // absent and "usb_2" stays. A name without a suffix gives 0 and is absent, and so is every
      // kFlagPerPortZero parameter, because its limit is 0.
      const uint32_t limit = (flags & kFlagPerPort) ? product.usb_ports_phy : 0;
      const char* underscore = strrchr(p->name(), '_');
      const long n = underscore ? strtol(underscore + 1, nullptr, 10) : 0;
      absent = n <= 0 || static_cast<uint32_t>(n) > limit;
    }
    // Flags are only added, never removed, so a second call cannot make a parameter present again.
    if (absent) p->addFlags(kFlagAbsent);
  }
  if (group.noWifi) {
    if (Param* p = table.findAny("wifi")) p->addFlags(kFlagAbsent);
  }
  // Uses usb_ports_phy after the group corrections above.
  if (product.usb_ports_phy <= 7) {
    if (Param* p = table.findAny("dailyrestart")) p->addFlags(kFlagAbsent);
  }
  // The remote syslog client is configured by the maker only: its parameters are never shown.
  for (const char* name : {"syslog", "syslog_ipa", "syslog_upo"}) {
    if (Param* p = table.findAny(name)) p->addFlags(kFlagAbsent);
  }
}

// ---------------------------------------------------------------------------------------------
// Features

namespace {

struct FeatureRow {
  const char* name;
  // The table contains no duplicate names.
  uint32_t bit;       // required sw_features bit; 0 = always there
  bool never;         // never there
};

constexpr FeatureRow kFeatureTable[] = {
    {"DYRSSL", 0, false},   {"IPTABLES", 0, false},  {"NTP", 0, false},
    {"SNMPD", 0, false},    {"BONJOUR", 0, false},   {"WPASUP", 0, false},
    {"EMAIL", kFeatureMail, false}, {"WLAN", kFeatureWlan, false}, {"KVD", 0, false},
    {"POSWITCH", kFeaturePortPower, false}, {"ACCCTRL", kFeatureAccessControl, false},
    {"IP4VLAN", kFeatureIp4Vlan, false},    {"TRAPS", kFeatureMail, false},
    {"UTAGS", 0, false},    {"UCOMP", kFeatureCompression, false}, {"SYSLOG", 0, true},
};

}  // namespace

uint32_t swFeatures() { return featureWord(); }

int featureAvailable(const char* name) {
  if (!name) return 0;
  const uint32_t features = featureWord();
  for (const FeatureRow& row : kFeatureTable) {
    // The name "wlan" matches the WLAN row; it reports 1 only when sw_features has kFeatureWlan.
    // An unknown name gives 0.
    if (asciiCaseCompare(name, row.name) != 0) continue;
    // Skips SYSLOG, so that name always gives 0.
    if (row.never) continue;
    if (row.bit == 0 || (features & row.bit)) return 1;
  }
  return 0;
}

// Each returns the masked bit itself, not 1, so callers can only test it for non-zero.
int featureEmail() { return static_cast<int>(featureWord() & kFeatureMail); }
int featureAccctrl() { return static_cast<int>(featureWord() & kFeatureAccessControl); }
int featureWlan() { return static_cast<int>(featureWord() & kFeatureWlan); }
int featurePoswitch() { return static_cast<int>(featureWord() & kFeaturePortPower); }
int featureUcomp() { return static_cast<int>(featureWord() & kFeatureCompression); }
int featureIp4vlan() { return static_cast<int>(featureWord() & kFeatureIp4Vlan); }
int featureSyslog() { return 0; }

// ---------------------------------------------------------------------------------------------
// Identity texts for the web pages

namespace {
// Returned for a null key and for any key not listed.
constexpr char kUnknownKey[] = " -- 2Do --";

int unknownKey(char* buffer, size_t size) { return snprintf(buffer, size, "%s", kUnknownKey); }

// A numeric item of an identity and its key.
struct NumberKey {
  const char* key;
  uint32_t value;
};

// The item with the key; nullptr when there is none.
const NumberKey* findNumber(const char* key, std::span<const NumberKey> numbers) {
  // A linear search; the first entry with an equal key wins.
  for (const NumberKey& n : numbers)
    if (strcmp(key, n.key) == 0) return &n;
  return nullptr;
}
}  // namespace

int getProductInfo(const char* key, char* buffer, size_t size) {
  if (!key) return unknownKey(buffer, size);
  const ProductInfo& p = product;
  // Numbers are printed in decimal through an int cast. compat_id is therefore shown in decimal
  // although the file holds it in hexadecimal, and a value above INT_MAX prints as negative.
  const NumberKey numbers[] = {{"product_id", p.product_id},     {"compat_id", p.compat_id},
                               {"oem_id", p.oem_id},             {"year", p.year},
                               {"month", p.month},               {"serial_no", p.serial_no},
                               {"creation_time", p.creation_time}, {"hw_project", p.hw_project},
                               {"usb_ports_phy", p.usb_ports_phy}, {"hw_major", p.hw_major},
                               {"hw_minor", p.hw_minor}};
  if (const NumberKey* n = findNumber(key, numbers))
    return snprintf(buffer, size, "%d", static_cast<int>(n->value));
  // product_icon returns the product name.
  if (strcmp(key, "product_name") == 0 || strcmp(key, "product_icon") == 0)
    return snprintf(buffer, size, "%s", p.product_name);
  if (strcmp(key, "default_name") == 0) return snprintf(buffer, size, "%s", p.default_name);
  if (strcmp(key, "hw_address") == 0) {
    const uint8_t* m = p.hw_address;
    // Prints lowercase hexadecimal pairs separated by colons. The return value is the snprintf
    // count, which exceeds size when the text was cut.
    return snprintf(buffer, size, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
  }
  return unknownKey(buffer, size);
}

int getSoftwareInfo(const char* key, char* buffer, size_t size) {
  if (!key) return unknownKey(buffer, size);
  const SoftwareInfo& s = software;
  // Reads the software header record, zero when the header was not read.
  const NumberKey numbers[] = {{"compat_id", s.compat_id}, {"compat_level", s.compat_level},
                               {"version", s.version},     {"release", s.release},
                               {"subrelease", s.subrelease}, {"creation_time", s.creation_time}};
  if (const NumberKey* n = findNumber(key, numbers))
    return snprintf(buffer, size, "%d", static_cast<int>(n->value));
  return unknownKey(buffer, size);
}

int getFirmwareInfo(const char* key, char* buffer, size_t size) {
  if (!key) return unknownKey(buffer, size);
  const FirmwareInfo& f = firmware;
  // Reads the firmware record, zero when its file was missing.
  const NumberKey numbers[] = {{"firmware_version", f.firmware_version},
                               {"compat_id", f.compat_id},
                               {"compat_level", f.compat_level},
                               {"creation_time", f.creation_time}};
  if (const NumberKey* n = findNumber(key, numbers))
    return snprintf(buffer, size, "%d", static_cast<int>(n->value));
  return unknownKey(buffer, size);
}
