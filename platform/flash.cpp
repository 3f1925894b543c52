#include "platform/flash.h"

#include <cerrno>

namespace platform {

int openFirmwarePartition() { return -ENOSYS; }
int64_t firmwarePartitionSize(int) { return -ENOSYS; }
ssize_t writeFirmwarePartition(int, const void*, size_t) { return -ENOSYS; }

}  // namespace platform
