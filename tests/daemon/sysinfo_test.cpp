// The system information: kernel figure readers, the load sampler and its histories, the load
// chart file, the flash partition table and the file system sizes of the information page.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "daemon/sysinfo.h"
#include "params/table.h"
#include "platform/paths.h"
#include "tests/support/param_testing.h"
#include "web/pages.h"

namespace {

using kvdtest::readFile;
using kvdtest::TempRoot;
using kvdtest::writeFile;

// The first output line of a shell command.
std::string commandLine(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return {};
  char line[512] = {};
  if (!fgets(line, sizeof line, pipe)) line[0] = '\0';
  pclose(pipe);
  std::string text = line;
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// ---- the readers ----

TEST(CpuStat, ReadsTheSevenCountersOfALongFirstLine) {
  TempRoot root;
  // Weeks of uptime on many CPUs: the seventh counter lies far beyond the 64th byte.
  const std::string path = root("/stat");
  writeFile(path,
            "cpu  1234567890123 2345678901 3456789012345 45678901234567 567890123 678901234 "
            "789012345 0 0 0\ncpu0 1 2 3 4 5 6 7 0 0 0\n");
  uint64_t total = 0, busy = 0;
  EXPECT_EQ(readCpuStat(&total, &busy, path.c_str()), 1);
  const uint64_t expectBusy = 1234567890123ULL + 2345678901ULL + 3456789012345ULL;
  EXPECT_EQ(busy, expectBusy);
  EXPECT_EQ(total, expectBusy + 45678901234567ULL + 567890123ULL + 678901234ULL + 789012345ULL);

  // Fewer than seven counters, or no file: the caller's values stay.
  for (const char* content : {"cpu  1 2 3 4 5 6\n", "intr 1 2 3 4 5 6 7\n"}) {
    writeFile(path, content);
    total = busy = 77;
    readCpuStat(&total, &busy, path.c_str());
    EXPECT_EQ(total, 77u) << content;
    EXPECT_EQ(busy, 77u) << content;
  }
  EXPECT_EQ(readCpuStat(&total, &busy, root("/missing").c_str()), 1);
  EXPECT_EQ(total, 77u);
}

TEST(MemInfo, ReadsTheFirstThreeLinesAndFallsBackToFreeForAvailable) {
  TempRoot root;
  const std::string path = root("/meminfo");
  uint64_t freeKb = 1, availableKb = 1, totalKb = 1;

  writeFile(path, "MemTotal:       16318412 kB\nMemFree:         1234567 kB\n"
                  "MemAvailable:    9876543 kB\nBuffers:          100 kB\n");
  EXPECT_TRUE(readMemInfo(&freeKb, &availableKb, &totalKb, path.c_str()));
  EXPECT_EQ(totalKb, 16318412u);
  EXPECT_EQ(freeKb, 1234567u);
  EXPECT_EQ(availableKb, 9876543u);

  // An older kernel without MemAvailable.
  writeFile(path, "MemTotal:  65536 kB\nMemFree:  4096 kB\nBuffers:  512 kB\nCached: 1 kB\n");
  EXPECT_FALSE(readMemInfo(&freeKb, &availableKb, &totalKb, path.c_str()));
  EXPECT_EQ(totalKb, 65536u);
  EXPECT_EQ(freeKb, 4096u);
  EXPECT_EQ(availableKb, 4096u);

  EXPECT_FALSE(readMemInfo(&freeKb, &availableKb, &totalKb, root("/missing").c_str()));
  EXPECT_EQ(totalKb, 0u);
  EXPECT_EQ(freeKb, 0u);
  EXPECT_EQ(availableKb, 0u);
}

TEST(MtdPartitions, NamesAndSizesOfTheProductParameters) {
  TempRoot root;
  setenv("KVD_SIM", "1", 1);
  platform::reloadEnvironment();
  int sizeKb = -1;
  char name[32] = "x";
  EXPECT_FALSE(mtdPartitionInfo(2, &sizeKb, name, sizeof name));
  EXPECT_EQ(sizeKb, 0);
  EXPECT_STREQ(name, "");

  std::filesystem::create_directories(root("/proc"));
  writeFile(root("/proc/product_params"),
            "mtd0_part0_name=boot\nmtd0_part0_size=00040000\n"
            "mtd0_part2_name=config\r\nmtd0_part2_size=00100000\n"
            "junk " + std::string(300, 'z') + " mtd0_part1_size=00100000\n"
            "mtd0_part3_name=" + std::string(40, 'n') + "\nmtd0_part3_size=ffffffff\n");
  const struct {
    int n;
    const char* name;
    int sizeKb;
  } cases[] = {
      {0, "boot", 256},
      {2, "config", 1024},
      {1, "", 0},  // only inside an overlong line
      {3, "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn", 4194303},
      {12, "", 0},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(mtdPartitionInfo(c.n, &sizeKb, name, sizeof name)) << c.n;
    EXPECT_STREQ(name, c.name) << c.n;
    EXPECT_EQ(sizeKb, c.sizeKb) << c.n;
  }
  // The pages' form bounds the name by their buffer.
  char shortName[5];
  EXPECT_TRUE(mtdPartition(2, shortName, sizeof shortName, &sizeKb));
  EXPECT_STREQ(shortName, "conf");
  unsetenv("KVD_SIM");
  platform::reloadEnvironment();
}

// ---- the sampler ----

// What the injected readers report for the next sample.
struct Figures {
  uint64_t total, busy, freeKb, availableKb, memTotalKb;
};
Figures gFigures;

LoadReaders fakeReaders() {
  LoadReaders readers;
  readers.cpuStat = [](uint64_t* total, uint64_t* busy) {
    if (gFigures.total != 0) {
      *total = gFigures.total;
      *busy = gFigures.busy;
    }
    return 1;
  };
  readers.memInfo = [](uint64_t* freeKb, uint64_t* availableKb, uint64_t* totalKb) {
    *freeKb = gFigures.freeKb;
    *availableKb = gFigures.availableKb;
    *totalKb = gFigures.memTotalKb;
    return true;
  };
  return readers;
}

TEST(LoadSampler, SharesOfEachIntervalWithoutDividingByZero) {
  resetLoadHistory();
  const struct {
    const char* what;
    Figures figures;
    int slot;  // the slot written, -1 for a first sample
    int cpu, memFree, memAvailable;
  } steps[] = {
      {"first sample", {1000, 100, 0, 0, 0}, -1, 0, 0, 0},
      {"50 of 200 busy, all memory free", {1200, 150, 4096, 4096, 4096}, 0, 32, 0, 0},
      {"all busy, no memory free", {1300, 250, 0, 0, 4096}, 1, 128, 128, 128},
      {"a quarter free, half available", {1400, 250, 1024, 2048, 4096}, 2, 0, 96, 64},
      {"no CPU time passed", {1400, 260, 4096, 4096, 4096}, 3, 0, 0, 0},
      {"memory unreadable", {1528, 324, 0, 0, 0}, 4, 64, 0, 0},
      {"counters went back", {1000, 500, 4096, 4096, 4096}, 5, 0, 0, 0},
      {"CPU file unreadable", {0, 0, 2048, 2048, 4096}, 6, 0, 64, 64},
      {"first sample again", {5000, 100, 0, 0, 4096}, -1, 0, 0, 0},
      {"afresh from slot 0", {5128, 164, 0, 0, 4096}, 0, 64, 128, 128},
  };
  LoadHistory history;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    gFigures = step.figures;
    EXPECT_EQ(sampleLoad(fakeReaders()), 1);
    copyLoadHistory(&history);
    if (step.slot < 0) {
      EXPECT_EQ(history.next, 0);
      for (const uint8_t cpu : history.cpu) ASSERT_EQ(cpu, 0);
      continue;
    }
    EXPECT_EQ(history.next, step.slot + 1);
    EXPECT_EQ(history.cpu[step.slot], step.cpu);
    EXPECT_EQ(history.memFree[step.slot], step.memFree);
    EXPECT_EQ(history.memAvailable[step.slot], step.memAvailable);
  }
  resetLoadHistory();
}

TEST(LoadSampler, WrapsAfterTheLastSlotAndClearsOnRequest) {
  resetLoadHistory();
  gFigures = {1000, 0, 0, 0, 100};
  sampleLoad(fakeReaders());
  for (int i = 0; i < kLoadSamples + 3; ++i) {
    gFigures.total += 128;
    gFigures.busy += static_cast<uint64_t>(i % 100);
    sampleLoad(fakeReaders());
  }
  LoadHistory history;
  copyLoadHistory(&history);
  EXPECT_EQ(history.next, 3);
  EXPECT_EQ(history.cpu[2], (kLoadSamples + 2) % 100);  // the newest
  EXPECT_EQ(history.cpu[3], 3);                          // the oldest
  EXPECT_EQ(history.memFree[3], 128);

  clearLoadHistory();
  copyLoadHistory(&history);
  for (int i = 0; i < kLoadSamples; ++i) {
    ASSERT_EQ(history.cpu[i], 0);
    ASSERT_EQ(history.memFree[i], 0);
    ASSERT_EQ(history.memAvailable[i], 0);
  }
  resetLoadHistory();
}

TEST(LoadSampler, SamplesEveryCpuLoadPollPassesAndNotAtZero) {
  TempRoot root;
  kvdtest::buildForModel(paramTable(), root, "dyr-6004");
  resetLoadHistory();
  kvdtest::setParam("cpuLoadPoll", "2");
  LoadHistory history;
  // Pass 1 takes the first sample; then every second pass adds one.
  const int nextAfterPass[] = {0, 0, 1, 1, 2, 2, 3};
  for (const int expected : nextAfterPass) {
    loadSamplerPass();
    copyLoadHistory(&history);
    EXPECT_EQ(history.next, expected);
  }
  kvdtest::setParam("cpuLoadPoll", "0");
  for (int i = 0; i < 10; ++i) loadSamplerPass();
  copyLoadHistory(&history);
  EXPECT_EQ(history.next, 3);
  resetLoadHistory();
}

// ---- the chart ----

class LoadChart : public testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root_("/tmp"));
    savedUmask_ = umask(077);
  }
  void TearDown() override { umask(savedUmask_); }

  std::string chartPath() const { return root_("/tmp/tmp.bmp"); }
  // Whether pixel (x, row) of the chart is set; row 0 is the bottom row.
  static bool pixel(const std::string& chart, int x, int row) {
    const auto byte = static_cast<uint8_t>(chart[118 + static_cast<size_t>(row) * 96 + x / 8]);
    return (byte & (0x80 >> (x % 8))) != 0;
  }
  // The number of chart files in /tmp besides the chart itself.
  size_t strayFiles() const {
    size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(root_("/tmp")))
      if (entry.path().filename() != "tmp.bmp") ++count;
    return count;
  }

  TempRoot root_;
  mode_t savedUmask_ = 0;
};

