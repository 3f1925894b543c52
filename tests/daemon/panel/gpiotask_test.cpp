// The GPio task over the simulated device and buttons: driver generation, walk test, port
// power in groups, initDone, and the button presses.
#include "daemon/panel/gpiotask.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "daemon/panel/gpio.h"
#include "gpio_testing.h"

namespace {

using gpiotest::eventually;
using gpiotest::gpioLines;
using platform::simButtons;
using platform::simGpio;

std::string hex(uint32_t value) {
  char text[16];
  // %#x prints 0 as plain 0 without 0x, matching the log's style, such as value=0.
  snprintf(text, sizeof text, "%#x", value);
  return text;
}

// The steady record of a wide-layout port in a mode.
std::string wideSteady(int port, int mode) {
  // Port 2 gives a 0x40000 and b 0x400, so mode 3 yields a target and value of 0x40400; mode must
  // be 0 to 3.
  const uint32_t a = 0x10000u << port, b = 0x100u << port;
  const uint32_t values[4] = {0, b, a, a | b};
  return "pattern target=" + hex(a | b) + " value=" + hex(values[mode]) +
         " mask=0 repeat=0 step=0 -> 0";
}

class GpioTaskTest : public ::testing::Test {
 protected:
  // The task was given *device_, so it is stopped before the beep threads are awaited and the
  // device is closed; each step is skipped when startTask did not get that far.
  void TearDown() override {
    if (taskId_ > 0) {
      EXPECT_TRUE(gpiotest::stopTask(taskId_));
    }
    if (device_) {
      EXPECT_TRUE(eventually([&] { return device_->beepsRunning() == 0; }));
      device_->close();
    }
  }

  // Opens a device for the loaded model and starts the task on it.
  void startTask(int kickOff = -1, bool open = true) {
    device_ = std::make_unique<GpioDevice>(frontPanelModelOf(productInfo()));
    gpiotest::simulatePanel(device_->model());
    // open=false leaves the device closed, so a test can watch the task settle without a driver.
    if (open) {
      ASSERT_TRUE(device_->open());
    }
    simGpio().clearLog();
    // Taken before the task starts, so each elapsed time measured from it spans the task's whole
    // run.
    started_ = std::chrono::steady_clock::now();
    auto* task = new GpioTask(*device_, kickOff);
    // start returns the task's id, positive on success; TearDown stops the task by this id.
    taskId_ = task->start(kDefaultStack);
    ASSERT_GT(taskId_, 0);
  }

  int64_t msSinceStart() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 started_)
        .count();
  }

  gpiotest::SimRoot root_;
  std::unique_ptr<GpioDevice> device_;
  int taskId_ = -1;
  std::chrono::steady_clock::time_point started_;
};

class PowerGroups : public GpioTaskTest, public ::testing::WithParamInterface<int> {};

