// The front panel of the daemon in the test bed: buttons, the power-supply watch and the link code
// on the display model, and the status LED task on a model with the legacy LED driver.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "testbed.h"

namespace {

using testbed::Daemon;
using testbed::eventually;
using testbed::readFile;
using testbed::Testbed;

class FrontPanel : public ::testing::Test {
 protected:
  void start(const std::string& model) {
    if (!testbed::available()) GTEST_SKIP() << "needs root and network namespaces";
    bed_ = std::make_unique<Testbed>(model);
    ASSERT_TRUE(bed_->ok());
    daemon_ = std::make_unique<Daemon>(*bed_);
    ASSERT_GT(daemon_->start({{"KickOff", "0"}}), 0);
    ASSERT_TRUE(daemon_->waitForError("Master running on eth0")) << daemon_->errorText();
  }

  // Reads the whole log of the simulated GPIO device each time, so tests search it afresh for each
  // check and look for order with find, rfind and offsets.
  std::string gpioLog() const { return readFile(bed_->path("/sim/gpio.log")); }
  bool exists(const std::string& path) const { return access(bed_->path(path).c_str(), F_OK) == 0; }

  // Waits until the GPio task serves button 0 (its pipe exists and the thresholds are set).
  void waitForButtons() {
    // Both conditions are needed: the pipe alone can exist before the task reads from it, and a
    // press written too early is not counted.
    ASSERT_TRUE(eventually(
        [&] {
          struct stat st;
          return stat(bed_->path("/dev/button0").c_str(), &st) == 0 && S_ISFIFO(st.st_mode) &&
                 readFile(bed_->path("/sim/buttons.log")).find("thresholds") != std::string::npos;
        },
        10000))
        << daemon_->errorText();
  }

  // Each byte written to the button pipe is one press; the tests show '0' counted as a short press
  // and '1' as a long one.
  void press(const std::string& printfArguments) {
    ASSERT_EQ(bed_->run("dut", "printf " + printfArguments + " > " + bed_->path("/dev/button0")),
              0);
  }

