// The parameter file: reading, the exact save format, the SD copy, factory reset, and that a
// save never leaves a cut or mixed file (killed saves, a full file system, concurrent saves).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/param_testing.h"
#include "params/param.h"
#include "params/product.h"
#include "params/table.h"
#include "platform/failpoint.h"

namespace {

using kvdtest::readFile;
using kvdtest::TempRoot;
using kvdtest::writeFile;

// KVD_SOURCE_DIR comes from the build, so the input and golden files are found in the source tree,
// not in the build directory.
const std::string kData = std::string(KVD_SOURCE_DIR) + "/tests/params/data/";

// Each test works in its own TempRoot with the table built for model dyr-d4. root(path) maps an
// absolute device path into that root, and the model decides which parameters exist (dyr_sec_9
// does not).
class FileTest : public testing::Test {
 protected:
  void SetUp() override { kvdtest::buildForModel(table, root, "dyr-d4"); }
  std::string text(const char* name) { return table.findAny(name)->text(); }
  TempRoot root;
  ParamTable table;
};

TEST_F(FileTest, ReadsBlanksCrlfAndSkipsBadLines) {
  FILE* file = fopen((kData + "read_cases.dat").c_str(), "r");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(table.read(file, false), 1);
  fclose(file);
  EXPECT_EQ(text("autoSync"), "off");
  EXPECT_EQ(text("sys_name"), "Lab-1");
  EXPECT_EQ(text("sys_contact"), "");              // no '='
  EXPECT_EQ(text("dyr_tag_1"), "");                // over-long line skipped whole ...
  EXPECT_EQ(text("ip_addr"), "0.0.0.0");           // ... and its tail is no line of its own
  EXPECT_EQ(text("snmpv1_community"), "");         // an empty value is a value
  EXPECT_EQ(text("ntp_update"), "1024");           // but not for a range without 0
  EXPECT_EQ(text("wifi_mode"), "adhoc");           // nor for a list
  EXPECT_EQ(text("ip_gate"), "192.168.1.1");
  EXPECT_EQ(text("dns_domain"), "example.org");
  EXPECT_EQ(text("dyr_port"), "9300");
  EXPECT_EQ(text("ntp_tzone"), "EST/EDT (US)");    // last line without line end
}

// read's result here is 1 only when a line set a parameter this model has. Unknown names, a
// rejected value and parameters absent on dyr-d4 all leave it 0, and the absent one keeps its
// value. Leading blanks before a name are accepted.
TEST_F(FileTest, ReadResultAndAbsentParameters) {
  auto readText = [&](const std::string& content, bool imported) {
    FILE* f = fmemopen(const_cast<char*>(content.data()), content.size(), "r");
    const int r = table.read(f, imported);
    fclose(f);
    return r;
  };
  EXPECT_EQ(readText("unknown = 1\nntp_update = 5\n", false), 0);
  EXPECT_EQ(readText(" dyr_sec_9 = on\n relay_on = on\n", false), 0);  // absent on this model
  EXPECT_TRUE(table.findAny("dyr_sec_9")->isOff());
  EXPECT_EQ(readText(" dyr_sec_4 = on\n", true), 1);
  EXPECT_EQ(readText("", false), 0);
}

// Setting KVD_WRITE_GOLDEN rewrites the golden file from the current output before the comparison,
// so such a run always passes. It is for regenerating only. A second save must give the same
// bytes, so output is deterministic.
TEST_F(FileTest, SaveMatchesTheGoldenFileByteForByte) {
  const struct {
    const char* name;
    const char* value;
  } changes[] = {
      {"sys_name", "Lab 1 / rack 7"}, {"admin_pwd", "secret99"}, {"hw_filter_2", "00:1b:22:33:44:55"},
      {"ipv6_addr", "fd00::17"},      {"ntp_tzone", "JST"},       {"dyr_keyval_3", "k=v = w"},
      {"life", "17"},                 {"autoSync", "off"},
  };
  for (const auto& c : changes) ASSERT_NE(table.findAny(c.name)->setFromString(c.value, -1), 0) << c.name;
  ASSERT_EQ(table.save(), 0);
  const std::string saved = readFile(root("/etc/params.dat"));
  if (getenv("KVD_WRITE_GOLDEN")) writeFile(kData + "golden_save.dat", saved);
  EXPECT_EQ(saved, readFile(kData + "golden_save.dat"));
  ASSERT_EQ(table.save(), 0);
  EXPECT_EQ(readFile(root("/etc/params.dat")), saved);

  // The saved file must be private (0600), and no temporary file may outlive a successful save.
  struct stat st;
  ASSERT_EQ(stat(root("/etc/params.dat").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(root("/etc/params.dat.tmp")));

  // What was saved reads back to the same file.
  ParamTable copy;
  // The copy is built for the same model before loading; otherwise model-only parameters would be
  // missing and the re-saved file would differ.
  root.useModel("dyr-d4");
  copy.build();
  EXPECT_EQ(copy.load(), 1);
  setRuntimeEnv(copy);
  ASSERT_EQ(copy.save("/etc/copy.dat"), 0);
  EXPECT_EQ(readFile(root("/etc/copy.dat")), saved);
}

TEST_F(FileTest, SaveFailsWhenTheDirectoryIsMissing) {
  EXPECT_EQ(table.save("/nonexistent/params.dat"), -1);
}

// With the rename fail point armed, the save reports -1, but the old file stays byte for byte and
// the temporary is removed. Disarming before the checks lets the last save prove that the failure
// did not stick.
TEST_F(FileTest, FailedRenameKeepsTheOldFileAndLeavesNoTemporary) {
  ASSERT_EQ(table.save(), 0);
  const std::string before = readFile(root("/etc/params.dat"));
  table.find("ip_addr")->setFromString("10.1.2.3", -1);
  platform::armFailPoint("file.rename");
  EXPECT_EQ(table.save(), -1);
  platform::disarmFailPoints();
  EXPECT_EQ(readFile(root("/etc/params.dat")), before);
  EXPECT_FALSE(std::filesystem::exists(root("/etc/params.dat.tmp")));
  ASSERT_EQ(table.save(), 0);  // the next save goes through
  EXPECT_NE(readFile(root("/etc/params.dat")), before);
}

// The mirror callbacks are capture-less lambdas, so the state they read and count lives in
// statics. With state 3 and autoSync on, a save copies the file and calls the banner once. State 2
// or autoSync off writes no copy. A missing slot directory makes the save return -1 after the main
// file was already written.
TEST_F(FileTest, MirrorsToTheSdCard) {
  static int banners;
  static int sdState;
  banners = 0;
  sdState = 3;
  table.setSaveMirror({[] { return sdState == 3; }, [] { ++banners; }});
  ASSERT_EQ(table.save(), 0);
  EXPECT_EQ(readFile(root("/var/slot1/params.dat")), readFile(root("/etc/params.dat")));
  EXPECT_EQ(banners, 1);

  std::filesystem::remove(root("/var/slot1/params.dat"));
  sdState = 2;  // read-only card
  ASSERT_EQ(table.save(), 0);
  EXPECT_FALSE(std::filesystem::exists(root("/var/slot1/params.dat")));

  sdState = 3;
  table.findAny("autoSync")->set("off", -1);
  ASSERT_EQ(table.save(), 0);
  EXPECT_FALSE(std::filesystem::exists(root("/var/slot1/params.dat")));

  table.findAny("autoSync")->set("on", -1);
  std::filesystem::remove_all(root("/var/slot1"));
  EXPECT_EQ(table.save(), -1);  // the main file is written, the copy failed
  EXPECT_TRUE(std::filesystem::exists(root("/etc/params.dat")));
}

// After deleteFile, the main file is gone and the card copy is kept as params.bup. Later saves,
// direct or through applyAndSaveParams, report success yet write neither file. A second deleteFile
// returns 0 since nothing is left to delete.
TEST_F(FileTest, FactoryResetIsNotUndoneByALaterSave) {
  static int sdState = 3;
  table.setSaveMirror({[] { return sdState == 3; }, nullptr});
  ASSERT_EQ(table.save(), 0);
  ASSERT_TRUE(std::filesystem::exists(root("/var/slot1/params.dat")));
  EXPECT_EQ(table.deleteFile(), 1);
  EXPECT_FALSE(std::filesystem::exists(root("/etc/params.dat")));
  EXPECT_TRUE(std::filesystem::exists(root("/var/slot1/params.bup")));
  table.findAny("sys_name")->set("after reset", -1);
  EXPECT_EQ(applyAndSaveParams(table), 131);
  EXPECT_EQ(table.save(), 0);
  EXPECT_FALSE(std::filesystem::exists(root("/etc/params.dat")));
  EXPECT_FALSE(std::filesystem::exists(root("/var/slot1/params.dat")));
  EXPECT_EQ(table.deleteFile(), 0);
}

// On load, any_name "switchon" turns sessKeys on and resets any_name to "User". This happens even
// when the file is missing, where load returns 0. If sessKeys is already on, any_name is left as
// it was.
TEST_F(FileTest, LoadMigratesTheOldSessionKeySetting) {
  writeFile(root("/etc/params.dat"), " any_name = switchon\n");
  EXPECT_EQ(table.load(), 1);
  EXPECT_TRUE(table.findAny("sessKeys")->isOn());
  EXPECT_EQ(text("any_name"), "User");

  ParamTable other;
  other.build();
  other.findAny("any_name")->set("switchon", -1);
  EXPECT_EQ(other.load("/etc/missing.dat"), 0);  // the migration runs without a file too
  EXPECT_TRUE(other.findAny("sessKeys")->isOn());

  ParamTable keep;
  keep.build();
  keep.findAny("sessKeys")->set("on", -1);
  keep.findAny("any_name")->set("switchon", -1);
  keep.load("/etc/missing.dat");
  EXPECT_EQ(keep.findAny("any_name")->text(), "switchon");
}

// loadFromFd closes the descriptor and sets it to -1 whether or not a parameter changed, and also
// when the descriptor is not readable as a stream. A negative descriptor gives -1 and is left
// untouched.
TEST_F(FileTest, LoadFromDescriptor) {
  writeFile(root("/upload.dat"), "what = ever\nnothing = here\n");
  int fd = open(root("/upload.dat").c_str(), O_RDONLY);
  EXPECT_EQ(table.loadFromFd(&fd), 0);
  EXPECT_EQ(fd, -1);
  writeFile(root("/upload.dat"), " sys_name = uploaded\n");
  fd = open(root("/upload.dat").c_str(), O_RDONLY);
  EXPECT_EQ(table.loadFromFd(&fd), 1);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(text("sys_name"), "uploaded");
  fd = -5;
  EXPECT_EQ(table.loadFromFd(&fd), -1);
  EXPECT_EQ(fd, -5);
  fd = open(root("/upload.dat").c_str(), O_WRONLY);  // not readable as a stream
  EXPECT_EQ(table.loadFromFd(&fd), -1);
  EXPECT_EQ(fd, -1);
}

// ---------------------------------------------------------------------------------------------
// Crash safety

TEST_F(FileTest, SavesKilledAtRandomMomentsLeaveTheOldOrTheNewFile) {
  // The two saved files a and b differ in size, so a cut or mixed write cannot match either by
  // accident.
  Param* value = table.findAny("auth_wpa_addon");
  const std::string shortValue = "a";
  const std::string longValue(256, 'b');
  value->set(shortValue.c_str(), -1);
  ASSERT_EQ(table.save(), 0);
  const std::string a = readFile(root("/etc/params.dat"));
  value->set(longValue.c_str(), -1);
  ASSERT_EQ(table.save(), 0);
  const std::string b = readFile(root("/etc/params.dat"));
  ASSERT_NE(a.size(), b.size());

  // The fixed seed makes the kill delays, 0.5 to 15 ms, the same on every run. The child saves
  // forever, alternating long and short values, until SIGKILL, and the file on disk must then be
  // exactly a or b.
  std::mt19937 random(12345);
  int sawA = 0;
  int sawB = 0;
  for (int round = 0; round < 60; ++round) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0;; ++i) {
        value->set(i % 2 ? shortValue.c_str() : longValue.c_str(), -1);
        table.save();
      }
    }
    usleep(std::uniform_int_distribution<useconds_t>(500, 15000)(random));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    const std::string now = readFile(root("/etc/params.dat"));
    ASSERT_TRUE(now == a || now == b) << "round " << round << ": " << now.size() << " bytes";
    (now == a ? sawA : sawB)++;
  }
  EXPECT_GT(sawA + sawB, 0);
  // The next save of a fresh process replaces a left-over temporary file.
  ASSERT_EQ(table.save(), 0);
  EXPECT_FALSE(std::filesystem::exists(root("/etc/params.dat.tmp")));
}

