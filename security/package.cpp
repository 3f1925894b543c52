#include "security/package.h"

#include <cerrno>

int installPackage(int, const UpdateHeader&, uint8_t*, size_t, int*) { return kPackageRefused; }

int untarPackage(int, uint64_t, uint8_t*, size_t, int, int*) { return -ENOSYS; }
