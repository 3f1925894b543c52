#include "platform/flash.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/failpoint.h"
#include "platform/paths.h"

namespace platform {

namespace {
constexpr const char kPartition[] = "/dev/mtdblock2";
}

int openFirmwarePartition() {
  // Never O_CREAT: a missing device node would become a file in RAM and the update would seem to
  // succeed. Never O_TRUNC: the simulated partition keeps its size.
  const std::string path = kvdPath(kPartition);
  const int fd = open(path.c_str(), O_RDWR | O_DSYNC | O_CLOEXEC);
  return fd < 0 ? -errno : fd;
}

int64_t firmwarePartitionSize(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return -errno;
  if (S_ISBLK(st.st_mode)) {
    uint64_t size = 0;
    if (ioctl(fd, BLKGETSIZE64, &size) != 0) return -errno;
    return static_cast<int64_t>(size);
  }
  if (S_ISREG(st.st_mode)) return st.st_size;
  return -ENODEV;
}

ssize_t writeFirmwarePartition(int fd, const void* data, size_t size) {
  if (failPoint("flash.write")) return -EIO;
  // A write the medium acknowledges but does not keep (only the read-back can tell).
  if (failPoint("flash.lost")) {
    lseek(fd, static_cast<off_t>(size), SEEK_CUR);
    return static_cast<ssize_t>(size);
  }
  const auto* p = static_cast<const char*>(data);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = write(fd, p + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -errno;
    if (n == 0) return -ENOSPC;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

ssize_t readFirmwarePartition(int fd, uint64_t offset, void* data, size_t size) {
  // The written pages are clean (O_DSYNC): dropping them makes the read reach the medium.
  posix_fadvise(fd, static_cast<off_t>(offset), static_cast<off_t>(size), POSIX_FADV_DONTNEED);
  auto* p = static_cast<char*>(data);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = pread(fd, p + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -errno;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

}  // namespace platform
