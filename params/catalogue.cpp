/*
 * Defines every configuration parameter statically and turns the definitions into parameter
 * objects. The row tables and time-zone groups supply the choices of list parameters. kCatalogue
 * holds one CatalogueEntry per parameter or per numbered family, built by small constexpr helpers.
 * expandedCatalogue expands each family into numbered names, keeps those names, and returns all
 * items sorted by name, building them once per process. It first calls timeZoneRows, because the
 * ntp_tzone entry points at timeZoneTable, which only that call fills. createParam then builds one
 * parameter object of the entry's type for an item.
 */
#include "params/catalogue.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>

namespace {

// ----------------------------------------------------------------------------------------------
// Row tables ({key, label, extra}).

constexpr ListRow kHashRows[] = {{"md5", "MD5", nullptr}, {"sha", "SHA", nullptr}};
// Each row is {key, label, extra}. Every list default in kCatalogue is a key of its table, not a
// label; here "---" is the default for admin_cipher and any_cipher.
constexpr ListRow kCipherRows[] = {
    {"---", "---", nullptr}, {"aes", "AES", nullptr}, {"des", "DES", nullptr}};
constexpr ListRow kRightsRows[] = {{"---", "---", nullptr},
                                   {"readonly", "Read-only", nullptr},
                                   {"readwrite", "Read and write", nullptr}};
constexpr ListRow kTlsRows[] = {{"any", "Any", nullptr},
                                {"tls10", "TLS 1.0", nullptr},
                                {"tls11", "TLS 1.1", nullptr},
                                {"tls12", "TLS 1.2", nullptr}};
constexpr ListRow kEapRows[] = {{"---", "---", nullptr},   {"MD5", "MD5", nullptr},
                                {"TLS", "TLS", nullptr},   {"TTLS", "TTLS", nullptr},
                                {"PEAP", "PEAP", nullptr}, {"FAST", "FAST", nullptr}};
constexpr ListRow kInnerRows[] = {{"---", "---", nullptr},         {"PAP", "PAP", nullptr},
                                  {"CHAP", "CHAP", nullptr},       {"MSCHAP2", "MS-CHAPv2", nullptr},
                                  {"EMD5", "EAP-MD5", nullptr},    {"ETLS", "EAP-TLS", nullptr}};
constexpr ListRow kOuterRows[] = {{"---", "---", nullptr},
                                  {"PLABEL0", "PEAPLABEL0", nullptr},
                                  {"PLABEL1", "PEAPLABEL1", nullptr},
                                  {"PVER0", "PEAPVER0", nullptr},
                                  {"PVER1", "PEAPVER1", nullptr},
                                  {"FPROV1", "FASTPROV1", nullptr}};
// ip_setby defaults to the key "zconf" of this table, whose label is "ZeroConfig".
constexpr ListRow kOriginRows[] = {
    {"snmp", "SNMP", nullptr},   {"bootp", "BOOTP", nullptr},          {"dhcp", "DHCP", nullptr},
    {"ping", "ARP/PING", nullptr}, {"panel", "Panel", nullptr},        {"zconf", "ZeroConfig", nullptr},
    {"pfile", "Parameter file", nullptr}, {"slp", "SLP", nullptr},     {"http", "HTTP", nullptr}};
// protection_level defaults to the first row, "protec_dyr".
constexpr ListRow kProtectionRows[] = {{"protec_dyr", "DYR protection", nullptr},
                                       {"protec_tcp", "TCP protection", nullptr},
                                       {"protec_all", "Full protection", nullptr}};
// The labels are as the device has always shown them: key "off" reads "On".
constexpr ListRow kTestRows[] = {
    {"off", "On", nullptr}, {"on", "Off", nullptr}, {"test", "Test", nullptr}};
// notistat_d defaults to "al", the row labelled Daily; the other keys are two-letter day
// abbreviations.
constexpr ListRow kWeekdayRows[] = {
    {"al", "Daily", nullptr},    {"mo", "Monday", nullptr},   {"tu", "Tuesday", nullptr},
    {"we", "Wednesday", nullptr}, {"th", "Thursday", nullptr}, {"fr", "Friday", nullptr},
    {"sa", "Saturday", nullptr}, {"su", "Sunday", nullptr}};
constexpr ListRow kRelayModeRows[] = {
    {"fix", "fixed", nullptr}, {"eve", "event", nullptr}, {"stat", "state", nullptr}};
// The supply, network, SD and start tables all begin with key "off" labelled "---", which the
// relay_eve_ and relay_stat_ entries use as their default.
constexpr ListRow kSupplyRows[] = {{"off", "---", nullptr},
                                   {"pwroff", "interrupted", nullptr},
                                   {"pwron", "established", nullptr}};
constexpr ListRow kNetworkRows[] = {{"off", "---", nullptr},
                                    {"netoff", "interrupted", nullptr},
                                    {"neton", "established", nullptr}};
constexpr ListRow kSdRows[] = {{"off", "---", nullptr},
                               {"sdin", "is connected", nullptr},
                               {"sdout", "is disconnected", nullptr},
                               {"sderr", "cannot be used", nullptr}};
constexpr ListRow kStartRows[] = {{"off", "---", nullptr}, {"warm", "restarts", nullptr}};
constexpr ListRow kPortRows[] = {{"off", "---", nullptr},
                                 {"any", "any USB port", nullptr},
                                 {"1", "USB port 1", nullptr},
                                 {"2", "USB port 2", nullptr}};
// Differs from kPortRows only in the label of "off", "--" instead of "---"; relay_eve_udea and
// relay_stat_udea use it.
constexpr ListRow kPortDashRows[] = {{"off", "--", nullptr},
                                     {"any", "any USB port", nullptr},
                                     {"1", "USB port 1", nullptr},
                                     {"2", "USB port 2", nullptr}};
// Used by every dyr_accctrl_ port entry, which defaults to "---".
constexpr ListRow kAccessRows[] = {{"---", "---", nullptr},
                                   {"key", "port key control", nullptr},
                                   {"ids", "device assignment", nullptr},
                                   {"keyids", "port key control/device assignment", nullptr}};
// wifi_mode defaults to "adhoc", the second row.
constexpr ListRow kModeRows[] = {{"infra", "Infrastructure", nullptr}, {"adhoc", "Ad-Hoc", nullptr}};
// Labels pad "WEP" and "WPA" with two blanks, so the bracketed part starts at the same column as
// after "WPA2 ".
constexpr ListRow kEncryptionRows[] = {{"---", "---", nullptr},
                                       {"WepOpen", "WEP  (Open System)", nullptr},
                                       {"WepShared", "WEP  (Shared Key)", nullptr},
                                       {"TKIP", "WPA  (TKIP)", nullptr},
                                       {"AES", "WPA  (AES)", nullptr},
                                       {"TKIP2", "WPA2 (TKIP)", nullptr},
                                       {"AES2", "WPA2 (AES)", nullptr},
                                       {"AESTKIP", "WPA  (AES/TKIP)", nullptr},
                                       {"AESTKIP2", "WPA2 (AES/TKIP)", nullptr},
                                       {"Auto", "WPA  (Auto)", nullptr}};
// This is the only static table that fills the extra column, with one locale-style string per
// language. The time-zone rows get their extras at run time.
constexpr ListRow kLanguageRows[] = {{"en", "English", "en_EN.UTF-8"},
                                     {"de", "Deutsch", "de_DE.UTF-8"},
                                     {"fr", "Français", "fr_FR.UTF-8"},
                                     {"es", "Español", "es_ES.UTF-8"},
                                     {"it", "Italiano", "it_IT.UTF-8"},
                                     {"pt", "Português", "pt_PT.UTF-8"},
                                     {"jp", "日本語", "jp_JP.UTF-8"},
                                     {"cn", "简体中文", "cn_CN.UTF-8"},
                                     {"zh", "繁體中文", "zh_ZH.UTF-8"},
                                     {"kr", "한국어", "kr_KR.UTF-8"}};

// N is deduced from the array, so a table's count always equals its row count, and adding a row
// needs no other change.
template <size_t N>
constexpr RowTable table(const ListRow (&rows)[N]) {
  return RowTable{rows, static_cast<int>(N)};
}

// Each RowTable points into its static rows array. The tables live for the whole program, and list
// entries can keep their addresses.
constexpr RowTable kHash = table(kHashRows);
constexpr RowTable kCipher = table(kCipherRows);
constexpr RowTable kRights = table(kRightsRows);
constexpr RowTable kTls = table(kTlsRows);
constexpr RowTable kEap = table(kEapRows);
constexpr RowTable kInner = table(kInnerRows);
constexpr RowTable kOuter = table(kOuterRows);
constexpr RowTable kOrigin = table(kOriginRows);
constexpr RowTable kProtection = table(kProtectionRows);
constexpr RowTable kTest = table(kTestRows);
constexpr RowTable kWeekday = table(kWeekdayRows);
constexpr RowTable kRelayMode = table(kRelayModeRows);
constexpr RowTable kSupply = table(kSupplyRows);
constexpr RowTable kNetwork = table(kNetworkRows);
constexpr RowTable kSd = table(kSdRows);
constexpr RowTable kStart = table(kStartRows);
constexpr RowTable kPort = table(kPortRows);
constexpr RowTable kPortDash = table(kPortDashRows);
constexpr RowTable kAccess = table(kAccessRows);
constexpr RowTable kMode = table(kModeRows);
constexpr RowTable kEncryption = table(kEncryptionRows);
constexpr RowTable kLanguage = table(kLanguageRows);

// ----------------------------------------------------------------------------------------------
// Time zones: the zones of each UTC offset group, in the order of the selection list.

struct ZoneGroup {
  // The group's offset text, shown as the label of the group row and copied to the front of each
  // zone row's extra.
  const char* offset;
  // Room for 13 names plus the null that ends them, because buildTimeZones stops at the first
  // null. UTC-4:00 already holds 13 names, so a fourteenth name there needs a larger bound.
  const char* zones[14];  // NULL-terminated
};

// Zone names are "STD" or "STD/DST", optionally followed by "(region)". buildTimeZones copies the
// region into the row's extra, and ntpTimeZoneText looks it up in kDstRules with case ignored, so
// a region gets daylight saving only if it equals a rule name there. The order here is the order
// of the rows in the list.
constexpr ZoneGroup kZoneGroups[] = {
    {"UTC-11:00", {"NUT", "SST", "WST", nullptr}},
    {"UTC-10:00", {"CKT", "HAST/HADT (US)", "HST", "TAHT", "TKT", nullptr}},
    {"UTC-9:00", {"AKST/AKDT (US)", "GAMT", nullptr}},
    {"UTC-9:30", {"MART", nullptr}},
    {"UTC-8:00", {"PST", "PST/PDT (Canada)", "PST/PDT (Mexico)", "PST/PDT (US)", nullptr}},
    {"UTC-7:00", {"MST/MDT (Canada)", "MST/MDT (Mexico)", "MST/MDT (US)", "MST", nullptr}},
    {"UTC-6:00", {"CST", "CST/CDT (Canada)", "CST/CDT (Guatemala)", "CST/CDT (Honduras)",
              "CST/CDT (Mexico)", "CST/CDT (Nicaragua)", "CST/CDT (US)", "EAST/EASST (Chile)",
              "GALT", nullptr}},
    {"UTC-5:00", {"ACT", "COT", "CST/CDT (Cuba)", "ECT", "EST", "EST/EDT (Bahamas)",
              "EST/EDT (Canada)", "EST/EDT (Haiti)", "EST/EDT (TC)", "EST/EDT (US)", "PET",
              nullptr}},
    {"UTC-4:00", {"AMT", "AMT/AMST (Brazil)", "AST", "AST/ADT (Canada)", "AST/ADT (StJohns)",
              "AST/ADT (Thule)", "AST/ADT (US)", "BOT", "CLT/CLST (Chile)",
              "FKT/FKST (Falklands)", "GYT", "PYT/PYST (Paraguay)", "VET", nullptr}},
    {"UTC-3:30", {"NST/NDT (StJohns)", nullptr}},
    {"UTC-3:00", {"ART", "BRT", "BRT/BRST (Brazil)", "GFT", "PMST/PMDT (Canada)", "ROTT", "SRT",
              "UYT/UYST (Uruguay)", "WGT/WGST (EU)", nullptr}},
    {"UTC-2:00", {"FNT", "GST", nullptr}},
    {"UTC-1:00", {"AZOT/AZOST (EU)", "CVT", "EGT/EGST (EU)", nullptr}},
    {"UTC+0:00", {"GMT", "GMT/BST (EU)", "GMT/IST (EU)", "WET", "WET/WEST (EU)", nullptr}},
    {"UTC+1:00", {"CET", "CET/CEST (EU)", "CET/CEST (Tunisia)", "WAT", "WAT/WAST (Namibia)",
              nullptr}},
    {"UTC+2:00", {"CAT", "EET", "EET/EEST (Egypt)", "EET/EEST (EU)", "EET/EEST (Jordan)",
              "EET/EEST (Lebanon)", "EET/EEST (Palestine)", "EET/EEST (Russia)",
              "EET/EEST (Syria)", "IST/IDT (Zion)", "SAST", nullptr}},
    {"UTC+3:00", {"AST", "AST/ADT (Iraq)", "EAT", "MSK/MSD (Russia)", "SYOT",
              "VOLT/VOLST (Russia)", nullptr}},
    {"UTC+3:30", {"IRST/IRDT (Iran)", nullptr}},
    {"UTC+4:00", {"AMT/AMST (Russia)", "AZT/AZST (Azer)", "GET", "GST", "MUT", "RET",
              "SAMT/SAMST (Russia)", "SCT", nullptr}},
    {"UTC+4:30", {"AFT", nullptr}},
    {"UTC+5:00", {"AQTT", "MVT", "ORAT", "PKT", "TFT", "TJT", "TMT", "UZT", "YEKT/YEKST (Russia)",
              nullptr}},
    {"UTC+5:30", {"IST", "LKT", nullptr}},
    {"UTC+5:45", {"NPT", nullptr}},
    {"UTC+6:00", {"ALMT", "BDT", "BTT", "IOT", "KGT", "LKT", "MAWT", "NOVT/NOVST (Russia)",
              "OMST/OMSST (Russia)", "QYZT", "VOST", nullptr}},
    {"UTC+6:30", {"CCT", "MMT", nullptr}},
    {"UTC+7:00", {"CXT", "DAVT", "HOVT/HOVST (Mongolia)", "ICT", "KRAT/KRAST (Russia)", "WIT",
              nullptr}},
    {"UTC+8:00", {"BNT", "CIT", "CST", "CT", "HKT", "IRKT/IRKST (Russia)", "MYT", "PHT", "SGT",
              "ULAT/ULAST (Mongolia)", "WST", nullptr}},
    {"UTC+9:00", {"CHOT/CHOST (Mongolia)", "EIT", "JST", "KST", "PWT", "TLT",
              "YAKT/YAKST (Russia)", nullptr}},
    {"UTC+9:30", {"CST", "CST (South Australia)", nullptr}},
    {"UTC+10:00", {"ChST", "DDUT", "EST", "EST (New South Wales)", "EST (Tasmania)",
              "EST (Victoria)", "PGT", "SAKT/SAKST (Russia)", "TRUT", "VLAT/VLAST (Russia)",
              "YAPT", nullptr}},
    {"UTC+10:30", {"LHST (Lord Howe Island)", nullptr}},
    {"UTC+11:00", {"KOST", "MAGT/MAGST (Russia)", "NCT", "PONT", "SBT", "VUT", nullptr}},
    {"UTC+11:30", {"NFT", nullptr}},
    {"UTC+12:00", {"ANAT/ANAST (Russia)", "FJT", "GILT", "MHT", "NRT", "NZST/NZDT (New Zealand)",
              "PETT/PETST (Russia)", "TVT", "WAKT", "WFT", nullptr}},
    {"UTC+12:45", {"CHAST/CHADT (Chatham)", nullptr}},
    {"UTC+13:00", {"PHOT", "TOT", nullptr}},
    {"UTC+14:00", {"LINT", nullptr}},
};

// ----------------------------------------------------------------------------------------------
// Catalogue lines. The helpers take the name, the default, the limits where the class has them,
// the flag word and, for a family name_1 .. name_K, the count K.

constexpr CatalogueEntry integer(const char* name, int32_t value, int32_t min, int32_t max,
                                 uint32_t flags, int count = 0) {
  // A checked integer: value is the default, min and max are the limits, and count 0 makes a
  // single parameter. Example: sessKeyTimeout defaults to 600 with limits 120..3600.
  return {name, ParamType::Int, nullptr, value, true, {min, max}, nullptr, flags, count};
}
// checked is false, so createParam passes kind 0; the limits are {0,0}.
constexpr CatalogueEntry unchecked(const char* name, int32_t value, uint32_t flags) {
  return {name, ParamType::Int, nullptr, value, false, {0, 0}, nullptr, flags, 0};
}
// on, 1 or 0, is the default. The limits 0..1 are stored, but createParam hands OnOffParam neither
// limits nor kind.
constexpr CatalogueEntry onoff(const char* name, int32_t on, uint32_t flags, int count = 0) {
  return {name, ParamType::OnOff, nullptr, on, true, {0, 1}, nullptr, flags, count};
}
constexpr CatalogueEntry text(const char* name, const char* value, int32_t min, int32_t max,
                              uint32_t flags, int count = 0) {
  // The default goes to the text field, and the number stays 0.
  return {name, ParamType::String, value, 0, true, {min, max}, nullptr, flags, count};
}
constexpr CatalogueEntry mac(const char* name, uint32_t flags, int count = 0) {
  // The default is fixed text that createParam parses into six bytes; MAC entries are unchecked
  // and carry no limits.
  return {name, ParamType::Mac, "00:00:00:00:00:00", 0, false, {0, 0}, nullptr, flags, count};
}
constexpr CatalogueEntry ip4(const char* name, const char* value, uint32_t flags, int count = 0) {
  // The default is dotted text that createParam turns into a NetAddress; unchecked, with limits
  // {0,0}.
  return {name, ParamType::Ip4, value, 0, false, {0, 0}, nullptr, flags, count};
}
constexpr CatalogueEntry ip6(const char* name, const char* value, uint32_t flags) {
  // Takes no count, so no IPv6 family exists.
  return {name, ParamType::Ip6, value, 0, false, {0, 0}, nullptr, flags, 0};
}
constexpr CatalogueEntry list(const char* name, const char* value, const RowTable* rows,
                              uint32_t flags, int count = 0) {
  // Keeps the default key as text and a pointer to the RowTable. createParam reads the rows and
  // count through that pointer when the parameter is made, not here.
  return {name, ParamType::List, value, 0, true, {0, 0}, rows, flags, count};
}

// Per-port families are numbered 1..20 and the USB slot families 1..40.
constexpr int kPorts = 20;  // per-port families
constexpr int kSlots = 40;  // USB device slot families
constexpr uint32_t kPortFlags = kFlagApplyAtOnce | kFlagPerPort;

// Filled in by timeZoneRows() before the table is first built.
RowTable timeZoneTable{nullptr, 0};

// An entry with count K becomes K parameters named by appending the number with no separator:
// "ip_filter_" with 8 gives ip_filter_1 .. ip_filter_8, and "wifi_wkey" with 4 gives wifi_wkey1 ..
// wifi_wkey4. expandedCatalogue sorts the items by name, so the order here does not carry over.
const CatalogueEntry kCatalogue[] = {
    // Access, users and 802.1X authentication.
    text("admin_name", "Admin", 0, 64, kFlagReinit),
    text("admin_pwd", "", 8, 64, kFlagReinit | kFlagSecret),
    text("admin_passphrase", "", 0, 64, kFlagReinit | kFlagSecret),
    list("admin_hash", "md5", &kHash, kFlagReinit),
    list("admin_cipher", "---", &kCipher, kFlagReinit),
    list("admin_rights", "readwrite", &kRights, kFlagReinit | kFlagTranslated),
    text("any_name", "User", 0, 64, kFlagReinit),
    text("any_pwd", "", 8, 64, kFlagReinit | kFlagSecret),
    text("any_passphrase", "", 0, 64, kFlagReinit | kFlagSecret),
    list("any_hash", "md5", &kHash, kFlagReinit),
    list("any_cipher", "---", &kCipher, kFlagReinit),
    list("any_rights", "readonly", &kRights, kFlagReinit | kFlagTranslated),
    onoff("sessKeys", 0, kFlagApplyAtOnce),
    integer("sessKeyTimeout", 600, 120, 3600, kFlagApplyAtOnce),
    onoff("sessKeyTimer", 1, kFlagApplyAtOnce),
    onoff("sessKeyUList", 1, kFlagApplyAtOnce),
    onoff("http_allowed", 1, kFlagApplyAtOnce),
    integer("security", 4, 1, 4, kFlagApplyAtOnce),
    list("sslmethod", "any", &kTls, kFlagApplyAtOnce | kFlagTranslated),
    list("auth_typ", "---", &kEap, 0),
    list("auth_intern", "---", &kInner, 0),
    list("auth_extern", "---", &kOuter, 0),
    text("auth_name", "", 0, 64, 0),
    text("auth_pwd", "", 0, 64, 0),
    text("auth_ano_name", "", 0, 64, 0),
    text("auth_wpa_addon", "", 0, 256, 0),

    // Network: IPv4, IPv6, DNS, filters, VLANs.
    ip4("ip_addr", "0.0.0.0", 0),
    ip4("ip_gate", "0.0.0.0", 0),
    ip4("ip_mask", "255.255.255.0", 0),
    onoff("ip_auto", 1, 0),
    onoff("ip_bootp", 1, 0),
    onoff("ip_dhcp", 1, 0),
    ip4("ip_bootp_addr", "0.0.0.0", kFlagNoSnmp | kFlagReadOnly),
    list("ip_setby", "zconf", &kOrigin, kFlagReadOnly),
    onoff("ipv6", 1, 0),
    onoff("ipv6_auto", 1, 0),
    ip6("ipv6_addr", "::", 0),
    ip6("ipv6_gate", "::", 0),
    integer("ipv6_plen", 64, 0, 64, 0),
    onoff("dns", 1, kFlagReinit),
    text("dns_domain", "", 0, 64, kFlagReinit),
    ip4("dns_primary", "0.0.0.0", kFlagReinit),
    ip4("dns_secondary", "0.0.0.0", kFlagReinit),
    integer("tcp_maxseg", 0, 0, 1500, kFlagApplyAtOnce | kFlagNoSnmp),
    onoff("protection", 0, 0),
    list("protection_level", "protec_dyr", &kProtection, kFlagTranslated),
    list("protection_test", "on", &kTest, 0),
    text("ip_filter_", "", 0, 128, 0, 8),
    onoff("ip_filter_on_", 0, 0, 8),
    mac("hw_filter_", 0, 8),
    onoff("hw_filter_on_", 0, 0, 8),
    onoff("ip4vlan_mgmt", 0, kFlagReinit),
    onoff("ip4vlan_mgmt_any", 0, kFlagReinit),
    onoff("ip4vlan_mgmt_untag", 1, kFlagReinit),
    integer("ip4vlan_mgmt_id", 1, 1, 4094, kFlagReinit),
    onoff("ip4vlan_on_", 0, kFlagReinit | kFlagPerPort | kFeatureAccessControl, kPorts),
    integer("ip4vlan_id_", 1, 1, 4094, kFlagReinit | kFlagPerPort | kFeatureAccessControl, kPorts),
    ip4("ip4vlan_addr_", "192.168.0.0", kFlagReinit | kFlagPerPort | kFeatureAccessControl, kPorts),
    ip4("ip4vlan_mask_", "255.255.255.0",
        kFlagReinit | kFlagPerPort | kFeatureAccessControl, kPorts),
    ip4("ip4vlan_gate_", "0.0.0.0", kFlagReinit | kFlagPerPort | kFeatureAccessControl, kPorts),
    onoff("netcon", 0, kFlagNeverPresent),
    ip4("netcon_ipaddr", "0.0.0.0", kFlagNeverPresent),
    mac("netcon_mac", kFlagNeverPresent),
    integer("netcon_port", 514, 1, 65535, kFlagNeverPresent),
    onoff("syslog", 0, kFlagApplyAtOnce),
    ip4("syslog_ipa", "0.0.0.0", kFlagApplyAtOnce),
    integer("syslog_upo", 514, 1, 65535, kFlagApplyAtOnce),

    // Services, time, SNMP, display and system values.
    onoff("bonjour", 1, kFlagReinit),
    text("bonjour_name", "", 0, 64, kFlagReinit),
    onoff("ntp", 1, kFlagReinit),
    text("ntp_server", "pool.ntp.org", 0, 64, kFlagReinit),
    integer("ntp_update", 1024, 60, 1024, kFlagReinit | kFlagNoSnmp),
    list("ntp_tzone", "CET/CEST (EU)", &timeZoneTable, kFlagReinit | kFlagSnmpKeyText),
    onoff("snmpv1", 1, kFlagReinit),
    onoff("snmpv3", 1, kFlagReinit),
    text("snmpv1_community", "zidaza", 0, 64, kFlagReinit),
    onoff("snmpv1_ronly", 0, kFlagReinit),
    text("sys_contact", "", 0, 64, kFlagReinit),
    text("sys_descr", "", 0, 64, kFlagReinit),
    text("sys_name", "", 0, 64, kFlagReinit),
    list("language", "en", &kLanguage, kFlagApplyAtOnce | kFlagNoSnmp),
    integer("dailyrestart", 24, 0, 24, kFlagApplyAtOnce | kFlagNoSnmp),
    integer("cpuLoadPoll", 1, 0, 3600, kFlagApplyAtOnce | kFlagNoSnmp),
    unchecked("debugflags", 8404997, kFlagApplyAtOnce | kFlagNoSnmp),
    unchecked("life", 0, kFlagApplyAtOnce | kFlagReadOnly),
    unchecked("sw_features", 0, kFlagVolatile | kFlagReadOnly),
    unchecked("button_cnt", 0, kFlagVolatile | kFlagReadOnly),
    onoff("autoSync", 1, kFlagApplyAtOnce | kFeatureSdSlot),
    onoff("beepLnk", 0, kFlagApplyAtOnce | kFeatureBuzzer),
    onoff("beepPwr", 0, kFlagApplyAtOnce | kFeatureBuzzer),
    onoff("beepSDc", 0, kFlagApplyAtOnce | kFeatureSdSlot | kFeatureBuzzer),
    onoff("btn_wps_pbc", 1, kFlagApplyAtOnce | kFeatureWlan),
    text("disp_def", "DS", 2, 2, kFlagApplyAtOnce | kFeatureDisplay),
    text("disp_erVals", "", 0, 64, kFeatureDisplay | kFlagVolatile | kFlagReadOnly),
    onoff("disp_lnk", 1, kFlagApplyAtOnce | kFeatureEvents | kFeatureDisplay),
    onoff("disp_pwr", 1, kFlagApplyAtOnce | kFeatureEvents | kFeatureDisplay),
    onoff("disp_sdc", 1, kFlagApplyAtOnce | kFeatureSdSlot | kFeatureDisplay),

    // Mail notification, traps and relay.
    text("mailto_", "", 0, 64, kFlagReinit | kFeatureMail, 2),
    onoff("noti_act_", 0, kFlagReinit | kFeatureMail, 2),
    onoff("noti_dev_", 0, kFlagReinit | kFeatureMail, 2),
    onoff("noti_pup_", 0, kFlagReinit | kFeatureMail, 2),
    onoff("noti_stat_", 0, kFlagReinit | kFeatureMail, 2),
    onoff("noti_lnk_", 0, kFlagReinit | kFeatureEvents | kFeatureMail, 2),
    onoff("noti_pwr_", 0, kFlagReinit | kFeatureEvents | kFeatureMail, 2),
    onoff("noti_sdinout_", 0, kFlagReinit | kFeatureSdSlot | kFeatureMail, 2),
    onoff("noti_sdunusable_", 0, kFlagReinit | kFeatureSdSlot | kFeatureMail, 2),
    list("notistat_d", "al", &kWeekday, kFlagReinit | kFeatureMail | kFlagTranslated),
    integer("notistat_h", 0, 0, 23, kFlagReinit | kFeatureMail),
    integer("notistat_tm", 0, 0, 5, kFlagReinit | kFeatureMail),
    text("smtp_srv", "", 0, 128, kFlagApplyAtOnce | kFeatureMail),
    text("smtp_usr", "", 0, 128, kFlagApplyAtOnce | kFeatureMail),
    text("smtp_sender", "", 0, 128, kFlagApplyAtOnce | kFeatureMail),
    text("smtp_pwd", "", 0, 128, kFlagApplyAtOnce | kFeatureMail | kFlagSecret),
    integer("smtp_port", 25, 1, 65535, kFlagApplyAtOnce | kFeatureMail),
    onoff("smtp_auth", 0, kFeatureMail),
    onoff("smtp_ssl", 0, kFlagApplyAtOnce | kFeatureMail),
    onoff("smtp_encrypt", 0, kFlagApplyAtOnce | kFeatureMail),
    onoff("smtp_sign", 0, kFlagApplyAtOnce | kFeatureMail),
    onoff("smtp_attpkey", 1, kFlagApplyAtOnce | kFeatureMail),
    onoff("pop3", 0, kFlagApplyAtOnce | kFeatureMail),
    text("pop3_srv", "", 0, 128, kFlagApplyAtOnce | kFeatureMail),
    text("pop3_usr", "", 0, 128, kFlagApplyAtOnce | kFeatureMail),
    text("pop3_pwd", "", 0, 128, kFlagApplyAtOnce | kFeatureMail | kFlagSecret),
    integer("pop3_port", 110, 1, 65535, kFlagApplyAtOnce | kFeatureMail),
    integer("pop3_sec", 0, 0, 2, kFlagApplyAtOnce | kFeatureMail),
    integer("pop3_poll", 2, 1, 10080, kFlagApplyAtOnce | kFeatureMail),
    integer("pop3_limit", 8192, 1, 10240, kFlagApplyAtOnce | kFeatureMail),
    ip4("trapto_", "0.0.0.0", kFlagReinit | kFeatureMail, 2),
    text("trapcommu_", "zidaza", 0, 64, kFlagReinit | kFeatureMail, 2),
    onoff("trapact", 0, kFlagReinit | kFeatureMail),
    onoff("trappup", 0, kFlagReinit | kFeatureMail),
    onoff("trapdev", 0, kFlagApplyAtOnce | kFeatureMail),
    onoff("trap_lnk", 0, kFlagReinit | kFeatureEvents | kFeatureMail),
    onoff("trap_pwr", 0, kFlagReinit | kFeatureEvents | kFeatureMail),
    onoff("trap_sdinout", 0, kFlagReinit | kFeatureSdSlot | kFeatureMail),
    onoff("trap_sdunusable", 0, kFlagReinit | kFeatureSdSlot | kFeatureMail),
    list("relay_ctrl", "fix", &kRelayMode, kFlagApplyAtOnce | kFeatureRelay),
    onoff("relay_on", 0, kFlagApplyAtOnce | kFeatureRelay),
    unchecked("relay_eves", 0, kFlagApplyAtOnce | kFeatureRelay | kFlagVolatile | kFlagReadOnly),
    list("relay_eve_1pwr", "off", &kSupply, kFlagApplyAtOnce | kFeatureRelay | kFlagTranslated),
    list("relay_eve_2pwr", "off", &kSupply, kFlagApplyAtOnce | kFeatureRelay | kFlagTranslated),
    list("relay_eve_net", "off", &kNetwork, kFlagApplyAtOnce | kFeatureRelay | kFlagTranslated),
    list("relay_stat_net", "off", &kNetwork, kFlagApplyAtOnce | kFeatureRelay | kFlagTranslated),
    list("relay_eve_sd", "off", &kSd, kFlagApplyAtOnce | kFeatureRelay | kFlagTranslated),
    list("relay_eve_start", "off", &kStart, kFlagApplyAtOnce | kFeatureRelay | kFlagTranslated),
    list("relay_eve_uact", "off", &kPort, kFlagApplyAtOnce | kFeatureRelay | kFlagTranslated),
    list("relay_eve_ucon", "off", &kPort, kFlagApplyAtOnce | kFeatureRelay | kFlagTranslated),
    list("relay_eve_udis", "off", &kPort, kFlagApplyAtOnce | kFeatureRelay | kFlagTranslated),
    list("relay_stat_uact", "off", &kPort, kFlagApplyAtOnce | kFeatureRelay | kFlagTranslated),
    list("relay_stat_ucon", "off", &kPort, kFlagApplyAtOnce | kFeatureRelay | kFlagTranslated),
    list("relay_stat_udis", "off", &kPort, kFlagApplyAtOnce | kFeatureRelay | kFlagTranslated),
    list("relay_eve_udea", "off", &kPortDash, kFlagApplyAtOnce | kFeatureRelay | kFlagTranslated),
    list("relay_stat_udea", "off", &kPortDash, kFlagApplyAtOnce | kFeatureRelay | kFlagTranslated),

    // USB server and its ports.
    integer("dyr_port", 9200, 1, 65535, kFlagReinit),
    integer("dyr_sslport", 9443, 1, 65535, kFlagReinit),
    integer("dyr_heartbeat", 180, 0, 1800, kFlagReinit),
    onoff("dyr_hid", 1, kFlagApplyAtOnce),
    unchecked("dyrPortNumber", 5, kFlagApplyAtOnce | kFlagReadOnly),
    onoff("dyr_sec_", 0, kPortFlags, kPorts),
    onoff("dyr_prereset_", 0, kPortFlags, kPorts),
    text("dyr_tag_", "", 0, 32, kPortFlags, kPorts),
    list("dyr_accctrl_", "---", &kAccess,
        kFlagApplyAtOnce | kFlagPerPort | kFeatureAccessControl | kFlagTranslated, kPorts),
    text("dyr_keyval_", "", 0, 65,
        kFlagApplyAtOnce | kFlagPerPort | kFeatureAccessControl | kFlagSecret, kPorts),
    text("dyr_vendprodIDs_", "", 0, 161,
        kFlagApplyAtOnce | kFlagPerPort | kFeatureAccessControl, kPorts),
    integer("dyr_2vlan_", 0, 0, 21,
        kFlagApplyAtOnce | kFlagPerPort | kFeatureAccessControl, kPorts),
    onoff("dyr_poff_", 0, kFlagApplyAtOnce | kFlagPerPort | kFeaturePortPower, kPorts),
    integer("dyr_poffdura_", 0, 0, 100,
        kFlagApplyAtOnce | kFlagPerPort | kFeaturePortPower, kPorts),
    onoff("dyr_comp_", 1, kFlagApplyAtOnce | kFlagPerPort | kFeatureCompression, kPorts),

    // USB device slots, published by the USB server.
    text("usb_manu_", "-", 0, 64, kFlagPerSlot | kFlagVolatile | kFlagReadOnly, kSlots),
    text("usb_prod_", "-", 0, 64, kFlagPerSlot | kFlagVolatile | kFlagReadOnly, kSlots),
    text("usb_sern_", "-", 0, 64, kFlagPerSlot | kFlagVolatile | kFlagReadOnly, kSlots),
    text("usb_owner_", "-", 0, 64, kFlagPerSlot | kFlagVolatile | kFlagReadOnly, kSlots),
    text("usb_vendid_", "", 0, 7, kFlagPerSlot | kFlagVolatile | kFlagReadOnly, kSlots),
    text("usb_prodid_", "", 0, 7, kFlagPerSlot | kFlagVolatile | kFlagReadOnly, kSlots),
    integer("usb_slot_", 0, 0, 20, kFlagPerSlot | kFlagVolatile | kFlagReadOnly, kSlots),

    // WLAN.
    onoff("wifi", 1, kFeatureWlan),
    text("wifi_name", "ZAV", 0, 64, kFeatureWlan),
    list("wifi_mode", "adhoc", &kMode, kFeatureWlan),
    integer("wifi_channel", 3, 1, 14, kFeatureWlan),
    list("wifi_encrypt", "---", &kEncryption, kFeatureWlan),
    // Starts outside its own range: a set of 0 is refused, the default stays until changed.
    integer("wifi_keyid", 0, 1, 4, kFeatureWlan),
    text("wifi_wkey", "", 0, 28, kFeatureWlan, 4),
    text("wifi_psk", "", 0, 64, kFeatureWlan | kFlagSecret),
    onoff("wifi_roaming", 0, kFeatureWlan),
    onoff("wifi_onair", 0, kFeatureWlan | kFlagReadOnly),
    integer("wifi_level", 3, 0, 100, kFeatureWlan | kFlagReadOnly),
    integer("wifi_status", 0, 0, 256, kFeatureWlan | kFlagReadOnly),
    text("wifi_manu", "", 0, 64, kFeatureWlan | kFlagReadOnly),
    text("wifi_serial", "", 0, 32, kFeatureWlan | kFlagReadOnly),
    text("wifi_speed", "", 0, 32, kFeatureWlan | kFlagReadOnly),
};

// The items that expandedCatalogue returns, together with the storage for their family names;
// allocated once for the process.
struct ExpandedCatalogue {
  std::deque<std::string> names;  // family member names; a deque keeps their addresses
  // Each item pairs a name with its kCatalogue entry. Single entries use the literal name; family
  // members use a string in names.
  std::vector<CatalogueItem> items;
};

// Builds the time-zone rows: each group row, then its zones with "offset region" as extra text.
struct TimeZoneStorage {
  // A deque, because push_back never moves earlier elements, so the c_str pointers kept in rows
  // stay valid while more extras are added; a vector could reallocate and leave them dangling.
  std::deque<std::string> extras;
  // Group and zone rows in list order; each zone row takes its key and label from the literal zone
  // name.
  std::vector<ListRow> rows;
};

// Runs once, from timeZoneRows. The storage is never freed, because the rows point into it for the
// rest of the process.
TimeZoneStorage* buildTimeZones() {
  auto* storage = new TimeZoneStorage;
  for (const ZoneGroup& group : kZoneGroups) {
    // Group rows carry key "optgroup" and the offset as label, with no extra. ntpTimeZoneText
    // returns "" for them, so selecting one leaves the default zone.
    storage->rows.push_back(ListRow{"optgroup", group.offset, nullptr});
    for (const char* const* zone = group.zones; *zone; ++zone) {
      std::string extra = group.offset;
      const size_t length = strlen(*zone);
      const char* open = strrchr(*zone, '(');
      // Only a name ending in ')' gets a region, taken from inside the last '('. Example "CET/CEST
      // (EU)": length 13, '(' at index 9 and ')' at 12, so 12 - 10 = 2 characters, "EU", and the
      // extra becomes "UTC+1:00 EU"; "CET" gets only "UTC+1:00".
      if (open && length > 0 && (*zone)[length - 1] == ')') {
        extra += ' ';
        extra.append(open + 1, static_cast<size_t>(*zone + length - 1 - (open + 1)));
      }
      // The extra is stored before the row is made, so the row points at the stored copy, not at
      // the local that is moved from.
      storage->extras.push_back(std::move(extra));
      storage->rows.push_back(ListRow{*zone, *zone, storage->extras.back().c_str()});
    }
  }
  return storage;
}

}  // namespace

