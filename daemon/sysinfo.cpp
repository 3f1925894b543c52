/*
 * Samples CPU and memory load into a ring history and draws that history as a one-bit BMP chart;
 * it also reads flash partition details from the product parameter file. Main's thread calls
 * loadSamplerPass on each work pass, and every cpuLoadPoll passes sampleLoad reads counters
 * through swappable readers and stores shares in 128ths at the ring's next slot. Page generators
 * copy or clear the history under the same lock. writeLoadChartFile turns a copy into a chart file
 * that replaces the old one with a single rename.
 */
#include "daemon/sysinfo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "params/table.h"
#include "platform/paths.h"
#include "platform/system.h"
#include "runtime/byteorder.h"
#include "runtime/files.h"

namespace {

// The histories and the counters of the previous sample. Sampled on main's thread, cleared and
// copied by the page generators: all under the lock.
struct LoadState {
  std::mutex lock;
  LoadHistory history{};
  uint64_t previousTotal = 0;  // 0: no previous sample
  uint64_t previousBusy = 0;
};
LoadState gLoad;

// Work passes left until the next sample; main's thread only.
int gSamplerCountdown = 0;

// The highest share a history holds (a full bar, no memory free).
constexpr uint64_t kFullShare = 128;

// share of whole in 128ths, at most 128; 0 when whole is 0.
uint8_t shareOf(uint64_t part, uint64_t whole) {
  if (whole == 0) return 0;
  // The product is divided before clamping, so a part above whole still gives 128. Example: part
  // 50 of whole 200 gives 50*128/200 = 32.
  return static_cast<uint8_t>(std::min(kFullShare, part * kFullShare / whole));
}

// The file and info headers of a bitmap of its size.
void fillBitmapHeaders(Bitmap& bitmap) {
  uint8_t* h = bitmap.header;
  h[0] = 'B';
  h[1] = 'M';
  // The file size counts the pixels plus all headers and the palette. The pixel data starts right
  // after them.
  putLe32(h + 2, static_cast<uint32_t>(bitmap.imageSize + Bitmap::kHeaderSize));
  putLe32(h + 6, 0);
  putLe32(h + 10, Bitmap::kHeaderSize);
  putLe32(h + 14, 40);
  putLe32(h + 18, static_cast<uint32_t>(bitmap.width));
  // A positive height stores the rows bottom-up, which the drawing code relies on.
  putLe32(h + 22, static_cast<uint32_t>(bitmap.height));
  putLe16(h + 26, 1);
  // One bit per pixel, uncompressed, so each row is width/8 bytes.
  putLe16(h + 28, 1);
  putLe32(h + 30, 0);
  putLe32(h + 34, 0);
  putLe32(h + 38, 3780);
  putLe32(h + 42, 3780);
  putLe32(h + 46, 0);
  putLe32(h + 50, 0);
}

// Replaces the chart file by the headers and pixels as a whole: page generators may draw at the
// same time, and a reader never sees half a chart. Whether the file was replaced.
bool replaceChartFile(const Bitmap& bitmap, const uint8_t* pixels) {
  const std::string target = platform::kvdPath("/tmp/tmp.bmp");
  std::string temporary = target + ".XXXXXX";
  // The temporary file lives beside the target, so the rename stays within one directory.
  const int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = fchmod(fd, 0744) == 0 && writeAll(fd, bitmap.header, Bitmap::kHeaderSize) &&
            writeAll(fd, pixels, static_cast<size_t>(bitmap.imageSize));
  if (close(fd) != 0) ok = false;
  if (ok && rename(temporary.c_str(), target.c_str()) != 0) ok = false;
  // On any failed write, close or rename, the partial temporary file is removed and the old chart
  // stays.
  if (!ok) unlink(temporary.c_str());
  return ok;
}

bool validBitmap(const Bitmap& bitmap) {
  // A width that is a multiple of 32 makes each row a whole number of 4-byte words, so rows carry
  // no padding and imageSize is exactly width/8 times height.
  return bitmap.width > 0 && bitmap.height > 0 && bitmap.width % 32 == 0 &&
         bitmap.imageSize == bitmap.width / 8 * bitmap.height;
}

}  // namespace

int readCpuStat(uint64_t* total, uint64_t* busy, const char* path) {
  FILE* file = fopen(path, "re");
  if (!file) return 1;
  char line[256];
  const bool read = fgets(line, sizeof line, file) != nullptr;
  fclose(file);
  // Only the first line, the sum over all CPUs, is parsed. If it does not match, total and busy
  // keep the caller's values.
  uint64_t user, nice, system, idle, iowait, irq, softirq;
  if (read && sscanf(line,
                     "cpu  %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64
                     " %" SCNu64,
                     &user, &nice, &system, &idle, &iowait, &irq, &softirq) == 7) {
    *busy = user + nice + system;
    *total = *busy + idle + iowait + irq + softirq;
  }
  return 1;
}