TEST_P(PowerGroups, InOrderWithHalfSecondGapsThenInitDone) {
  const int ports = GetParam();
  // A model with port power switching, the wide layout and the given number of ports.
  root_.useModel(
      "dyr-6004",
      {{"product_id", "152"}, {"usb_ports_phy", std::to_string(ports)}, {"gpio_hw_project", "10"}});
  // Ports count from 1 and bits from 0, so port 2 is bit 1: it gets a clear request while every
  // other port gets set.
  if (ports >= 2) gpiotest::setParam("dyr_poff_2", "on");  // port 2 stays unpowered
  startTask();

  // initDone comes last: it is still clear while every port's power request is already out.
  const auto powerLines = [] {
    std::vector<platform::SimGpio::Entry> out;
    for (const auto& e : simGpio().log())
      if (e.line.rfind("set ", 0) == 0 || e.line.rfind("clear ", 0) == 0) out.push_back(e);
    return out;
  };
  // Set when a poll finds one request per port already logged while initDone is still clear; with
  // 0 ports the first poll sets it.
  bool sawAllPoweredBeforeInitDone = false;
  ASSERT_TRUE(eventually(
      [&] {
        if (device_->initDone()) return true;
        if (static_cast<int>(powerLines().size()) == ports) sawAllPoweredBeforeInitDone = true;
        return false;
      },
      20000));
  EXPECT_TRUE(sawAllPoweredBeforeInitDone);

  const int half = ports / 2;
  // For 8 ports half is 4 and the walk takes (40 + 100 + 40 + 150) * 10 = 3300 ms.
  const int64_t walkMs = (half * 10 + 100 + half * 10 + 150) * 10;
  // The group count is ports/4 when that is above 1, else 1: 4 ports give 1, 8 give 2, 16 give 4
  // and 20 give 5.
  const int step = ports / 4 > 1 ? ports / 4 : 1;
  // Each group, the last one included, is followed by a 500 ms wait; 20 ms of slack absorbs timing
  // jitter.
  EXPECT_GE(msSinceStart(), walkMs + step * 500 - 20) << "the walk test and every group's wait";

  const auto lines = powerLines();
  std::vector<std::string> expected;
  std::vector<int> groupOf;
  // Group g holds ports g, g+step and so on: with 8 ports, group 0 sends bits 0, 2, 4 and 6, and
  // group 1 sends bits 1, 3, 5 and 7, starting with clear 0x2.
  for (int g = 0; g < step; ++g) {
    for (int n = g; n < ports; n += step) {
      expected.push_back((n == 1 ? "clear " : "set ") + hex(1u << n) + " -> 0");
      groupOf.push_back(g);
    }
  }
  std::vector<std::string> got;
  for (const auto& e : lines) got.push_back(e.line);
  EXPECT_EQ(got, expected);
  // Stops at the shorter list; the EXPECT_EQ above already reports a length mismatch.
  for (size_t i = 1; i < lines.size() && i < groupOf.size(); ++i) {
    const int64_t gap = lines[i].ms - lines[i - 1].ms;
    if (groupOf[i] != groupOf[i - 1])
      EXPECT_GE(gap, 499) << "50 ticks after each group, before " << lines[i].line;
    else
      EXPECT_LT(gap, 400) << "one group goes out at once: " << lines[i].line;
  }
}

INSTANTIATE_TEST_SUITE_P(Ports, PowerGroups, ::testing::Values(0, 1, 4, 8, 16, 20));

TEST_F(GpioTaskTest, WalkTestLightsPortPairsFromTheMiddleOutward) {
  root_.useModel("dyr-6004",
                 {{"product_id", "151"}, {"usb_ports_phy", "8"}, {"gpio_hw_project", "10"}});
  startTask();
  ASSERT_TRUE(eventually([&] { return device_->initDone(); }, 15000));

  // On this model the probe fails, and the task then reads the line mask and the driver
  // information before any pattern.
  std::vector<std::string> expected = {"probe -> -1", "line-info mask=0xffff00 -> 0",
                                       "driver-info 0x10002 -> 0"};
  for (int n = 0; n < 8; ++n) expected.push_back(wideSteady(n, 0));
  // From the middle outward: ports 3 and 4, then 2 and 5, 1 and 6, and 0 and 7, first on line A
  // (mode 2) and then on line B (mode 1).
  for (int mode : {2, 1})
    for (int i = 0; i < 4; ++i) {
      expected.push_back(wideSteady(3 - i, mode));
      expected.push_back(wideSteady(4 + i, mode));
    }
  for (int n = 0; n < 8; ++n) expected.push_back(wideSteady(n, 0));
  std::vector<std::string> got = gpioLines();
  // Only the first records are compared, so later requests such as port power do not matter; a
  // short log is padded with empty strings and fails.
  got.resize(expected.size());
  EXPECT_EQ(got, expected);
}

