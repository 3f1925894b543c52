#include "platform/sim/wlan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>

#include "platform/paths.h"

namespace platform {
namespace {

// The decimal number that is the whole text (an optional '-' first); false for anything else.
bool wholeNumber(std::string_view text, int* value) {
  if (text.empty()) return false;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, *value);
  return error == std::errc() && stop == end;
}

// The whole file under the root; false when there is no root or no such file.
bool readSimFile(const char* path, std::string* text) {
  if (root().empty()) return false;
  std::ifstream in(kvdPath(path), std::ios::binary);
  if (!in) return false;
  std::ostringstream content;
  content << in.rdbuf();
  *text = content.str();
  return true;
}

// Calls take(line) for every line of text (without its newline).
template <typename Take>
void forEachLine(std::string_view text, Take take) {
  while (!text.empty()) {
    const size_t end = text.find('\n');
    take(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

}  // namespace

int wlanChannelOf(std::string_view freq) {
  int mhz = 0;
  if (!wholeNumber(freq, &mhz)) return 0;
  if (mhz == 2484) return 14;
  if (mhz >= 2412 && mhz <= 2472 && (mhz - 2412) % 5 == 0) return (mhz - 2412) / 5 + 1;
  return 0;
}

std::vector<SimWlanAp> parseSimWlanScan(std::string_view text) {
  std::vector<SimWlanAp> list;
  forEachLine(text, [&list](std::string_view line) {
    std::string_view fields[5];
    for (int i = 0; i < 4; ++i) {
      const size_t tab = line.find('\t');
      if (tab == std::string_view::npos) return;
      fields[i] = line.substr(0, tab);
      line.remove_prefix(tab + 1);
    }
    if (line.find('\t') != std::string_view::npos) return;
    fields[4] = line;
    SimWlanAp ap;
    if (!wholeNumber(fields[2], &ap.level)) return;
    ap.bssid = fields[0];
    ap.freq = fields[1];
    ap.channel = wlanChannelOf(fields[1]);
    ap.flags = fields[3];
    ap.ssid = fields[4];
    list.push_back(std::move(ap));
  });
  return list;
}

std::vector<SimWlanAp> readSimWlanScan() {
  std::string text;
  if (!readSimFile("/sim/wlan/scan", &text)) return {};
  return parseSimWlanScan(text);
}

bool readSimWlanLink(SimWlanLink* out) {
  std::string text;
  if (!readSimFile("/sim/wlan/link", &text)) return false;
  *out = SimWlanLink{};
  forEachLine(text, [out](std::string_view line) {
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) return;
    const std::string_view key = line.substr(0, equals), value = line.substr(equals + 1);
    int number = 0;
    if (key == "mode") out->mode = value;
    else if (key == "essid") out->essid = value;
    else if (key == "bitrate") out->bitrate = value;
    else if (key == "driver") out->driver = value;
    else if (key == "modeIndex" && wholeNumber(value, &number)) out->modeIndex = number;
    else if (key == "quality" && wholeNumber(value, &number))
      out->quality = std::clamp(number, 0, 100);
  });
  return true;
}

bool simWlanScanRequest() {
  if (root().empty()) return false;
  struct stat st;
  if (stat(kvdPath("/sim/wlan").c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  const int fd = ::open(kvdPath("/sim/wlan/log").c_str(),
                        O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool written = ::write(fd, "SCAN\n", 5) == 5;
  ::close(fd);
  return written;
}

}  // namespace platform
