// Feeds arbitrary card images to the FAT label writer: the input is the start of a 4 MiB device
// whose remainder reads as zeros. A refused volume must be left exactly as it was.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "daemon/fatlabel.h"

namespace {

constexpr off_t kDeviceSize = 4 << 20;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The writer's warnings and check reports go to standard output.
  if (freopen("/dev/null", "w", stdout) == nullptr) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int fd = memfd_create("card", MFD_CLOEXEC);
  if (fd < 0 || size > static_cast<size_t>(kDeviceSize)) return 0;
  if (ftruncate(fd, 0) != 0 || ftruncate(fd, kDeviceSize) != 0) return 0;
  if (size > 0 && pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
  struct stat before;
  if (fstat(fd, &before) != 0) return 0;

  char label[12] = "DYR6004_SD";
  const bool written = fatWriteVolumeLabel(fd, label);
  if (written) {
    // The boot sector names the volume, in the FAT12/16 or the FAT32 field.
    uint8_t boot[512];
    if (strcmp(label, "DYR6004_SD ") != 0) abort();
    if (pread(fd, boot, sizeof boot, 0) != sizeof boot) abort();
    if (memcmp(boot + 0x2b, label, 11) != 0 && memcmp(boot + 0x47, label, 11) != 0) abort();
  }

  struct stat after;
  if (fstat(fd, &after) != 0 || after.st_size != kDeviceSize) abort();
  if (!written) {
    // Nothing may have reached the device: the input is intact and no page was added.
    std::vector<uint8_t> back(size);
    if (size > 0 && pread(fd, back.data(), size, 0) != static_cast<ssize_t>(size)) abort();
    if (size > 0 && memcmp(back.data(), data, size) != 0) abort();
    if (after.st_blocks != before.st_blocks) abort();
  }
  return 0;
}
