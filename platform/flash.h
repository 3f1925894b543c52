// The flash partition that takes firmware images (/dev/mtdblock2 on the appliance; in the
// simulation a file of the partition's size under the path root, laid out by the test bed).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace platform {

// Opens the firmware partition for writing (O_DSYNC) and reading back, never creating or
// truncating it; the descriptor or -errno.
int openFirmwarePartition();
// The partition's size in bytes, or -errno.
int64_t firmwarePartitionSize(int fd);
// Writes size bytes at the descriptor's position; the count written or -errno. The failure point
// "flash.write" makes a write fail, "flash.lost" skips it while reporting success.
ssize_t writeFirmwarePartition(int fd, const void* data, size_t size);
// Reads up to size bytes at offset from the medium (the cached pages of the range are dropped
// first, so the read does not just return what was written); the count read or -errno.
ssize_t readFirmwarePartition(int fd, uint64_t offset, void* data, size_t size);

}  // namespace platform
