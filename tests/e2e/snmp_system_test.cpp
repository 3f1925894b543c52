// The system MIB of the daemon's agent with the net-snmp tools from the peer namespace: the
// system action (restart, factory reset, values that do nothing, a value of the wrong type) and
// prtGeneralReset.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "snmp_fixture.h"
#include "testbed.h"

namespace {

using testbed::Daemon;
using testbed::Testbed;

constexpr const char* kAction = ".1.3.6.1.4.1.32473.2.8.1.0";

class SnmpSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testbed::available()) GTEST_SKIP() << "needs root and network namespaces";
    tools_.reset();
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
    daemon_->waitExit();
  }

  // The tools from the peer with the test's community.
  snmpe2e::Reply get(const std::string& oid) { return tools().get(snmpe2e::community("lab"), oid); }
  snmpe2e::Reply set(const std::string& oid, char type, const std::string& value) {
    return tools().set(snmpe2e::community("lab"), {{oid, type, value}});
  }
  snmpe2e::Tools& tools() {
    if (!tools_) tools_ = std::make_unique<snmpe2e::Tools>(*bed_, bed_->path("/tools-snmp"));
    return *tools_;
  }

  std::unique_ptr<Testbed> bed_;
  std::unique_ptr<Daemon> daemon_;
  std::unique_ptr<snmpe2e::Tools> tools_;
  std::string params_;
};

TEST_F(SnmpSystemTest, ValuesThatDoNothingAndWrongTypes) {
  EXPECT_EQ(set(kAction, 'i', "11").status, 0);
  EXPECT_EQ(get(kAction).value(kAction), "0");
  EXPECT_EQ(set(kAction, 's', "10").error, "wrongType");
  const std::string reset = ".1.3.6.1.2.1.43.5.1.1.3.1";
  EXPECT_EQ(get(reset).value(reset), "3");
  EXPECT_EQ(set(reset, 'i', "4").status, 0);
  const std::string mac = ".1.3.6.1.4.1.32473.2.1.3.0";
  EXPECT_EQ(get(mac).value(mac), "02 4B 7D 10 96 08 ");  // as the tools print six bytes
  // The daemon still runs and the parameter file is as it was.
  EXPECT_EQ(get(".1.3.6.1.2.1.1.2.0").status, 0);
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
    const snmpe2e::Reply reply = set(kAction, 'i', std::to_string(c.value));
    EXPECT_EQ(reply.status, 0) << reply.text;
    EXPECT_EQ(daemon_->waitExit(), 0) << daemon_->errorText();
    daemon_.reset();
    EXPECT_EQ(access(bed_->path("/etc/params.dat").c_str(), F_OK) == 0, c.fileKept);
    if (c.fileKept) {
      EXPECT_EQ(testbed::readFile(bed_->path("/etc/params.dat")), params_);
    }
  }
}

}  // namespace
