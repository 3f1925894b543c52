// Software packages: GNU tar archives of every format extracted beneath the path root, hostile
// archives refused or contained, and a write failure that leaves nothing staged.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/failpoint.h"
#include "security/package.h"
#include "security/update.h"
#include "tests/support/param_testing.h"

namespace {

// The last progress the installer reported.
int gPercent = -1;
// Passed to installPackage as the progress callback; the tests read gPercent after a run, and
// install() resets it to -1 first so only that run's reports count.
void recordPercent(int percent) { gPercent = percent; }

namespace fs = std::filesystem;
using kvdtest::readFile;
using kvdtest::TempRoot;
using kvdtest::writeFile;

// One tar header block (POSIX ustar) with the fields given; the name and link are cut at 100
// bytes without a NUL when they fill the field.
std::string tarHeader(const std::string& name, char type, uint64_t size,
                      const std::string& link = "", unsigned mode = 0644) {
  // Every field left unset stays NUL, so unused fields such as the user and group names are empty.
  std::string b(512, '\0');
  memcpy(b.data(), name.data(), std::min<size_t>(name.size(), 100));
  // Mode, uid and gid each take seven octal digits and a NUL in their 8-byte fields; size and
  // mtime take eleven digits and a NUL in 12 bytes. The mtime is a fixed value.
  snprintf(&b[100], 8, "%07o", mode);
  snprintf(&b[108], 8, "%07o", 0u);
  snprintf(&b[116], 8, "%07o", 0u);
  snprintf(&b[124], 12, "%011llo", static_cast<unsigned long long>(size));
  snprintf(&b[136], 12, "%011o", 1700000000u);
  b[156] = type;
  memcpy(&b[157], link.data(), std::min<size_t>(link.size(), 100));
  // Copies the six-byte "ustar\0" magic and the two-byte "00" version in one 8-byte copy.
  memcpy(&b[257], "ustar\0" "00", 8);
  // The checksum is summed with its own field read as eight spaces, so the field is blanked before
  // summing.
  memset(&b[148], ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : b) sum += c;
  // Six octal digits and a NUL go into bytes 148 to 154, and byte 155 keeps its space.
  snprintf(&b[148], 8, "%06o", sum);
  return b;
}

// A header and its data padded to whole blocks.
std::string tarEntry(const std::string& name, char type, const std::string& data = "",
                     const std::string& link = "") {
  std::string e = tarHeader(name, type, data.size(), link) + data;
  // Rounds up to whole 512-byte blocks. For example, a 4-byte body gives 516 bytes, which become
  // 1024.
  e.resize((e.size() + 511) / 512 * 512, '\0');
  return e;
}

// Two zero blocks end the archive.
std::string tarEnd() { return std::string(1024, '\0'); }

// The header blocks of a well-formed archive, in order: what software.bin holds after the
// update header.
std::string headerBlocks(const std::string& tar) {
  std::string out;
  // Each header is kept and its data blocks are skipped. This includes GNU long-name and pax
  // extension headers, whose bodies count as data. A 70000-byte file skips (70000 + 511) / 512 =
  // 137 blocks.
  for (size_t pos = 0; pos + 512 <= tar.size();) {
    const std::string block = tar.substr(pos, 512);
    // The first all-zero block is taken as the end, so padding after the end blocks is never
    // copied.
    if (block == std::string(512, '\0')) break;
    out += block;
    // strtoull in base 8 stops at the NUL that ends the size digits.
    const uint64_t size = strtoull(block.substr(124, 12).c_str(), nullptr, 8);
    pos += 512 + (size + 511) / 512 * 512;
  }
  return out;
}

// Everything under dir: type, size, content and link target per path, for before/after checks.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    // Keys keep the leading '/' after the dir prefix. Because std::map is ordered, comparing two
    // snapshots compares the whole trees.
    const std::string rel = e.path().string().substr(dir.size());
    if (e.is_symlink()) out[rel] = "link " + fs::read_symlink(e.path()).string();
    else if (e.is_regular_file()) out[rel] = "file " + readFile(e.path().string());
    else out[rel] = e.is_directory() ? "dir" : "other";
  }
  return out;
}

class PackageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid keeps parallel runs apart. This directory stands outside the root, and hostile
    // archives aim at it.
    outside_ = testing::TempDir() + "kvd-pkg-outside-" + std::to_string(getpid());
    fs::create_directories(outside_ + "/dir");
    writeFile(outside_ + "/secret", "secret");
    // The staging directory /tmp must exist beneath the root before any install.
    fs::create_directories(root_("/tmp"));
  }
  void TearDown() override {
    // Disarms any fail point a test armed, so it cannot fire in the next test.
    platform::disarmFailPoints();
    fs::remove_all(outside_);
    // The update file sits beside outside_ rather than in it, so snapshots of outside_ never
    // include it.
    fs::remove(outside_ + "-update.bin");
  }

  // Installs an update file holding the archive; stderr goes to err_.
  int install(const std::string& tar) {
    const std::string file = outside_ + "-update.bin";
    UpdateHeader header;
    header.init(kUpdateMagic, kUpdateTypeSoftware);
    // The length word at offset 12 tells the installer how many payload bytes follow the header.
    // The trailing bytes written after the payload check that nothing past that length is read.
    header.setWord(12, static_cast<uint32_t>(tar.size()));
    // Kept so tests can compare software.bin against the header followed by the archive's header
    // blocks.
    header_ = std::string(reinterpret_cast<const char*>(header.bytes), sizeof header.bytes);
    writeFile(file, header_ + tar + "trailing bytes after the payload");
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    std::vector<uint8_t> buffer(kUpdateBufferSize);
    gPercent = -1;
    // Stderr is captured so tests can match the installer's messages.
    testing::internal::CaptureStderr();
    const int result = installPackage(fd, header, buffer.data(), buffer.size(), recordPercent);
    err_ = testing::internal::GetCapturedStderr();
    close(fd);
    return result;
  }

  TempRoot root_;
  std::string outside_;
  std::string header_;
  std::string err_;
};

// ---------------------------------------------------------------------------------------------
// GNU tar packages in the three formats.

class GnuTarPackage : public PackageTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(GnuTarPackage, ExtractsByTypeWithStagedPlaces) {
  const std::string src = outside_ + "/src";
  // longName is 120 characters, which is too long for the 100-byte name field. Each format must
  // carry it another way: ustar splits it into a prefix, gnu adds a LongLink entry and posix adds
  // a pax path record.
  const std::string longDir = "flash/" + std::string(60, 'd');
  const std::string longName = longDir + "/" + std::string(120 - longDir.size() - 1, 'n');
  ASSERT_EQ(longName.size(), 120u);
  fs::create_directories(src + "/flash/lib");
  fs::create_directories(src + "/flash/library");
  fs::create_directories(src + "/flash/dir");
  fs::create_directories(src + "/" + longDir);
  writeFile(src + "/flash/kvd.cramfs", std::string(70000, 'c'));
  writeFile(src + "/flash/lib/x", "lib x");
  writeFile(src + "/flash/library/y", "library y");
  writeFile(src + "/flash/dir/target", "target");
  writeFile(src + "/" + longName, "long");
  chmod((src + "/flash/dir").c_str(), 0750);
  chmod((src + "/flash/dir/target").c_str(), 0640);
  ASSERT_EQ(symlink("dir/target", (src + "/flash/link").c_str()), 0);
  // A hard link to the file in flash/dir checks that both names share an inode after extraction.
  ASSERT_EQ(link((src + "/flash/dir/target").c_str(), (src + "/flash/hard").c_str()), 0);
  // Hard-link targets take the staged places as names do.
  ASSERT_EQ(link((src + "/flash/lib/x").c_str(), (src + "/flash/libx").c_str()), 0);
  // A FIFO checks that special files are created with their archived mode.
  ASSERT_EQ(mkfifo((src + "/flash/fifo").c_str(), 0600), 0);
  chmod((src + "/flash/fifo").c_str(), 0620);
  const std::string tarFile = outside_ + "/pkg.tar";
  // -P keeps the leading '/'. The transform flags r and h rewrite regular names and hard-link
  // targets to /flash, but not symlink targets, so the link still reads dir/target.
  const std::string cmd = std::string("tar -P --format=") + GetParam() + " -C " + src +
                          " --transform 'flags=rh;s,^flash,/flash,' -cf " + tarFile + " flash";
  ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
  const std::string tar = readFile(tarFile);
  // A stale application must be removed, and the running image must stay as it is while the new
  // one is staged.
  writeFile(root_("/flash/application"), "old application");
  writeFile(root_("/flash/kvd.cramfs"), "running image");

