#include "platform/sim/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>
#include <mutex>
#include <string>

#include "platform/paths.h"

namespace platform {
namespace {

// One open log file of an area.
struct OpenFile {
  std::string area;
  std::string root;  // the root the path was made under
  std::string path;
  int fd = -1;
};

// The open log files: at most one per area, so a change of root closes the old one. A handful of
// areas, looked up by name without building strings: the USB simulator logs every usbfs request.
struct Files {
  std::mutex lock;
  std::vector<OpenFile> open;  // guarded by lock
};

// Never destroyed: late threads may still log while the process ends.
Files& files() {
  static Files* f = new Files;
  return *f;
}

OpenFile& fileOf(Files& f, const char* area) {
  for (OpenFile& file : f.open)
    if (file.area == area) return file;
  f.open.push_back(OpenFile{area, {}, {}, -1});
  return f.open.back();
}

// Whether the log of the area is reopened when its file was removed. Every area but "usb"
// checks before each line; the USB simulator logs every usbfs request, and its log follows a
// change of root only.
bool followsRemoval(const std::string& area) { return area != "usb"; }

// The descriptor of the area's log file under the current root, opened (and its directory made)
// when not open yet, when the root changed or when the file was removed since. Called with the
// lock held; -1 when it cannot be opened.
int logFile(OpenFile& file) {
  const std::string& current = root();
  if (file.fd >= 0) {
    struct stat st;
    if (file.root == current &&
        (!followsRemoval(file.area) || (fstat(file.fd, &st) == 0 && st.st_nlink > 0)))
      return file.fd;
    ::close(file.fd);
    file.fd = -1;
  }
  if (file.root != current || file.path.empty()) {
    file.root = current;
    file.path = simLogPath(file.area.c_str());
  }
  std::error_code ignored;
  std::filesystem::create_directories(std::filesystem::path(file.path).parent_path(), ignored);
  file.fd = ::open(file.path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  return file.fd;
}

}  // namespace

std::string simLogPath(const char* area) {
  if (strcmp(area, "usb") == 0) return kvdPath("/sim/usb/log");
  return kvdPath("/sim/" + std::string(area) + ".log");
}

void simLogLine(const char* area, std::string_view line) {
  if (root().empty()) return;
  Files& f = files();
  std::lock_guard guard(f.lock);
  const int fd = logFile(fileOf(f, area));
  if (fd < 0) return;
  char newline = '\n';
  iovec pieces[2] = {{const_cast<char*>(line.data()), line.size()}, {&newline, 1}};
  const ssize_t written = ::writev(fd, pieces, 2);
  (void)written;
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
  if (length >= 0 && static_cast<size_t>(length) >= sizeof buffer) {
    std::string line(static_cast<size_t>(length) + 1, '\0');
    vsnprintf(line.data(), line.size(), format, again);
    line.pop_back();
    simLogLine(area, line);
  } else {
    simLogLine(area, std::string_view(buffer, length < 0 ? 0 : static_cast<size_t>(length)));
  }
  va_end(again);
}

void simLogClose() {
  Files& f = files();
  std::lock_guard guard(f.lock);
  for (OpenFile& file : f.open)
    if (file.fd >= 0) ::close(file.fd);
  f.open.clear();
}

}  // namespace platform