bool readMemInfo(uint64_t* freeKb, uint64_t* availableKb, uint64_t* totalKb, const char* path) {
  *freeKb = *availableKb = *totalKb = 0;
  FILE* file = fopen(path, "re");
  bool all = false;
  if (file) {
    char line[128];
    // The first three lines must be MemTotal, MemFree and MemAvailable, in that order. The chain
    // stops at the first mismatch, leaving later values at 0.
    all = readBoundedLine(file, line, sizeof line) == 1 &&
          sscanf(line, "MemTotal: %" SCNu64 " kB", totalKb) == 1 &&
          readBoundedLine(file, line, sizeof line) == 1 &&
          sscanf(line, "MemFree: %" SCNu64 " kB", freeKb) == 1 &&
          readBoundedLine(file, line, sizeof line) == 1 &&
          sscanf(line, "MemAvailable: %" SCNu64 " kB", availableKb) == 1;
    fclose(file);
  }
  // Without a complete read, the available figure falls back to the free one.
  if (!all) *availableKb = *freeKb;
  return all;
}

bool mtdPartitionInfo(int n, int* sizeKb, char* name, size_t nameSize) {
  *sizeKb = 0;
  if (nameSize > 0) name[0] = '\0';
  FILE* file = fopen(platform::systemPath("/proc/product_params").c_str(), "re");
  if (!file) return false;
  char namePrefix[32];
  // The prefix length lets the name be taken as everything after the '='.
  const int prefixLength = snprintf(namePrefix, sizeof namePrefix, "mtd0_part%d_name=", n);
  char line[256];
  int got;
  while ((got = readBoundedLine(file, line, sizeof line)) != 0) {
    // Line results other than 1 are skipped without parsing.
    if (got != 1) continue;
    line[strcspn(line, "\r")] = '\0';
    int index = -1;
    unsigned size = 0;
    if (strncmp(line, namePrefix, static_cast<size_t>(prefixLength)) == 0) {
      if (nameSize > 0)
        snprintf(name, std::min<size_t>(nameSize, 32), "%s", line + prefixLength);
    } else if (sscanf(line, "mtd0_part%d_size=%08x", &index, &size) == 2 && index == n) {
      *sizeKb = static_cast<int>(size >> 10);
    }
  }
  fclose(file);
  // True whenever the file opened, even if partition n was never listed; the size is then 0 and
  // the name empty.
  return true;
}

LoadReaders procLoadReaders() {
  LoadReaders readers;
  readers.cpuStat = [](uint64_t* total, uint64_t* busy) { return readCpuStat(total, busy); };
  readers.memInfo = [](uint64_t* freeKb, uint64_t* availableKb, uint64_t* totalKb) {
    return readMemInfo(freeKb, availableKb, totalKb);
  };
  return readers;
}

int sampleLoad(const LoadReaders& readers) {
  uint64_t total = 0, busy = 0;
  // Without a CPU reader, or when it finds nothing, total stays 0. That 0 becomes previousTotal,
  // so the next sample starts the history over.
  if (readers.cpuStat) readers.cpuStat(&total, &busy);
  uint64_t freeKb = 0, availableKb = 0, memTotalKb = 0;
  std::lock_guard<std::mutex> guard(gLoad.lock);
  LoadHistory& h = gLoad.history;
  if (gLoad.previousTotal != 0) {
    // No CPU time passed (or the counters went back): nothing to share out.
    const bool cpuPassed = total > gLoad.previousTotal;
    const uint64_t busyPassed = busy > gLoad.previousBusy ? busy - gLoad.previousBusy : 0;
    // Example: between samples the total grows by 200 and busy by 50, so 32 is stored.
    h.cpu[h.next] = cpuPassed ? shareOf(busyPassed, total - gLoad.previousTotal) : 0;
    if (readers.memInfo) readers.memInfo(&freeKb, &availableKb, &memTotalKb);
    // An unreadable memory file gives a total of 0: nothing is known, 0 is stored.
    h.memFree[h.next] =
        memTotalKb == 0 ? 0 : static_cast<uint8_t>(kFullShare - shareOf(freeKb, memTotalKb));
    h.memAvailable[h.next] =
        memTotalKb == 0 ? 0 : static_cast<uint8_t>(kFullShare - shareOf(availableKb, memTotalKb));
    h.next = (h.next + 1) % kLoadSamples;
  } else {
    // The first sample has no earlier counters to diff against. It only restarts the CPU history
    // at slot 0 and keeps these counters.
    h.next = 0;
    memset(h.cpu, 0, sizeof h.cpu);
  }
  gLoad.previousTotal = total;
  gLoad.previousBusy = busy;
  return 1;
}

int sampleLoad() { return sampleLoad(procLoadReaders()); }

void copyLoadHistory(LoadHistory* out) {
  std::lock_guard<std::mutex> guard(gLoad.lock);
  *out = gLoad.history;
}

