// The simulated WLAN card: its link, its own MAC and its access point, read from
// $KVD_ROOT/sim/wlan/link, which tests and the demo write (key=value lines; the keys are listed
// in platform/wireless.h). Nothing is read without a path root (the machine's own directories
// stay alone).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// What the link file describes.
struct SimWlanCard {
  int mode = -1;  // -1 when not given
  std::string essid;  // at most 32 bytes
  int bitrate = 0;    // bit/s, 0 when not given
  bool hasStats = false;  // any of quality, level, noise given
  int quality = 0;        // 0..100
  int level = 0;          // dBm, -128..0
  int noise = 0;          // dBm, -128..0
  std::string driver;     // at most 63 bytes
  bool hasSerial = false;
  uint8_t serial[6] = {};
  bool hasAp = false;
  uint8_t ap[6] = {};
};

// The card of a link file's text: unknown keys, lines without '=' and values that do not parse
// are ignored; numbers are kept within their ranges.
SimWlanCard parseSimWlanCard(std::string_view text);

// Reads $KVD_ROOT/sim/wlan/link into out; false when there is no root or no such file.
bool readSimWlanCard(SimWlanCard* out);

}  // namespace platform
