#include "wlan/wps.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "params/param.h"
#include "params/product.h"
#include "params/table.h"
#include "runtime/byteorder.h"
#include "runtime/connection.h"
#include "runtime/shutdown.h"
#include "runtime/text.h"
#include "wlan/wlan.h"
#include "wlan/wpactrl.h"

namespace {

// The last credential: written on the WLan task's thread, read by completeWps.
std::mutex credentialMutex;
WpsCredential storedCredential;  // guarded by credentialMutex

// Attribute types of the Wi-Fi Simple Configuration TLVs (big-endian type and length).
constexpr uint16_t kAttrCredential = 0x100E;
constexpr uint16_t kAttrSsid = 0x1045;
constexpr uint16_t kAttrAuthType = 0x1003;
constexpr uint16_t kAttrEncrType = 0x100F;
constexpr uint16_t kAttrKeyIndex = 0x1028;
constexpr uint16_t kAttrKey = 0x1027;
constexpr uint16_t kAttrMac = 0x1020;
constexpr size_t kAttrHeader = 4;

// A credential attribute is at most its header and a 16-bit length of content.
constexpr size_t kCredentialMax = kAttrHeader + 0xffff;

constexpr char kCredentialEvent[] = "<3>WPS-CRED-RECEIVED ";

// The WLAN LED while WPS runs.
constexpr int kLedWps = 3;
// Seconds before the restart that takes up the new settings.
constexpr int kRestartDelaySeconds = 1;

// Walks the attributes inside the Credential attribute's content into out; false when an
// attribute runs past the content or does not fit its field.
bool parseCredentialContent(const uint8_t* p, size_t size, WpsCredential* out) {
  bool haveSsid = false, haveAuth = false, haveEncr = false;
  size_t at = 0;
  while (at < size) {
    if (size - at < kAttrHeader) return false;
    const uint16_t type = getBe16(p + at);
    const size_t length = getBe16(p + at + 2);
    at += kAttrHeader;
    if (length > size - at) return false;
    const uint8_t* value = p + at;
    switch (type) {
      case kAttrSsid:
        if (length > sizeof out->ssid) return false;
        memcpy(out->ssid, value, length);
        out->ssidLength = length;
        haveSsid = true;
        break;
      case kAttrAuthType:
        if (length != 2) return false;
        out->authType = getBe16(value);
        haveAuth = true;
        break;
      case kAttrEncrType:
        if (length != 2) return false;
        out->encrType = getBe16(value);
        haveEncr = true;
        break;
      case kAttrKeyIndex:
        if (length != 1) return false;
        out->keyIndex = value[0];
        break;
      case kAttrKey:
        if (length > sizeof out->key) return false;
        memcpy(out->key, value, length);
        out->keyLength = length;
        break;
      case kAttrMac:
        if (length != sizeof out->mac) return false;
        memcpy(out->mac, value, length);
        break;
      default:  // network index, vendor extensions and the like
        break;
    }
    at += length;
  }
  return haveSsid && haveAuth && haveEncr;
}

// Whether a credential text can become a parameter value: no NUL or other control byte, which
// the parameter file (one value per line) cannot carry.
bool plainText(const uint8_t* bytes, size_t length) {
  for (size_t i = 0; i < length; ++i)
    if (bytes[i] < 0x20 || bytes[i] == 0x7f) return false;
  return true;
}

bool setParam(const char* name, const char* value, int length = -1) {
  Param* param = paramTable().find(name);
  return param && param->setFromString(value, length) != 0;
}

// The value of wifi_encrypt for the credential's types, the later rule winning; NULL when none
// applies.
const char* encryptionOf(const WpsCredential& c) {
  const char* mode = nullptr;
  const bool wep = c.encrType & kWpsEncrWep;
  const bool wpaCipher = c.encrType & (kWpsEncrTkip | kWpsEncrAes);
  if (c.encrType == kWpsEncrNone) mode = "---";
  if ((c.authType & kWpsAuthOpen) && wep) mode = "WepOpen";
  if ((c.authType & kWpsAuthShared) && wep) mode = "WepShared";
  if ((c.authType & (kWpsAuthWpaPsk | kWpsAuthWpa)) && wpaCipher) mode = "AESTKIP";
  if ((c.authType & (kWpsAuthWpa2 | kWpsAuthWpa2Psk)) && wpaCipher) mode = "AESTKIP2";
  return mode;
}

// Writes the credential's settings into the WLAN parameters.
void writeWlanParams(const WpsCredential& c) {
  setParam("wifi_mode", "infra");
  setParam("wifi_name", reinterpret_cast<const char*>(c.ssid), static_cast<int>(c.ssidLength));
  if (const char* mode = encryptionOf(c)) setParam("wifi_encrypt", mode);
  const char* key = reinterpret_cast<const char*>(c.key);
  const int keyLength = static_cast<int>(c.keyLength);
  if (c.encrType & kWpsEncrWep) {
    // Access points differ in whether they count the WEP key index from 0 or from 1; the
    // attribute's range is 1..4, and a missing or zero index stands for the first key.
    const int index = c.keyIndex >= 1 && c.keyIndex <= 4 ? c.keyIndex : 1;
    char number[2] = {static_cast<char>('0' + index), '\0'};
    setParam("wifi_keyid", number);
    char name[16];
    snprintf(name, sizeof name, "wifi_wkey%d", index);
    setParam(name, key, keyLength);
  }
  if (c.authType & (kWpsAuthWpaPsk | kWpsAuthWpa2Psk)) setParam("wifi_psk", key, keyLength);
}

}  // namespace

