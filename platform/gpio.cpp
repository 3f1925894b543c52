#include "platform/gpio.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "platform/paths.h"
#include "platform/sim/gpio.h"

namespace platform {

namespace {

// The result of a call that gives -1 with errno: itself, or -errno.
int result(int rc) { return rc < 0 ? -errno : rc; }

}  // namespace

int gpioOpen() {
  if (simulated()) return result(simGpio().open());
  return result(::open(kvdPath("/dev/gpio").c_str(), O_RDWR | O_CLOEXEC));
}

int gpioRequest(int fd, unsigned long request, unsigned long argument) {
  if (simulated()) return result(simGpio().request(fd, request, argument));
  return result(::ioctl(fd, request, argument));
}

int gpioClose(int fd) {
  if (simulated()) return result(simGpio().close(fd));
  return result(::close(fd));
}

}  // namespace platform
