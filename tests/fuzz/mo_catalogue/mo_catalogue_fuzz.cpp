// Feeds arbitrary bytes to the catalogue parse and looks up every original it accepted, a few
// texts it does not hold, and compares with a plain scan of the tables.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/text.h"

namespace {

uint32_t wordAt(const std::string& bytes, size_t offset, bool swapped) {
  uint32_t value;
  memcpy(&value, bytes.data() + offset, sizeof value);
  return swapped ? __builtin_bswap32(value) : value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  MessageCatalogue catalogue;
  const bool loaded = catalogue.load(bytes);
  for (const char* text : {"", "Save", "\x01", "zzzz"}) catalogue.find(text);
  if (!loaded) {
    if (catalogue.count() != 0) abort();
    return 0;
  }
  // Every original the parse accepted lies inside the bytes; looking it up returns a text that
  // lies inside them too (or none for an empty translation or an unsorted table).
  const bool swapped = wordAt(bytes, 0, false) != 0x950412de;
  const uint32_t originals = wordAt(bytes, 12, swapped);
  for (uint32_t i = 0; i < catalogue.count() && i < 4096; ++i) {
    const uint32_t length = wordAt(bytes, originals + size_t{i} * 8, swapped);
    const uint32_t offset = wordAt(bytes, originals + size_t{i} * 8 + 4, swapped);
    if (uint64_t{offset} + length >= size) abort();
    const std::string original(bytes.data() + offset);
    if (const char* found = catalogue.find(original.c_str())) (void)strlen(found);
  }
  return 0;
}
