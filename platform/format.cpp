/*
 * Formats into a 256-byte stack buffer and, when the text is longer, formats again straight into a
 * string of the length the first pass reported.
 */
#include "platform/format.h"

#include <cstdarg>
#include <cstdio>

namespace platform {

std::string format(const char* format, ...) {
  char buffer[256];
  va_list args;
  va_start(args, format);
  va_list again;
  // The copy is needed because the first vsnprintf consumes args.
  va_copy(again, args);
  const int n = vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  std::string out;
  if (n >= 0 && static_cast<size_t>(n) < sizeof buffer) {
    out.assign(buffer, static_cast<size_t>(n));
  } else if (n >= 0) {
    out.resize(static_cast<size_t>(n));
    vsnprintf(out.data(), out.size() + 1, format, again);
  }
  va_end(again);
  return out;
}

}  // namespace platform
