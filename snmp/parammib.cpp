// The parameter MIB: one scalar object per parameter reachable by SNMP, and the constant index
// objects of its tables.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <deque>
#include <initializer_list>

#include "params/table.h"
#include "snmp/mibs.h"
#include "snmp/parammib.h"

#include <net-snmp/agent/util_funcs/header_generic.h>

namespace {

// One-letter aliases keep each entry of the layout table on a single short line.
constexpr uint8_t kReadOnly = 1;
constexpr uint8_t kReadWrite = 2;
constexpr uint8_t I = kAsnInteger;
constexpr uint8_t S = kAsnOctetString;
constexpr uint8_t A = kAsnIpAddress;

// The MIB descriptor of a parameter name: the underscores dropped, a letter after one raised
// (dyr_sec_1 -> dyrSec1).
std::string descriptorOf(const std::string& name) {
  // Example: "ip4vlan_on_3" -> "ip4vlanOn3". The trailing underscore raises '3', which toupper
  // leaves as it is. Names without underscores, such as "dyrPortNumber", pass through unchanged.
  std::string out;
  bool raise = false;
  for (char c : name) {
    if (c == '_') {
      raise = true;
      continue;
    }
    out += raise ? static_cast<char>(toupper(static_cast<unsigned char>(c))) : c;
    raise = false;
  }
  return out;
}

// Appends the layout's objects one subtree at a time; parameter objects are numbered from 130 in
// registration order.
class LayoutBuilder {
 public:
  // Objects are appended in call order, which is the order the parameter MIB registers them.
  std::vector<MibObject> objects;

  // Sets the subtree (arcs below the enterprise) that the following entries are relative to.
  void subtree(std::initializer_list<uint32_t> arcs) { base_.assign(arcs); }

  // One parameter object at base + arcs.
  void param(std::initializer_list<uint32_t> arcs, uint8_t type, const char* name,
             uint8_t access = kReadWrite) {
    // last 0 adds no further arc, so the object sits exactly at base + arcs.
    add(arcs, 0, type, access, name, descriptorOf(name));
  }
  // One parameter object per number 1..count at base + arcs + N, bound to prefix N.
  void column(std::initializer_list<uint32_t> arcs, uint8_t type, const char* prefix, int count,
              uint8_t access = kReadWrite) {
    // Example: under subtree {2, 40}, column({11, 1, 2}, I, "ip_filter_on_", 8) adds 2.40.11.1.2.1
    // .. 2.40.11.1.2.8, bound to ip_filter_on_1..8 and named ipFilterOn1..8.
    for (int n = 1; n <= count; ++n) {
      std::string name = prefix + std::to_string(n);
      add(arcs, n, type, access, name, descriptorOf(name));
    }
  }
  // A constant object at base + arcs whose value is its magic.
  void constant(std::initializer_list<uint32_t> arcs, uint16_t value, const char* descriptor) {
    // value must be non-zero: add treats 0 as a parameter object and would bind it to "".
    add(arcs, 0, I, kReadOnly, "", descriptor, value);
  }
  // An index column: the constants 1..count at base + arcs + N.
  void index(std::initializer_list<uint32_t> arcs, int count, const char* descriptor) {
    // Each index row's value is its own number, e.g. ipFilterIndex3 answers 3.
    for (int n = 1; n <= count; ++n)
      add(arcs, n, I, kReadOnly, "", descriptor + std::to_string(n), static_cast<uint16_t>(n));
  }

 private:
  // value 0: a parameter object bound to name; otherwise a constant of that value.
  void add(std::initializer_list<uint32_t> arcs, int last, uint8_t type, uint8_t access,
           const std::string& name, std::string descriptor, uint16_t value = 0) {
    MibObject object;
    object.type = type;
    object.access = access;
    // base, arcs and last together must fit the 7 arcs of name. The deepest entries here, such as
    // {2, 50} + {2, 1, 27} + N, use 6.
    for (uint32_t arc : base_) object.name[object.nameLength++] = arc;
    for (uint32_t arc : arcs) object.name[object.nameLength++] = arc;
    if (last) object.name[object.nameLength++] = static_cast<uint32_t>(last);
    if (value) {
      object.magic = value;
    } else {
      // Only parameter objects consume magic numbers; constants keep their value as magic.
      object.magic = nextMagic_++;
      // names_ is a deque, so emplace_back never moves earlier strings and the param pointers stay
      // valid. It is static, so they outlive the builder.
      object.param = names_.emplace_back(name).c_str();
    }
    object.descriptor = std::move(descriptor);
    objects.push_back(std::move(object));
  }

