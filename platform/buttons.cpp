#include "platform/buttons.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>

#include "platform/paths.h"
#include "platform/sim/buttons.h"

namespace platform {

namespace {

// The result of a call that gives -1 with errno: itself, or -errno.
int result(int rc) { return rc < 0 ? -errno : rc; }

}  // namespace

int buttonOpen(const char* path, int flags) {
  if (simulated()) return result(simButtons().open(path, flags));
  return result(::open(kvdPath(path).c_str(), flags | O_CLOEXEC));
}

int buttonRequest(int fd, unsigned long request, ButtonRecord* record) {
  if (simulated()) return result(simButtons().request(fd, request, record));
  return result(::ioctl(fd, request, record));
}

}  // namespace platform
