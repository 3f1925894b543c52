// System information: the CPU and memory load histories that the supervision loop samples, the
// chart the information page shows of them, and the flash partition table.
//
// The histories are written by the sampler on main's thread and cleared and read by the page
// generators; one leaf lock guards them (every reader gets a copy).
#pragma once

#include <cstddef>
#include <cstdint>

// Number of samples each history holds.
inline constexpr int kLoadSamples = 768;

// The supervision loop's load sampler, one call per work pass: counts down from cpuLoadPoll and
// takes a sample when the count runs out (none while cpuLoadPoll is 0).
void loadSamplerPass();

// For the information pages: clears the load histories; draws them into /tmp/tmp.bmp (whether it
// did); flash partition n's name and size in kilobytes (false when the table cannot be read).
void clearLoadHistory();
bool writeLoadChartFile();
bool mtdPartition(int n, char* name, int size, int* sizeKb);

// ---- Readers of the kernel's figures ----

// The first line of the CPU statistics file (at most 255 characters): the seven counters user,
// nice, system, idle, iowait, irq and softirq give busy = user + nice + system and total = busy +
// idle + iowait + irq + softirq. When the seven are not all there the outputs stay as the caller
// set them. Returns 1.
int readCpuStat(uint64_t* total, uint64_t* busy, const char* path = "/proc/stat");
// Free, available and total memory in kilobytes from the first three lines of the memory file
// (MemTotal, MemFree, MemAvailable in this order); all 0 first. True when all three were read;
// otherwise available := free and false.
bool readMemInfo(uint64_t* freeKb, uint64_t* availableKb, uint64_t* totalKb,
                 const char* path = "/proc/meminfo");
// Flash partition n of /proc/product_params (through platform::systemPath): its name (at most 31
// characters, NUL-terminated in nameSize bytes) and its size in kilobytes; "" and 0 for what the
// file does not name. False only when the file does not open.
bool mtdPartitionInfo(int n, int* sizeKb, char* name, size_t nameSize);

// ---- The load histories ----

// Where a sample's figures come from.
struct LoadReaders {
  int (*cpuStat)(uint64_t* total, uint64_t* busy) = nullptr;
  bool (*memInfo)(uint64_t* freeKb, uint64_t* availableKb, uint64_t* totalKb) = nullptr;
};
// The readers of /proc/stat and /proc/meminfo.
LoadReaders procLoadReaders();

// One sample: the CPU busy share since the previous sample and the memory used (by free and by
// available memory), each as 0..128, stored at the next index, which then moves on. The first
// sample (or the one after an unreadable CPU file) only keeps the counters and clears the CPU
// history. A zero memory total or no CPU time passed stores 0. Returns 1.
int sampleLoad(const LoadReaders& readers);
int sampleLoad();

// The histories and the next index (the slot of the oldest sample).
struct LoadHistory {
  uint8_t cpu[kLoadSamples];
  uint8_t memFree[kLoadSamples];
  uint8_t memAvailable[kLoadSamples];
  int next;
};
// Copies the histories and the next index into out.
void copyLoadHistory(LoadHistory* out);
// Forgets everything sampled, the previous counters and the sampler's countdown (for tests).
void resetLoadHistory();

// ---- The chart ----

// The chart's image record: file header (14 bytes), info header (40) and palette block (64),
// then the size.
struct Bitmap {
  static constexpr int kHeaderSize = 118;
  uint8_t header[kHeaderSize];
  int width;
  int height;
  int imageSize;  // width x height / 8 bytes

  // Sets the size (width a multiple of 32, both 1..4096; false and an image size of 0 otherwise),
  // zeroes the headers and sets the palette's two colours.
  bool init(int width, int height);
};

// Draws the histories (count samples each, the oldest at start) into a 1-bit BMP and writes it
// as /tmp/tmp.bmp (mode 0744, replaced as a whole); the left column shows the oldest sample.
// A file that cannot be written is skipped. False when the bitmap has no valid size, count is
// not positive or the pixel buffer cannot be allocated.
bool writeLoadChart(Bitmap& bitmap, const uint8_t* cpu, const uint8_t* memFree,
                    const uint8_t* memAvailable, int count, int start);
