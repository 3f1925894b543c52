// printf-style formatting into a std::string, for the simulated backends' files and log lines,
// and the reading of "key=value" lines.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// The text printf would print for the format and arguments, whatever its length; "" when the
// format fails.
std::string format(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Calls each(key, value) for every line of text that holds a '='; key is what stands before the
// first '=', value the rest of the line. Lines end in LF; a line without '=' is skipped.
template <typename Each>
void forEachKeyValueLine(std::string_view text, Each each) {
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const size_t equals = line.find('=');
    if (equals != std::string_view::npos) each(line.substr(0, equals), line.substr(equals + 1));
  }
}

}  // namespace platform
