// The system MIB: device identity, the system action and prtGeneralReset.
#include "snmp/sysmib.h"

#include <net-snmp/agent/util_funcs/header_generic.h>
#include <net-snmp/agent/util_funcs/header_simple_table.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "params/param.h"
#include "params/product.h"
#include "params/table.h"
#include "runtime/shutdown.h"
#include "snmp/mibs.h"
#include "snmp/parammib.h"

namespace {

// Default target of systemActionShutdown; tests point that seam elsewhere so a system action SET
// does not stop the test process.
void startShutDown() { requestShutdown(1); }

// The version text of .1.1, formatted on the first read into 64 bytes (a longer text is cut).
const std::string& versionText() {
  // The lambda runs once, on the first call, and the same string is returned after that. Later
  // reads and the pointer var_zavSystem hands out therefore refer to one stable buffer.
  static const std::string text = [] {
    char buffer[64];
    const SoftwareInfo& software = softwareInfo();
    const int n = snprintf(buffer, sizeof buffer, "ZAV %s; version %u.%u.%u",
                           productInfo().product_name, software.version, software.release,
                           software.subrelease);
    // snprintf returns the length it would have written, not the length it kept. A 70-character
    // text gives n = 70, and kept is clamped to 63, the 64-byte buffer minus its terminator. A
    // negative n, an encoding error, gives an empty text.
    const size_t kept = n < 0 ? 0 : std::min<size_t>(static_cast<size_t>(n), sizeof buffer - 1);
    return std::string(buffer, kept);
  }();
  return text;
}

MibObject systemObject(uint16_t magic, int type, int access, std::initializer_list<uint32_t> arcs,
                       const char* descriptor) {
  // Builds one record for systemMibObjects. The arcs are relative to the base 1.3.6.1.4.1.32473
  // that init_zav_mib registers, and nameLength is their count: {2, 1, 2} gives 3.
  MibObject object;
  object.magic = magic;
  object.type = static_cast<uint8_t>(type);
  object.access = static_cast<uint8_t>(access);
  object.nameLength = static_cast<uint8_t>(arcs.size());
  std::copy(arcs.begin(), arcs.end(), object.name);
  object.descriptor = descriptor;
  return object;
}

// prtGeneralReset: every SET is accepted and changes nothing.
int acceptAndIgnore(int, u_char*, u_char, size_t, u_char*, oid*, size_t) {
  // Returns success for every SET phase, so the SET appears to succeed while nothing is stored.
  return SNMP_ERR_NOERROR;
}

}  // namespace

void (*systemActionShutdown)() = startShutDown;

const std::vector<MibObject>& systemMibObjects() {
  constexpr int kI = kAsnInteger;
  // Listed in ascending arc order. Each magic must match a case in var_zavSystem; a magic with no
  // case makes the find method return NULL.
  static const std::vector<MibObject> objects = {
      systemObject(20, kAsnOctetString, 1, {1, 1}, "zavSysVersionText"),
      systemObject(2, kAsnOctetString, 1, {2, 1, 2}, "zavSysDefaultName"),
      systemObject(3, kAsnOctetString, 1, {2, 1, 3}, "zavSysMacAddress"),
      systemObject(5, kI, 1, {2, 1, 4}, "zavSysHwProject"),
      systemObject(8, kI, 1, {2, 1, 5}, "zavSysProductId"),
      systemObject(9, kI, 1, {2, 1, 6}, "zavSysFirmwareVersion"),
      systemObject(6, kI, 1, {2, 1, 7}, "zavSysCompatId"),
      systemObject(7, kI, 1, {2, 1, 8}, "zavSysCompatLevel"),
      systemObject(4, kI, 1, {2, 1, 9}, "zavSysSerialNo"),
      systemObject(10, kI, 1, {2, 1, 10}, "zavSysYear"),
      systemObject(11, kI, 1, {2, 1, 11}, "zavSysMonth"),
      systemObject(15, kI, 1, {2, 1, 12}, "zavSysSwVersion"),
      systemObject(16, kI, 1, {2, 1, 13}, "zavSysSwRelease"),
      systemObject(17, kI, 1, {2, 1, 14}, "zavSysSwSubrelease"),
      systemObject(13, kI, 1, {2, 1, 16}, "zavSysHwMajor"),
      systemObject(14, kI, 1, {2, 1, 17}, "zavSysHwMinor"),
      systemObject(18, kI, 1, {2, 1, 33}, "zavSysSoftwareId"),
      systemObject(12, kI, 1, {2, 2, 1}, "zavSysPrinterPorts"),
      systemObject(kSystemActionMagic, kI, 2, {2, 8, 1}, "zavSysAction"),
  };
  return objects;
}