TEST_F(GpioTaskTest, ExtendedModelWalksTheLedBankAndShowsTheDefaultText) {
  // The display model with eight ports, started with KickOff 0: it has the start beep.
  root_.useModel("dyr-d4", {{"usb_ports_phy", "8"}});
  startTask(0);
  ASSERT_TRUE(eventually([&] { return device_->initDone(); }, 15000));
  EXPECT_TRUE(device_->extendedDriver());
  EXPECT_EQ(gpioLines("probe").size() + gpioLines("line-info").size(), 0u)
      << "no probe and no line information on the extended-interface model";
  EXPECT_GE(gpioLines("set 0x80000000").size(), 1u) << "start beep";

  // LED-bank words of the walk: indices 0..3, then 4..13, then 14..17, each taken modulo 4.
  const uint32_t table[4] = {0x1200, 0x0c00, 0x00c0, 0x2100};
  std::vector<std::string> expected;
  for (int index = 0; index < 18; ++index) {
    const uint32_t t = table[index & 3];
    expected.push_back(hex(~(t | t << 16)));
  }
  // The walk ends with the bank off.
  expected.push_back("0x7fff7fff");
  std::vector<std::string> banks;
  for (const std::string& line : gpioLines("port ")) {
    // Word 5 is the sixth number after "port".
    size_t at = 5;
    for (int word = 0; word < 5; ++word) at = line.find(' ', at) + 1;
    const std::string bank = line.substr(at, line.find(' ', at) - at);
    // Records with 0 in word 5 carry no bank word and are skipped.
    if (bank != "0") banks.push_back(bank);
  }
  EXPECT_EQ(banks, expected);
  // Ports 3 and 4 light first, on line A.
  const std::vector<std::string> all = gpioLines();
  // Port 3's lines are 0x80000 and 0x800; the third word holds line A alone.
  EXPECT_NE(std::find(all.begin(), all.end(), "port 0x80800 0 0x80000 0 0 0 0 0 0 -> 0"),
            all.end());
  // Exactly one display record: the default text after the walk.
  EXPECT_EQ(
      gpioLines("display"),
      std::vector<std::string>{"display \"DS\" 0x44005300 value=0 mask=0 repeat=0 step=0 -> 0"});
}

TEST_F(GpioTaskTest, LegacyDriverOnlyGetsItsLedWordAndTheTaskEnds) {
  root_.useModel("dyr-k3");
  startTask();
  // With the legacy driver the task ends on its own after sending its LED words.
  ASSERT_TRUE(eventually([&] { return !gpiotest::taskAlive(taskId_); }));
  taskId_ = -1;
  EXPECT_TRUE(device_->initDone());
  EXPECT_TRUE(device_->driverSettled());
  EXPECT_FALSE(device_->extendedDriver());
  // The probe succeeds here, and only the two legacy LED words follow it.
  EXPECT_EQ(gpioLines(), (std::vector<std::string>{"probe -> 0", "legacy-led 0x228 -> 0",
                                                   "legacy-led 0x3000000 -> 0"}));
  // The legacy path sets up no button.
  EXPECT_TRUE(simButtons().logLines().empty());
}

TEST_F(GpioTaskTest, RefusedLineInformationLeavesInitDoneClear) {
  root_.useModel("dyr-6004");
  platform::armFailPoint("gpio.ioctl.line-info");
  startTask();
  ASSERT_TRUE(eventually([&] { return !gpiotest::taskAlive(taskId_); }));
  taskId_ = -1;
  EXPECT_FALSE(device_->initDone());
  EXPECT_TRUE(device_->driverSettled());
  // With the line information refused, the task still sends the address-unset pattern, then ends
  // with initDone clear but the driver settled.
  EXPECT_EQ(gpioLines(), (std::vector<std::string>{
                             "probe -> -1", "line-info -> -1",
                             "pattern target=0x2 value=0x15 mask=0x3ff repeat=1 step=250 -> 0"}));
}

TEST_F(GpioTaskTest, ClosedDeviceSettlesWithoutRequests) {
  root_.useModel("dyr-6004");
  startTask(-1, false);
  ASSERT_TRUE(eventually([&] { return !gpiotest::taskAlive(taskId_); }));
  taskId_ = -1;
  // Settled although the device was never opened, so the wait returns true within 100 ms.
  EXPECT_TRUE(device_->waitDriverSettled(100));
  EXPECT_FALSE(device_->initDone());
}

