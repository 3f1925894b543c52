/*
 * Maps system paths into the path root and performs kernel-value writes, loop attachment and
 * mounts. When simulated, the loop and mount calls only check that their file or directory exists
 * under the root and append a line to the "system" simulation log instead of calling the kernel.
 */
#include "platform/system.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform/paths.h"
#include "platform/sim/log.h"

namespace platform {
namespace {

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool isKernelPath(std::string_view path) {
  return startsWith(path, "/proc/") || startsWith(path, "/sys/");
}

void makeParents(const std::string& file) {
  for (size_t slash = file.find('/', 1); slash != std::string::npos;
       slash = file.find('/', slash + 1))
    mkdir(file.substr(0, slash).c_str(), 0755);
}

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

}  // namespace

std::string systemPath(std::string_view path) {
  // /proc/sys/net/ paths are always used as given; other /proc and /sys paths reach the kernel
  // only outside simulation, and every other path goes under the path root.
  if (startsWith(path, "/proc/sys/net/")) return std::string(path);
  if (isKernelPath(path) && !simulated()) return std::string(path);
  return kvdPath(path);
}

ProcWrite writeProcValueSilently(const char* path, const char* text) {
  const std::string target = systemPath(path);
  // A redirected kernel file lives in an ordinary directory tree, so its parent directories are
  // created first.
  if (simulated() && isKernelPath(path) && target != path) makeParents(target);
  FILE* f = fopen(target.c_str(), "we");
  // A false first field means the file could not be opened; otherwise the result is 0 or the
  // negated errno of writing or closing.
  if (!f) return {false, -errno};
  const bool written = fputs(text, f) >= 0;
  const int error = errno;
  if (fclose(f) != 0 || !written) {
    errno = written ? errno : error;
    return {true, -errno};
  }
  return {true, 0};
}

int writeProcValue(const char* path, const char* text) {
  const ProcWrite outcome = writeProcValueSilently(path, text);
  if (outcome.result != 0) {
    errno = -outcome.result;
    perror(path);
  }
  return outcome.result;
}

int attachLoop(const char* device, const char* file, long offset) {
  const std::string filePath = kvdPath(file);
  if (simulated()) {
    const bool ok = exists(filePath);
    simLog("system", "loop attach %s %s %ld: %s", device, file, offset, ok ? "ok" : "missing");
    return ok ? 0 : -ENOENT;
  }
  const int fileFd = open(filePath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fileFd < 0) return -errno;
  const int loopFd = open(kvdPath(device).c_str(), O_RDONLY | O_CLOEXEC);
  if (loopFd < 0) {
    const int error = errno;
    close(fileFd);
    return -error;
  }
  int rc = 0;
  if (ioctl(loopFd, LOOP_SET_FD, fileFd) != 0) {
    rc = -errno;
  } else {
    loop_info info{};
    snprintf(info.lo_name, sizeof info.lo_name, "%s", file);
    info.lo_offset = static_cast<int>(offset);
    if (ioctl(loopFd, LOOP_SET_STATUS, &info) != 0) {
      rc = -errno;
      // When setting the status fails, the file is detached again so the device is not left bound.
      ioctl(loopFd, LOOP_CLR_FD, 0);
    }
  }
  close(loopFd);
  close(fileFd);
  return rc;
}

int detachLoop(const char* device) {
  if (simulated()) {
    simLog("system", "loop detach %s", device);
    return 0;
  }
  const int fd = open(kvdPath(device).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -errno;
  const int rc = ioctl(fd, LOOP_CLR_FD, 0) == 0 ? 0 : -errno;
  close(fd);
  return rc;
}

int mountReadOnly(const char* source, const char* target, const char* type) {
  const std::string where = kvdPath(target);
  if (simulated()) {
    struct stat st;
    // A simulated mount needs the target to be an existing directory under the root; errno is also
    // set for callers that read it.
    const bool ok = stat(where.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    simLog("system", "mount %s %s %s ro: %s", source, target, type, ok ? "ok" : "no directory");
    if (!ok) errno = ENOENT;
    return ok ? 0 : -ENOENT;
  }
  if (mount(kvdPath(source).c_str(), where.c_str(), type, MS_RDONLY, nullptr) == 0) return 0;
  return -errno;
}

int unmountPath(const char* target) {
  if (simulated()) {
    simLog("system", "umount %s", target);
    return 0;
  }
  if (umount(kvdPath(target).c_str()) == 0) return 0;
  return -errno;
}

int mountSysfs(const char* target) {
  if (simulated()) {
    simLog("system", "mount none %s sysfs: simulated", target);
    return 0;
  }
  if (mount("none", target, "sysfs", 0, nullptr) == 0) return 0;
  return -errno;
}

}  // namespace platform
