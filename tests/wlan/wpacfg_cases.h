// Parameter sets of the supplicant's network and the requests WpaCfg sends for each, shared by
// the tests against the fake control socket and those against the real wpa_supplicant.
#pragma once

#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/param_testing.h"
#include "tests/support/tlstesting.h"

namespace wpacfgtest {

using Requests = std::vector<std::string>;

// Each case is one parameter set for the supplicant's network: applyCase builds the table for the
// model chosen by wireless and writes params into it, and a test compares what WpaCfg sent, in
// order and exactly, with golden after expand has filled in the root and the network id.
struct NetworkCase {
  const char* name;
  bool wireless;  // the WLAN model (wlan0), else the wired one (eth0)
  // Name and value pairs, set one after another after the table is built; a parameter not listed
  // keeps the model's default, as wifi_keyid does in WepTextKeysDefaultKeyId.
  std::vector<std::pair<const char*, const char*>> params;
  // When false, applyCase deletes the four flash files, so a case without certificates never sees
  // files that an earlier case installed under the same root.
  bool certificates;  // files 1, 3, 4 and 8 installed (installCertificates)
  // Written with id 0 and with '@' for the root, so one table serves every root and every id the
  // supplicant hands out; expand turns '@/var/cert_pac' under root /tmp/r into
  // '/tmp/r/var/cert_pac'.
  Requests golden;    // '@' stands for the root directory; network id 0
};

// Passed to buildForModel by applyCase when NetworkCase::wireless is true; kWiredModel below is
// used otherwise.
inline constexpr const char* kWlanModel = "dyr-6004w";
inline constexpr const char* kWiredModel = "dyr-6004";
// The common name of the client certificate (file 4).
inline constexpr const char* kClientName = "kvd-client";
// Sixty-four hexadecimal digits; HexPskUnquoted expects this key sent bare, while passphrases such
// as the one in Aes2Passphrase go between quotes.
inline constexpr const char* kHexPsk =
    "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// The vector is a function-local static built on the first call, so the references that callers
// keep to its entries stay valid. Order matters to callers: entry 0 is Aes2Passphrase, and one
// test takes its first ten golden requests, which end at the psk line, so that line must stay
// tenth.
inline const std::vector<NetworkCase>& networkCases() {
  static const std::vector<NetworkCase> cases = {
      {"Aes2Passphrase",
       true,
       {{"wifi_mode", "infra"},
        {"wifi_name", "lab"},
        {"wifi_encrypt", "AES2"},
        {"wifi_psk", "abcdefghij0123456789"}},
       false,
       {"ADD_NETWORK", "SET_NETWORK 0 priority 10", "SET_NETWORK 0 key_mgmt WPA-PSK",
        "SET_NETWORK 0 ssid \"lab\"", "SET_NETWORK 0 scan_ssid 1", "SET_NETWORK 0 mode 0",
        "SET_NETWORK 0 group CCMP", "SET_NETWORK 0 pairwise CCMP", "SET_NETWORK 0 proto RSN",
        "SET_NETWORK 0 psk \"abcdefghij0123456789\"", "SET_NETWORK 0 phase2 \"auth=\"",
        "AP_SCAN 1", "ENABLE_NETWORK 0"}},
      {"HexPskUnquoted",
       true,
       {{"wifi_mode", "infra"},
        {"wifi_name", "lab"},
        {"wifi_encrypt", "Auto"},
        {"wifi_psk", kHexPsk}},
       false,
       {"ADD_NETWORK", "SET_NETWORK 0 priority 10", "SET_NETWORK 0 key_mgmt WPA-PSK",
        "SET_NETWORK 0 ssid \"lab\"", "SET_NETWORK 0 scan_ssid 1", "SET_NETWORK 0 mode 0",
        "SET_NETWORK 0 group CCMP TKIP", "SET_NETWORK 0 pairwise CCMP TKIP",
        "SET_NETWORK 0 proto WPA RSN", std::string("SET_NETWORK 0 psk ") + kHexPsk,
        "SET_NETWORK 0 phase2 \"auth=\"", "AP_SCAN 1", "ENABLE_NETWORK 0"}},
      {"WepSharedHexKey",
       true,
       {{"wifi_mode", "infra"},
        {"wifi_name", "lab"},
        {"wifi_encrypt", "WepShared"},
        {"wifi_wkey1", "0123456789"},
        {"wifi_keyid", "1"}},
       false,
       {"ADD_NETWORK", "SET_NETWORK 0 priority 10", "SET_NETWORK 0 key_mgmt NONE",
        "SET_NETWORK 0 ssid \"lab\"", "SET_NETWORK 0 scan_ssid 1", "SET_NETWORK 0 mode 0",
        "SET_NETWORK 0 wep_key0 0123456789", "SET_NETWORK 0 wep_tx_keyidx 0",
        "SET_NETWORK 0 priority 5", "SET_NETWORK 0 auth_alg SHARED",
        "SET_NETWORK 0 group WEP104 WEP40", "SET_NETWORK 0 phase2 \"auth=\"", "AP_SCAN 1",
        "ENABLE_NETWORK 0"}},
      // wifi_keyid left at its unset default 0: the first key is the transmit key.
      {"WepTextKeysDefaultKeyId",
       true,
       {{"wifi_mode", "infra"},
        {"wifi_name", "lab"},
        {"wifi_encrypt", "WepOpen"},
        {"wifi_wkey2", "abcde"},
        {"wifi_wkey4", "0123456789abcdef0123456789"}},
       false,
       {"ADD_NETWORK", "SET_NETWORK 0 priority 10", "SET_NETWORK 0 key_mgmt NONE",
        "SET_NETWORK 0 ssid \"lab\"", "SET_NETWORK 0 scan_ssid 1", "SET_NETWORK 0 mode 0",
        "SET_NETWORK 0 wep_key1 \"abcde\"",
        "SET_NETWORK 0 wep_key3 0123456789abcdef0123456789", "SET_NETWORK 0 wep_tx_keyidx 0",
        "SET_NETWORK 0 priority 5", "SET_NETWORK 0 group WEP104 WEP40",
        "SET_NETWORK 0 phase2 \"auth=\"", "AP_SCAN 1", "ENABLE_NETWORK 0"}},
      {"AdHocChannel",
       true,
       {{"wifi_mode", "adhoc"}, {"wifi_name", "lab"}, {"wifi_channel", "6"}},
       false,
       {"ADD_NETWORK", "SET_NETWORK 0 priority 10", "SET_NETWORK 0 key_mgmt NONE",
        "SET_NETWORK 0 ssid \"lab\"", "SET_NETWORK 0 scan_ssid 1", "SET_NETWORK 0 mode 1",
        "SET_NETWORK 0 phase2 \"auth=\"", "AP_SCAN 1", "SET_NETWORK 0 frequency 2437",
        "AP_SCAN 1", "ENABLE_NETWORK 0"}},
      {"Roaming",
       true,
       {{"wifi_mode", "infra"},
        {"wifi_name", "lab"},
        {"wifi_encrypt", "TKIP2"},
        {"wifi_psk", "roaming-pass"},
        {"wifi_roaming", "on"}},
       false,
       {"ADD_NETWORK", "SET_NETWORK 0 priority 10", "SET_NETWORK 0 key_mgmt WPA-PSK",
        "SET_NETWORK 0 ssid \"lab\"", "SET_NETWORK 0 scan_ssid 1", "SET_NETWORK 0 mode 0",
        "SET_NETWORK 0 group TKIP", "SET_NETWORK 0 pairwise TKIP", "SET_NETWORK 0 proto RSN",
        "SET_NETWORK 0 psk \"roaming-pass\"", "SET_NETWORK 0 phase2 \"auth=\"",
        "SET_NETWORK 0 bgscan \"simple:30:-65:300\"", "AP_SCAN 1", "ENABLE_NETWORK 0"}},
      {"WlanMd5DynamicWep",
       true,
       {{"wifi_mode", "infra"},
        {"wifi_name", "lab"},
        {"wifi_encrypt", "WepOpen"},
        {"auth_typ", "MD5"},
        {"auth_name", "md5user"},
        {"auth_pwd", "md5pass"}},
       false,
       {"ADD_NETWORK", "SET_NETWORK 0 priority 10", "SET_NETWORK 0 key_mgmt IEEE8021X",
        "SET_NETWORK 0 eapol_flags 3", "SET_NETWORK 0 ssid \"lab\"", "SET_NETWORK 0 scan_ssid 1",
        "SET_NETWORK 0 mode 0", "SET_NETWORK 0 group WEP104 WEP40", "SET_NETWORK 0 eap MD5 LEAP",
        "SET_NETWORK 0 identity \"md5user\"", "SET_NETWORK 0 password \"md5pass\"",
        "SET_NETWORK 0 phase2 \"auth=\"", "AP_SCAN 1", "ENABLE_NETWORK 0"}},
      {"WlanFastPac",
       true,
       {{"wifi_mode", "infra"},
        {"wifi_name", "lab"},
        {"wifi_encrypt", "AES2"},
        {"auth_typ", "FAST"},
        {"auth_extern", "FPROV1"},
        {"auth_intern", "MSCHAP2"},
        {"auth_name", "fastuser"},
        {"auth_pwd", "fastpass"},
        {"auth_ano_name", "anonymous"}},
       true,
       {"ADD_NETWORK", "SET_NETWORK 0 priority 10", "SET_NETWORK 0 key_mgmt WPA-EAP",
        "SET_NETWORK 0 eapol_flags 3", "SET_NETWORK 0 ssid \"lab\"", "SET_NETWORK 0 scan_ssid 1",
        "SET_NETWORK 0 mode 0", "SET_NETWORK 0 group CCMP", "SET_NETWORK 0 pairwise CCMP",
        "SET_NETWORK 0 proto RSN", "SET_NETWORK 0 eap FAST",
        "SET_NETWORK 0 pac_file \"@/var/cert_pac\"", "SET_NETWORK 0 identity \"fastuser\"",
        "SET_NETWORK 0 password \"fastpass\"",
        "SET_NETWORK 0 phase1 \"fast_provisioning=2\"",
        "SET_NETWORK 0 phase2 \"autheap=MSCHAPV2\"",
        "SET_NETWORK 0 anonymous_identity \"anonymous\"", "AP_SCAN 1", "ENABLE_NETWORK 0"}},
      {"WiredMd5",
       false,
       {{"auth_typ", "MD5"}, {"auth_name", "md5user"}, {"auth_pwd", "md5pass"}},
       false,
       {"ADD_NETWORK", "SET_NETWORK 0 priority 10", "SET_NETWORK 0 key_mgmt IEEE8021X",
        "SET_NETWORK 0 eapol_flags 0", "SET_NETWORK 0 eap MD5",
        "SET_NETWORK 0 identity \"md5user\"", "SET_NETWORK 0 password \"md5pass\"",
        "SET_NETWORK 0 phase2 \"auth=\"", "AP_SCAN 0", "ENABLE_NETWORK 0"}},
      {"WiredPeapMschap2Pver0",
       false,
       {{"auth_typ", "PEAP"},
        {"auth_intern", "MSCHAP2"},
        {"auth_extern", "PVER0"},
        {"auth_name", "peapuser"},
        {"auth_pwd", "peappass"}},
       true,
       {"ADD_NETWORK", "SET_NETWORK 0 priority 10", "SET_NETWORK 0 key_mgmt IEEE8021X",
        "SET_NETWORK 0 eapol_flags 0", "SET_NETWORK 0 eap PEAP",
        "SET_NETWORK 0 identity \"peapuser\"", "SET_NETWORK 0 password \"peappass\"",
        "SET_NETWORK 0 ca_cert \"@/flash/cert_root.pem\"",
        "SET_NETWORK 0 phase1 \"peapver=0\"", "SET_NETWORK 0 phase2 \"autheap=MSCHAPV2\"",
        "AP_SCAN 0", "ENABLE_NETWORK 0"}},
      {"WiredTtlsPap",
       false,
       {{"auth_typ", "TTLS"}, {"auth_intern", "PAP"}, {"auth_name", "ttlsuser"},
        {"auth_pwd", "ttlspass"}},
       true,
       {"ADD_NETWORK", "SET_NETWORK 0 priority 10", "SET_NETWORK 0 key_mgmt IEEE8021X",
        "SET_NETWORK 0 eapol_flags 0", "SET_NETWORK 0 eap TTLS",
        "SET_NETWORK 0 identity \"ttlsuser\"", "SET_NETWORK 0 password \"ttlspass\"",
        "SET_NETWORK 0 ca_cert \"@/flash/cert_root.pem\"", "SET_NETWORK 0 phase2 \"auth=PAP\"",
        "AP_SCAN 0", "ENABLE_NETWORK 0"}},
      // The identity is the common name of certificate 4, not auth_name; the free field goes
      // as it stands.
      {"WiredTlsIdentityFromCertificate",
       false,
       {{"auth_typ", "TLS"}, {"auth_name", "someone"}, {"auth_wpa_addon", "eap_workaround 0"}},
       true,
       {"ADD_NETWORK", "SET_NETWORK 0 priority 10", "SET_NETWORK 0 key_mgmt IEEE8021X",
        "SET_NETWORK 0 eapol_flags 0", "SET_NETWORK 0 eap TLS",
        std::string("SET_NETWORK 0 identity \"") + kClientName + "\"",
        "SET_NETWORK 0 ca_cert \"@/flash/cert_root.pem\"",
        "SET_NETWORK 0 client_cert \"@/flash/cert_fsrv.pem\"",
        "SET_NETWORK 0 private_key \"@/flash/cert_fpkey.pem\"", "SET_NETWORK 0 phase2 \"auth=\"",
        "SET_NETWORK 0 eap_workaround 0", "AP_SCAN 0", "ENABLE_NETWORK 0"}},
      // Without certificate 3 the identity is auth_name; absent files are not named.
      {"WiredTlsWithoutCertificates",
       false,
       {{"auth_typ", "TLS"}, {"auth_name", "someone"}, {"auth_intern", "ETLS"}},
       false,
       {"ADD_NETWORK", "SET_NETWORK 0 priority 10", "SET_NETWORK 0 key_mgmt IEEE8021X",
        "SET_NETWORK 0 eapol_flags 0", "SET_NETWORK 0 eap TLS",
        "SET_NETWORK 0 identity \"someone\"", "SET_NETWORK 0 phase2 \"autheap=TLS\"",
        "AP_SCAN 0", "ENABLE_NETWORK 0"}},
  };
  return cases;
}

// The golden requests with the root put in and the network id replaced.
inline Requests expand(const Requests& golden, const std::string& root, const std::string& id) {
  // Returns a new list and leaves golden unchanged; its requests keep the same order and count.
  Requests out;
  // Each request is taken by value so that the replacements below edit a copy only.
  for (std::string request : golden) {
    // Replaces every '@', searching again from the start after each replacement, so a request that
    // names two files gets the root before each of them.
    for (size_t at; (at = request.find('@')) != std::string::npos;) request.replace(at, 1, root);
    // Only requests that begin with one of these heads carry the id; ADD_NETWORK and the AP_SCAN
    // requests pass unchanged, even though 'AP_SCAN 0' also holds a zero.
    for (const char* head : {"SET_NETWORK 0 ", "ENABLE_NETWORK 0"})
      if (request.rfind(head, 0) == 0) request.replace(strchr(head, '0') - head, 1, id);
    // The '@' replacement comes before this line, so the id position depends only on the head.
    // With id '12', 'SET_NETWORK 0 psk' becomes 'SET_NETWORK 12 psk': strchr finds the '0' at
    // offset 12 in the head, since 'SET_NETWORK' holds no zero, and that one character is replaced
    // by the whole id.
    out.push_back(request);
  }
  return out;
}

// Installs the EAP files under the root: certificate 3 (self-signed), certificate 4 and key 1 of
// the client, and a CA as cert_root.pem, all self-signed.
inline void installCertificates(const kvdtest::TempRoot& root) {
  // Installs a certificate pair under the root with the index and name passed here; the client
  // name of the next line is the identity that WiredTlsIdentityFromCertificate expects.
  tlstest::installPair(root.path(), 0, "kvd-self");
  tlstest::installPair(root.path(), 1, kClientName);
  // overwrite_existing is needed because copy_file fails on a file that already exists, and the
  // bed tests apply several cases to one root.
  std::filesystem::copy_file(tlstest::makeCertificate("kvd-ca").certificate,
                             root("/flash/cert_root.pem"),
                             std::filesystem::copy_options::overwrite_existing);
}

// Builds the parameter table for the case's model under the root and sets the case's values.
inline void applyCase(const kvdtest::TempRoot& root, const NetworkCase& c) {
  // The table is built before any setParam, since the values of the case are written into this
  // table; wireless chooses between the two models.
  kvdtest::buildForModel(paramTable(), root, c.wireless ? kWlanModel : kWiredModel);
  for (const auto& [name, value] : c.params) kvdtest::setParam(name, value);
  // installCertificates is called again for each case that needs certificates, so its files are
  // written anew even when an earlier case left them in place.
  if (c.certificates) {
    installCertificates(root);
  } else {
    // std::filesystem::remove returns false without throwing when the file is absent, so this loop
    // also works on a fresh root. WiredTlsWithoutCertificates relies on it: no ca_cert,
    // client_cert or private_key request appears in its golden list.
    for (const char* file : {"cert_srv.pem", "cert_fsrv.pem", "cert_fpkey.pem", "cert_root.pem"})
      std::filesystem::remove(root("/flash/") + file);
  }
}

}  // namespace wpacfgtest
