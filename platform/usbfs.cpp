/*
 * Each usbfs call first checks simulated() and, when it is set, passes its arguments unchanged to
 * the matching simulator function. Otherwise it makes the system call itself and turns a failing
 * -1 with errno into a negative errno, so both backends report errors the same way.
 */
#include "platform/usbfs.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/paths.h"
#include "platform/sim/usb.h"

namespace platform {

int usbfsOpen(const char* path, int flags) {
  if (simulated()) return simUsbfsOpen(path, flags);
  if (!path) return -EFAULT;
  int fd = ::open(kvdPath(path).c_str(), flags | O_CLOEXEC);
  return fd < 0 ? -errno : fd;
}

int usbfsClose(int fd) {
  if (simulated()) return simUsbfsClose(fd);
  return ::close(fd) < 0 ? -errno : 0;
}

ssize_t usbfsRead(int fd, void* buffer, size_t length) {
  if (simulated()) return simUsbfsRead(fd, buffer, length);
  ssize_t n = ::read(fd, buffer, length);
  return n < 0 ? -errno : n;
}

off_t usbfsLseek(int fd, off_t offset, int whence) {
  if (simulated()) return simUsbfsLseek(fd, offset, whence);
  off_t r = ::lseek(fd, offset, whence);
  return r < 0 ? -errno : r;
}

int usbfsIoctl(int fd, unsigned long request, void* argument) {
  if (simulated()) return simUsbfsIoctl(fd, request, argument);
  int r = ::ioctl(fd, request, argument);
  // A failing ioctl that left errno at 0 still returns -1, so a failure can never look like a
  // non-negative result.
  return r < 0 ? (errno ? -errno : -1) : r;
}

}  // namespace platform