  std::unique_ptr<Testbed> bed_;
  std::unique_ptr<Daemon> daemon_;
};

TEST_F(FrontPanel, LongPressRestoresTheFactorySettingsAndRestarts) {
  start("dyr-6004");
  ASSERT_TRUE(eventually([&] { return exists("/etc/params.dat"); }, 20000));
  waitForButtons();
  // Writes the two bytes '1' and '0', so the expected line counts one short and one long press
  // with button_cnt 2.
  press("10");
  EXPECT_TRUE(daemon_->waitForError("GPio: button 0: 1 short, 1 long press(es), button_cnt 2"))
      << daemon_->errorText();
  // On this model the long press ends the daemon with status 2, while the extended model below
  // exits with 0.
  EXPECT_EQ(daemon_->waitExit(), 2) << daemon_->errorText();
  EXPECT_FALSE(exists("/etc/params.dat")) << "the defaults apply at the next start";

  const std::string log = gpioLog();
  EXPECT_NE(log.find("pattern target=0x10000 value=0x1 mask=0x3 repeat=1 step=166 -> 0"),
            std::string::npos)
      << "line A of every port blinks";
  EXPECT_NE(log.find("clear 0x1 -> 0"), std::string::npos) << "a beep (the beeper is bit 0)";
  // The last six bytes must be exactly "close\n", which requires the log to hold at least six
  // characters.
  EXPECT_EQ(log.substr(log.size() - 6), "close\n") << "the exit closes the device last";
}

TEST_F(FrontPanel, LongPressOnTheExtendedModelLeavesTheRestartToItsScript) {
  start("dyr-d4");
  ASSERT_TRUE(eventually([&] { return exists("/etc/params.dat"); }, 20000));
  waitForButtons();
  press("1");
  EXPECT_TRUE(daemon_->waitForError("GPio: button 0: 0 short, 1 long press(es)"))
      << daemon_->errorText();
  EXPECT_EQ(daemon_->waitExit(), 0) << daemon_->errorText();
  EXPECT_FALSE(exists("/etc/params.dat"));
  EXPECT_NE(gpioLog().find("display \"RS\""), std::string::npos) << "the restart code";
}

TEST_F(FrontPanel, ShortPressesOnlyCount) {
  start("dyr-6004");
  waitForButtons();
  // The format zero-pads 0 to 32 digits, so 32 short presses reach the task and none is long.
  press("%032d 0");  // 32 bytes of '0'
  EXPECT_TRUE(daemon_->waitForError("GPio: button 0: 32 short, 0 long press(es), button_cnt 32"))
      << daemon_->errorText();
  // Gives a late reaction time to show before waitExit(0), which returns -1 at once while the
  // daemon still runs.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(daemon_->waitExit(0), -1) << "still running";
  EXPECT_TRUE(exists("/etc/params.dat"));
  daemon_->signal(SIGTERM);
  EXPECT_EQ(daemon_->waitExit(), 0) << daemon_->errorText();
}

TEST_F(FrontPanel, PowerSupplyWatchOnTheDisplayModel) {
  start("dyr-d4");
  const std::string defaultText = "display \"DS\"";
  ASSERT_TRUE(eventually([&] { return gpioLog().find(defaultText) != std::string::npos; }, 10000));

  // Rewriting the supply file changes what the power-supply watch reads on its next poll; the wait
  // allows 20 seconds for E.1 to appear.
  std::ofstream(bed_->path("/sim/gpio.supply")) << "1\n";  // supply 2 removed
  ASSERT_TRUE(
      eventually([&] { return gpioLog().find("display \"E.1\"") != std::string::npos; }, 20000));
  std::ofstream(bed_->path("/sim/gpio.supply")) << "3\n";
  ASSERT_TRUE(eventually(
      [&] {
        const std::string log = gpioLog();
        // Searching from the last E.1 entry counts only a default text shown after the error, not
        // the one logged at start.
        return log.find(defaultText, log.rfind("display \"E.1\"")) != std::string::npos;
      },
      20000));

  daemon_->signal(SIGTERM);
  EXPECT_EQ(daemon_->waitExit(), 0) << daemon_->errorText();
}

// The supervision loop's link watch puts E5 on the display when the cable goes.
TEST_F(FrontPanel, LinkCodeOnTheDisplayModel) {
  start("dyr-d4");
  ASSERT_TRUE(eventually([&] { return gpioLog().find("display \"DS\"") != std::string::npos; },
                         10000));
  EXPECT_EQ(gpioLog().find("display \"E5\""), std::string::npos);
  // Taking the peer's end of the link down makes eth0 lose its link, which the supervision loop
  // reports as E5.
  ASSERT_EQ(bed_->run("peer", "ip link set peer0 down"), 0);
  EXPECT_TRUE(
      eventually([&] { return gpioLog().find("display \"E5\"") != std::string::npos; }, 20000))
      << gpioLog();
  daemon_->signal(SIGTERM);
  EXPECT_EQ(daemon_->waitExit(), 0) << daemon_->errorText();
}

TEST_F(FrontPanel, LegacyLedModelRunsTheBlinker) {
  start("dyr-k3");
  // Once from the GPio task, once from main after it has waited for the driver generation.
  ASSERT_TRUE(eventually(
      [&] {
        const std::string log = gpioLog();
        // The second search starts one past the first match, so two separate writes of the same
        // value must be logged before the other value counts.
        const size_t first = log.find("legacy-led 0x228 -> 0");
        return first != std::string::npos &&
               log.find("legacy-led 0x228 -> 0", first + 1) != std::string::npos &&
               log.find("legacy-led 0x7000000 -> 0") != std::string::npos;
      },
      20000))
      << gpioLog();
  // The daemon must log its handler for this signal and keep running, since SIGTERM afterwards
  // still yields exit status 0.
  daemon_->signal(57);
  EXPECT_TRUE(daemon_->waitForError("testSigHandler(57)", 20000)) << daemon_->errorText();
  daemon_->signal(SIGTERM);
  EXPECT_EQ(daemon_->waitExit(), 0) << daemon_->errorText();
}

}  // namespace
