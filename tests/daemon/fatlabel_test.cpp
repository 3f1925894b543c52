// The FAT volume label writer against images made by mkfs.fat, checked with fatlabel, fsck.fat
// and mlabel.
#include "daemon/fatlabel.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "tests/support/param_testing.h"

namespace {

// fatSetVolumeLabel is given this path, while the image itself is the file at root_(kDevice).
constexpr const char* kDevice = "/dev/mmcblk0p1";
// Ten characters, written as the 11-byte field "DYR6004_SD " padded with one space.
constexpr const char* kLabel = "DYR6004_SD";

struct CommandResult {
  int status = -1;
  std::string output;  // standard output and standard error
};

CommandResult run(const std::string& command) {
  CommandResult result;
  // 2>&1 merges standard error into the captured output. status stays -1 when popen fails or the
  // child did not exit normally.
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  char chunk[512];
  size_t count;
  while ((count = fread(chunk, 1, sizeof chunk, pipe)) > 0) result.output.append(chunk, count);
  const int status = pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Little-endian read of width bytes: {0x00, 0x02} gives 0x0200 = 512. A file that cannot be opened
// gives 0xdeadbeef; a short read gives all 0xee bytes, e.g. 0xeeee for width 2.
uint32_t readLe(const std::string& path, off_t offset, int width) {
  uint8_t bytes[4] = {};
  FILE* file = fopen(path.c_str(), "rb");
  if (file == nullptr) return 0xdeadbeef;
  if (fseeko(file, offset, SEEK_SET) != 0 || fread(bytes, 1, width, file) != size_t(width))
    bytes[0] = bytes[1] = bytes[2] = bytes[3] = 0xee;
  fclose(file);
  uint32_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = value << 8 | bytes[i];
  return value;
}

std::string readText(const std::string& path, off_t offset, size_t size) {
  std::string text(size, '\0');
  FILE* file = fopen(path.c_str(), "rb");
  if (file == nullptr) return "";
  // A short read or failed seek gives an empty string, never a partial one.
  if (fseeko(file, offset, SEEK_SET) != 0 || fread(text.data(), 1, size, file) != size) text = "";
  fclose(file);
  return text;
}

void patchLe(const std::string& path, off_t offset, int width, uint32_t value) {
  FILE* file = fopen(path.c_str(), "r+b");
  // An ASSERT failing here returns from patchLe only; the calling test goes on with the image
  // unpatched.
  ASSERT_NE(file, nullptr);
  uint8_t bytes[4];
  for (int i = 0; i < width; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  ASSERT_EQ(fseeko(file, offset, SEEK_SET), 0);
  ASSERT_EQ(fwrite(bytes, 1, width, file), size_t(width));
  fclose(file);
}

// The card's device node under a private root, made by mkfs.fat.
class FatImage : public testing::Test {
 protected:
  // mkfs.fat -C creates the image file and needs /dev to exist under the root.
  void SetUp() override { std::filesystem::create_directories(root_("/dev")); }

  void make(const std::string& options, int kib) {
    // Removed first so every make, including each case of a loop, starts from a fresh image. kib
    // is mkfs.fat's size in 1 KiB blocks.
    std::filesystem::remove(image());
    const CommandResult made =
        run("mkfs.fat " + options + " -C " + image() + " " + std::to_string(kib));
    ASSERT_EQ(made.status, 0) << made.output;
  }
  std::string image() const { return root_(kDevice); }

  // Writes the label as the SD card task does, with the buffer of 12 bytes it passes.
  bool label(const char* text) {
    // The buffer is zero-filled and larger than any label used here. On success the writer must
    // have rewritten it in place to the padded label, so this check holds only for kLabel.
    char buffer[32] = {};
    snprintf(buffer, sizeof buffer, "%s", text);
    const bool written = fatSetVolumeLabel(kDevice, buffer);
    if (written) {
      EXPECT_STREQ(buffer, "DYR6004_SD ");
    }
    return written;
  }

  // The label as the other tools read it: the fatlabel output, fsck.fat's verdict and mlabel's.
  void expectToolsAgree() {
    // fatlabel reads the root directory's label entry and prints it trimmed; fsck.fat -n only
    // checks and writes nothing.
    EXPECT_EQ(run("fatlabel " + image()).output, std::string(kLabel) + "\n");
    const CommandResult check = run("fsck.fat -n " + image());
    EXPECT_EQ(check.status, 0) << check.output;
    EXPECT_EQ(run("mlabel -s -i " + image() + " ::").output,
              " Volume label is " + std::string(kLabel) + " \n");  // mlabel shows all 11
  }

  kvdtest::TempRoot root_;
};

TEST_F(FatImage, NamesFreshVolumesOfEveryKind) {
  struct Case {
    const char* name;
    const char* options;
    int kib;
    int labelAt;  // the boot sector's label field
  } cases[] = {
      {"FAT12 floppy", "-F 12", 1440, 0x2b},
      {"FAT16 beyond 65535 sectors (32-bit total)", "-F 16", 32768, 0x2b},
      {"FAT32", "-F 32", 65536, 0x47},
      {"FAT16 with 4096-byte sectors", "-S 4096 -F 16", 65536, 0x2b},
      {"FAT32 with 4096-byte sectors", "-S 4096 -F 32", 300000, 0x47},
      {"FAT16 whose root holds a label: updated in place", "-F 16 -n OLDNAME", 32768, 0x2b},
      {"FAT32 whose root holds a label: updated in place", "-F 32 -n OLDNAME", 65536, 0x47},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make(c.options, c.kib);
    ASSERT_TRUE(label(kLabel));
    EXPECT_EQ(readText(image(), c.labelAt, 11), "DYR6004_SD ");
    expectToolsAgree();
  }
}

TEST_F(FatImage, RefusesDamagedVolumesAndLeavesThemUnchanged) {
  using Spoil = void (*)(const std::string& image);
  struct Case {
    const char* name;
    const char* options;
    int kib;
    Spoil spoil;
    const char* label;
    const char* message;  // on standard error
  } cases[] = {
      {"label of 12 characters", "-F 16", 32768, nullptr, "DYR6004_SD_X",
       "makelabel: labels can be no longer than 11 characters\n"},
      // 180 sectors of 8192 bytes cover the image: only the size itself is wrong.
      {"sector size 8192", "-F 12", 1440,
       [](const std::string& image) {
         patchLe(image, 0x0b, 2, 8192);
         patchLe(image, 0x13, 2, 180);
       },
       kLabel, ""},
      {"sector size 768", "-F 12", 1440,
       [](const std::string& image) { patchLe(image, 0x0b, 2, 768); }, kLabel, ""},
      {"no cluster size", "-F 12", 1440,
       [](const std::string& image) { patchLe(image, 0x0d, 1, 0); }, kLabel, ""},
      {"three FATs", "-F 12", 1440,
       [](const std::string& image) { patchLe(image, 0x10, 1, 3); }, kLabel, ""},
      // The root directory starts at sector 19 and the data at 33 of a volume of 20 sectors.
      {"data start past the end of the volume", "-F 12", 1440,
       [](const std::string& image) { patchLe(image, 0x13, 2, 20); }, kLabel, ""},
      {"more sectors than the card has", "-F 12", 1440,
       [](const std::string& image) { patchLe(image, 0x13, 2, 2882); }, kLabel, ""},
      {"no sectors at all", "-F 16", 32768,
       [](const std::string& image) { patchLe(image, 0x20, 4, 0); }, kLabel, ""},
      {"FSINFO inside the data", "-F 32", 65536,
       [](const std::string& image) { patchLe(image, 0x30, 2, 0x8000); }, kLabel, ""},
      {"FSINFO in the first FAT sector", "-F 32", 65536,
       [](const std::string& image) { patchLe(image, 0x30, 2, readLe(image, 0x0e, 2)); },
       kLabel, ""},
      {"backup boot sector inside the data", "-F 32", 65536,
       [](const std::string& image) { patchLe(image, 0x32, 2, 0x8000); }, kLabel, ""},
      // A card larger than its volume: the cluster after the last one can be read, but lies
      // outside the volume.
      {"root cluster past the volume", "-F 32", 65536,
       [](const std::string& image) {
         // FAT32 has no fixed root area, so data starts after the reserved sectors and all FATs.
         // Clusters are numbered from 2, making clusters + 2 the first number past the last
         // cluster. The extra MiB lets that cluster be read, so only the range check can refuse
         // it.
         const uint32_t firstData =
             readLe(image, 0x0e, 2) + readLe(image, 0x10, 1) * readLe(image, 0x24, 4);
         const uint32_t clusters = (readLe(image, 0x20, 4) - firstData) / readLe(image, 0x0d, 1);
         patchLe(image, 0x2c, 4, clusters + 2);
         std::filesystem::resize_file(image, std::filesystem::file_size(image) + (1 << 20));
       },
       kLabel, ""},
      {"FAT32 without any root", "-F 32", 65536,
       [](const std::string& image) { patchLe(image, 0x2c, 4, 0); }, kLabel, ""},
      {"root entries not a multiple of 16", "-F 12", 1440,
       [](const std::string& image) { patchLe(image, 0x11, 2, 200); }, kLabel, ""},
  };
  const std::string original = image() + ".orig";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make(c.options, c.kib);
    if (c.spoil != nullptr) c.spoil(image());
    // Copied after spoiling, so cmp status 0 proves the refused write changed no byte.
    // --sparse=always keeps the copy small.
    ASSERT_EQ(run("cp --sparse=always " + image() + " " + original).status, 0);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(label(c.label));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    EXPECT_EQ(run("cmp " + image() + " " + original).status, 0);
  }
}

TEST_F(FatImage, RepairsAFat32FsinfoSectorWithAWrongSignature) {
  make("-F 32", 65536);
  // The FSINFO sector number at 0x30 times 512, mkfs.fat's default sector size here.
  const off_t fsinfo = off_t{readLe(image(), 0x30, 2)} * 512;
  patchLe(image(), fsinfo + 484, 4, 0x12345678);
  testing::internal::CaptureStdout();
  ASSERT_TRUE(label(kLabel));
  // Flushed so text still buffered in stdout reaches the capture.
  fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "FSINFO sector has bad magic number(s):\n"
            "  Offset 484: 0x12345678 != expected 0x61417272\n"
            "  Auto-correcting it.\n");
  // After the repair, 484 holds the signature, 488 the free count 0xffffffff, unknown in FAT32,
  // and 492 the next free cluster 2.
  EXPECT_EQ(readLe(image(), fsinfo + 484, 4), 0x61417272u);
  EXPECT_EQ(readLe(image(), fsinfo + 488, 4), 0xffffffffu);
  EXPECT_EQ(readLe(image(), fsinfo + 492, 4), 2u);
  expectToolsAgree();
}

TEST_F(FatImage, ReportsADifferingFat32BackupAndWritesTheLabelIntoBoth) {
  make("-F 32", 65536);
  const off_t backup = off_t{readLe(image(), 0x32, 2)} * 512;
  // 0x1f0 is 496, so the two bytes 496 and 497 are the ones reported.
  patchLe(image(), backup + 0x1f0, 2, 0x5a5a);
  testing::internal::CaptureStdout();
  ASSERT_TRUE(label(kLabel));
  fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "There are differences between boot sector and its backup.\n"
            "Differences: (offset:original/backup)\n"
            "  496:00/5a, 497:00/5a\n"
            "  Not automatically fixing this.\n");
  // The backup now equals the boot sector, including the two bytes spoiled above.
  EXPECT_EQ(readText(image(), 0, 512), readText(image(), backup, 512));
  expectToolsAgree();
}