  std::vector<uint32_t> base_;
  uint16_t nextMagic_ = 130;
  static inline std::deque<std::string> names_;  // the bound names; the objects point into them
};

// Arcs in each entry are relative to the last subtree call. The call order fixes the parameter
// magic numbers, starting at 130.
std::vector<MibObject> buildLayout() {
  LayoutBuilder b;
  b.subtree({2, 1});  // general
  b.param({1}, S, "sys_descr");
  b.param({21}, S, "sys_contact");
  b.param({22}, I, "language");
  b.param({35}, I, "dyr_port");
  b.param({40}, I, "button_cnt", kReadOnly);
  b.param({45}, I, "dyr_sslport");
  b.param({50}, I, "sw_features", kReadOnly);

  b.subtree({2, 4});  // TCP/IP
  b.param({1}, A, "ip_addr");
  b.param({2}, A, "ip_mask");
  b.param({3}, A, "ip_gate");
  b.param({4}, I, "ip_bootp");
  b.param({6}, I, "ip_auto");
  b.param({7}, I, "ip_dhcp");
  b.param({9}, I, "ip_setby", kReadOnly);
  b.param({13}, I, "dns");
  b.param({14}, S, "dns_domain");
  b.param({15}, A, "dns_primary");
  b.param({16}, A, "dns_secondary");
  b.param({21}, I, "http_allowed");
  b.param({22}, I, "ipv6");
  b.param({23}, S, "ipv6_addr");
  b.param({24}, I, "ipv6_plen");
  b.param({25}, S, "ipv6_gate");
  b.param({26}, I, "ipv6_auto");

  b.subtree({2, 5});  // name
  b.param({1}, S, "sys_name");

  b.subtree({2, 6});  // Bonjour
  b.param({14}, I, "bonjour");
  b.param({21, 1, 10, 1}, S, "bonjour_name");

  b.subtree({2, 7});  // SNMP
  b.param({20}, S, "snmpv1_community");
  b.param({21}, I, "snmpv1");
  b.param({22}, I, "snmpv1_ronly");
  b.param({31}, I, "snmpv3");

  b.subtree({2, 8});  // authentication
  b.param({23}, I, "auth_extern");
  b.param({24}, I, "auth_intern");

  b.subtree({2, 11});  // WLAN
  b.param({1}, I, "wifi_mode");
  b.param({2}, I, "wifi_channel");
  b.param({3}, S, "wifi_name");
  b.param({5}, I, "wifi_encrypt");
  b.param({6}, S, "wifi_wkey1");
  b.param({8}, I, "wifi_level", kReadOnly);
  b.param({9}, S, "wifi_speed", kReadOnly);
  b.param({10}, I, "wifi_status", kReadOnly);
  b.param({11}, S, "wifi_manu", kReadOnly);
  b.param({12}, S, "wifi_serial", kReadOnly);
  b.param({13}, I, "wifi_keyid");
  b.param({15}, S, "wifi_wkey2");
  b.param({16}, S, "wifi_wkey3");
  b.param({17}, S, "wifi_wkey4");
  b.param({18}, I, "auth_typ");
  b.param({19}, S, "auth_name");
  b.param({20}, S, "auth_pwd");
  b.param({21}, S, "wifi_psk");
  b.param({22}, I, "wifi_roaming");
  b.param({25}, S, "auth_ano_name");
  b.param({26}, S, "auth_wpa_addon");
  b.param({28}, I, "btn_wps_pbc");
  b.param({40}, I, "wifi");
  b.param({41}, I, "wifi_onair", kReadOnly);

  b.subtree({2, 21});  // NTP
  b.param({1}, I, "ntp");
  b.param({2}, S, "ntp_server");
  b.param({5}, S, "ntp_tzone");  // a list exchanged as its key text

  b.subtree({2, 25, 8});  // mail
  b.param({1}, I, "pop3");
  b.param({2}, I, "pop3_poll");
  b.param({3}, S, "pop3_srv");
  b.param({4}, I, "pop3_port");
  b.param({5}, S, "smtp_srv");
  b.param({6}, I, "smtp_port");
  b.param({7}, S, "pop3_usr");
  b.param({8}, S, "pop3_pwd");
  b.param({9}, I, "pop3_sec");
  b.param({11}, I, "pop3_limit");
  b.param({13}, S, "smtp_usr");
  b.param({14}, S, "smtp_pwd");
  b.param({15}, S, "smtp_sender");
  b.param({16}, I, "smtp_ssl");
  b.param({18}, I, "smtp_auth");
  b.param({30}, I, "smtp_sign");
  b.param({31}, I, "smtp_attpkey");
  b.param({35}, I, "smtp_encrypt");

  b.subtree({2, 40});  // protection
  b.param({1}, I, "protection");
  b.param({2}, I, "protection_test");
  b.param({3}, I, "protection_level");
  // The count constant matches the row count of the columns below it (8).
  b.constant({10, 1}, 8, "ipFilterCount");
  b.index({11, 1, 1}, 8, "ipFilterIndex");
  b.column({11, 1, 2}, I, "ip_filter_on_", 8);
  b.column({11, 1, 3}, S, "ip_filter_", 8);
  b.constant({12, 1}, 8, "hwFilterCount");
  b.index({13, 1, 1}, 8, "hwFilterIndex");
  b.column({13, 1, 2}, I, "hw_filter_on_", 8);
  b.column({13, 1, 3}, S, "hw_filter_", 8);
  b.param({20}, I, "security");
  b.param({21}, I, "sslmethod");

  b.subtree({2, 41});  // SNMPv3 users
  b.param({1}, S, "any_name");
  b.param({2}, S, "any_pwd");
  b.param({3}, I, "any_rights");
  b.param({4}, I, "any_hash");
  b.param({5}, I, "any_cipher");
  b.param({6}, S, "any_passphrase");
  b.param({11}, S, "admin_name");
  b.param({12}, S, "admin_pwd");
  b.param({13}, I, "admin_rights");
  b.param({14}, I, "admin_hash");
  b.param({15}, I, "admin_cipher");
  b.param({16}, S, "admin_passphrase");

  b.subtree({2, 43});  // IPv4 VLANs
  b.constant({1, 1}, 20, "ip4vlanCount");
  b.index({2, 1, 1}, 20, "ip4vlanIndex");
  b.column({2, 1, 2}, I, "ip4vlan_on_", 20);
  b.column({2, 1, 3}, A, "ip4vlan_addr_", 20);
  b.column({2, 1, 4}, A, "ip4vlan_mask_", 20);
  b.column({2, 1, 5}, I, "ip4vlan_id_", 20);
  b.column({2, 1, 6}, A, "ip4vlan_gate_", 20);
  b.param({10}, I, "ip4vlan_mgmt");
  b.param({11}, I, "ip4vlan_mgmt_id");
  b.param({12}, I, "ip4vlan_mgmt_any");
  b.param({13}, I, "ip4vlan_mgmt_untag");

  b.subtree({2, 50});  // USB ports and device
  b.param({1}, I, "dyrPortNumber", kReadOnly);
  // This constant lies one arc below the parameter object at 2.50.1. The name order sorts it
  // directly after that object.
  b.constant({1, 1}, 20, "dyrPortCount");  // inside dyrPortNumber's arc
  b.index({2, 1, 1}, 20, "dyrPortIndex");
  b.column({2, 1, 2}, I, "dyr_sec_", 20);
  b.column({2, 1, 3}, I, "dyr_poff_", 20);
  b.column({2, 1, 4}, I, "dyr_poffdura_", 20);
  b.column({2, 1, 5}, I, "dyr_accctrl_", 20);
  b.column({2, 1, 6}, S, "dyr_keyval_", 20);
  b.column({2, 1, 8}, S, "dyr_vendprodIDs_", 20);
  b.column({2, 1, 9}, I, "dyr_2vlan_", 20);
  b.column({2, 1, 10}, S, "dyr_tag_", 20);
  b.column({2, 1, 11}, I, "dyr_comp_", 20);
  // The USB device columns have 40 rows, while the port columns above have 20.
  b.column({2, 1, 21}, S, "usb_manu_", 40, kReadOnly);
  b.column({2, 1, 22}, S, "usb_prod_", 40, kReadOnly);
  b.column({2, 1, 23}, S, "usb_vendid_", 40, kReadOnly);
  b.column({2, 1, 24}, S, "usb_prodid_", 40, kReadOnly);
  b.column({2, 1, 25}, S, "usb_sern_", 40, kReadOnly);
  b.column({2, 1, 26}, S, "usb_owner_", 40, kReadOnly);
  b.column({2, 1, 27}, I, "usb_slot_", 40, kReadOnly);
  b.param({11}, S, "disp_def");
  b.param({12}, S, "disp_erVals", kReadOnly);
  // .13 is beepPwr's alone: a second record with the same name would end the registration there
  // (the library stops at the first record it cannot register), so beepLnk has no object.
  b.param({13}, I, "beepPwr");
  b.param({14}, I, "beepSDc");
  b.param({15}, I, "dyr_hid");
  b.param({16}, I, "relay_on");
  b.param({18}, I, "relay_eves", kReadOnly);
  b.param({21}, I, "relay_eve_start");
  b.param({22}, I, "relay_eve_1pwr");
  b.param({23}, I, "relay_eve_2pwr");
  b.param({24}, I, "relay_eve_net");
  b.param({25}, I, "relay_eve_sd");
  b.param({26}, I, "relay_eve_ucon");
  b.param({27}, I, "relay_eve_udis");
  b.param({28}, I, "relay_eve_uact");
  b.param({29}, I, "relay_eve_udea");
  b.param({40}, I, "relay_ctrl");
  b.param({44}, I, "relay_stat_net");
  b.param({46}, I, "relay_stat_ucon");
  b.param({47}, I, "relay_stat_udis");
  b.param({48}, I, "relay_stat_uact");
  b.param({49}, I, "relay_stat_udea");
  return std::move(b.objects);
}

// Object identifier order of the arcs below the enterprise.
bool arcsLess(const MibObject* a, const MibObject* b) {
  // A shorter name that is a prefix sorts first: {2, 50, 1} < {2, 50, 1, 1} < {2, 50, 2, 1, 1, 1}.
  return std::lexicographical_compare(a->name, a->name + a->nameLength, b->name,
                                      b->name + b->nameLength);
}

// The objects in object identifier order, for the look-up by name.
const std::vector<const MibObject*>& objectsByName() {
  // The list is sorted once. Its pointers point into the static vector of paramMibObjects, which
  // is never changed afterwards, so they stay valid.
  static const std::vector<const MibObject*> sorted = [] {
    std::vector<const MibObject*> all;
    for (const MibObject& object : paramMibObjects()) all.push_back(&object);
    std::sort(all.begin(), all.end(), arcsLess);
    return all;
  }();
  return sorted;
}

}  // namespace

