// Byte strings written as hex text, as the USB protocol tests compare requests and replies.
#pragma once

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace hexbytes {

using Bytes = std::vector<uint8_t>;

// The bytes of hex text; white space between the digits is skipped ("0000 0a05" is 4 bytes).
inline Bytes hex(const std::string& text) {
  Bytes out;
  std::string digits;
  for (char c : text)
    if (!isspace(static_cast<unsigned char>(c))) digits += c;
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return out;
}

// The bytes as lower-case hex digits without blanks.
inline std::string toHex(const uint8_t* data, size_t size) {
  std::string out;
  char b[3];
  for (size_t i = 0; i < size; ++i) {
    snprintf(b, sizeof b, "%02x", data[i]);
    out += b;
  }
  return out;
}

inline std::string toHex(const Bytes& bytes) { return toHex(bytes.data(), bytes.size()); }

// The bytes of a followed by those of b.
inline Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace hexbytes
