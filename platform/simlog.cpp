/*
 * Appends one formatted line per call to a file in the root's sim directory; a mutex serialises
 * writers, and lines longer than 511 bytes are truncated.
 */
#include "platform/simlog.h"

#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

#include "platform/paths.h"

namespace platform {

void simLog(const char* file, const char* format, ...) {
  if (root().empty()) return;
  static std::mutex lock;
  char line[512];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof line, format, args);
  va_end(args);

  std::lock_guard guard(lock);
  const std::string dir = kvdPath("/sim");
  mkdir(dir.c_str(), 0755);
  if (FILE* f = fopen((dir + "/" + file).c_str(), "ae")) {
    fprintf(f, "%s\n", line);
    fclose(f);
  }
}

}  // namespace platform
