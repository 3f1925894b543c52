/*
 * Turns the key=value text of the simulated WLAN link file into a SimWlanCard. readSimWlanCard
 * reads up to 4096 bytes of that file under the path root and hands them to parseSimWlanCard,
 * which applies each recognised line in order and keeps numbers within range.
 */
#include "platform/sim/wlan.h"

#include <algorithm>
#include <charconv>
#include <fstream>

#include "platform/format.h"
#include "platform/paths.h"

namespace platform {
namespace {

// The longest link file read.
constexpr std::streamsize kLinkFileMax = 4096;

// The decimal number that is the whole text (an optional '-' first); false for anything else.
bool wholeNumber(std::string_view text, int* value) {
  if (text.empty()) return false;
  const char* end = text.data() + text.size();
  // from_chars takes no blanks or '+' and fails on overflow, so " 5", "+5" and "5x" all give
  // false.
  const auto [stop, error] = std::from_chars(text.data(), end, *value);
  return error == std::errc() && stop == end;
}

// Six hexadecimal pairs separated by ':' and nothing else.
bool macText(std::string_view text, uint8_t mac[6]) {
  // Six pairs plus five colons make 17, e.g. "00:1a:2B:3c:4d:5e"; both letter cases parse.
  if (text.size() != 17) return false;
  for (int i = 0; i < 6; ++i) {
    const std::string_view pair = text.substr(static_cast<size_t>(i) * 3, 2);
    if (i < 5 && text[static_cast<size_t>(i) * 3 + 2] != ':') return false;
    unsigned value = 0;
    const auto [stop, error] = std::from_chars(pair.data(), pair.data() + 2, value, 16);
    if (error != std::errc() || stop != pair.data() + 2) return false;
    mac[i] = static_cast<uint8_t>(value);
  }
  return true;
}

}  // namespace

SimWlanCard parseSimWlanCard(std::string_view text) {
  SimWlanCard card;
  forEachKeyValueLine(text, [&card](std::string_view key, std::string_view value) {
    int number = 0;
    if (key == "essid") {
      card.essid = value.substr(0, 32);
    } else if (key == "driver") {
      card.driver = value.substr(0, 63);
    } else if (key == "mode" && wholeNumber(value, &number) && number >= 0) {
      card.mode = number;
    } else if (key == "bitrate" && wholeNumber(value, &number) && number > 0) {
      card.bitrate = number;
    } else if (key == "quality" && wholeNumber(value, &number)) {
      // Out-of-range numbers are clamped: quality 150 gives 100, level -200 gives -128; any one of
      // the three sets hasStats.
      card.quality = std::clamp(number, 0, 100);
      card.hasStats = true;
    } else if (key == "level" && wholeNumber(value, &number)) {
      card.level = std::clamp(number, -128, 0);
      card.hasStats = true;
    } else if (key == "noise" && wholeNumber(value, &number)) {
      card.noise = std::clamp(number, -128, 0);
      card.hasStats = true;
    } else if (key == "serial") {
      // A later malformed line clears a flag set by an earlier one, and may already have
      // overwritten some of the bytes.
      card.hasSerial = macText(value, card.serial);
    } else if (key == "ap") {
      card.hasAp = macText(value, card.ap);
    }
  });
  return card;
}

bool readSimWlanCard(SimWlanCard* out) {
  if (root().empty()) return false;
  std::ifstream in(kvdPath("/sim/wlan/link"), std::ios::binary);
  if (!in) return false;
  std::string text(static_cast<size_t>(kLinkFileMax), '\0');
  in.read(text.data(), kLinkFileMax);
  // Longer files are cut at 4096 bytes; gcount is the number of bytes actually read.
  text.resize(static_cast<size_t>(in.gcount()));
  *out = parseSimWlanCard(text);
  return true;
}

}  // namespace platform
