// The update task: the state sequence of the update types, the firmware copy onto the partition
// with its refusals and failures, the task start on a receiver's claim, and the state text.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/failpoint.h"
#include "runtime/shutdown.h"
#include "security/update.h"
#include "tests/support/param_testing.h"
#include "tests/support/task_helpers.h"
#include "tests/support/update_testing.h"

namespace {

using kvdtest::TempRoot;

std::mutex statesLock;
std::vector<int> states;

void recordState(int state) {
  std::lock_guard guard(statesLock);
  states.push_back(state);
}

std::vector<int> recordedStates() {
  std::lock_guard guard(statesLock);
  return states;
}

constexpr size_t kPartitionSize = 256 * 1024;

// A test root with the identity of a model (compat 0x40080, level 3, software id 7), a
// partition file of kPartitionSize bytes of 0xAA, and the update file as the receivers claim it.
class UpdateTaskTest : public testing::Test {
 protected:
  void SetUp() override {
    root.useModel("dyr-d4");
    std::filesystem::create_directories(root("/dev"));
    makePartition(kPartitionSize);
    setUpdateState(kUpdateIdle);
    setUpdateError(0);
    setUpdatePercent(0);
    stopState.restartAction.store(kRestartNone);
    {
      std::lock_guard guard(statesLock);
      states.clear();
    }
    setUpdateStateObserver(recordState);
  }
  void TearDown() override {
    setUpdateStateObserver(nullptr);
    platform::disarmFailPoints();
    setUpdateState(kUpdateIdle);
    stopState.restartAction.store(kRestartNone);
  }

  void makePartition(size_t size) {
    kvdtest::writeFile(root("/dev/mtdblock2").c_str(), std::string(size, '\xAA'));
  }
  std::string partition() const { return kvdtest::readFile(root("/dev/mtdblock2")); }

  // Writes an update file of the type with a payload of size bytes; returns its content.
  std::string makeUpdate(uint32_t type, size_t size, uint32_t compat = 0x40080, int crcDelta = 0) {
    const std::string file = kvdtest::updateFileContent(type, size, compat, crcDelta);
    kvdtest::writeFile(root("/tmp-update.bin"), file);
    return file;
  }

  // Claims the update file as a receiver does and hands it to a task; waits until the task is
  // gone. The task's start result.
  int runUpdate() {
    const int fd = open(root("/tmp-update.bin").c_str(), O_RDONLY);
    EXPECT_EQ(precheckUpdateFile(fd), 0);
    const int id = startUpdateTask(fd, false);
    EXPECT_TRUE(waitForNoTasks());
    EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "the update file is left open";
    return id;
  }