TEST_F(FatImage, KeepsTheLabelInTheBootSectorOnlyWhenTheFat12RootIsFull) {
  // -r 16 gives a root of 16 entries; the 16 empty files fill it, leaving no slot for a label
  // entry.
  make("-F 12 -r 16", 1440);
  std::string files;
  for (int i = 1; i <= 16; ++i) {
    const std::string name = root_("/F" + std::to_string(i) + ".TXT");
    FILE* file = fopen(name.c_str(), "w");
    ASSERT_NE(file, nullptr);
    fclose(file);
    files += " " + name;
  }
  const CommandResult copied = run("mcopy -i " + image() + files + " ::");
  ASSERT_EQ(copied.status, 0) << copied.output;

  ASSERT_TRUE(label(kLabel));
  EXPECT_EQ(readText(image(), 0x2b, 11), "DYR6004_SD ");
  // fatlabel reads the root directory's entry, which is missing, so it prints nothing. fsck.fat
  // reports the mismatch and exits with 1.
  EXPECT_EQ(run("fatlabel " + image()).output, "");
  const CommandResult check = run("fsck.fat -n " + image());
  EXPECT_EQ(check.status, 1);
  EXPECT_NE(check.output.find("Label in boot sector is 'DYR6004_SD', but there is no volume "
                              "label in root directory"),
            std::string::npos)
      << check.output;
}

