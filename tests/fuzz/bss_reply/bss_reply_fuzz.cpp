// Feeds arbitrary replies to the BSS record parser and checks what it gives against the reply:
// every text is a piece of it, the information elements are half the hex text plus two NUL bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "wlan/wlaninfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so that any read past the reply is caught.
  const std::string reply(reinterpret_cast<const char*>(data), size);
  const ScanEntry entry = parseBssRecord(reply);
  for (const std::string* text : {&entry.bssid, &entry.freq, &entry.capabilities, &entry.flags,
                                  &entry.ssid}) {
    if (text->size() > size || text->find('\n') != std::string::npos) abort();
    if (!text->empty() && reply.find(*text) == std::string::npos) abort();
  }
  if (entry.channel < 0 || entry.channel > 14) abort();
  if (entry.channel != wlanChannelOf(entry.freq)) abort();
  if (!entry.ie.empty()) {
    if (entry.ie.size() < 2 || entry.ie.size() > size / 2 + 2) abort();
    if (entry.ie[entry.ie.size() - 1] != 0 || entry.ie[entry.ie.size() - 2] != 0) abort();
  }
  return 0;
}