u_char* var_zavSystem(struct variable* vp, oid* name, size_t* length, int exact, size_t* varLen,
                      WriteMethod** writeMethod) {
  // INTEGER values are 32-bit words: a value with the top bit set reads negative.
  static long integer;
  // header_generic checks the name against the record's name plus instance .0 and rewrites it for
  // GETNEXT. On a mismatch only the system action object still hands out its write method.
  if (header_generic(vp, name, length, exact, varLen, writeMethod) != MATCH_SUCCEEDED) {
    if (vp->magic == kSystemActionMagic) *writeMethod = writeSystemAction;
    return nullptr;
  }
  const ProductInfo& product = productInfo();
  const SoftwareInfo& software = softwareInfo();
  *varLen = sizeof integer;
  // The size of integer was stored just before the switch; only the string and octet cases below
  // replace it.
  switch (vp->magic) {
    case 2:
      *varLen = strnlen(product.default_name, sizeof product.default_name);
      return reinterpret_cast<u_char*>(const_cast<char*>(product.default_name));
    case 3:
      *varLen = sizeof product.hw_address;
      return const_cast<u_char*>(product.hw_address);
    // For example, serial_no 0x80000001 reads as -2147483647.
    case 4: integer = static_cast<int32_t>(product.serial_no); break;
    case 5: integer = static_cast<int32_t>(product.hw_project); break;
    case 6: integer = static_cast<int32_t>(product.compat_id); break;
    case 7: integer = static_cast<int32_t>(firmwareInfo().compat_level); break;
    case 8: integer = static_cast<int32_t>(product.product_id); break;
    case 9: integer = static_cast<int32_t>(firmwareInfo().firmware_version); break;
    case 10: integer = static_cast<int32_t>(product.year); break;
    case 11: integer = static_cast<int32_t>(product.month); break;
    case 12: integer = static_cast<int32_t>(product.printer_ports); break;
    case 13: integer = static_cast<int32_t>(product.hw_major); break;
    case 14: integer = static_cast<int32_t>(product.hw_minor); break;
    case 15: integer = static_cast<int32_t>(software.version); break;
    case 16: integer = static_cast<int32_t>(software.release); break;
    case 17: integer = static_cast<int32_t>(software.subrelease); break;
    case 18: integer = static_cast<int32_t>(software.software_id); break;
    // Reads 0 and offers writeSystemAction for a SET.
    case kSystemActionMagic:
      *writeMethod = writeSystemAction;
      integer = 0;
      break;
    case 20: {
      // The pointer stays valid after the return because versionText's string is a function-local
      // static.
      const std::string& text = versionText();
      *varLen = text.size();
      return reinterpret_cast<u_char*>(const_cast<char*>(text.data()));
    }
    default:
      return nullptr;
  }
  return reinterpret_cast<u_char*>(&integer);
}

u_char* var_system_mib(struct variable* vp, oid* name, size_t* length, int exact, size_t* varLen,
                       WriteMethod** writeMethod) {
  static long notResetting;
  // The last argument 1 lets only row .1 match. The write method is set before the match check, so
  // a SET gets acceptAndIgnore even without a match.
  const int match = header_simple_table(vp, name, length, exact, varLen, writeMethod, 1);
  *writeMethod = acceptAndIgnore;
  if (match != MATCH_SUCCEEDED) return nullptr;
  // Reset on every matched read, so the returned static always holds 3.
  notResetting = 3;
  *varLen = sizeof notResetting;
  return reinterpret_cast<u_char*>(&notResetting);
}

int writeSystemAction(int action, u_char* value, u_char type, size_t length, u_char* /*statP*/,
                      oid* /*name*/, size_t /*nameLength*/) {
  // Only RESERVE1 can refuse. The value must be INTEGER, with the length of a long as the library
  // passes integers.
  if (action == RESERVE1) {
    if (type != ASN_INTEGER) return SNMP_ERR_WRONGTYPE;
    if (length != sizeof(long)) return SNMP_ERR_WRONGLENGTH;
    return SNMP_ERR_NOERROR;
  }
  // Later phases other than ACTION, and an ACTION with unexpected input, report success and do
  // nothing.
  if (action != ACTION || type != ASN_INTEGER || length != sizeof(long) || !value)
    return SNMP_ERR_NOERROR;
  long chosen;
  // Copied with memcpy rather than read through a cast, so the value buffer need not be aligned
  // for a long.
  memcpy(&chosen, value, sizeof chosen);
  // The parameter file is deleted before the stop is requested, so the restart comes up with the
  // parameters at their defaults. Values other than 9 and 10 are accepted and ignored.
  if (chosen == kSystemActionFactoryReset) {
    paramTable().deleteFile();
    systemActionShutdown();
  } else if (chosen == kSystemActionRestart) {
    systemActionShutdown();
  }
  return SNMP_ERR_NOERROR;
}

void init_zav_mib() {
  static const oid kSystemBase[] = {1, 3, 6, 1, 4, 1, 32473};
  static const oid kPrinterBase[] = {1, 3, 6, 1, 2, 1, 43};
  // The library copies the records it registers.
  const std::vector<struct variable7> system =
      oldStyleRecords(systemMibObjects(), var_zavSystem, true);
  // One record, magic 1, read-write, at 1.3.6.1.2.1.43.5.1.1.3. The row .1 is appended by
  // header_simple_table.
  static struct variable4 printer[] = {
      {1, ASN_INTEGER, NETSNMP_OLDAPI_RWRITE, var_system_mib, 4, {5, 1, 1, 3}},
  };
  // A failed registration is only logged; start-up goes on without that MIB.
  if (register_mib("ZAV-System", reinterpret_cast<const struct variable*>(system.data()),
                   sizeof(struct variable7), system.size(), kSystemBase,
                   OID_LENGTH(kSystemBase)) != MIB_REGISTERED_OK)
    fprintf(stderr, "ZAV-System registration failed\n");
  if (register_mib("ZAV-PrtCompat", reinterpret_cast<const struct variable*>(printer),
                   sizeof(struct variable4), 1, kPrinterBase,
                   OID_LENGTH(kPrinterBase)) != MIB_REGISTERED_OK)
    fprintf(stderr, "ZAV-PrtCompat registration failed\n");
}
