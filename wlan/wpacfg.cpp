/*
 * Builds the supplicant's single network from the parameter table when the WpaCfg task runs.
 * configure opens the control socket. addConfiguredNetwork then asks ADD_NETWORK for an id and
 * sends one SET_NETWORK per field through a NetworkFields record. Once one field is refused or
 * cannot be sent, that record's failed flag makes every later field a no-op. wlanFields and
 * eapFields choose their fields from the wifi_* and auth_* lists. The network is enabled only when
 * no field failed, and the connection is closed either way.
 */
#include "wlan/wpacfg.h"

#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "params/param.h"
#include "params/table.h"
#include "platform/paths.h"
#include "security/cert.h"
#include "wlan/wlan.h"
#include "wlan/wpactrl.h"

namespace {

// wifi_encrypt keys that use a WPA pre-shared key, as against the two WEP keys below; both lists
// end with nullptr for isOneOf.
const char* const kWpaKeys[] = {"TKIP", "AES", "TKIP2", "AES2", "AESTKIP", "AESTKIP2", "Auto",
                                nullptr};
const char* const kWepKeys[] = {"WepOpen", "WepShared", nullptr};

// The files the supplicant reads for EAP (appliance paths).
constexpr const char* kCaFile = "/flash/cert_root.pem";
constexpr const char* kClientCertFile = "/flash/cert_fsrv.pem";
constexpr const char* kClientKeyFile = "/flash/cert_fpkey.pem";
constexpr const char* kPacFile = "/var/cert_pac";

// setNetwork with the field's arguments as a va_list.
int setNetworkV(Connection& connection, const char* networkId, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));
// The buffer is one byte larger than kWpaRequestMax, so a request of exactly the limit still gets
// its terminator.
int setNetworkV(Connection& connection, const char* networkId, const char* format, va_list args) {
  char request[kWpaRequestMax + 1];
  const int head = snprintf(request, sizeof request, "SET_NETWORK %s ", networkId);
  if (head < 0 || static_cast<size_t>(head) >= sizeof request) return -1;
  // vsnprintf returns the length it wanted, so a cut body shows up as a length above the limit:
  // "SET_NETWORK 0 " (14) plus a 5000-byte body gives 5014 and is refused without sending.
  const int body =
      vsnprintf(request + head, sizeof request - static_cast<size_t>(head), format, args);
  const size_t length = static_cast<size_t>(head) + static_cast<size_t>(body < 0 ? 0 : body);
  if (body < 0 || length > kWpaRequestMax) {
    fprintf(stderr, "WpaCfg: a SET_NETWORK request of %zu bytes does not fit; refused\n", length);
    return -1;
  }
  for (size_t i = 0; i < length; ++i) {
    // Only bytes below 0x20 and 0x7f are refused; bytes from 0x80 up pass, since c is unsigned.
    const unsigned char c = static_cast<unsigned char>(request[i]);
    if (c < 0x20 || c == 0x7f) {
      fprintf(stderr, "WpaCfg: a SET_NETWORK request holds a control character; refused\n");
      return -1;
    }
  }
  return expectOk(connection, request, length);
}

// Whether the list parameter's current key is key, or one of keys (case ignored); false when the
// parameter is absent on this model.
bool listIs(const char* name, const char* key) {
  const P3List* list = paramTable().findList(name);
  return list && list->isKey(key);
}
bool listIsOneOf(const char* name, const char* const* keys) {
  const P3List* list = paramTable().findList(name);
  return list && list->isOneOf(keys);
}

// Whether an EAP method is chosen (auth_typ other than "---").
bool eapChosen() {
  const P3List* method = paramTable().findList("auth_typ");
  // An unset list and the key "---" both mean no EAP.
  return method && method->hasValue() && !method->isKey("---");
}

// The unmasked text of a text parameter; empty when it is absent on this model.
std::string textOf(const char* name) {
  const StringParam* param = paramTable().findString(name);
  return param ? param->value() : std::string();
}

// Whether the file exists with content.
bool present(const char* path) {
  struct stat status;
  // An empty file counts as absent, so a zero-length certificate file is never named to the
  // supplicant.
  return stat(platform::kvdPath(path).c_str(), &status) == 0 && status.st_size > 0;
}

// The fields of one network. After the first refused field nothing more is sent.
struct NetworkFields {
  Connection& connection;
  std::string id;
  // Sticky: set and quoted do nothing once it is true, and addConfiguredNetwork checks it before
  // enabling.
  bool failed = false;

