// Feeds arbitrary credentials to the WPS credential parser and verifies what it accepts. The
// first byte chooses the form: even, the rest is the binary attribute, handed over as hex as the
// supplicant sends it; odd, the rest is the text of an event datagram after its prefix.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "wlan/wps.h"
#include "wlan/wpactrl.h"

namespace {

void check(const WpsCredential& c) {
  if (c.ssidLength > sizeof c.ssid || c.keyLength > sizeof c.key) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t* body = data + 1;
  const size_t length = size - 1;
  if (data[0] % 2 == 0) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (size_t i = 0; i < length; ++i) {
      hex += digits[body[i] >> 4];
      hex += digits[body[i] & 15];
    }
    WpsCredential c;
    if (!parseWpsCredential(hex, &c)) return 0;
    check(c);
    // The whole input is one Credential attribute, its length the rest.
    if (length < 4 || body[0] != 0x10 || body[1] != 0x0e ||
        static_cast<size_t>(body[2] << 8 | body[3]) != length - 4)
      abort();
    // The SSID bytes are bytes of the input.
    if (c.ssidLength > 0 && !memmem(body, length, c.ssid, c.ssidLength)) abort();
    return 0;
  }
  // An exact-size copy of the datagram, so that any read past it is caught.
  const std::string prefix = "<3>WPS-CRED-RECEIVED ";
  std::vector<char> event(prefix.begin(), prefix.end());
  event.insert(event.end(), body, body + length);
  wpsState.store(0);
  const bool taken = wpsCredentialEvent(event.data(), event.size());
  if (taken != (wpsState.load() == 2)) abort();
  if (taken) {
    WpsCredential c;
    getWpsCredential(&c);
    check(c);
  }
  return 0;
}
