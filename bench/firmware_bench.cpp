// The firmware copy of the update task (checksum, compatibility test, copy onto the partition in
// 16 KiB synchronous writes and the read-back) against dd bs=16k oflag=dsync of the same update
// file onto the same partition file, measured in the same run. The partition file lies in
// $TMPDIR (default /var/tmp) so that the synchronous writes reach a disk.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "params/product.h"
#include "platform/paths.h"
#include "security/update.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kPartition = 4 * 1024 * 1024;
constexpr size_t kImage = 3 * 1024 * 1024;
constexpr int kRounds = 3;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Writes an update file of the model's firmware (compat 0x200080, level 3).
std::string writeUpdateFile(const std::string& root) {
  std::string payload(kImage, '\0');
  for (size_t i = 0; i < kImage; ++i) payload[i] = static_cast<char>((i * 31 + i / 4093) & 0xFF);
  UpdateHeader h;
  h.init(kUpdateMagic, kUpdateTypeFirmware);
  h.setWord(8, updateCrc32(0, payload.data(), payload.size()));
  h.setWord(12, kImage);
  h.setWord(16, 0x200080);
  h.setWord(20, 3);
  const std::string path = root + "/update.bin";
  std::ofstream(path, std::ios::binary)
      << std::string(reinterpret_cast<const char*>(h.bytes), sizeof h.bytes) << payload;
  return path;
}

// One update task run; its seconds, or -1 when it did not reach its end.
double taskRun(const std::string& file) {
  setUpdateState(kUpdateIdle);  // the restart that would follow the previous run
  const int fd = open(file.c_str(), O_RDONLY);
  if (fd < 0 || precheckUpdateFile(fd) != 0) return -1;
  const auto start = Clock::now();
  if (startUpdateTask(fd, false) < 0) return -1;
  while (updateState() != kUpdateRestarting && updateState() != kUpdateFailed)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  const double seconds = secondsSince(start);
  return updateState() == kUpdateRestarting ? seconds : -1;
}

double ddRun(const std::string& file, const std::string& partition) {
  const std::string command = "dd if=" + file + " of=" + partition +
                              " bs=16k oflag=dsync conv=notrunc status=none";
  const auto start = Clock::now();
  if (system(command.c_str()) != 0) return -1;
  return secondsSince(start);
}

}  // namespace

int main() {
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/var/tmp") + "/kvd-fwbench-XXXXXX";
  if (!mkdtemp(pattern.data())) {
    perror("mkdtemp");
    return 1;
  }
  const std::string root = pattern;
  std::filesystem::copy(std::string(KVD_SOURCE_DIR) + "/tests/fixtures/models/dyr-6004", root,
                        std::filesystem::copy_options::recursive);
  std::filesystem::create_directories(root + "/dev");
  const std::string partition = root + "/dev/mtdblock2";
  std::ofstream(partition, std::ios::binary) << std::string(kPartition, '\0');
  setenv("KVD_ROOT", root.c_str(), 1);
  platform::reloadEnvironment();
  loadProductIdentity();
  const std::string file = writeUpdateFile(root);
  const double mb = static_cast<double>(kImage + kUpdateHeaderSize) / 1e6;

  double task = 1e9, dd = 1e9;
  for (int round = 0; round < kRounds; ++round) {
    const double t = taskRun(file);
    const double d = ddRun(file, partition);
    if (t < 0 || d < 0) {
      fprintf(stderr, "firmware_bench: a run failed (update state %d, error %d)\n", updateState(),
              updateError());
      std::filesystem::remove_all(root);
      return 1;
    }
    task = std::min(task, t);
    dd = std::min(dd, d);
  }
  printf("firmware copy of %.1f MB onto a partition file (best of %d)\n", mb, kRounds);
  printf("  update task (checksum, copy, read-back): %8.1f MB/s\n", mb / task);
  printf("  dd bs=16k oflag=dsync (copy only):       %8.1f MB/s\n", mb / dd);
  printf("  ratio of the times, task/dd: %.2f\n", task / dd);
  std::filesystem::remove_all(root);
  return 0;
}