  void set(const char* format, ...) __attribute__((format(printf, 2, 3)));

  // The field with its value in the supplicant's quoted form, which has no escape: a value
  // holding '"' is refused.
  void quoted(const char* field, const std::string& value) {
    if (failed) return;
    if (value.find('"') != std::string::npos) {
      fprintf(stderr, "WpaCfg: the value of %s holds a quote; refused\n", field);
      failed = true;
      return;
    }
    set("%s \"%s\"", field, value.c_str());
  }
  void quotedFileWhenPresent(const char* field, const char* path) {
    // The checked path and the sent path both go through kvdPath, so the supplicant is given the
    // same file that was found.
    if (present(path)) quoted(field, platform::kvdPath(path));
  }
};

void NetworkFields::set(const char* format, ...) {
  if (failed) return;
  va_list args;
  va_start(args, format);
  // Any result other than 0 sets failed: a refusal, a timeout or a request that could not be
  // built.
  failed = setNetworkV(connection, id.c_str(), format, args) != 0;
  va_end(args);
}

// A request whose reply does not matter.
void sendUnchecked(Connection& connection, const std::string& request) {
  char reply[32];
  (void)wpaCtrlRequest(connection, request.data(), request.size(), reply, sizeof reply);
}

// "ADD_NETWORK": the new network's id, "" on failure.
std::string addNetwork(Connection& connection) {
  char reply[16];
  // The id reply is a decimal number followed by LF; "FAIL\n" has no digits and gives "".
  const int n = wpaCtrlRequest(connection, "ADD_NETWORK", 11, reply, sizeof reply);
  return n > 0 ? wpaNetworkId(reply, static_cast<size_t>(n)) : std::string();
}

// The WLAN fields: SSID, mode, WEP keys, ciphers, protocol and the pre-shared key.
void wlanFields(NetworkFields& fields, bool wpaKey, bool wepKey) {
  const ParamTable& table = paramTable();
  fields.quoted("ssid", textOf("wifi_name"));
  fields.set("scan_ssid 1");
  // In the supplicant's mode field, 1 is ad hoc and 0 is infrastructure.
  fields.set("mode %d", listIs("wifi_mode", "adhoc") ? 1 : 0);

  if (wepKey) {
    for (int k = 0; k < 4; ++k) {
      // Parameters wifi_wkey1..wifi_wkey4 fill wep_key0..wep_key3; an empty key is skipped.
      const std::string key = textOf(("wifi_wkey" + std::to_string(k + 1)).c_str());
      if (key.empty()) continue;
      // A key of 10 or 26 characters is sent unquoted; a key of any other length is sent as quoted
      // text.
      if (key.size() == 10 || key.size() == 26)
        fields.set("wep_key%d %s", k, key.c_str());
      else
        fields.quoted(("wep_key" + std::to_string(k)).c_str(), key);
    }
    // An unset key number (0, outside 1..4) means the first key: the supplicant refuses -1.
    int keyId = table.intOr("wifi_keyid", 1);
    // wifi_keyid 3 sends wep_tx_keyidx 2; 0 or 7 both send 0.
    if (keyId < 1 || keyId > 4) keyId = 1;
    fields.set("wep_tx_keyidx %d", keyId - 1);
    fields.set("priority 5");
  }
  if (listIs("wifi_encrypt", "WepShared")) fields.set("auth_alg SHARED");

  static const char* const kBoth[] = {"Auto", "AESTKIP", "AESTKIP2", nullptr};
  static const char* const kTkip[] = {"TKIP", "TKIP2", nullptr};
  static const char* const kAes[] = {"AES", "AES2", nullptr};
  // The three cipher branches exclude each other; WEP without a WPA key sets only group ciphers
  // and sends no pairwise line.
  if (listIsOneOf("wifi_encrypt", kBoth)) {
    fields.set("group CCMP TKIP");
    fields.set("pairwise CCMP TKIP");
  } else if (listIsOneOf("wifi_encrypt", kTkip)) {
    fields.set("group TKIP");
    fields.set("pairwise TKIP");
  } else if (listIsOneOf("wifi_encrypt", kAes)) {
    fields.set("group CCMP");
    fields.set("pairwise CCMP");
  } else if (wepKey) {
    fields.set("group WEP104 WEP40");
  }

  static const char* const kWpa1[] = {"TKIP", "AES", "AESTKIP", nullptr};
  static const char* const kWpa2[] = {"TKIP2", "AES2", "AESTKIP2", nullptr};
  // "Auto" allows both WPA and RSN, the keys ending in 2 are RSN only, and the other WPA keys are
  // WPA only; WEP keys send no proto line.
  if (listIs("wifi_encrypt", "Auto"))
    fields.set("proto WPA RSN");
  else if (listIsOneOf("wifi_encrypt", kWpa1))
    fields.set("proto WPA");
  else if (listIsOneOf("wifi_encrypt", kWpa2))
    fields.set("proto RSN");

  const std::string psk = textOf("wifi_psk");
  if (wpaKey && !psk.empty()) {
    // A 64-character value goes unquoted as it stands; any other length is quoted.
    if (psk.size() == 64)
      fields.set("psk %s", psk.c_str());
    else
      fields.quoted("psk", psk);
  }
}

