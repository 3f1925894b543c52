// Feeds arbitrary replies to the ADD_NETWORK id reader and verifies what it accepts.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "wlan/wpacfg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so that any read past the reply is caught.
  const std::vector<char> reply(data, data + size);
  const std::string id = wpaNetworkId(reply.data(), reply.size());
  if (id.empty()) return 0;
  // Digits only, and exactly those before the reply's first newline.
  if (id.size() >= size || reply[id.size()] != '\n') abort();
  for (char c : id)
    if (c < '0' || c > '9') abort();
  return 0;
}
