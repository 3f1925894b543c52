// The simulated WLAN card: the access points a scan finds and the current link, read from files
// under $KVD_ROOT/sim/wlan/ that tests and the demo write, and the scan requests logged there.
//
//   scan  one access point per line, five fields separated by TAB: BSSID, frequency (MHz text),
//         level (dBm, decimal), flags ("[WPA2-PSK-CCMP][ESS]"), SSID. The SSID is the rest of
//         the line and may hold any byte but TAB and newline.
//   link  key=value lines: mode, modeIndex, essid, bitrate, quality, driver.
//   log   one line "SCAN" per scan request.
//
// Nothing is read or written without a path root (the machine's own directories stay alone).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform {

// One access point of the simulated scan.
struct SimWlanAp {
  std::string bssid;
  std::string freq;  // as written ("2437")
  int channel = 0;   // wlanChannelOf(freq), 0 when unknown
  int level = 0;     // dBm
  std::string flags;
  std::string ssid;
};

// The simulated link.
struct SimWlanLink {
  std::string mode;   // "Infrastructure", "Ad-Hoc", ...
  int modeIndex = -1;
  std::string essid;
  std::string bitrate;  // "54Mb/s"
  int quality = 0;
  std::string driver;
};

// The channel of a frequency in MHz: 2412 to 2472 in 5 MHz steps give 1 to 13, 2484 gives 14;
// any other frequency (or a text that is not a number) 0.
int wlanChannelOf(std::string_view freq);

// The access points of a scan file's text, in file order. A line without exactly five fields
// (four TABs) or whose level is not a decimal number is skipped; empty lines are skipped.
std::vector<SimWlanAp> parseSimWlanScan(std::string_view text);

// The access points of $KVD_ROOT/sim/wlan/scan; empty when the file is missing.
std::vector<SimWlanAp> readSimWlanScan();

// Reads $KVD_ROOT/sim/wlan/link into out (unknown keys ignored, quality kept within 0..100);
// false when the file is missing.
bool readSimWlanLink(SimWlanLink* out);

// A scan request: appends "SCAN" to $KVD_ROOT/sim/wlan/log. Whether the directory
// $KVD_ROOT/sim/wlan exists and the line was written.
bool simWlanScanRequest();

}  // namespace platform