TEST_F(GpioTaskTest, FixedRelayAndAddressLed) {
  root_.useModel("dyr-r4");
  gpiotest::setParam("relay_on", "on");
  gpiotest::setParam("ip_addr", "198.51.100.7");
  startTask();
  ASSERT_TRUE(eventually([&] { return device_->initDone(); }, 15000));
  // The address pattern can come after initDone, hence the separate wait.
  ASSERT_TRUE(eventually([&] { return !gpioLines("pattern target=0x2").empty(); }));
  // relay_on gives one clear of bit 29, the record setRelay(true) sends; with an address set, the
  // LED gets the address-set pattern.
  EXPECT_EQ(gpioLines("clear 0x20000000"), std::vector<std::string>{"clear 0x20000000 -> 0"});
  EXPECT_EQ(
      gpioLines("pattern target=0x2"),
      std::vector<std::string>{"pattern target=0x2 value=0x5 mask=0x3ff repeat=1 step=250 -> 0"});
}

// The hook is a captureless lambda, so the count lives here; it is atomic because the task's
// thread increments it.
std::atomic<int> wpsStarts{0};

class ButtonTest : public GpioTaskTest {
 protected:
  void TearDown() override {
    GpioTaskTest::TearDown();
    // Cleared only after the base TearDown has stopped the task, so the hook cannot fire into the
    // next test.
    setWpsStartHook(nullptr);
  }

  void startWithButtons(uint32_t mask) {
    wpsStarts = 0;
    setWpsStartHook([] { wpsStarts.fetch_add(1); });
    // Set before the task starts, so the task finds these buttons.
    simButtons().setMask(mask);
    startTask();
    ASSERT_TRUE(eventually([&] { return device_->initDone(); }, 15000));
  }

  // Writes into button n's pipe once it exists.
  void press(int button, const std::string& characters) {
    ASSERT_TRUE(eventually([&] {
      return simButtons().press(button, characters) == static_cast<int>(characters.size());
    }));
  }

  int buttonCount() { return paramTable().findAny("button_cnt")->intValue(); }
};

TEST_F(ButtonTest, PressesAreCountedPerButtonAndInButtonCnt) {
  root_.useModel("dyr-6004");
  // Mask 0x5 is buttons 0 and 2; the task reports it through buttonMask and as the first threshold
  // word.
  startWithButtons(0x5);
  EXPECT_EQ(device_->buttonMask(), 0x5u);
  const platform::ButtonRecord t = simButtons().thresholds();
  EXPECT_EQ(std::vector<uint32_t>(t.word, t.word + 5),
            (std::vector<uint32_t>{0x5, 0, 5000, 5050, 0}));

  // Two '0' characters are two short presses of button 2.
  press(2, "00");
  // button_cnt follows the per-button counters.
  ASSERT_TRUE(eventually([&] { return buttonCount() == 2; }));
  EXPECT_EQ(device_->shortPresses(2), 2u);

  // Only the bytes read, up to the first NUL; other bytes are no presses.
  press(0, std::string("0x\n0\0"
                       "1",
                       6));
  // The six bytes are '0', 'x', newline, '0', NUL and '1', with the literal split so that NUL and
  // 1 are not read as one escape; two short presses count, and the '1' after the NUL adds no long
  // press.
  ASSERT_TRUE(eventually([&] { return buttonCount() == 4; }));
  EXPECT_EQ(device_->shortPresses(0), 2u);
  EXPECT_EQ(device_->longPresses(0), 0u);

  // Thirty-two presses in one write: button 0 reaches 34, and button_cnt reaches 2 + 34 = 36.
  press(0, std::string(32, '0'));
  ASSERT_TRUE(eventually([&] { return buttonCount() == 36; }));
  EXPECT_EQ(device_->shortPresses(0), 34u);
  EXPECT_EQ(wpsStarts.load(), 0) << "a short press on a model without the WPS button only counts";
}

TEST_F(ButtonTest, ShortPressStartsWpsOnTheWpsModel) {
  root_.useModel("dyr-6004", {{"product_id", "154"}, {"usbtable_product_id", "10"}});
  startWithButtons(0x1);
  press(0, "0");
  ASSERT_TRUE(eventually([&] { return wpsStarts.load() == 1; }));
  // Two presses in one read start WPS only once.
  press(0, "00");
  ASSERT_TRUE(eventually([&] { return wpsStarts.load() == 2; }));
  EXPECT_EQ(device_->shortPresses(0), 3u) << "one start per read with short presses";
}

}  // namespace
