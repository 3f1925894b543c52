#include "platform/sdslot.h"

#include <fcntl.h>

#include <cerrno>

#include "platform/paths.h"

namespace platform {

int openCardDevice(const char* device, int flags) {
  const int fd = open(kvdPath(device).c_str(), flags | O_CLOEXEC);
  return fd >= 0 ? fd : -errno;
}

}  // namespace platform
