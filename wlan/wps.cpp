#include "wlan/wps.h"

int storeWpsCredential(const WpsCredential&) { return 0; }

int getWpsCredential(WpsCredential* out) {
  *out = WpsCredential{};
  return 0;
}

bool parseWpsCredential(std::string_view, WpsCredential*) { return false; }

bool wpsCredentialEvent(const char*, size_t) { return false; }

uint32_t wpsPinFromMac(const uint8_t*) { return 0; }

WpaWps::WpaWps(uint32_t pin, uint32_t mode) : Task("WpaWps"), pin_(pin), mode_(mode) {}

void WpaWps::run() {}

void startWps(uint32_t, uint32_t) {}

void startWpsFromButton() {}

void completeWps(const char*) {}
