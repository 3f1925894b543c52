// Update files for tests: a header with a correct (or deliberately wrong) checksum followed by a
// payload of varied bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "security/update_header.h"

namespace kvdtest {

// The content of an update file of the type with a payload of size bytes, for the products of
// compat at compatibility level 3; crcDelta is added to the checksum word.
inline std::string updateFileContent(uint32_t type, size_t size, uint32_t compat,
                                     int crcDelta = 0) {
  std::string payload(size, '\0');
  for (size_t i = 0; i < size; ++i) payload[i] = static_cast<char>((i * 13 + i / 509) & 0xFF);
  UpdateHeader h;
  h.init(kUpdateMagic, type);
  h.setWord(8, updateCrc32(0, payload.data(), payload.size()) + static_cast<uint32_t>(crcDelta));
  h.setWord(12, static_cast<uint32_t>(size));
  h.setWord(16, compat);
  h.setWord(20, 3);
  return std::string(reinterpret_cast<const char*>(h.bytes), sizeof h.bytes) + payload;
}

}  // namespace kvdtest
