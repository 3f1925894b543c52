// Feeds arbitrary bytes as /proc/stat, /proc/meminfo and /proc/product_params to their readers and
// checks that a partition name stays within its 31 characters.
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "daemon/sysinfo.h"
#include "platform/paths.h"

namespace {

std::string gRootDir;

void removeRoot() {
  std::error_code ignored;
  std::filesystem::remove_all(gRootDir, ignored);
}

// A path root of its own, with the partition table under the simulated /proc; removed at exit.
const std::string& fuzzRoot() {
  static const std::string root = [] {
    char pattern[] = "/tmp/kvd-sysinfo-fuzz-XXXXXX";
    if (!mkdtemp(pattern)) abort();
    std::string path = pattern;
    gRootDir = path;
    atexit(removeRoot);
    setenv("KVD_ROOT", path.c_str(), 1);
    setenv("KVD_SIM", "1", 1);
    platform::reloadEnvironment();
    mkdir((path + "/proc").c_str(), 0700);
    return path;
  }();
  return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int fd = memfd_create("figures", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
    return 0;
  const std::string path = "/proc/self/fd/" + std::to_string(fd);

  uint64_t total = 0, busy = 0;
  readCpuStat(&total, &busy, path.c_str());
  uint64_t freeKb = 0, availableKb = 0, totalKb = 0;
  if (!readMemInfo(&freeKb, &availableKb, &totalKb, path.c_str()) && availableKb != freeKb) abort();

  const std::string table = fuzzRoot() + "/proc/product_params";
  FILE* file = fopen(table.c_str(), "we");
  if (!file) return 0;
  fwrite(data, 1, size, file);
  fclose(file);
  for (int n = 0; n < 4; ++n) {
    char name[40];
    memset(name, 'x', sizeof name);
    int sizeKb = -1;
    if (!mtdPartitionInfo(n, &sizeKb, name, sizeof name) || strnlen(name, 32) > 31 || sizeKb < 0)
      abort();
  }
  return 0;
}