const std::vector<MibObject>& paramMibObjects() {
  // Built on the first call; the function-local static makes that initialisation happen only once
  // even with concurrent callers.
  static const std::vector<MibObject> objects = buildLayout();
  return objects;
}

const MibObject* paramMibObjectAt(const oid* name, size_t length) {
  MibObject key;
  // The name must go beyond the 7 enterprise arcs and leave at most 7 arcs, the capacity of
  // key.name.
  if (length <= std::size(kEnterpriseArcs) || length - std::size(kEnterpriseArcs) > 7) return nullptr;
  for (size_t i = 0; i < std::size(kEnterpriseArcs); ++i)
    if (name[i] != kEnterpriseArcs[i]) return nullptr;
  for (size_t i = std::size(kEnterpriseArcs); i < length; ++i) {
    // oid may be wider than 32 bits; an arc above UINT32_MAX cannot match any object.
    if (name[i] > UINT32_MAX) return nullptr;
    key.name[key.nameLength++] = static_cast<uint32_t>(name[i]);
  }
  const auto& sorted = objectsByName();
  // lower_bound finds the first object not less than key. It is an exact match only if key is not
  // less than it either. Example: 1.3.6.1.4.1.32473.2.4.1 gives key {2, 4, 1}, which finds
  // ip_addr.
  auto found = std::lower_bound(sorted.begin(), sorted.end(), &key, arcsLess);
  if (found == sorted.end() || arcsLess(&key, *found)) return nullptr;
  return *found;
}

