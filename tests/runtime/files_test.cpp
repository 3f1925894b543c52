/*
 * Tests the file helpers against a throwaway tree: copying with CRC and mode, line and number
 * readers, size, symlink and blocking checks, sorted directory listing, the process list,
 * resolv.conf generation, the romfs image mount and kernel tunable writes. The Root fixture
 * creates etc, tmp, flash, romfs and var under a fresh temporary directory, sets KVD_ROOT to it
 * and KVD_SIM to 1, and reloads the platform environment so the code under test works inside that
 * tree. Teardown removes the tree and clears both variables. path, put, get and exists take names
 * relative to the root.
 */
#include "runtime/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/paths.h"
#include "platform/system.h"
#include "runtime/sysetup.h"

namespace {

class Root : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kvd-files-XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    root_ = pattern;
    for (const char* dir : {"/etc", "/tmp", "/flash", "/romfs", "/var"})
      mkdir((root_ + dir).c_str(), 0755);
    setenv("KVD_ROOT", root_.c_str(), 1);
    // With KVD_SIM set, the romfs test finds system actions such as loop attach and mount written
    // to sim/system.log under the root.
    setenv("KVD_SIM", "1", 1);
    platform::reloadEnvironment();
  }
  void TearDown() override {
    ASSERT_EQ(system(("rm -rf '" + root_ + "'").c_str()), 0);
    unsetenv("KVD_ROOT");
    unsetenv("KVD_SIM");
    platform::reloadEnvironment();
  }
  std::string path(const char* p) const { return root_ + p; }
  // The mode is applied with chmod after the file is written, so it does not depend on the umask.
  void put(const char* p, const std::string& content, mode_t mode = 0644) const {
    std::ofstream(path(p), std::ios::binary) << content;
    chmod(path(p).c_str(), mode);
  }
  std::string get(const char* p) const {
    std::ifstream in(path(p), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  bool exists(const char* p) const {
    struct stat st;
    return stat(path(p).c_str(), &st) == 0;
  }
  std::string root_;
};

TEST_F(Root, CopyFileCrcTruncationAndMode) {
  // crc starts nonzero to show that copyFile replaces it instead of adding to it.
  uint32_t crc = 1;
  put("/a", "abc");
  ASSERT_TRUE(copyFile(path("/a").c_str(), path("/b").c_str(), &crc));
  EXPECT_EQ(crc, 0xCA6598D0u);

  put("/empty", "");
  // An empty source gives a CRC of 0 and an empty destination.
  ASSERT_TRUE(copyFile(path("/empty").c_str(), path("/b").c_str(), &crc));
  EXPECT_EQ(crc, 0u);
  EXPECT_EQ(get("/b"), "");

  // A short copy over a long file leaves exactly the new content.
  put("/long", std::string(10000, 'L'));
  put("/short", "short");
  // The second copy lands on a 10000-byte file, and only the five new bytes may remain afterwards.
  ASSERT_TRUE(copyFile(path("/long").c_str(), path("/dst").c_str(), nullptr));
  ASSERT_TRUE(copyFile(path("/short").c_str(), path("/dst").c_str(), nullptr));
  EXPECT_EQ(get("/dst"), "short");

  // Larger than one chunk, and the CRC over all of it.
  std::string big;
  // The cast keeps the low 8 bits of i * 7; for example, i = 40 gives 280, stored as 24.
  for (int i = 0; i < 10000; ++i) big += static_cast<char>(i * 7);
  put("/big", big);
  ASSERT_TRUE(copyFile(path("/big").c_str(), path("/dst").c_str(), &crc));
  EXPECT_EQ(get("/dst"), big);
  EXPECT_EQ(crc, crcUpdate(0, big.data(), big.size()));

  // The mode follows the source's readability, whatever the umask.
  const mode_t old = umask(077);
  put("/secret", "k", 0600);
  ASSERT_TRUE(copyFile(path("/a").c_str(), path("/pub").c_str(), nullptr));
  ASSERT_TRUE(copyFile(path("/secret").c_str(), path("/priv").c_str(), nullptr));
  umask(old);
  struct stat st;
  stat(path("/pub").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  stat(path("/priv").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A missing source, a null source and a destination in a missing directory each return false.
  EXPECT_FALSE(copyFile(path("/missing").c_str(), path("/x").c_str(), &crc));
  EXPECT_FALSE(copyFile(nullptr, path("/x").c_str(), nullptr));
  EXPECT_FALSE(copyFile(path("/a").c_str(), path("/nodir/x").c_str(), nullptr));
}

TEST_F(Root, LineReaders) {
  char line[16];
  put("/l", "first line\nsecond\n");
  // The trailing newline is dropped from the line.
  ASSERT_TRUE(readFirstLine(line, sizeof line, path("/l").c_str()));
  EXPECT_STREQ(line, "first line");
  put("/nonl", "0123456789abcdefghij");
  // A size of 8 keeps 7 characters plus the terminator when no newline ends the line in time.
  ASSERT_TRUE(readFirstLine(line, 8, path("/nonl").c_str()));
  EXPECT_STREQ(line, "0123456");
  put("/empty", "");
  memset(line, 'X', sizeof line);
  ASSERT_TRUE(readFirstLine(line, sizeof line, path("/empty").c_str()));
  EXPECT_STREQ(line, "");  // terminated although nothing was read
  // A buffer size of 0 is refused.
  EXPECT_FALSE(readFirstLine(line, 0, path("/l").c_str()));
  EXPECT_FALSE(readFirstLine(line, sizeof line, path("/missing").c_str()));

  char last[13];
  put("/two", "xxxxabcde\nfghij\n");
  int fd = open(path("/two").c_str(), O_RDONLY);
  // The 16-byte file yields its last line, fghij with its newline, from a limit of 12.
  ASSERT_TRUE(readLastLine(fd, last, 12));
  EXPECT_STREQ(last, "fghij\n");
  close(fd);
  put("/tiny", "ab\n");
  fd = open(path("/tiny").c_str(), O_RDONLY);
  // For ab\n, which holds a single line and fewer bytes than the 12 asked for, readLastLine
  // returns false.
  EXPECT_FALSE(readLastLine(fd, last, 12));
  close(fd);

  // Bounded lines from a stream: a line longer than the buffer is consumed whole, not split.
  char text[] = "1234567\n12345678\n\nabc\nend";
  // The length sizeof text - 1 leaves out the array's terminator, so the stream ends with end and
  // no newline.
  FILE* stream = fmemopen(text, sizeof text - 1, "r");
  ASSERT_NE(stream, nullptr);
  char bounded[8];
  const std::pair<int, const char*> expected[] = {
      {1, "1234567"}, {2, nullptr}, {1, ""}, {1, "abc"}, {1, "end"}, {0, ""}};
  for (const auto& [kind, content] : expected) {
    ASSERT_EQ(readBoundedLine(stream, bounded, sizeof bounded), kind);
    if (content) {
      EXPECT_STREQ(bounded, content);
    }
  }
  fclose(stream);

  long number = 0;
  put("/n", "1234\n");
  // The last argument selects hex, so ff reads as 255 while 1234 is decimal.
  ASSERT_TRUE(readNumberFile(&number, path("/n").c_str(), false));
  EXPECT_EQ(number, 1234);
  put("/h", "ff");
  ASSERT_TRUE(readNumberFile(&number, path("/h").c_str(), true));
  EXPECT_EQ(number, 255);
  // An empty file holds no number and fails.
  EXPECT_FALSE(readNumberFile(&number, path("/empty").c_str(), false));
}

TEST_F(Root, StatusHelpers) {
  // fileSize returns 1 for a directory and -1 for a missing path. For a regular file it returns
  // the byte count and, when given a buffer, writes the modification time.
  EXPECT_EQ(fileSize(path("/etc").c_str(), nullptr, 0, nullptr), 1);
  EXPECT_EQ(fileSize(path("/missing").c_str(), nullptr, 0, nullptr), -1);
  put("/f", "12345");
  char when[32];
  EXPECT_EQ(fileSize(path("/f").c_str(), when, sizeof when, nullptr), 5);
  EXPECT_EQ(strlen(when), 16u);  // YYYY-MM-DD HH:MM

  symlink(path("/f").c_str(), path("/link").c_str());
  // Only the link points to the file; a regular file is no symlink, so the reverse check is false.
  EXPECT_TRUE(isSymlinkTo(path("/link").c_str(), path("/f").c_str()));
  EXPECT_FALSE(isSymlinkTo(path("/f").c_str(), path("/link").c_str()));

  const int fd = openAnonymousTempFile();
  ASSERT_GE(fd, 0);
  DirList tmp;
  EXPECT_EQ(tmp.scanSorted(path("/tmp").c_str()), 0);  // unlinked at once
  close(fd);

  int pipes[2];
  ASSERT_EQ(pipe(pipes), 0);
  // A new pipe is blocking. Setting nonblocking twice succeeds both times.
  EXPECT_TRUE(isBlocking(pipes[0]));
  EXPECT_TRUE(setNonBlocking(pipes[0], true));
  EXPECT_FALSE(isBlocking(pipes[0]));
  EXPECT_TRUE(setNonBlocking(pipes[0], true));
  // A descriptor of -1 gives false from both helpers.
  EXPECT_FALSE(isBlocking(-1));
  EXPECT_FALSE(setNonBlocking(-1, true));
  close(pipes[0]);
  close(pipes[1]);
}

TEST_F(Root, DirectoryListingPutsDirectoriesFirst) {
  mkdir(path("/d").c_str(), 0755);
  mkdir(path("/d/zdir").c_str(), 0755);
  put("/d/afile", "");
  put("/d/.hidden", "");
  mkdir(path("/d/bdir").c_str(), 0755);
  DirList list;
  // The hidden entry is skipped, and directories come before files, each group sorted by name:
  // bdir, zdir, afile.
  ASSERT_EQ(list.scanSorted(path("/d").c_str()), 3);
  EXPECT_STREQ(list.entryName(0), "bdir");
  EXPECT_STREQ(list.entryName(1), "zdir");
  EXPECT_STREQ(list.entryName(2), "afile");
  // An index past the end gives nullptr.
  EXPECT_EQ(list.entryName(3), nullptr);
  EXPECT_EQ(list.scanSorted(path("/missing").c_str()), 0);  // a rescan releases first
  list.release();
  // release sets count to -1, which differs from the 0 of an empty scan.
  EXPECT_EQ(list.count, -1);
}

TEST(Processes, ListsThisProcess) {
  std::vector<ProcessInfo> processes;
  // listProcesses reads the live system, and this process must be in it with its real parent, at
  // least one thread, and a non-empty name and command.
  ASSERT_GT(listProcesses(processes), 0);
  bool found = false;
  for (const ProcessInfo& p : processes) {
    if (p.pid != getpid()) continue;
    found = true;
    EXPECT_EQ(p.ppid, getppid());
    EXPECT_GE(p.threads, 1);
    EXPECT_FALSE(p.name.empty());
    EXPECT_FALSE(p.command.empty());
  }
  EXPECT_TRUE(found);
}

TEST_F(Root, ResolvConfCases) {
  ResolverSettings s;
  s.dns = false;
  // DNS off writes only the notice and no nameserver line.
  ASSERT_EQ(writeResolvConf(s), 1);
  EXPECT_EQ(get("/etc/resolv.conf"),
            "#\n# autogenerated resolv.conf file\n#\n#\n# DNS is disabled by parameter settings!\n#\n");

  s.dns = true;
  // With DNS on and only a gateway set, the gateway is the fallback nameserver.
  s.gateway.fromText("198.51.100.254");
  ASSERT_EQ(writeResolvConf(s), 1);
  EXPECT_EQ(get("/etc/resolv.conf"),
            "#\n# autogenerated resolv.conf file\n#\n"
            "#\n# take our gateway as fallback; better than nothing.\n#\n"
            "nameserver 198.51.100.254\n");

  // A secondary server replaces the gateway fallback.
  s.secondary.fromText("198.51.100.53");
  ASSERT_EQ(writeResolvConf(s), 1);
  EXPECT_EQ(get("/etc/resolv.conf"),
            "#\n# autogenerated resolv.conf file\n#\nnameserver 198.51.100.53\n");

  // A domain adds the search line, and the primary is listed before the secondary.
  s.domain = "example.net";
  s.primary.fromText("198.51.100.2");
  ASSERT_EQ(writeResolvConf(s), 1);
  EXPECT_EQ(get("/etc/resolv.conf"),
            "#\n# autogenerated resolv.conf file\n#\nsearch     example.net\n"
            "nameserver 198.51.100.2\nnameserver 198.51.100.53\n");

  struct stat st;
  stat(path("/etc/resolv.conf").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  DirList etc;
  // Only resolv.conf is left in etc.
  EXPECT_EQ(etc.scanSorted(path("/etc").c_str()), 1);  // no temporary file left behind

  // With etc removed, the file cannot be written, and writeResolvConf returns 0.
  ASSERT_EQ(system(("rm -rf '" + path("/etc") + "'").c_str()), 0);
  EXPECT_EQ(writeResolvConf(s), 0);
}

TEST_F(Root, RomfsMountReplacesPendingImageAndCountsLoopDevices) {
  // Before mounting, the pending image in tmp replaces flash/kvd.cramfs. The tmp copy and
  // flash/live.cramfs are removed, and no kvd.cramfs.new remains.
  put("/flash/kvd.cramfs", std::string(5000, 'o'));
  put("/flash/live.cramfs", "older");
  put("/tmp/tmp.cramfs", "new image");
  ASSERT_TRUE(mountRomfs());
  EXPECT_EQ(get("/flash/kvd.cramfs"), "new image");
  EXPECT_FALSE(exists("/tmp/tmp.cramfs"));
  EXPECT_FALSE(exists("/flash/live.cramfs"));
  EXPECT_FALSE(exists("/flash/kvd.cramfs.new"));

  // After unmountRomfs returns 0, the next mount attaches loop1 rather than reusing loop0, as the
  // log checks below show.
  EXPECT_EQ(unmountRomfs(), 0);
  ASSERT_TRUE(mountRomfs());
  const std::string log = get("/sim/system.log");
  EXPECT_NE(log.find("loop attach /dev/loop0 /flash/kvd.cramfs 0: ok"), std::string::npos) << log;
  EXPECT_NE(log.find("mount /dev/loop0 /romfs cramfs ro: ok"), std::string::npos);
  EXPECT_NE(log.find("umount /romfs"), std::string::npos);
  EXPECT_NE(log.find("loop detach /dev/loop0"), std::string::npos);
  EXPECT_NE(log.find("loop attach /dev/loop1"), std::string::npos);

  // No mount point: the mount fails and the device is detached again.
  rmdir(path("/romfs").c_str());
  EXPECT_FALSE(mountRomfs());
  EXPECT_NE(get("/sim/system.log").find("loop detach /dev/loop2"), std::string::npos);
}

// When the image cannot be replaced, the pending image in tmp must survive.
TEST_F(Root, FailedImageCopyKeepsThePendingImage) {
  put("/flash/kvd.cramfs", "current");
  put("/tmp/tmp.cramfs", "new image");
  chmod(path("/flash").c_str(), 0555);
  chmod(path("/flash/kvd.cramfs").c_str(), 0444);
  if (access(path("/flash/kvd.cramfs").c_str(), W_OK) == 0) {
    // Root ignores permission bits: make the copy fail by a directory in the image's place.
    chmod(path("/flash").c_str(), 0755);
    unlink(path("/flash/kvd.cramfs").c_str());
    mkdir(path("/flash/kvd.cramfs").c_str(), 0755);
  }
  // Only the surviving tmp image matters here, so the result is not checked.
  mountRomfs();
  EXPECT_EQ(get("/tmp/tmp.cramfs"), "new image");
  // Write permission is restored so that teardown's rm -rf can empty flash.
  chmod(path("/flash").c_str(), 0755);
}

// In simulation writeProcValue places the proc/sys and var paths under the root and returns 0, and
// it returns a negative value when the directory is missing. systemPath returns the arp_ignore
// path unchanged.
TEST_F(Root, KernelTunablesGoUnderTheRootInSimulation) {
  ASSERT_EQ(platform::writeProcValue("/proc/sys/vm/dirty_expire_centisecs", "100"), 0);
  EXPECT_EQ(get("/proc/sys/vm/dirty_expire_centisecs"), "100");
  ASSERT_EQ(platform::writeProcValue("/var/crashes", "3"), 0);
  EXPECT_EQ(get("/var/crashes"), "3");
  EXPECT_EQ(platform::systemPath("/proc/sys/net/ipv4/conf/all/arp_ignore"),
            "/proc/sys/net/ipv4/conf/all/arp_ignore");
  EXPECT_LT(platform::writeProcValue("/nodir/file", "1"), 0);
}

}  // namespace
