// The Blinker task over the simulated legacy LED driver: the pattern of each state, the switch
// at the next evaluation, the LED test of signal 57, a device attached through the USB table
// seam, and quitting.
#include "daemon/panel/blinker.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>

#include "daemon/panel/gpio.h"
#include "daemon/signals.h"
#include "gpio_testing.h"

namespace {

using gpiotest::eventually;
using platform::simGpio;

// The step sequences ledSteps shows for a link-local address (8 steps) and for a routable one (6
// steps).
constexpr const char* kLinkLocalPattern = "00010110";
constexpr const char* kAddressPattern = "000101";

// The LED steps sent so far, one '0' or '1' each.
std::string ledSteps() {
  std::string steps;
  // Any other legacy-led line shows up as '?', so no expected pattern can match it.
  for (const std::string& line : gpiotest::gpioLines("legacy-led ")) {
    if (line == "legacy-led 0x3000000 -> 0")
      steps += '0';
    else if (line == "legacy-led 0x7000000 -> 0")
      steps += '1';
    else
      steps += '?';
  }
  return steps;
}

bool waitForSteps(size_t count) {
  // The budget grows by 250 per step on top of 3000: 10 steps give 5500.
  return eventually([&] { return ledSteps().size() >= count; },
                    static_cast<int>(count) * 250 + 3000);
}

int attachedAtRecord6(int record, int item, char* buffer, int size) {
  // Answers only record 6, item 5, with "1"; every other query fails with -1.
  if (record != 6 || item != 5 || size < 2) return -1;
  buffer[0] = '1';
  buffer[1] = '\0';
  return 1;
}

class BlinkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.useModel("dyr-k3");
    device_ = std::make_unique<GpioDevice>(frontPanelModelOf(productInfo()));
    gpiotest::simulatePanel(device_->model());
    ASSERT_TRUE(device_->open());
    // The log is cleared so ledSteps counts only the task's steps.
    simGpio().clearLog();
  }

  void TearDown() override {
    if (taskId_ > 0) {
      EXPECT_TRUE(gpiotest::stopTask(taskId_));
    }
    // The hook is removed so a later test does not inherit an attached device.
    setUsbPortInfoHook(nullptr);
    device_->close();
  }

  void start() {
    auto* blinker = new Blinker(*device_, {&ledTestCount, installTestSignalHandler});
    taskId_ = blinker->start(kDefaultStack);
    ASSERT_GT(taskId_, 0);
  }

  gpiotest::SimRoot root_;
  std::unique_ptr<GpioDevice> device_;
  int taskId_ = -1;
};

TEST_F(BlinkerTest, RoutableAddressSwitchesThePatternAtTheNextEvaluation) {
  gpiotest::setParam("ip_addr", "169.254.3.4");
  start();
  ASSERT_TRUE(waitForSteps(10));
  // A 169.254 address selects the link-local pattern.
  EXPECT_EQ(ledSteps().substr(0, 8), kLinkLocalPattern);

  gpiotest::setParam("ip_addr", "198.51.100.7");
  const size_t changed = ledSteps().size();
  // Waits for the five steps before the next evaluation plus two full address patterns.
  ASSERT_TRUE(waitForSteps(changed + 5 + 12));
  const std::string steps = ledSteps();
  // The doubled pattern keeps a stray match inside the old pattern from counting as the switch.
  const size_t switched = steps.find(std::string(kAddressPattern) + kAddressPattern, changed);
  ASSERT_NE(switched, std::string::npos) << steps;
  EXPECT_LE(switched - changed, 5u) << "evaluated every fifth step: " << steps;
  // i % 8 holds only because the first pattern started at step 0.
  for (size_t i = 0; i < switched; ++i)
    EXPECT_EQ(steps[i], kLinkLocalPattern[i % 8])
        << "the old pattern plays on until then: " << steps;

  EXPECT_TRUE(gpiotest::stopTask(taskId_)) << "a quit message ends the task";
  taskId_ = -1;
  const size_t after = ledSteps().size();
  // After the task stops, 0.6 s with no new step shows the LED loop ended.
  usleep(600000);
  EXPECT_EQ(ledSteps().size(), after);
}

TEST_F(BlinkerTest, SignalTestPatternAndAttachedDevice) {
  gpiotest::setParam("ip_addr", "198.51.100.7");
  start();
  ASSERT_TRUE(waitForSteps(6));  // the test signal's handler is installed by now
  EXPECT_EQ(ledSteps().substr(0, 6), kAddressPattern);

  const size_t signalled = ledSteps().size();
  // Up to 2 steps delay, then 8 alternating test steps, then the state's 6-step pattern.
  raise(57);
  ASSERT_TRUE(waitForSteps(signalled + 2 + 8 + 6));
  std::string steps = ledSteps();
  const size_t test = steps.find("10101010" + std::string(kAddressPattern), signalled);
  ASSERT_NE(test, std::string::npos)
      << "eight test steps, then the state's pattern from its start: " << steps;
  EXPECT_LE(test - signalled, 1u) << steps;

  // A client session holds a device: steady on within five steps, whatever the address.
  setUsbPortInfoHook(attachedAtRecord6);
  // Five steps until the next evaluation, then four on steps.
  const size_t attached = ledSteps().size();
  ASSERT_TRUE(waitForSteps(attached + 5 + 4));
  steps = ledSteps();
  const size_t on = steps.find("1111", attached);
  ASSERT_NE(on, std::string::npos) << steps;
  EXPECT_LE(on - attached, 5u) << steps;
}

}  // namespace
