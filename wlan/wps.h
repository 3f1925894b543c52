// Wi-Fi Protected Setup: a short press of the front button starts WPS in the supplicant; the
// supplicant gets the credential from the access point and connects; the credential's SSID,
// encryption and key then become the WLAN parameters, which are saved before the device restarts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "runtime/task.h"

// Authentication type bits of a credential.
enum : uint16_t {
  kWpsAuthOpen = 0x0001,
  kWpsAuthWpaPsk = 0x0002,
  kWpsAuthShared = 0x0004,
  kWpsAuthWpa = 0x0008,
  kWpsAuthWpa2 = 0x0010,
  kWpsAuthWpa2Psk = 0x0020,
};
// Encryption type bits of a credential.
enum : uint16_t {
  kWpsEncrNone = 0x0001,
  kWpsEncrWep = 0x0002,
  kWpsEncrTkip = 0x0004,
  kWpsEncrAes = 0x0008,
};

// The credential an access point handed over.
struct WpsCredential {
  uint8_t ssid[32] = {};
  size_t ssidLength = 0;
  uint16_t authType = 0;
  uint16_t encrType = 0;
  uint8_t keyIndex = 0;
  uint8_t key[64] = {};
  size_t keyLength = 0;
  uint8_t mac[6] = {};
};

// Keeps the last credential (under a lock of its own: written by the WLan task, read by
// completeWps); 0.
int storeWpsCredential(const WpsCredential& credential);
// Copies the last credential out; 0.
int getWpsCredential(WpsCredential* out);

// The credential of the hex text that follows "<3>WPS-CRED-RECEIVED ": exactly one Credential
// attribute (0x100E) with its SSID, authentication, encryption, key index, key and MAC
// attributes; others inside are skipped. False, with out untouched, when the text is empty, of
// odd length or not hex, when a length does not fit what arrived or its field (SSID at most 32
// bytes, key at most 64), or when the SSID, authentication or encryption type is missing.
[[nodiscard]] bool parseWpsCredential(std::string_view hex, WpsCredential* out);

// The supplicant's event "<3>WPS-CRED-RECEIVED <hex>" (the whole datagram, length bytes): parses
// the credential, stores it and sets the WPS state to 2. False, with nothing stored, when the
// datagram is not that event or its credential is refused.
bool wpsCredentialEvent(const char* text, size_t length);

// The 8-digit WPS PIN of the device MAC: its last three bytes modulo 10^7, followed by the
// checksum digit.
uint32_t wpsPinFromMac(const uint8_t mac[6]);

// The task of one WPS request ("WpaWps"), made by the button handler.
class WpaWps : public Task {
 public:
  // mode 1: push button; any other: the PIN method with pin.
  WpaWps(uint32_t pin, uint32_t mode);
  // When btn_wps_pbc is on, starts WPS in the supplicant; then ends.
  void run() override;

 private:
  uint32_t pin_;
  uint32_t mode_;
};

// Asks the supplicant for WPS (push button for mode 1, else the PIN); on "OK\n" the WLAN LED
// shows WPS and the WPS state becomes 1.
void startWps(uint32_t mode, uint32_t pin);

// The button's WPS start: a WpaWps task with the push-button method and the device's PIN.
void startWpsFromButton();

// Called on the connected event while the WPS state is 2: the stored credential becomes the WLAN
// parameters when ssid is its SSID (saved, then a restart after 1 s); another SSID, an empty one
// or a credential whose SSID or key holds control bytes (the parameter file has one value per
// line) writes nothing and prints why. The WPS state is 0 afterwards.
void completeWps(const char* ssid);
