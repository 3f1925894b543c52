// Feeds arbitrary archives to the package walk, which reads and checks every entry without
// writing anything.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "security/package.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int fd = memfd_create("archive", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, 0) != 0) return 0;
  if (size > 0 && pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
  const int result = checkPackageArchive(fd, 0, size);
  if (result != 0 && result != kPackageRefused) abort();
  // A payload length past the end of the file is a short read, never an accepted archive with
  // entries read from nowhere.
  uint8_t small[512];
  const int again = checkPackageArchive(fd, 0, size, small, sizeof small);
  if (again != result) abort();
  return 0;
}