TEST_F(LoadChart, IsAOneBitBmpOfTheHistoriesWithTheOldestSampleAtTheLeft) {
  uint8_t cpu[kLoadSamples] = {}, memFree[kLoadSamples] = {}, memAvailable[kLoadSamples] = {};
  // Sample i is drawn in column (i - 5) mod 768.
  auto at = [](int column) { return (column + 5) % kLoadSamples; };
  cpu[at(0)] = 40;
  memFree[at(0)] = 20;  // inside the bar: toggled off
  memAvailable[at(0)] = 100;
  memFree[at(9)] = 70;  // equal rows cancel out
  memAvailable[at(9)] = 70;
  memFree[at(10)] = 10;
  memAvailable[at(10)] = 90;
  cpu[at(767)] = 128;  // a full bar; rows of 128 lie outside
  memFree[at(767)] = 128;
  memAvailable[at(767)] = 128;

  Bitmap bitmap;
  ASSERT_TRUE(bitmap.init(768, 128));
  ASSERT_TRUE(writeLoadChart(bitmap, cpu, memFree, memAvailable, kLoadSamples, 5));

  const std::string chart = readFile(chartPath());
  ASSERT_EQ(chart.size(), 12406u);
  EXPECT_EQ(commandLine("file -b " + chartPath()).rfind(
                "PC bitmap, Windows 3.x format, 768 x 128 x 1", 0),
            0u);
  struct stat st {};
  ASSERT_EQ(stat(chartPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0744u);
  EXPECT_EQ(umask(077), 077u);
  EXPECT_EQ(strayFiles(), 0u);
  const std::string palette = chart.substr(54, 8);
  EXPECT_EQ(palette, std::string("\xfa\x08\x02\x00\x08\xff\xf4\x00", 8));

  // Dotted rows at a quarter, half and three quarters; clear between them.
  for (const int row : {32, 64, 96})
    for (const int x : {8, 200, 752})
      EXPECT_EQ(static_cast<uint8_t>(chart[118 + row * 96 + x / 8]), 0xf0) << row << " " << x;
  EXPECT_FALSE(pixel(chart, 20, 33));
  // The bar of column 0 with the memory row inside it cut out and the other above it.
  for (int row = 0; row <= 40; ++row) EXPECT_EQ(pixel(chart, 0, row), row != 20) << row;
  EXPECT_FALSE(pixel(chart, 0, 41));
  EXPECT_TRUE(pixel(chart, 0, 100));
  // A sample of 0 still shows row 0.
  EXPECT_TRUE(pixel(chart, 1, 0));
  EXPECT_FALSE(pixel(chart, 1, 1));
  EXPECT_FALSE(pixel(chart, 9, 70));
  EXPECT_TRUE(pixel(chart, 10, 10));
  EXPECT_TRUE(pixel(chart, 10, 90));
  for (int row = 0; row < 128; ++row) EXPECT_TRUE(pixel(chart, 767, row)) << row;
}

TEST_F(LoadChart, RefusesSizesItCannotDraw) {
  uint8_t samples[4] = {};
  Bitmap bitmap;
  for (const auto& size : {std::pair{100, 128}, {0, 128}, {32, 0}, {8192, 8}, {-32, 8}}) {
    EXPECT_FALSE(bitmap.init(size.first, size.second)) << size.first << "x" << size.second;
    EXPECT_FALSE(writeLoadChart(bitmap, samples, samples, samples, 4, 0));
  }
  ASSERT_TRUE(bitmap.init(32, 8));
  EXPECT_FALSE(writeLoadChart(bitmap, samples, samples, samples, 0, 0));
  // A start outside the samples is taken modulo their count.
  EXPECT_TRUE(writeLoadChart(bitmap, samples, samples, samples, 4, -7));
  EXPECT_EQ(readFile(chartPath()).size(), 118u + 32);
}

TEST_F(LoadChart, PagesDrawingAtOnceNeverLeaveHalfAChart) {
  resetLoadHistory();
  gFigures = {1000, 0, 1, 1, 2};
  sampleLoad(fakeReaders());
  gFigures = {1128, 64, 1, 1, 2};
  sampleLoad(fakeReaders());
  std::atomic<int> finished{0};
  std::vector<std::thread> pages;
  for (int page = 0; page < 2; ++page)
    pages.emplace_back([&finished] {
      for (int i = 0; i < 40; ++i) EXPECT_TRUE(writeLoadChartFile());
      finished.fetch_add(1);
    });
  // A reader beside the writers for as long as they write.
  while (finished.load() < 2) {
    const std::string chart = readFile(chartPath());
    if (!chart.empty()) {  // empty: not written yet
      EXPECT_EQ(chart.size(), 12406u);
      if (chart.size() != 12406u) break;
    }
  }
  for (auto& page : pages) page.join();
  ASSERT_EQ(readFile(chartPath()).size(), 12406u);
  const std::string chart = readFile(chartPath());
  for (int row = 0; row <= 64; ++row) EXPECT_TRUE(pixel(chart, 767, row)) << row;  // the newest
  EXPECT_FALSE(pixel(chart, 767, 65));
  EXPECT_EQ(strayFiles(), 0u);
  resetLoadHistory();
}

// ---- file system sizes ----

TEST(DiskSpace, WholeKilobytesOfAnyBlockSize) {
  const struct {
    uint64_t blocks, blockSize;
    long long kb;
  } cases[] = {
      {3, 512, 1},     {1000, 512, 500},       {7, 1024, 7},
      {5, 4096, 20},   {1ULL << 40, 65536, 1LL << 46},
      {1, 1536, 1},    {2, 1536, 3},
  };
  for (const auto& c : cases) EXPECT_EQ(blocksToKb(c.blocks, c.blockSize), c.kb) << c.blocks;
}

// In a child with a mount namespace of its own: mounts a tmpfs of 4 MiB with some data on it at
// the root's /mnt and ends with 0 when diskSpaceKb gives its sizes as stat -f counts them.
[[noreturn]] void measureTmpfs(const std::string& mountPoint) {
  if (unshare(CLONE_NEWNS) != 0 ||
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=4m") != 0) {
    perror("tmpfs");
    _exit(2);
  }
  writeFile(mountPoint + "/filler", std::string(100000, 'f'));
  unsigned long long blocks = 0, freeBlocks = 0, blockSize = 0;
  const std::string figures = commandLine("stat -f -c '%b %f %S' " + mountPoint);
  if (sscanf(figures.c_str(), "%llu %llu %llu", &blocks, &freeBlocks, &blockSize) != 3) _exit(3);
  long long totalKb = -1, freeKb = -1;
  if (!diskSpaceKb("/mnt", &totalKb, &freeKb)) _exit(4);
  fprintf(stderr, "total %lld free %lld, stat: %s\n", totalKb, freeKb, figures.c_str());
  const bool agree = totalKb == static_cast<long long>(blocks * blockSize / 1024) &&
                     freeKb == static_cast<long long>(freeBlocks * blockSize / 1024) &&
                     freeKb < totalKb;
  _exit(agree ? 0 : 1);
}

TEST(DiskSpace, AgreesWithStatOfATmpfs) {
  TempRoot root;
  std::filesystem::create_directories(root("/mnt"));
  EXPECT_EXIT(measureTmpfs(root("/mnt")), testing::ExitedWithCode(0), "total 4096 free");
  long long totalKb = 1, freeKb = 1;
  EXPECT_FALSE(diskSpaceKb("/nowhere", &totalKb, &freeKb));
  EXPECT_EQ(totalKb, 0);
  EXPECT_EQ(freeKb, 0);
}

}  // namespace