// The EAP method with its identity, password and certificate files.
void eapFields(NetworkFields& fields, bool wireless) {
  if (!eapChosen()) return;
  // Not null here, because eapChosen has just found the list.
  const P3List* method = paramTable().findList("auth_typ");
  const std::string password = textOf("auth_pwd");
  if (method->isKey("MD5")) {
    // MD5 sends its identity and password and returns before any certificate or PAC field.
    fields.set("eap MD5%s", wireless ? " LEAP" : "");
    fields.quoted("identity", textOf("auth_name"));
    fields.quoted("password", password);
    return;
  }
  const bool fast = method->isKey("FAST");
  const bool tls = method->isKey("TLS");
  // The list's current key is sent as the method name: "TLS" gives "eap TLS".
  fields.set("eap %s", method->currentKey());
  if (fast) fields.quoted("pac_file", platform::kvdPath(kPacFile));

  std::string identity = textOf("auth_name");
  // With TLS and both certificates readable, the certificate's common name replaces auth_name as
  // the identity; the certificate info is released right after the copy.
  if (tls && readCertInfo(kCertSelf, nullptr, -1) && readCertInfo(kCertImported, nullptr, -1)) {
    identity = certInfoCopy().attribute(kAttrCn);
    releaseCertInfo();
  }
  fields.quoted("identity", identity);
  if (!password.empty()) fields.quoted("password", password);
  // FAST names no CA or client file, only its PAC file.
  if (!fast) {
    fields.quotedFileWhenPresent("ca_cert", kCaFile);
    if (tls) {
      fields.quotedFileWhenPresent("client_cert", kClientCertFile);
      fields.quotedFileWhenPresent("private_key", kClientKeyFile);
    }
  }
  // An inner TLS method repeats the same three files for the second phase.
  if (listIs("auth_intern", "ETLS")) {
    fields.quotedFileWhenPresent("ca_cert2", kCaFile);
    fields.quotedFileWhenPresent("client_cert2", kClientCertFile);
    fields.quotedFileWhenPresent("private_key2", kClientKeyFile);
  }
}

