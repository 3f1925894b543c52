/*
 * Checks that the SNMP daemon configuration written from the parameters holds exactly the lines
 * the switches imply, that it replaces the old file whole with owner-only permissions, and that a
 * failed write on a full file system changes nothing the caller had. A fixture builds the dyr-6004
 * parameter tree in a temporary root and sets the base switches. Each case applies its settings
 * through validate and then set, calls writeSnmpdConf and reads /var/snmpd.conf back. The trap
 * counters are seeded before each write, so the test can see which ones the write resets.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "mail/notify.h"
#include "snmp/config.h"
#include "tests/support/param_testing.h"

namespace {

using kvdtest::TempRoot;
using Settings = std::vector<std::pair<const char*, const char*>>;

// The lines after the trap destinations on the dyr-6004 fixture with an empty sys_name.
const std::string kSystemLines =
    "sysObjectID .1.3.6.1.4.1.32473.1.1\n"
    "sysName     ZAV109608\n"
    "sysDescr    ZAV DYR-6004; SN 15020230801008, HW 2.8, FW 12, SW 4.2.17\n";

class SnmpdConfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kvdtest::buildForModel(paramTable(), root_, "dyr-6004");
    // The port shows up as the "agentaddress udp:161" line in every expected file.
    snmpAgentPort = 161;
    // The switches every case starts from: SNMPv1 read-write only.
    apply({{"ipv6", "off"}, {"snmpv3", "off"}, {"snmpv1", "on"}, {"snmpv1_ronly", "off"},
           {"snmpv1_community", "public"}, {"trapto_1", "0.0.0.0"}, {"trapto_2", "0.0.0.0"}});
  }
  // ASSERT_* inside this void helper ends only the helper, not the calling test, but the failure
  // is still recorded; a setting that fails validation is never set.
  static void apply(const Settings& settings) {
    for (const auto& [name, value] : settings) {
      Param* param = paramTable().findAny(name);
      ASSERT_NE(param, nullptr) << name;
      ASSERT_EQ(param->validate(value), 1) << name << " = " << value;
      param->set(value, -1);
    }
  }
  std::string conf() const { return kvdtest::readFile(root_("/var/snmpd.conf")); }
  TempRoot root_;
};

TEST_F(SnmpdConfTest, FileHoldsExactlyTheConfiguredLines) {
  struct Case {
    const char* what;
    Settings settings;
    std::string expected;
    int counter1, counter2;
    bool trapSink;
  };
  // Lines that the base switches give: SNMPv1 with read-write community "public" on IPv4 only.
  const std::string v1 = "agentaddress udp:161\nrwcommunity  public\n";
  const std::vector<Case> cases = {
      {"v1 read-write only", {}, v1 + kSystemLines, -1, -1, false},
      {"ipv6 adds udp6 and community6",
       {{"ipv6", "on"}, {"snmpv1_ronly", "on"}},
       "agentaddress udp:161,udp6:161\nrocommunity  public\nrocommunity6 public\n" + kSystemLines,
       -1, -1, false},
      {"v3 users: auth and noauth",
       {{"snmpv1", "off"}, {"snmpv3", "on"}, {"admin_rights", "readwrite"},
        {"admin_name", "Admin"}, {"admin_pwd", "secret-1"}, {"admin_hash", "sha"},
        {"admin_cipher", "---"}, {"any_rights", "readonly"}, {"any_name", "User"},
        {"any_pwd", ""}, {"any_cipher", "aes"}},
       "agentaddress udp:161\n"
       "createUser Admin SHA 'secret-1'\nrwuser \"Admin\" auth\n"
       "createUser User\nrouser \"User\" noauth\n" + kSystemLines,
       -1, -1, false},
      {"v3 priv with an empty pass phrase; a user without rights or name is left out",
       {{"snmpv1", "off"}, {"snmpv3", "on"}, {"admin_rights", "readonly"},
        {"admin_name", "Admin"}, {"admin_pwd", "secret-1"}, {"admin_hash", "md5"},
        {"admin_cipher", "des"}, {"admin_passphrase", ""}, {"any_rights", "---"},
        {"any_name", "User"}},
       "agentaddress udp:161\n"
       "createUser Admin MD5 'secret-1' DES '' \nrouser \"Admin\" priv\n" + kSystemLines,
       -1, -1, false},
      {"v3 user with an empty name is left out",
       {{"snmpv1", "off"}, {"snmpv3", "on"}, {"admin_name", ""}, {"any_rights", "readwrite"},
        {"any_name", "Ops"}, {"any_pwd", "secret-22"}, {"any_hash", "md5"},
        {"any_cipher", "aes"}, {"any_passphrase", "phrase-22"}},
       "agentaddress udp:161\n"
       "createUser Ops MD5 'secret-22' AES 'phrase-22' \nrwuser \"Ops\" priv\n" + kSystemLines,
       -1, -1, false},
      {"trap destination 2 without community",
       {{"trapto_1", "198.51.100.7"}, {"trapcommu_1", "traps"}, {"trapto_2", "203.0.113.9"},
        {"trapcommu_2", ""}},
       v1 + "trapsink 198.51.100.7 traps\n" + kSystemLines, 0, -1, true},
      {"trap destination 1 without address",
       {{"trapto_1", "0.0.0.0"}, {"trapcommu_1", "traps"}, {"trapto_2", "203.0.113.9"},
        {"trapcommu_2", "other"}},
       v1 + "trapsink 203.0.113.9 other\n" + kSystemLines, -1, 0, true},
      {"name, contact and location",
       {{"sys_name", "lab-hub"}, {"sys_contact", "ops@example.org"}, {"sys_descr", "Rack 4"}},
       v1 + "sysObjectID .1.3.6.1.4.1.32473.1.1\nsysName     lab-hub\n" +
           kSystemLines.substr(kSystemLines.find("sysDescr")) +
           "sysContact  ops@example.org\nsysLocation Rack 4\n",
       -1, -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // SetUp runs again so that each case starts from the base switches rather than from the
    // previous case's settings.
    SetUp();
    apply(c.settings);
    // Seeded with 5 so that both outcomes, 0 and -1, differ from the value the write started from.
    notifyCounters.trapsSent[0] = 5;
    notifyCounters.trapsSent[1] = 5;
    bool trapSink = false;
    // A return of 1 means the file was written; the full file system check below expects 0 on
    // failure.
    ASSERT_EQ(writeSnmpdConf(&trapSink), 1);
    EXPECT_EQ(conf(), c.expected);
    EXPECT_EQ(notifyCounters.trapsSent[0].load(), c.counter1);
    EXPECT_EQ(notifyCounters.trapsSent[1].load(), c.counter2);
    EXPECT_EQ(trapSink, c.trapSink);
  }
}

TEST_F(SnmpdConfTest, FileIsReplacedWholeForTheOwnerOnly) {
  // A 4096-byte file of 'x' with mode 0644: if the new, shorter content were written over it in
  // place, trailing 'x' bytes would remain.
  kvdtest::writeFile(root_("/var/snmpd.conf"), std::string(4096, 'x'));
  chmod(root_("/var/snmpd.conf").c_str(), 0644);
  apply({{"trapto_1", "198.51.100.7"}, {"trapcommu_1", "traps"}});
  // The flag starts true, so the check after the write only shows that the write does not clear
  // it.
  bool trapSink = true;
  ASSERT_EQ(writeSnmpdConf(&trapSink), 1);
  EXPECT_TRUE(trapSink);
  struct stat st;
  ASSERT_EQ(stat(root_("/var/snmpd.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(conf().find('x'), std::string::npos);
  // A second write without a destination never clears the caller's flag.
  apply({{"trapto_1", "0.0.0.0"}});
  ASSERT_EQ(writeSnmpdConf(&trapSink), 1);
  EXPECT_TRUE(trapSink);
  EXPECT_EQ(notifyCounters.trapsSent[0].load(), -1);
  // Counting the directory entries shows that no temporary file is left beside the result.
  const auto entries = std::distance(std::filesystem::directory_iterator(root_("/var")),
                                     std::filesystem::directory_iterator());
  EXPECT_EQ(entries, 2);  // slot1/ and snmpd.conf: no temporary left behind
}

// In a child with its own mount namespace, /var of the root is a tiny tmpfs that is full: the
// write fails and nothing of what the caller had changes. The child's exit status names the
// first check that failed.
int writeOnFullFileSystem(const TempRoot& root) {
  // Return values 10 to 13 mean the environment could not be prepared; 20 to 24 name the check
  // that failed.
  if (unshare(CLONE_NEWNS) != 0) return 10;
  // Making every mount private keeps the tmpfs below from propagating into the parent's namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 11;
  const std::string var = root("/var");
  // An 8 KiB tmpfs over the root's /var, small enough to fill in a few blocks.
  if (mount("tmpfs", var.c_str(), "tmpfs", 0, "size=8k,mode=0755") != 0) return 12;
  const std::string old = "agentaddress udp:161\n";
  kvdtest::writeFile(var + "/snmpd.conf", old);
  FILE* filler = fopen((var + "/filler").c_str(), "w");
  if (!filler) return 13;
  const std::string block(512, 'f');
  // fwrite only buffers, so the full disk shows up on fflush; the loop stops at the first short
  // write or failed flush, when no free space is left.
  while (fwrite(block.data(), 1, block.size(), filler) == block.size() && fflush(filler) == 0) {
  }
  fclose(filler);
  // Seeded with 7 so that any reset to 0 or -1 by a failed write would be seen.
  notifyCounters.trapsSent[0] = 7;
  notifyCounters.trapsSent[1] = 7;
  bool trapSink = false;
  // The write must report failure (0) rather than success.
  if (writeSnmpdConf(&trapSink) != 0) return 20;
  if (kvdtest::readFile(var + "/snmpd.conf") != old) return 21;
  if (notifyCounters.trapsSent[0] != 7 || notifyCounters.trapsSent[1] != 7) return 22;
  if (trapSink) return 23;
  int entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(var)) {
    (void)entry;
    ++entries;
  }
  if (entries != 2) return 24;  // snmpd.conf and filler: the temporary was removed
  return 0;
}

TEST_F(SnmpdConfTest, FullFileSystemKeepsOldFileCountersAndFlag) {
  // unshare and mount need root; without it the test is skipped rather than failed.
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  apply({{"trapto_1", "198.51.100.7"}, {"trapcommu_1", "traps"}});
  // The fork keeps the namespace and the mount inside the child, leaving the test process's view
  // of the file system unchanged.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // _exit hands the check's number back as the exit status without running the test framework's
  // exit handlers in the child.
  if (child == 0) _exit(writeOnFullFileSystem(root_));
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // A child killed by a signal fails here rather than being read as an exit status.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