// The child exits with 77 when it cannot get a private mount namespace, which skips the test. Exit
// codes 1 to 6 name the step that failed.
TEST_F(FileTest, FullFileSystemKeepsTheOldFile) {
  // A small tmpfs over etc/ in a private mount namespace of a child process; the mount goes
  // away with the child.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const std::string etc = root("/etc");
    // Marking / recursively private first keeps the tmpfs mount from propagating to the parent's
    // namespace.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", etc.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0)
      _exit(77);
    if (table.save() != 0) _exit(1);
    const std::string old = readFile(root("/etc/params.dat"));
    const int filler = open((etc + "/filler").c_str(), O_WRONLY | O_CREAT, 0600);
    const std::string block(4096, 'f');
    // Writing 4 KiB blocks until write fails fills the 64 KiB tmpfs, so the following larger save
    // runs out of space.
    while (write(filler, block.data(), block.size()) > 0) {
    }
    close(filler);
    table.findAny("auth_wpa_addon")->set(std::string(200, 'n').c_str(), -1);
    if (table.save() != -1) _exit(2);
    if (readFile(root("/etc/params.dat")) != old) _exit(3);
    if (std::filesystem::exists(etc + "/params.dat.tmp")) _exit(4);
    unlink((etc + "/filler").c_str());
    if (table.save() != 0) _exit(5);  // with room again, the save goes through
    if (readFile(root("/etc/params.dat")) == old) _exit(6);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace for a tmpfs here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failed step " << WEXITSTATUS(status);
  // The filler lived only on the child's tmpfs, so it must not exist in the real directory.
  EXPECT_FALSE(std::filesystem::exists(root("/etc/filler")));
}

// Each thread owns one ip_filter parameter and saves 25 times. Concurrent saves must never fail,
// and the final file must equal a fresh save of memory. Every parameter must hold its last value,
// index 24, e.g. "10.3.24.*" for thread 3.
TEST_F(FileTest, EightThreadsSavingLeaveOneValidFileThatMatchesMemory) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      Param* mine = table.findAny(("ip_filter_" + std::to_string(t + 1)).c_str());
      for (int i = 0; i < 25; ++i) {
        const std::string value = "10." + std::to_string(t) + "." + std::to_string(i) + ".*";
        mine->set(value.c_str(), -1);
        if (table.save() != 0) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  ASSERT_EQ(table.save("/etc/expected.dat"), 0);
  EXPECT_EQ(readFile(root("/etc/params.dat")), readFile(root("/etc/expected.dat")));
  for (int t = 0; t < 8; ++t)
    EXPECT_EQ(text(("ip_filter_" + std::to_string(t + 1)).c_str()), "10." + std::to_string(t) + ".24.*");
}

}  // namespace