// Steps after the connection is open: 1 when the network was enabled, 0 when a step failed.
int addConfiguredNetwork(Connection& connection, bool wireless) {
  const ParamTable& table = paramTable();
  // An empty id means no network was added, so nothing else is sent.
  NetworkFields fields{connection, addNetwork(connection)};
  if (fields.id.empty()) return 0;
  fields.set("priority 10");

  const bool eap = eapChosen();
  // Both are false on wired 802.1X, so no WLAN cipher or key field is chosen there.
  const bool wpaKey = wireless && listIsOneOf("wifi_encrypt", kWpaKeys);
  const bool wepKey = wireless && listIsOneOf("wifi_encrypt", kWepKeys);
  // Wireless with EAP and wifi_encrypt "AES2" sets wpaKey, giving WPA-EAP with eapol_flags 3;
  // "WepOpen" gives IEEE8021X with flags 3; a key in neither list gives IEEE8021X with flags 0.
  if (!wireless) {
    fields.set("key_mgmt IEEE8021X");
    fields.set("eapol_flags 0");
  } else if (!eap) {
    fields.set("key_mgmt %s", wpaKey ? "WPA-PSK" : "NONE");
  } else if (wpaKey) {
    fields.set("key_mgmt WPA-EAP");
    fields.set("eapol_flags 3");
  } else {
    fields.set("key_mgmt IEEE8021X");
    fields.set("eapol_flags %d", wepKey ? 3 : 0);
  }
  if (wireless) wlanFields(fields, wpaKey, wepKey);
  eapFields(fields, wireless);

  static const struct {
    const char* key;
    const char* text;
  } kPhase1[] = {{"PLABEL0", "peaplabel=0"},
                 {"PLABEL1", "peaplabel=1"},
                 {"PVER0", "peapver=0"},
                 {"PVER1", "peapver=1"},
                 {"FPROV1", "fast_provisioning=2"}},
    kPhase2[] = {{"PAP", "auth=PAP"},
                 {"CHAP", "autheap=MSCHAP"},
                 {"MSCHAP2", "autheap=MSCHAPV2"},
                 {"EMD5", "autheap=MD5"},
                 {"ETLS", "autheap=TLS"}};
  // A row whose key is auth_extern's current key sends its phase1 text.
  for (const auto& phase1 : kPhase1)
    if (listIs("auth_extern", phase1.key)) fields.set("phase1 \"%s\"", phase1.text);
  // "auth=" stays when no row matches auth_intern; a later matching row overwrites an earlier one.
  const char* phase2 = "auth=";
  for (const auto& row : kPhase2)
    if (listIs("auth_intern", row.key)) phase2 = row.text;
  fields.set("phase2 \"%s\"", phase2);

  const std::string anonymous = textOf("auth_ano_name");
  if (!anonymous.empty()) fields.quoted("anonymous_identity", anonymous);
  const std::string addon = textOf("auth_wpa_addon");
  // The parameter is passed as an argument to "%s", so a '%' in it is sent as written and not read
  // as a format.
  if (!addon.empty()) fields.set("%s", addon.c_str());
  // A refused field stops here, leaving the added network disabled.
  if (fields.failed) return 0;

  // Wired gets AP_SCAN 0; ad hoc gets AP_SCAN 1 and a fixed frequency (wifi_channel defaults to 3,
  // giving 2422 MHz); infrastructure with roaming on gets a background scan.
  if (!wireless) {
    sendUnchecked(connection, "AP_SCAN 0");
  } else if (listIs("wifi_mode", "adhoc")) {
    sendUnchecked(connection, "AP_SCAN 1");
    fields.set("frequency %d", wifiChannelFrequency(table.intOr("wifi_channel", 3)));
  } else if (table.isOn("wifi_roaming")) {
    fields.set("bgscan \"simple:30:-65:300\"");
  }
  // The frequency or bgscan field may have failed after the first check.
  if (fields.failed) return 0;
  if (wireless) sendUnchecked(connection, "AP_SCAN 1");
  // The reply is not read, so 1 is returned whatever the supplicant answers.
  sendUnchecked(connection, "ENABLE_NETWORK " + fields.id);
  return 1;
}

}  // namespace

std::string wpaNetworkId(const char* reply, size_t length) {
  if (!reply || length == 0) return "";
  const char* end = static_cast<const char*>(memchr(reply, '\n', length));
  // A reply without LF, or one that starts with it, has no id.
  if (!end || end == reply) return "";
  for (const char* c = reply; c < end; ++c)
    if (*c < '0' || *c > '9') return "";
  return std::string(reply, static_cast<size_t>(end - reply));
}

int wifiChannelFrequency(int channel) {
  // Channel 13 gives 2412 + 5 * 12 = 2472; channel 14 lies off the grid at 2484.
  if (channel >= 1 && channel <= 13) return 2412 + 5 * (channel - 1);
  return channel == 14 ? 2484 : 0;
}

int setNetwork(Connection& connection, const char* networkId, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int result = setNetworkV(connection, networkId, format, args);
  va_end(args);
  return result;
}

WpaCfg::WpaCfg(bool wireless, bool skip) : Task("WpaCfg"), wireless_(wireless), skip_(skip) {}

void WpaCfg::run() {
  // 300 ticks, which is 3 s at 10 ms a tick.
  waitOut(300);
  if (!skip_) configure();
}

int WpaCfg::configure() {
  // The LED is turned off before the socket is tried, so it is off even when the socket never
  // opens.
  setWlanLed(0);
  Connection connection(currentTask(), nullptr, -1);
  // Up to 10 attempts one second apart, for a supplicant that is still starting.
  if (openWpaControl(connection, wireless_, 10) != 0) return 0;
  const int result = addConfiguredNetwork(connection, wireless_);
  connection.close();
  return result;
}