// Builds the table once, safely across threads; later calls return the same table. It fills the
// global timeZoneTable that the ntp_tzone entry already points to, so code that reaches that entry
// must call this first, as expandedCatalogue does.
const RowTable& timeZoneRows() {
  static std::once_flag once;
  std::call_once(once, [] {
    static TimeZoneStorage* storage = buildTimeZones();  // lives for the whole process
    timeZoneTable = RowTable{storage->rows.data(), static_cast<int>(storage->rows.size())};
  });
  return timeZoneTable;
}

const std::vector<CatalogueItem>& expandedCatalogue() {
  // Built only on the first call. C++ runs the initialisation of a function-local static exactly
  // once, even with concurrent callers.
  static ExpandedCatalogue* catalogue = [] {
    // Fills ntp_tzone's row table before any item is returned, so createParam sees real rows and a
    // real count.
    timeZoneRows();
    auto* c = new ExpandedCatalogue;  // lives for the whole process
    for (const CatalogueEntry& entry : kCatalogue) {
      // A single entry keeps the literal name from kCatalogue.
      if (entry.count == 0) {
        c->items.push_back(CatalogueItem{entry.name, &entry});
        continue;
      }
      for (int n = 1; n <= entry.count; ++n) {
        // The family name is stored in the deque before the item takes its c_str, and the pointer
        // stays valid as the deque grows.
        c->names.push_back(std::string(entry.name) + std::to_string(n));
        c->items.push_back(CatalogueItem{c->names.back().c_str(), &entry});
      }
    }
    // Sorted with strcmp, so byte order and case count: dyr_sec_10 comes before dyr_sec_2, and
    // "sessKeyTimeout" comes before "sessKeys" because 'T' is below 's'.
    std::sort(c->items.begin(), c->items.end(), [](const CatalogueItem& a, const CatalogueItem& b) {
      return strcmp(a.name, b.name) < 0;
    });
    return c;
  }();
  return catalogue->items;
}