void clearLoadHistory() {
  std::lock_guard<std::mutex> guard(gLoad.lock);
  LoadHistory& h = gLoad.history;
  // Unlike resetLoadHistory, this keeps the ring position and the previous counters, so sampling
  // continues without a restart.
  memset(h.cpu, 0, sizeof h.cpu);
  memset(h.memFree, 0, sizeof h.memFree);
  memset(h.memAvailable, 0, sizeof h.memAvailable);
}

void resetLoadHistory() {
  {
    std::lock_guard<std::mutex> guard(gLoad.lock);
    gLoad.history = LoadHistory{};
    gLoad.previousTotal = gLoad.previousBusy = 0;
  }
  // A countdown of 0 makes the next pass read cpuLoadPoll again and sample at once.
  gSamplerCountdown = 0;
}

void loadSamplerPass() {
  // Example: with cpuLoadPoll 5, every fifth pass samples. With 0 the countdown stays at 0, so the
  // parameter is checked on every pass but nothing is sampled.
  if (--gSamplerCountdown > 0) return;
  const int poll = paramTable().intOr("cpuLoadPoll", 0);
  gSamplerCountdown = poll;
  if (poll != 0) sampleLoad();
}

bool Bitmap::init(int width_, int height_) {
  memset(header, 0, sizeof header);
  static constexpr uint8_t kPalette[] = {250, 8, 2, 0, 8, 255, 244, 0};
  // The palette's two entries follow the 54 bytes of file and info header.
  memcpy(header + 54, kPalette, sizeof kPalette);
  const bool valid = width_ > 0 && width_ <= 4096 && width_ % 32 == 0 && height_ > 0 &&
                     height_ <= 4096;
  // An invalid size leaves width, height and imageSize at 0, which validBitmap then rejects.
  width = valid ? width_ : 0;
  height = valid ? height_ : 0;
  imageSize = width / 8 * height;
  return valid;
}

bool writeLoadChart(Bitmap& bitmap, const uint8_t* cpu, const uint8_t* memFree,
                    const uint8_t* memAvailable, int count, int start) {
  if (!validBitmap(bitmap) || count <= 0 || !cpu || !memFree || !memAvailable) return false;
  std::unique_ptr<uint8_t, decltype(&free)> pixels(
      static_cast<uint8_t*>(calloc(static_cast<size_t>(bitmap.imageSize), 1)), &free);
  if (!pixels) return false;
  fillBitmapHeaders(bitmap);
  const int width = bitmap.width, height = bitmap.height, rowBytes = width / 8;
  uint8_t* image = pixels.get();
  // Rows count from the bottom, which the file holds first.
  auto pixel = [&](int x, int row) -> uint8_t& { return image[row * rowBytes + x / 8]; };
  auto bit = [](int x) { return static_cast<uint8_t>(0x80 >> (x % 8)); };
  // The grid lines sit at a quarter, half and three quarters of the height; the 0xf0 pattern gives
  // four pixels on and four off.
  for (const int row : {height / 4, height / 2, 3 * height / 4})
    memset(image + row * rowBytes, 0xf0, static_cast<size_t>(rowBytes));
  // This brings any start into 0..count-1. Example: start -1 with count 512 gives 511. With start
  // set to the ring's next slot, the oldest sample is drawn at the left.
  const int first = (start % count + count) % count;
  for (int x = 0; x < width; ++x) {
    const int i = static_cast<int>((static_cast<int64_t>(x) + first) % count);
    const int top = std::min<int>(cpu[i], height - 1);
    // The CPU bar fills from the bottom row up to its share, clamped to the top row.
    for (int row = 0; row <= top; ++row) pixel(x, row) |= bit(x);
    // The memory values are drawn as single inverted pixels, so they stay visible over the bar. A
    // value of height or more, such as 128 in a 128-row chart, is not drawn.
    if (memFree[i] < height) pixel(x, memFree[i]) ^= bit(x);
    if (memAvailable[i] < height) pixel(x, memAvailable[i]) ^= bit(x);
  }
  replaceChartFile(bitmap, image);
  return true;
}

bool writeLoadChartFile() {
  std::unique_ptr<LoadHistory> history(new (std::nothrow) LoadHistory);
  if (!history) return false;
  copyLoadHistory(history.get());
  Bitmap bitmap;
  // The chart is one column per sample and 128 rows, one per share step.
  bitmap.init(kLoadSamples, 128);
  return writeLoadChart(bitmap, history->cpu, history->memFree, history->memAvailable,
                        kLoadSamples, history->next);
}

bool mtdPartition(int n, char* name, int size, int* sizeKb) {
  // A size of 0 or less passes a name size of 0, so name is left untouched.
  return mtdPartitionInfo(n, sizeKb, name, size > 0 ? static_cast<size_t>(size) : 0);
}