  TempRoot root;
};

TEST_F(UpdateTaskTest, FirmwareIsWrittenWithItsHeader) {
  const std::string file = makeUpdate(kUpdateTypeFirmware, 100 * 1024 + 3);
  EXPECT_GT(runUpdate(), 0);
  EXPECT_EQ(recordedStates(), (std::vector<int>{kUpdateVerifying, kUpdateWorking,
                                               kUpdateWaitingRestart, kUpdateRestarting}));
  EXPECT_EQ(updateError(), 0);
  EXPECT_EQ(updatePercent(), 100);
  EXPECT_EQ(stopState.restartAction.load(), kRestartDevice);
  const std::string written = partition();
  ASSERT_EQ(written.size(), kPartitionSize) << "the partition keeps its size";
  EXPECT_TRUE(written.compare(0, file.size(), file) == 0);
  EXPECT_EQ(written.find_first_not_of('\xAA', file.size()), std::string::npos);
}

TEST_F(UpdateTaskTest, SerbAndFpgaWriteNothing) {
  for (uint32_t type : {kUpdateTypeSerb, kUpdateTypeFpga}) {
    setUpdateState(kUpdateIdle);  // as the restart after the previous one would
    {
      std::lock_guard guard(statesLock);
      states.clear();
    }
    makeUpdate(type, 5000, 0);
    EXPECT_GT(runUpdate(), 0);
    EXPECT_EQ(recordedStates(), (std::vector<int>{kUpdateVerifying, kUpdateWorking,
                                                 kUpdateWaitingRestart, kUpdateRestarting}));
    EXPECT_EQ(partition(), std::string(kPartitionSize, '\xAA'));
    EXPECT_EQ(stopState.restartAction.load(), kRestartNone);
  }
}

// Every failure ends in state 1 with its code, leaves no restart status and, before the copy,
// the partition as it was.
TEST_F(UpdateTaskTest, FirmwareFailures) {
  struct Case {
    const char* what;
    size_t image;
    uint32_t compat;
    int crcDelta;
    size_t partitionSize;  // 0: no partition
    const char* point;
    int skip;
    int error;
    bool untouched;
  };
  const Case cases[] = {
      {"bad checksum", 4096, 0x40080, 1, kPartitionSize, nullptr, 0, kUpdateErrorFile, true},
      {"foreign compat id", 4096, 0x80, 0, kPartitionSize, nullptr, 0, kUpdateRefused, true},
      {"larger than the partition", kPartitionSize - 127, 0x40080, 0, kPartitionSize, nullptr, 0,
       kUpdateRefused, true},
      {"missing partition", 4096, 0x40080, 0, 0, nullptr, 0, kUpdateErrorDevice, true},
      {"write failure at half", 128 * 1024, 0x40080, 0, kPartitionSize, "flash.write", 4,
       kUpdateErrorDevice, false},
      {"lost write", 128 * 1024, 0x40080, 0, kPartitionSize, "flash.lost", 2, kUpdateErrorDevice,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.partitionSize)
      makePartition(c.partitionSize);
    else
      unlink(root("/dev/mtdblock2").c_str());
    makeUpdate(kUpdateTypeFirmware, c.image, c.compat, c.crcDelta);
    if (c.point) platform::armFailPoint(c.point, 1, c.skip);
    runUpdate();
    platform::disarmFailPoints();
    EXPECT_EQ(updateState(), kUpdateFailed);
    EXPECT_EQ(updateError(), c.error);
    EXPECT_EQ(stopState.restartAction.load(), kRestartNone);
    if (!c.partitionSize) {
      EXPECT_NE(access(root("/dev/mtdblock2").c_str(), F_OK), 0) << "a partition was created";
    } else if (c.untouched) {
      EXPECT_EQ(partition(), std::string(c.partitionSize, '\xAA'));
    } else {
      EXPECT_EQ(partition().size(), c.partitionSize);
    }
    if (c.point && std::string(c.point) == "flash.write") {
      EXPECT_GT(updatePercent(), 0);
      EXPECT_LT(updatePercent(), 100);
    }
  }
}

TEST_F(UpdateTaskTest, ClaimIsGivenBackWhenTheTaskCannotStart) {
  makeUpdate(kUpdateTypeFirmware, 4096);
  const int fd = open(root("/tmp-update.bin").c_str(), O_RDONLY);
  ASSERT_EQ(precheckUpdateFile(fd), 0);
  platform::armFailPoint("task.start");
  EXPECT_EQ(startUpdateTask(fd, true), -1);
  EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "the update file is left open";
  EXPECT_EQ(updateState(), kUpdateIdle);
  EXPECT_TRUE(waitForNoTasks());

  // Without a claim the task leaves the state and the partition alone.
  const int unclaimed = open(root("/tmp-update.bin").c_str(), O_RDONLY);
  EXPECT_GT(startUpdateTask(unclaimed, false), 0);
  EXPECT_TRUE(waitForNoTasks());
  EXPECT_EQ(updateState(), kUpdateIdle);
  EXPECT_TRUE(recordedStates().empty());
  EXPECT_EQ(partition(), std::string(kPartitionSize, '\xAA'));
}

TEST(UpdateStateText, TextsAndFitRule) {
  struct Case {
    int state;
    const char* text;
  };
  setUpdateError(255);
  setUpdatePercent(50);
  const Case cases[] = {
      {kUpdateIdle, "Prenatal"},     {kUpdateFailed, "Error:255 Done:50"},
      {kUpdateAlive, "Alive"},       {kUpdateVerifying, "Verifying"},
      {kUpdateWorking, "Working"},   {kUpdateWaitingRestart, "Waiting for Restart"},
      {kUpdateRestarting, "Restart"}, {7, "Unexpected!?"},
      {-1, "Unexpected!?"},
  };
  for (const Case& c : cases) {
    setUpdateState(c.state);
    char buffer[40];
    EXPECT_EQ(updateStateText(buffer, sizeof buffer), static_cast<int>(strlen(c.text)));
    EXPECT_STREQ(buffer, c.text);
    // One byte too few (and below 33 for the error text): nothing is written.
    const size_t tight = c.state == kUpdateFailed ? 32 : strlen(c.text);
    memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(updateStateText(buffer, tight), 0) << c.text;
    EXPECT_EQ(buffer[0], 'x') << c.text;
  }
  setUpdateState(kUpdateFailed);
  char exact[33];
  EXPECT_EQ(updateStateText(exact, sizeof exact), 17);
  setUpdateState(kUpdateIdle);
  setUpdateError(0);
  setUpdatePercent(0);
}

}  // namespace
