// The system MIB of the daemon's agent with the net-snmp tools from the peer namespace: the
// system action (restart, factory reset, values that do nothing, a value of the wrong type) and
// prtGeneralReset.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "testbed.h"

namespace {

using testbed::Daemon;
using testbed::Testbed;

constexpr const char* kDut = "198.51.100.1";
constexpr const char* kAction = "1.3.6.1.4.1.32473.2.8.1.0";

class SnmpSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testbed::available()) GTEST_SKIP() << "needs root and network namespaces";
    bed_ = std::make_unique<Testbed>("dyr-6004");
    ASSERT_TRUE(bed_->ok());
    bed_->writeParams({{"snmpv1", "on"}, {"snmpv1_ronly", "off"}, {"snmpv1_community", "lab"}});
    daemon_ = std::make_unique<Daemon>(*bed_);
    ASSERT_GT(daemon_->start(), 0);
    ASSERT_TRUE(daemon_->waitForError("NET-SNMP version", 20000))
        << daemon_->errorText() << daemon_->outputText();
    // The file as the daemon wrote it at start.
    params_ = testbed::readFile(bed_->path("/etc/params.dat"));
  }
  void TearDown() override {
    if (!daemon_) return;
    daemon_->signal(SIGTERM);
    daemon_->waitExit(10000);
  }

  // Runs an SNMP tool from the peer against the device; its exit status, its output in *out.
  int tool(const std::string& name, const std::string& arguments, std::string* out = nullptr) {
    const std::string state = bed_->path("/tools-snmp");
    const std::string command = "mkdir -p " + state + " && env SNMP_PERSISTENT_DIR=" + state +
                                " SNMPCONFPATH=" + state + " MIBS= " + name + " -v2c -c lab -On -t 1 -r 2 " + kDut + " " +
                                arguments + " 2>&1";
    std::string output;
    const int status = bed_->run("peer", command, &output);
    if (out) *out = output;
    return status;
  }

  std::unique_ptr<Testbed> bed_;
  std::unique_ptr<Daemon> daemon_;
  std::string params_;
};

TEST_F(SnmpSystemTest, ValuesThatDoNothingAndWrongTypes) {
  std::string out;
  EXPECT_EQ(tool("snmpset", std::string(kAction) + " i 11", &out), 0) << out;
  EXPECT_EQ(tool("snmpget", kAction, &out), 0);
  EXPECT_NE(out.find("INTEGER: 0"), std::string::npos) << out;
  EXPECT_NE(tool("snmpset", std::string(kAction) + " s 10", &out), 0);
  EXPECT_NE(out.find("wrongType"), std::string::npos) << out;
  EXPECT_EQ(tool("snmpget", "1.3.6.1.2.1.43.5.1.1.3.1", &out), 0);
  EXPECT_NE(out.find("INTEGER: 3"), std::string::npos) << out;
  EXPECT_EQ(tool("snmpset", "1.3.6.1.2.1.43.5.1.1.3.1 i 4", &out), 0) << out;
  EXPECT_EQ(tool("snmpget", "1.3.6.1.4.1.32473.2.1.3.0", &out), 0);
  EXPECT_NE(out.find("Hex-STRING: 02 4B 7D 10 96 08"), std::string::npos) << out;
  // The daemon still runs and the parameter file is as it was.
  EXPECT_EQ(tool("snmpget", "1.3.6.1.2.1.1.2.0", &out), 0) << out;
  EXPECT_EQ(testbed::readFile(bed_->path("/etc/params.dat")), params_);
}

TEST_F(SnmpSystemTest, RestartAndFactoryReset) {
  struct Case {
    int value;
    bool fileKept;
  };
  for (const Case& c : {Case{10, true}, Case{9, false}}) {
    SCOPED_TRACE(c.value);
    if (!daemon_) SetUp();
    std::string out;
    EXPECT_EQ(tool("snmpset", std::string(kAction) + " i " + std::to_string(c.value), &out), 0)
        << out;
    EXPECT_EQ(daemon_->waitExit(20000), 0) << daemon_->errorText();
    daemon_.reset();
    EXPECT_EQ(access(bed_->path("/etc/params.dat").c_str(), F_OK) == 0, c.fileKept);
    if (c.fileKept) {
      EXPECT_EQ(testbed::readFile(bed_->path("/etc/params.dat")), params_);
    }
  }
}

}  // namespace