  ASSERT_EQ(install(tar), kPackageInstalled) << err_;
  // The share read up to the end blocks: GNU tar pads its archive beyond them.
  EXPECT_GT(gPercent, 50);
  EXPECT_LE(gPercent, 100);
  // software.bin ends up holding the update header and every archive header block, without the
  // file data.
  EXPECT_EQ(readFile(root_("/flash/software.bin")), header_ + headerBlocks(tar));
  EXPECT_FALSE(fs::exists(root_("/flash/software.bin.tmp")));
  EXPECT_FALSE(fs::exists(root_("/flash/application")));
  // The image entry /flash/kvd.cramfs is staged as /tmp/tmp.cramfs, and /flash/lib is staged under
  // /tmp/lib.
  EXPECT_EQ(readFile(root_("/tmp/tmp.cramfs")), std::string(70000, 'c'));
  EXPECT_EQ(readFile(root_("/flash/kvd.cramfs")), "running image");
  EXPECT_EQ(readFile(root_("/tmp/lib/x")), "lib x");
  EXPECT_FALSE(fs::exists(root_("/flash/lib")));
  // /flash/library only shares a prefix with /flash/lib, so it is extracted in place.
  EXPECT_EQ(readFile(root_("/flash/library/y")), "library y");
  EXPECT_EQ(readFile(root_("/" + longName)), "long");