// Allocates a new object for each call, named by the item's name pointer and configured from its
// entry.
Param* createParam(const CatalogueItem& item) {
  const CatalogueEntry& e = *item.entry;
  // kind is 2 for checked entries and 0 for unchecked ones; the OnOff and List constructors take
  // no kind.
  const int kind = e.checked ? 2 : 0;
  switch (e.type) {
    case ParamType::Int:
      return new IntParam(item.name, e.number, kind, e.limits, e.flags);
    case ParamType::OnOff:
      return new OnOffParam(item.name, e.number, e.flags);
    case ParamType::String:
      return new StringParam(item.name, e.text, kind, e.limits, e.flags);
    case ParamType::Mac: {
      uint8_t bytes[6] = {};
      // bytes start zeroed and are then filled from the entry's default text.
      parseMac(bytes, e.text);
      return new MacParam(item.name, bytes, kind, e.limits, e.flags);
    }
    case ParamType::Ip4: {
      NetAddress address;
      // The dotted default text is parsed into a NetAddress before construction.
      address.fromText(e.text);
      return new Ip4Param(item.name, address, kind, e.limits, e.flags);
    }
    case ParamType::Ip6:
      // The IPv6 default text is passed as it is, unlike the IPv4 case.
      return new Ip6Address(item.name, e.text, kind, e.limits, e.flags);
    case ParamType::List:
      // Reads the count and the rows through the entry's RowTable pointer; for ntp_tzone that is
      // timeZoneTable, which holds rows only after timeZoneRows has run.
      return new P3List(item.name, e.text, e.rows->count, e.rows->rows, e.flags);
  }
  // Reached only for a type value outside the cases above; the caller then gets nullptr.
  return nullptr;
}
