// A descriptor stream in memory for fetchDescriptorsFrom (tests and the fuzz target).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "usbsrv/usbtable.h"

namespace usbtabletest {

struct MemoryStream {
  const uint8_t* data = nullptr;
  size_t size = 0;
  size_t position = 0;
  std::vector<uint8_t> strings;  // indexes asked for through cacheString

  static ssize_t read(void* context, void* buffer, size_t length) {
    auto* s = static_cast<MemoryStream*>(context);
    size_t n = s->position >= s->size ? 0 : std::min(length, s->size - s->position);
    if (n) memcpy(buffer, s->data + s->position, n);
    s->position += n;
    return static_cast<ssize_t>(n);
  }

  // Like lseek on usbfs: the position may pass the end; reads there give 0.
  static int skip(void* context, size_t length) {
    static_cast<MemoryStream*>(context)->position += length;
    return 0;
  }

  static void cacheString(void* context, UsbPortRec&, uint8_t index) {
    auto* s = static_cast<MemoryStream*>(context);
    if (s->strings.size() < 1024) s->strings.push_back(index);
  }

  UsbDescriptorSource source() {
    UsbDescriptorSource src;
    src.context = this;
    src.read = read;
    src.skip = skip;
    src.cacheString = cacheString;
    return src;
  }
};

}  // namespace usbtabletest