  struct stat st;
  ASSERT_EQ(lstat(root_("/flash/dir").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  ASSERT_EQ(lstat(root_("/flash/dir/target").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  struct stat source;
  ASSERT_EQ(stat((src + "/flash/dir/target").c_str(), &source), 0);
  // Modification times are carried over from the archive.
  EXPECT_EQ(st.st_mtime, source.st_mtime);
  const ino_t targetInode = st.st_ino;
  ASSERT_EQ(lstat(root_("/flash/hard").c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, targetInode);
  ASSERT_EQ(lstat(root_("/tmp/lib/x").c_str(), &st), 0);
  const ino_t libInode = st.st_ino;
  ASSERT_EQ(lstat(root_("/flash/libx").c_str(), &st), 0);
  // The hard link to /flash/lib/x points at the staged copy under /tmp/lib.
  EXPECT_EQ(st.st_ino, libInode);
  ASSERT_EQ(lstat(root_("/flash/fifo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0620u);
  EXPECT_EQ(fs::read_symlink(root_("/flash/link")), "dir/target");

  for (const auto& [path, what] : snapshot(root_.path())) {
    // Extension entries only carry names and must not be extracted as files.
    EXPECT_EQ(path.find("LongLink"), std::string::npos) << path;
    EXPECT_EQ(path.find("PaxHeaders"), std::string::npos) << path;
  }
}

// Each format name is passed to tar's --format option.
INSTANTIATE_TEST_SUITE_P(Formats, GnuTarPackage, ::testing::Values("ustar", "gnu", "posix"));

// ---------------------------------------------------------------------------------------------
// Hostile archives.

struct HostileCase {
  const char* what;
  // Builds the archive from the path of the outside directory, so that symlink cases can point
  // there.
  std::function<std::string(const std::string& outside)> archive;
  int result;
};

TEST_F(PackageTest, HostileArchivesChangeNothingOutsideTheRoot) {
  const std::vector<HostileCase> cases = {
      {"dot-dot name", [](const std::string&) { return tarEntry("../../escape", '0', "x") + tarEnd(); },
       kPackageRefused},
      {"dot-dot in the middle",
       [](const std::string&) { return tarEntry("/flash/a/../../../escape", '0', "x") + tarEnd(); },
       kPackageRefused},
      {"file through an earlier symlink",
       [](const std::string& out) {
         // A symlink to an outside directory followed by a file beneath it; extracting the second
         // entry would write outside.
         return tarEntry("/flash/out", '2', "", out + "/dir") +
                tarEntry("/flash/out/evil", '0', "x") + tarEnd();
       },
       kPackageRefused},
      {"directory through an earlier symlink",
       [](const std::string& out) {
         // A directory entry that would be created through the symlink.
         return tarEntry("/flash/out", '2', "", out) + tarEntry("/flash/out/dir/new/", '5') +
                tarEnd();
       },
       kPackageRefused},
      {"hard link through an earlier symlink",
       [](const std::string& out) {
         // A hard-link target that resolves through the symlink to the outside secret.
         return tarEntry("/flash/out", '2', "", out) +
                tarEntry("/flash/h", '1', "", "/flash/out/secret") + tarEnd();
       },
       kPackageRefused},
      {"hard link with dot-dot",
       [](const std::string&) {
         // A hard-link target that climbs out with dot-dot.
         return tarEntry("/flash/h", '1', "", "../../../../../../../../secret") + tarEnd();
       },
       kPackageRefused},
      {"GNU long name with dot-dot",
       [](const std::string&) {
         // A GNU 'L' entry whose body is the next entry's name with a NUL ending. The unsafe name
         // replaces the harmless /flash/short.
         return tarEntry("././@LongLink", 'L', std::string("../../escape") + '\0') +
                tarEntry("/flash/short", '0', "x") + tarEnd();
       },
       kPackageRefused},
      {"pax path with dot-dot",
       [](const std::string&) {
         // A pax record with length 21, which counts the whole record: 2 + 1 + 5 + 12 + 1 bytes
         // for "21", the space, "path=", the path and the newline.
         return tarEntry("PaxHeaders/x", 'x', "21 path=../../escape\n") +
                tarEntry("/flash/short", '0', "x") + tarEnd();
       },
       kPackageRefused},
      {"size past the payload",
       [](const std::string&) { return tarHeader("/flash/big", '0', 100000) + std::string(512, 'b'); },
       kPackageRefused},
      {"image as a symlink",
       [](const std::string&) { return tarEntry("/flash/kvd.cramfs", '2', "", "/etc/shadow") + tarEnd(); },
       kPackageRefused},
      // Contained rather than refused: the outside path is taken beneath the root.
      {"absolute outside name",
       [](const std::string& out) { return tarEntry(out + "/secret", '0', "overwritten") + tarEnd(); },
       kPackageInstalled},
      {"names without NUL",
       [](const std::string&) {
         // The name is 7 + 93 = 100 bytes and fills the field, and the link fills its own 100
         // bytes. Neither has a NUL, so the reader must stop at the field width.
         return tarEntry("/flash/" + std::string(93, 'a'), '0', "a", std::string(100, 'l')) + tarEnd();
       },
       kPackageInstalled},
  };
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from the same root: an earlier staged image, a /tmp/lib directory, an old
    // software.bin and an application.
    fs::remove_all(root_("/flash"));
    fs::remove_all(root_("/tmp"));
    fs::create_directories(root_("/tmp/lib"));
    writeFile(root_("/tmp/tmp.cramfs"), "staged earlier");
    fs::create_directories(root_("/flash"));
    writeFile(root_("/flash/software.bin"), "old header");
    writeFile(root_("/flash/application"), "app");
    const auto outsideBefore = snapshot(outside_);
    const auto rootBefore = snapshot(root_.path());

    // Nothing outside may change in any case. Refused archives must also leave the root exactly as
    // it was, with no partial extraction.
    EXPECT_EQ(install(c.archive(outside_)), c.result) << err_;
    EXPECT_EQ(snapshot(outside_), outsideBefore);
    if (c.result == kPackageRefused) {
      EXPECT_EQ(snapshot(root_.path()), rootBefore);
    }
  }
  // The contained cases landed beneath the root.
  EXPECT_EQ(readFile(root_("/flash/" + std::string(93, 'a'))), "a");
}

TEST_F(PackageTest, BadHeadersAreReportedOncePerRunAndPassedOver) {
  std::string badSize = tarHeader("/flash/bad", '0', 0);
  // The fields are changed after the checksum was computed, so these blocks no longer match their
  // checksum either.
  memcpy(&badSize[124], "0000000012x", 11);
  std::string badMode = tarHeader("/flash/bad2", '0', 0);
  memcpy(&badMode[100], "06z4", 4);
  const std::string good = tarEntry("/flash/good", '0', "good");
  // Two bad blocks in a row, a good entry, then one more bad block.
  const std::string tar = badSize + badMode + good + badSize + tarEntry("/flash/after", '0', "a") + tarEnd();

  ASSERT_EQ(install(tar), kPackageInstalled) << err_;
  size_t messages = 0;
  for (size_t at = err_.find("Bad tar header, skipping\n"); at != std::string::npos;
       at = err_.find("Bad tar header, skipping\n", at + 1))
    ++messages;
  // Two messages come from three bad blocks. The first two are adjacent and give one message; the
  // third, after the good entry, gives another.
  EXPECT_EQ(messages, 2u) << err_;
  EXPECT_EQ(readFile(root_("/flash/good")), "good");
  EXPECT_EQ(readFile(root_("/flash/after")), "a");
  EXPECT_FALSE(fs::exists(root_("/flash/bad")));
  // Only the valid headers are kept.
  EXPECT_EQ(readFile(root_("/flash/software.bin")),
            header_ + good.substr(0, 512) + tarHeader("/flash/after", '0', 1));
}

TEST_F(PackageTest, EntriesReplaceNamesWithoutWritingThroughThem) {
  fs::create_directories(root_("/etc"));
  writeFile(root_("/etc/victim"), "victim");
  writeFile(root_("/flash/s"), "old file");
  // Existing symlinks in /flash that point at /etc inside the root. The archive must replace these
  // names, not write through them.
  ASSERT_EQ(symlink("/etc/victim", root_("/flash/f").c_str()), 0);
  ASSERT_EQ(symlink("/etc", root_("/flash/d").c_str()), 0);
  // Links of the file system itself (not of the archive) are followed, but beneath the root.
  ASSERT_EQ(symlink((outside_ + "/dir").c_str(), root_("/flash/abs").c_str()), 0);
  // The target directory beneath the root that the absolute link is resolved into.
  fs::create_directories(root_(outside_ + "/dir"));
  // Too many dot-dots; resolving them beneath the root stops at the root itself.
  ASSERT_EQ(symlink("../../../../../../../..", root_("/flash/up").c_str()), 0);
  const std::string tar = tarEntry("flash/s", '2', "", "target") + tarEntry("flash/f", '0', "new") +
                          tarEntry("flash/d/", '5') + tarEntry("flash/d/inner", '0', "in") +
                          tarEntry("flash/abs/new", '0', "abs") +
                          tarEntry("flash/up/clamped", '0', "up") + tarEnd();

  ASSERT_EQ(install(tar), kPackageInstalled) << err_;
  EXPECT_EQ(fs::read_symlink(root_("/flash/s")), "target");
  // A file entry replaces the symlink that had the same name.
  EXPECT_FALSE(fs::is_symlink(root_("/flash/f")));
  EXPECT_EQ(readFile(root_("/flash/f")), "new");
  // The directory entry replaces the symlink /flash/d with a real directory, so flash/d/inner
  // lands in it rather than in /etc.
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(root_("/flash/d"))));
  EXPECT_EQ(readFile(root_("/flash/d/inner")), "in");
  EXPECT_EQ(readFile(root_("/etc/victim")), "victim");
  EXPECT_FALSE(fs::exists(root_("/etc/inner")));
  EXPECT_FALSE(fs::exists(outside_ + "/dir/new"));
  // The absolute link is followed, but it resolves beneath the root.
  EXPECT_EQ(readFile(root_(outside_ + "/dir/new")), "abs");
  EXPECT_EQ(readFile(root_("/clamped")), "up");
}

TEST_F(PackageTest, EmptyPayloadInstallsNothing) {
  writeFile(root_("/flash/software.bin"), "old");
  EXPECT_EQ(install(""), kPackageInstalled);
  // With nothing to read, progress reports all of it done.
  EXPECT_EQ(gPercent, 100);
  // software.bin is rewritten to hold only the update header.
  EXPECT_EQ(readFile(root_("/flash/software.bin")), header_);
}

// ---------------------------------------------------------------------------------------------
// Write failures.

TEST_F(PackageTest, WriteFailureStagesNothingAndKeepsSoftwareBin) {
  const std::string tar = tarEntry("/flash/kvd.cramfs", '0', std::string(40000, 'i')) +
                          tarEntry("/flash/lib/x", '0', "x") + tarEntry("/flash/a", '0', "a") +
                          tarEnd();
  // 0: inside the image; 3: after the image (three pieces of a 16 KiB buffer) and the library.
  for (int skip : {0, 1, 3, 4}) {
    SCOPED_TRACE(skip);
    fs::remove_all(root_("/tmp"));
    fs::create_directories(root_("/tmp"));
    writeFile(root_("/flash/software.bin"), "old header");
    // The fail point named package.write is armed with 1 and the current skip count.
    platform::armFailPoint("package.write", 1, skip);

    EXPECT_EQ(install(tar), kPackageFailed);
    EXPECT_NE(err_.find("fullWrite("), std::string::npos) << err_;
    // Even when the failure comes after the image was fully written, the staged image and its
    // partial file are removed.
    EXPECT_FALSE(fs::exists(root_("/tmp/tmp.cramfs")));
    EXPECT_FALSE(fs::exists(root_("/tmp/tmp.cramfs.part")));
    EXPECT_FALSE(fs::exists(root_("/tmp/lib")));
    // software.bin keeps its old content, and no temporary copy is left behind.
    EXPECT_EQ(readFile(root_("/flash/software.bin")), "old header");
    EXPECT_FALSE(fs::exists(root_("/flash/software.bin.tmp")));
  }
}

}  // namespace
