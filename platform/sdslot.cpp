/*
 * Sends each SD slot request to the simulated slot when simulated(), else to open, the identity
 * files, mount and umount2 on paths mapped by kvdPath; every failure comes back as -errno.
 */
#include "platform/sdslot.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/paths.h"
#include "platform/sim/sdslot.h"
#include "platform/system.h"

namespace platform {

int openCardDevice(const char* device, int flags) {
  if (simulated()) return simOpenCardDevice(device, flags);
  const int fd = open(kvdPath(device).c_str(), flags | O_CLOEXEC);
  return fd >= 0 ? fd : -errno;
}

int readCardAttribute(const char* name, char* buffer, int size) {
  // The simulated card may be taken out by its state alone.
  if (simulated() && simCardState() == SimCardState::None) return -ENOENT;
  // The identity file's path is built from kCardSysDirectory and name and goes through systemPath
  // rather than kvdPath.
  const std::string path = systemPath(std::string(kCardSysDirectory) + "/" + name);
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -errno;
  // A size of 0 or less reads nothing and returns 0.
  const ssize_t count = read(fd, buffer, size > 0 ? static_cast<size_t>(size) : 0);
  // errno is saved before close so a failed read reports its own error.
  const int error = errno;
  close(fd);
  return count >= 0 ? static_cast<int>(count) : -error;
}

int mountCard(const char* device, bool readOnly) {
  if (simulated()) return simMountCard(device, readOnly);
  return mount(kvdPath(device).c_str(), kvdPath(kCardMountPoint).c_str(), "vfat",
               readOnly ? MS_RDONLY : 0, "utf8=1") == 0
             ? 0
             : -errno;
}

int unmountCard() {
  if (simulated()) return simUnmountCard();
  return umount2(kvdPath(kCardMountPoint).c_str(), MNT_FORCE) == 0 ? 0 : -errno;
}

int64_t cardClockAdvance() { return simulated() ? simCardClockAdvance() : 0; }

}  // namespace platform
