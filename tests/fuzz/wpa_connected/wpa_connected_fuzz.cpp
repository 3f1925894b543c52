// Feeds arbitrary datagrams to the two readers of the connected event: the BSS request taken from
// the event text and the SSID taken from the reply. The first byte picks the reader; the rest is
// the datagram, read only within its length (the copy has no terminating NUL).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "wlan/wpactrl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > kWpaReplyMax + 1) return 0;
  const std::vector<char> datagram(data + 1, data + size);
  if (data[0] & 1) {
    char ssid[kWpaSsidMax + 1];
    const size_t length = ssidOfBssReply(datagram.data(), datagram.size(), ssid);
    if (length > kWpaSsidMax || strlen(ssid) > length) abort();
  } else {
    char request[23];
    const size_t length = bssRequestOfEvent(datagram.data(), datagram.size(), request);
    if (length > 22 || (length > 0 && memcmp(request, "BSS ", 4) != 0)) abort();
  }
  return 0;
}