TEST_F(FatImage, GivesAFat16BootRecordWithoutExtendedSignatureOne) {
  make("-F 16", 32768);
  // 0x26 is the extended boot signature and 0x36 the file system type. The writer must set 0x29, a
  // zero serial at 0x27 and "FAT16   " before the label counts.
  patchLe(image(), 0x26, 1, 0);
  patchLe(image(), 0x36, 4, 0x41414141);
  ASSERT_TRUE(label(kLabel));
  EXPECT_EQ(readLe(image(), 0x26, 1), 0x29u);
  EXPECT_EQ(readLe(image(), 0x27, 4), 0u);
  EXPECT_EQ(readText(image(), 0x36, 8), "FAT16   ");
  EXPECT_EQ(readText(image(), 0x2b, 11), "DYR6004_SD ");
  EXPECT_EQ(run("fsck.fat -n " + image()).status, 0);
}

TEST(FatLabel, DoesNotOpenAMissingDevice) {
  kvdtest::TempRoot root;
  // The root holds no image, so the open fails.
  char label[12] = "DYR6004_SD";
  EXPECT_FALSE(fatSetVolumeLabel(kDevice, label));
}

TEST(FatRead, LaterReadsSeeQueuedWritesInTheOrderQueued) {
  FatLabelJob job;
  // A memory file stands in for the card, holding bytes 0 to 63.
  job.fd = memfd_create("fat", MFD_CLOEXEC);
  ASSERT_GE(job.fd, 0);
  uint8_t device[64];
  for (int i = 0; i < 64; ++i) device[i] = static_cast<uint8_t>(i);
  ASSERT_EQ(write(job.fd, device, sizeof device), ssize_t(sizeof device));

  const uint8_t first[8] = {0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8};
  const uint8_t second[4] = {0xb1, 0xb2, 0xb3, 0xb4};
  ASSERT_TRUE(fatQueueWrite(job, 8, sizeof first, first));
  // second overlaps the last two bytes of first at 14 and 15, so later reads must show second
  // there.
  ASSERT_TRUE(fatQueueWrite(job, 14, sizeof second, second));
  // A negative offset, a size of 0 and a size over kFatMaxSector are refused.
  EXPECT_FALSE(fatQueueWrite(job, -1, sizeof second, second));
  EXPECT_FALSE(fatQueueWrite(job, 0, 0, second));
  EXPECT_FALSE(fatQueueWrite(job, 0, kFatMaxSector + 1, second));

  uint8_t seen[14];
  // Bytes 6 to 19: 6 and 7 from the device, 8 to 13 from first, 14 to 17 from second, 18 and 19
  // from the device again.
  ASSERT_TRUE(fatRead(job, 6, sizeof seen, seen));
  const uint8_t expected[14] = {6,    7,    0xa1, 0xa2, 0xa3, 0xa4, 0xa5,
                                0xa6, 0xb1, 0xb2, 0xb3, 0xb4, 18,   19};
  EXPECT_EQ(memcmp(seen, expected, sizeof seen), 0);
  uint8_t inside[2];
  ASSERT_TRUE(fatRead(job, 15, sizeof inside, inside));
  EXPECT_EQ(inside[0], 0xb2);
  EXPECT_EQ(inside[1], 0xb3);

  // 60 + 8 runs past the 64 bytes.
  EXPECT_FALSE(fatRead(job, 60, 8, seen));  // short read at the end of the device
  EXPECT_FALSE(fatRead(job, -8, 8, seen));
  close(job.fd);
}

TEST(FatEntryTimeDate, ClampsTheDateToWhatAnEntryHolds) {
  // UTC makes the conversion independent of the host's zone.
  setenv("TZ", "UTC", 1);
  tzset();
  struct Case {
    const char* name;
    time_t when;
    uint16_t time, date;
  } cases[] = {
      {"the clock before NTP (1970)", 0, 0, 1 * 32 + 1},
      {"the first second it holds", 315532800, 0, 1 * 32 + 1},
      {"2021-03-04 05:06:08", 1614834368, 8 / 2 + 6 * 32 + 5 * 2048, 41 * 512 + 3 * 32 + 4},
      {"beyond 2107", 7258118400, 58 / 2 + 59 * 32 + 23 * 2048, 127 * 512 + 12 * 32 + 31},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Preset to 1 so an unwritten word fails the first two cases, which expect time 0.
    uint16_t timeWord = 1;
    uint16_t dateWord = 1;
    fatEntryTimeDate(c.when, &timeWord, &dateWord);
    EXPECT_EQ(timeWord, c.time);
    EXPECT_EQ(dateWord, c.date);
  }
}

}  // namespace
