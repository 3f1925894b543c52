// Feeds arbitrary datagrams to the SNTP reply check and verifies what it accepts.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "net/ntp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so that any read past the datagram is caught.
  std::vector<uint8_t> datagram(data, data + size);
  uint32_t seconds = 0;
  if (!parseNtpReply(datagram.data(), static_cast<int>(datagram.size()), &seconds)) {
    if (seconds != 0) abort();
    return 0;
  }
  if (size != static_cast<size_t>(kNtpPacketSize)) abort();
  const int mode = datagram[0] & 7;
  if ((mode != 4 && mode != 5) || datagram[1] == 0 || datagram[1] > 15 || datagram[0] >> 6 == 3)
    abort();
  const uint32_t transmit = uint32_t{datagram[40]} << 24 | uint32_t{datagram[41]} << 16 |
                            uint32_t{datagram[42]} << 8 | datagram[43];
  if (transmit == 0 || seconds != transmit + 2085978496u) abort();
  return 0;
}