int callWrapper(int action, u_char* value, u_char type, size_t length, u_char* /*current*/,
                oid* name, size_t nameLength) {
  // The requested name is the object's instance: the object's name and .0.
  const MibObject* object =
      nameLength > 0 && name[nameLength - 1] == 0 ? paramMibObjectAt(name, nameLength - 1) : nullptr;
  // Constants and index objects have no parameter, so writing them fails with notWritable.
  if (!object || !object->param) return SNMP_ERR_NOTWRITABLE;
  printf("call wrapper %s\n", object->param);
  Param* param = paramTable().find(object->param);
  if (!param) return SNMP_ERR_NOTWRITABLE;
  // The library's action for the current set phase is passed on unchanged, and the parameter's
  // result becomes the SNMP error status.
  return param->setBySnmp(action, value, type, length);
}

u_char* var_zavAutoMib(struct variable* vp, oid* name, size_t* length, int exact,
                       size_t* varLength, WriteMethod** writeMethod) {
  // header_generic decides whether vp matches the request, exact or next, and fills in the
  // instance name and the defaults for varLength and writeMethod.
  if (header_generic(vp, name, length, exact, varLength, writeMethod) == MATCH_FAILED)
    return nullptr;
  // The look-up uses the registered object's name (vp->name), not the instance name from the
  // request.
  const MibObject* object = paramMibObjectAt(vp->name, vp->namelen);
  if (!object) return nullptr;
  // Read by the agent thread only; the library copies the value before the next call.
  static int32_t constant;
  static SnmpRaw raw;
  if (!object->param) {
    // A constant's value is its magic, returned as a 32-bit integer.
    constant = object->magic;
    *varLength = sizeof constant;
    return reinterpret_cast<u_char*>(&constant);
  }
  Param* param = paramTable().find(object->param);
  if (!param || !param->getRaw(&raw)) return nullptr;
  // Only read-write objects get a write method; read-only ones keep what header_generic set.
  if (object->access == kReadWrite) *writeMethod = callWrapper;
  *varLength = raw.length;
  return raw.bytes;
}

