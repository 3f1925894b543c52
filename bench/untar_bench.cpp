// The package extractor against GNU tar -xf of the same package (about 64 MiB in files of mixed
// sizes), each into a scratch root of its own, measured in the same run.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "security/package.h"
#include "security/update.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 3;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Files of 1 KiB to 4 MiB under base/flash, about 64 MiB in all.
void makeSourceTree(const std::string& base) {
  // The fixed seed gives the same tree, and so the same package, on every run. There are 3764
  // files in all, dealt round-robin over directories d0 to d63 by their running number n.
  std::mt19937 random(26);
  const std::vector<size_t> sizes = {1 << 10, 4 << 10, 16 << 10, 64 << 10, 256 << 10, 4 << 20};
  const std::vector<int> counts = {2000, 1000, 500, 200, 60, 4};
  std::string data(4 << 20, '\0');
  for (char& c : data) c = static_cast<char>(random());
  size_t n = 0;
  for (size_t k = 0; k < sizes.size(); ++k) {
    for (int i = 0; i < counts[k]; ++i, ++n) {
      const std::string dir = base + "/flash/d" + std::to_string(n % 64);
      fs::create_directories(dir);
      std::ofstream out(dir + "/f" + std::to_string(n), std::ios::binary);
      // The offset wraps modulo data.size() - size + 1, so a slice never runs past the 4 MiB
      // block. A 1 KiB file with n = 5 starts at 20480, while for the 4 MiB files the modulus is 1
      // and all four start at 0.
      out.write(data.data() + (n * 4096) % (data.size() - sizes[k] + 1), sizes[k]);
    }
  }
}

// KVD_ROOT is pointed at this run's root and the environment is reloaded before extraction. Only
// the untarPackage call is timed. A non-zero result is reported, but its time is still returned.
double timeUntar(const std::string& tarFile, const std::string& root, uint64_t length) {
  setenv("KVD_ROOT", root.c_str(), 1);
  platform::reloadEnvironment();
  const int fd = open(tarFile.c_str(), O_RDONLY | O_CLOEXEC);
  const int copy = open((root + ".headers").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::vector<uint8_t> buffer(kUpdateBufferSize);
  const auto start = Clock::now();
  const int result = untarPackage(fd, length, buffer.data(), buffer.size(), copy, nullptr);
  const double seconds = secondsSince(start);
  close(fd);
  close(copy);
  fs::remove(root + ".headers");
  if (result != 0) fprintf(stderr, "untarPackage: %d\n", result);
  return seconds;
}

double timeTar(const std::string& tarFile, const std::string& root) {
  // Without -P the leading "/" is dropped, so the names land beneath the scratch root.
  const std::string cmd = "tar -xf " + tarFile + " -C " + root + " 2>/dev/null";
  // This span includes starting the shell and tar, which the span in timeUntar does not.
  const auto start = Clock::now();
  if (system(cmd.c_str()) != 0) fprintf(stderr, "%s failed\n", cmd.c_str());
  return secondsSince(start);
}

}  // namespace

int main() {
  const char* tmp = getenv("TMPDIR");
  std::string scratch = std::string(tmp && *tmp ? tmp : "/tmp") + "/untar-bench-XXXXXX";
  if (!mkdtemp(scratch.data())) return 1;
  makeSourceTree(scratch + "/src");
  const std::string tarFile = scratch + "/pkg.tar";
  // -P keeps the leading slash that the transform adds to regular files and hard links, so every
  // member is named /flash/....
  const std::string pack = "tar -P --format=ustar -C " + scratch +
                           "/src --transform 'flags=rh;s,^flash,/flash,' -cf " + tarFile + " flash";
  if (system(pack.c_str()) != 0) return 1;
  const uint64_t length = fs::file_size(tarFile);

  // Each best time starts at 1e9, so the first real time replaces it. Both tools extract into a
  // freshly emptied root, with sync() first so writeback from the previous extraction does not
  // fall into the next timing.
  double best[2] = {1e9, 1e9};
  for (int round = 0; round < kRounds; ++round) {
    for (int which = 0; which < 2; ++which) {
      const std::string root = scratch + "/root" + std::to_string(which);
      fs::remove_all(root);
      fs::create_directories(root);
      sync();
      const double seconds = which == 0 ? timeUntar(tarFile, root, length) : timeTar(tarFile, root);
      best[which] = std::min(best[which], seconds);
    }
  }
  const double mb = static_cast<double>(length) / 1e6;
  printf("package: %.1f MB, best of %d rounds\n", mb, kRounds);
  printf("untarPackage: %8.1f MB/s\n", mb / best[0]);
  printf("GNU tar -xf:  %8.1f MB/s\n", mb / best[1]);
  // A ratio above 1 means untarPackage was slower than tar in their best rounds.
  printf("time ratio untarPackage / tar: %.2f\n", best[0] / best[1]);
  fs::remove_all(scratch);
  return 0;
}