int storeWpsCredential(const WpsCredential& credential) {
  std::lock_guard guard(credentialMutex);
  storedCredential = credential;
  return 0;
}

int getWpsCredential(WpsCredential* out) {
  std::lock_guard guard(credentialMutex);
  *out = storedCredential;
  return 0;
}

bool parseWpsCredential(std::string_view hex, WpsCredential* out) {
  std::vector<uint8_t> bytes;
  WpsCredential parsed;
  bool ok = !hex.empty() && hex.size() / 2 <= kCredentialMax && decodeHex(hex, &bytes) &&
            bytes.size() >= kAttrHeader &&
            getBe16(bytes.data()) == kAttrCredential &&
            getBe16(bytes.data() + 2) == bytes.size() - kAttrHeader &&
            parseCredentialContent(bytes.data() + kAttrHeader, bytes.size() - kAttrHeader, &parsed);
  if (ok) *out = parsed;
  // The bytes hold the network key.
  if (!bytes.empty()) explicit_bzero(bytes.data(), bytes.size());
  explicit_bzero(&parsed, sizeof parsed);
  return ok;
}

bool wpsCredentialEvent(const char* text, size_t length) {
  constexpr size_t prefixLength = sizeof kCredentialEvent - 1;
  if (!text || length < prefixLength || memcmp(text, kCredentialEvent, prefixLength) != 0)
    return false;
  std::string_view hex(text + prefixLength, length - prefixLength);
  while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r' || hex.back() == ' '))
    hex.remove_suffix(1);
  WpsCredential credential;
  if (!parseWpsCredential(hex, &credential)) return false;
  storeWpsCredential(credential);
  explicit_bzero(&credential, sizeof credential);
  wpsState.store(2);
  return true;
}

uint32_t wpsPinFromMac(const uint8_t mac[6]) {
  const uint32_t value = (uint32_t{mac[3]} << 16 | uint32_t{mac[4]} << 8 | mac[5]) % 10000000;
  // The checksum digit: from the lowest digit, weights 3 and 1 alternating.
  uint32_t sum = 0;
  for (uint32_t rest = value, weight = 3; rest > 0; rest /= 10, weight = 4 - weight)
    sum += weight * (rest % 10);
  return value * 10 + (10 - sum % 10) % 10;
}

WpaWps::WpaWps(uint32_t pin, uint32_t mode) : Task("WpaWps"), pin_(pin), mode_(mode) {}

void WpaWps::run() {
  if (paramTable().isOn("btn_wps_pbc")) startWps(mode_, pin_);
}

void startWps(uint32_t mode, uint32_t pin) {
  Connection connection(currentTask(), nullptr, -1);
  if (openWpaControl(connection, true, 1) != 0) return;
  (void)expectOk(connection, "AP_SCAN 1", strlen("AP_SCAN 1"));
  char request[32];
  if (mode == 1)
    snprintf(request, sizeof request, "WPS_PBC");
  else
    snprintf(request, sizeof request, "WPS_PIN any %08u", pin);
  if (expectOk(connection, request, strlen(request)) == 0) {
    setWlanLed(kLedWps);
    wpsState.store(1);
  }
  connection.close();
}

void startWpsFromButton() {
  auto* task = new WpaWps(wpsPinFromMac(productInfo().hw_address), 1);
  // A task that a beginning stop could miss is dropped.
  if (stopBegun() || !task->inTable() || task->start(kDefaultStack) < 0) delete task;
}

void completeWps(const char* ssid) {
  WpsCredential c;
  getWpsCredential(&c);
  const size_t connectedLength = ssid ? strlen(ssid) : 0;
  if (c.ssidLength == 0 || connectedLength != c.ssidLength ||
      memcmp(ssid, c.ssid, c.ssidLength) != 0) {
    printf("ERR: Connected not to desired AP\n");
  } else if (!plainText(c.ssid, c.ssidLength) || !plainText(c.key, c.keyLength)) {
    // The record holds raw bytes; the parameter file holds one line per value.
    printf("ERR: WPS credential with control characters refused\n");
  } else {
    writeWlanParams(c);
    applyAndSaveParams(paramTable());
    requestShutdown(kRestartDelaySeconds);
  }
  fflush(stdout);
  explicit_bzero(&c, sizeof c);
  wpsState.store(0);
}