std::vector<struct variable7> oldStyleRecords(const std::vector<MibObject>& objects,
                                              FindVarMethod* find, bool withMagic) {
  std::vector<struct variable7> records;
  for (const MibObject& object : objects) {
    struct variable7 record = {};
    // The record's magic is a single byte. The parameter magic numbers (130..844) do not fit, so
    // callers pass withMagic false and objects are found by name instead.
    record.magic = withMagic ? static_cast<u_char>(object.magic) : 0;
    record.type = object.type;
    // The library's access flags follow the object's access: read-write or read-only.
    record.acl = object.access == kReadWrite ? NETSNMP_OLDAPI_RWRITE : NETSNMP_OLDAPI_RONLY;
    record.findVar = find;
    record.namelen = object.nameLength;
    // variable7 holds up to 7 arcs, the same limit as MibObject.name.
    std::copy(object.name, object.name + object.nameLength, record.name);
    records.push_back(record);
  }
  return records;
}

void init_zavAutoMib() {
  puts("Register ZAV AUTO MIB.");
  // The library's magic is one byte: objects are told apart by their names instead.
  const std::vector<struct variable7> records =
      oldStyleRecords(paramMibObjects(), var_zavAutoMib, false);
  oid base[std::size(kEnterpriseArcs)];
  std::copy(std::begin(kEnterpriseArcs), std::end(kEnterpriseArcs), base);
  // The records are registered below the enterprise arcs, each record sizeof(struct variable7)
  // bytes long.
  int rc = register_mib("ZAV-AUTOSystem", reinterpret_cast<const struct variable*>(records.data()),
                        sizeof(struct variable7), records.size(), base, std::size(base));
  // A failed registration is only printed; the caller is not told.
  if (rc != MIB_REGISTERED_OK) printf("ZAV AUTO MIB: registration failed (%d)\n", rc);
}
