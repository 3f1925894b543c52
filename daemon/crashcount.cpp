/*
 * Keeps a crash counter across starts. updateCrashRecord reads the counter, then creates the run
 * marker when it is absent. When a marker survived the previous run, it adds one to the counter
 * and rewrites it instead. removeRunMarker deletes the marker at an orderly exit, so only a run
 * that skips it is counted at the next start.
 */
#include "daemon/crashcount.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/paths.h"

namespace {

int readNumber(const std::string& path) {
  FILE* file = fopen(path.c_str(), "r");
  if (!file) return 0;
  int value = 0;
  // A missing file, or contents that are not a number, count as 0.
  if (fscanf(file, "%d", &value) != 1) value = 0;
  fclose(file);
  return value;
}

void writeText(const std::string& path, const std::string& text) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    perror(path.c_str());
    return;
  }
  if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) perror(path.c_str());
  close(fd);
}

}  // namespace

CrashRecord updateCrashRecord() {
  CrashRecord record;
  const std::string crashes = platform::kvdPath("/var/crashes");
  const std::string alive = platform::kvdPath("/var/alive");
  record.crashes = readNumber(crashes);
  if (access(alive.c_str(), F_OK) != 0) {
    record.cleanStop = true;
    writeText(alive, "1");
  } else {
    record.cleanStop = false;
    ++record.crashes;
    writeText(crashes, std::to_string(record.crashes));
  }
  return record;
}

void removeRunMarker() { unlink(platform::kvdPath("/var/alive").c_str()); }
