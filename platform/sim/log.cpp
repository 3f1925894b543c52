#include "platform/sim/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "platform/paths.h"

namespace platform {

namespace {

// One open log file of an area.
struct OpenFile {
  std::string path;
  int fd = -1;
};

// The open log files by area: at most one each, so a change of root closes the old one.
struct Files {
  std::mutex lock;
  std::map<std::string, OpenFile> open;  // guarded by lock
};

// Never destroyed: late threads may still log while the process ends.
Files& files() {
  static Files* f = new Files;
  return *f;
}

// The descriptor of the area's log file at path, opened (and its directory made) when not open
// yet, when the root changed or when the file was removed since. Called with the lock held; -1
// when it cannot be opened.
int logFile(OpenFile& file, const std::string& path) {
  if (file.fd >= 0) {
    struct stat st;
    if (file.path == path && fstat(file.fd, &st) == 0 && st.st_nlink > 0) return file.fd;
    ::close(file.fd);
    file.fd = -1;
  }
  std::error_code ignored;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
  file.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  file.path = path;
  return file.fd;
}

}  // namespace

std::string simLogPath(const char* area) {
  if (strcmp(area, "usb") == 0) return kvdPath("/sim/usb/log");
  return kvdPath("/sim/" + std::string(area) + ".log");
}

void simLog(const char* area, const char* format, ...) {
  if (root().empty()) return;
  char buffer[512];
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int length = vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  std::string line;
  if (length >= 0 && static_cast<size_t>(length) >= sizeof buffer) {
    line.resize(static_cast<size_t>(length) + 1);
    vsnprintf(line.data(), line.size(), format, again);
    line.back() = '\n';
  } else {
    line.assign(buffer, length < 0 ? 0 : static_cast<size_t>(length));
    line += '\n';
  }
  va_end(again);

  const std::string path = simLogPath(area);
  Files& f = files();
  std::lock_guard guard(f.lock);
  const int fd = logFile(f.open[area], path);
  if (fd < 0) return;
  const ssize_t written = ::write(fd, line.data(), line.size());
  (void)written;
}

void simLogClose() {
  Files& f = files();
  std::lock_guard guard(f.lock);
  for (auto& [area, file] : f.open)
    if (file.fd >= 0) ::close(file.fd);
  f.open.clear();
}

}  // namespace platform
