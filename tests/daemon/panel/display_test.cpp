// The status display's codes and the power-supply watch, over the simulated GPIO device.
#include "daemon/panel/display.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "daemon/panel/gpio.h"
#include "daemon/panel/panel.h"
#include "daemon/panel/panelsettings.h"
#include "gpio_testing.h"
#include "mail/notify.h"

namespace {

using gpiotest::gpioLines;
using platform::simGpio;

// A Notify task object (not started) whose event ring takes events, as when notifications are
// configured; the events queued in it.
class NotifyRing {
 public:
  // The Notify object is built but never started; checkMailConfig runs in the constructor, before
  // any event can be queued, so a test creates the ring before the ticks whose events it reads.
  NotifyRing() : notify_(new Notify(true, NotifyHooks{})) { notify_->checkMailConfig(); }
  // NotifyRing owns the Notify it made and frees it when the ring goes out of scope.
  ~NotifyRing() { delete notify_; }

  // {bit, argument} of every queued event, oldest first.
  std::vector<std::pair<uint32_t, int32_t>> events() {
    std::vector<std::pair<uint32_t, int32_t>> out;
    // If the ring's lock cannot be taken the result is simply empty, which a test reads the same
    // as no events.
    if (!lockNotifyRing()) return out;
    // A slot counts as queued when its bit is set in the pending mask; slots are read from 0
    // upward under one lock, so each bit and argument pair comes from the same state.
    for (int slot = 0; slot < kRingSlots; ++slot)
      if (notifyPendingMail() & (1u << slot))
        out.emplace_back(notifyRingSlot(slot).bit, notifyRingSlot(slot).argument);
    // Unlocked only after every queued slot has been copied out.
    unlockNotifyRing();
    return out;
  }

 private:
  Notify* notify_;
};

// The code list as the display state publishes it in disp_erVals: codes joined by ", ", and empty
// when no code is listed.
std::string codesParam() { return paramTable().findAny("disp_erVals")->text(); }

// The texts the display was given, in order ("E.1", "DS", ...).
std::vector<std::string> displayTexts() {
  std::vector<std::string> out;
  for (const std::string& line : gpioLines("display \"")) {
    // Each matching log line begins with display, a space and a quote, nine characters, so the
    // text starts at index 9 and ends at the next quote: display "E.1" ... yields E.1.
    const size_t end = line.find('"', 9);
    out.push_back(line.substr(9, end - 9));
  }
  return out;
}

class DisplayTest : public ::testing::Test {
 protected:
  // Every test starts on dyr-d4, whose front panel takes display codes; a test can switch to
  // another model with useModel.
  void SetUp() override { useModel("dyr-d4"); }

  void useModel(const char* fixture) {
    root_.useModel(fixture);
    device_ = std::make_unique<GpioDevice>(frontPanelModelOf(productInfo()));
    // The simulated device gets this model's driver generation and line mask before open, so open
    // meets the model's own hardware.
    gpiotest::simulatePanel(device_->model());
    ASSERT_TRUE(device_->open());
    // Marks the extended driver the way the GPio task would settle it, since no task runs in these
    // tests.
    device_->setExtendedDriver(true);
    // Cleared so each test sees only the records of its own calls, not those of open.
    simGpio().clearLog();
  }

  // The text is the supply word the watch reads, one bit per supply present: 3 both, 1 only supply
  // 1, 2 only supply 2, 0 none; fail makes the read fail.
  void writeSupply(const char* text) { std::ofstream(root_("/sim/gpio.supply")) << text; }

  // A reference into device_; a later useModel replaces the device, so it must not be held across
  // that call.
  DisplayState& display() { return device_->display(); }

  gpiotest::SimRoot root_;
  std::unique_ptr<GpioDevice> device_;
};

TEST_F(DisplayTest, CodesAndTheirList) {
  // With add and blink the code is sent at once and takes the first free place in the list.
  EXPECT_TRUE(display().showCode('E', '2', kDisplayAdd | kDisplayBlink));
  EXPECT_EQ(gpioLines(),
            std::vector<std::string>{
                "display \"E2\" 0x45003200 value=0xb mask=0xf repeat=1 step=200 -> 0"});
  EXPECT_TRUE(display().showCode('E', '5', kDisplayAdd | kDisplayBlink));
  // The listed order is the order of the places the codes hold.
  EXPECT_EQ(codesParam(), "E2, E5");

  // A removal sends nothing and leaves the text to the next call that refreshes it.
  simGpio().clearLog();
  EXPECT_TRUE(display().showCode('E', '2', kDisplayRemove));
  // The second removal finds nothing to remove and returns false.
  EXPECT_FALSE(display().showCode('E', '2', kDisplayRemove)) << "an absent code";
  EXPECT_TRUE(gpioLines().empty());
  EXPECT_EQ(codesParam(), "E2, E5");
  // Flags 0 only shows the text and leaves the list alone, yet this is the call that brings
  // disp_erVals up to date: E2's removal appears only now.
  EXPECT_TRUE(display().showCode('D', 'S', 0));
  EXPECT_EQ(gpioLines(), std::vector<std::string>{
                             "display \"DS\" 0x44005300 value=0 mask=0 repeat=0 step=0 -> 0"});
  EXPECT_EQ(codesParam(), "E5");

  // Updating a code keeps its place; dots and the fast blink.
  simGpio().clearLog();
  // Adding E5 again updates its record, with step 50 for the fast blink instead of 200, without a
  // second entry.
  EXPECT_TRUE(display().showCode('E', '5', kDisplayAdd | kDisplayBlinkFast | kDisplayBlink));
  // Each dot flag puts a dot after its character, giving A.B.; there is no add flag, so the list
  // stays E5.
  EXPECT_TRUE(display().showCode('A', 'B', kDisplayDotFirst | kDisplayDotSecond));
  EXPECT_EQ(gpioLines(), (std::vector<std::string>{
                             "display \"E5\" 0x45003500 value=0x1c mask=0x1f repeat=1 step=50 -> 0",
                             "display \"A.B.\" 0x412e422e value=0 mask=0 repeat=0 step=0 -> 0"}));
  EXPECT_EQ(codesParam(), "E5");

  // Eight codes fill the list: a ninth is shown but not added.
  for (char c = '0'; c <= '6'; ++c) EXPECT_TRUE(display().showCode('F', c, kDisplayAdd));
  EXPECT_EQ(codesParam(), "F0, E5, F1, F2, F3, F4, F5, F6");
  simGpio().clearLog();
  // A ninth code with no free place is still sent, but showCode returns false.
  EXPECT_FALSE(display().showCode('G', '1', kDisplayAdd | kDisplayBlink));
  EXPECT_EQ(displayTexts(), std::vector<std::string>{"G1"});
  EXPECT_EQ(codesParam(), "F0, E5, F1, F2, F3, F4, F5, F6");

  // A refused display request is reported; the list is kept all the same.
  EXPECT_TRUE(display().showCode('F', '3', kDisplayRemove));
  platform::armFailPoint("gpio.ioctl.display");
  // The display request fails, so showCode returns false, yet E3 keeps its new place in the list.
  EXPECT_FALSE(display().showCode('E', '3', kDisplayAdd | kDisplayBlink));
  EXPECT_EQ(codesParam(), "F0, E5, F1, F2, E3, F4, F5, F6");
}

TEST_F(DisplayTest, RestartHoldFreezesTheDisplay) {
  ASSERT_TRUE(display().showCode('E', '5', kDisplayAdd | kDisplayBlink));
  simGpio().clearLog();
  // Hold shows RS with blink at once and sets kDisplayHeld; nothing shown after it reaches the
  // device.
  EXPECT_TRUE(display().showCode('R', 'S', kDisplayHold | kDisplayBlink));
  EXPECT_EQ(gpioLines(),
            std::vector<std::string>{
                "display \"RS\" 0x52005300 value=0xb mask=0xf repeat=1 step=200 -> 0"});
  EXPECT_EQ(display().flags() & kDisplayHeld, kDisplayHeld);

  simGpio().clearLog();
  // While held, neither the added E4 nor the removed E5 changes disp_erVals, and a supply change
  // read by tick sends no record either.
  EXPECT_TRUE(display().showCode('E', '4', kDisplayAdd | kDisplayBlink));
  EXPECT_TRUE(display().showCode('E', '5', kDisplayRemove));
  writeSupply("0");
  EXPECT_EQ(display().tick(), 1);
  EXPECT_TRUE(gpioLines().empty()) << "nothing reaches the display while it is held";
  EXPECT_EQ(codesParam(), "E5");
}

TEST_F(DisplayTest, RotationShowsEachCodeThenTheDefaultText) {
  ASSERT_TRUE(display().showCode('E', '1', kDisplayAdd | kDisplayBlink));
  ASSERT_TRUE(display().showCode('E', '4', kDisplayAdd | kDisplayBlink));
  simGpio().clearLog();
  // With codes E1 and E4 listed, each tick shows the next listed code, then the default text DS,
  // then starts again at E1.
  for (int i = 0; i < 4; ++i) display().tick();
  EXPECT_EQ(displayTexts(), (std::vector<std::string>{"E1", "E4", "DS", "E1"}));
}

TEST_F(DisplayTest, PowerSupplyChangesGiveOneEventEachAndTheCode) {
  NotifyRing ring;
  // This first tick records the present state, so the change below is measured against it.
  display().tick();  // both supplies present, as at start: no change

  writeSupply("1");  // supply 2 removed
  simGpio().clearLog();
  // The change shows E.1 at once, lists E1 and sets kSupply2Missing in the same tick.
  display().tick();
  EXPECT_EQ(gpioLines("display").front(),
            "display \"E.1\" 0x452e3100 value=0xb mask=0xf repeat=1 step=200 -> 0");
  EXPECT_EQ(codesParam(), "E1");
  EXPECT_EQ(display().flags(), kSupply2Missing);
  // The same word as before, so no second event is queued, as the ring check at the end shows.
  display().tick();

  // A failed read says nothing about the supplies; the rotation goes on.
  platform::armFailPoint("gpio.ioctl.supply");
  simGpio().clearLog();
  display().tick();
  writeSupply("fail");
  display().tick();
  EXPECT_EQ(display().flags(), kSupply2Missing);
  EXPECT_EQ(displayTexts().size(), 2u);

  // Word 3 means both supplies are back: the flags clear, DS is shown and E1 leaves the list in
  // the same tick.
  writeSupply("3");  // restored
  simGpio().clearLog();
  display().tick();
  EXPECT_EQ(display().flags(), 0u);
  EXPECT_EQ(displayTexts(), std::vector<std::string>{"DS"});
  EXPECT_EQ(codesParam(), "");
  display().tick();

  // One event per change, carrying the word read: 1 when supply 2 went, 3 when it came back; the
  // failed reads and the unchanged ticks add none.
  EXPECT_EQ(ring.events(), (std::vector<std::pair<uint32_t, int32_t>>{{kEventPowerSupply, 1},
                                                                      {kEventPowerSupply, 3}}));
}

TEST_F(DisplayTest, BeepsWhileASupplyIsMissingOrTheCardIsUnusable) {
  // Waits for the beep threads to end, counts the on requests of bit 31, the beeper bit of this
  // Extended model, and clears the log for the next count.
  const auto beeps = [&] {
    EXPECT_TRUE(gpiotest::eventually([&] { return device_->beepsRunning() == 0; }));
    const size_t n = gpioLines("set 0x80000000").size();
    simGpio().clearLog();
    return n;
  };
  // With beepPwr and beepSDc off, no tick beeps.
  display().tick();
  EXPECT_EQ(beeps(), 0u) << "options off";

  gpiotest::setParam("beepPwr", "on");
  writeSupply("2");
  // Word 2 means supply 1 is missing, and with beepPwr on each tick gives one beep.
  display().tick();
  EXPECT_EQ(beeps(), 1u);
  display().tick();
  EXPECT_EQ(beeps(), 1u) << "every tick while the supply is missing";
  // A failed read gives no supply beep, even though the last good word had a supply missing.
  platform::armFailPoint("gpio.ioctl.supply");
  display().tick();
  EXPECT_EQ(beeps(), 0u) << "no supply beep for a failed read";

  // A source returning 1 marks the card unusable; with beepSDc on, the tick beeps although the
  // supply read fails.
  setSdCardStateSource([] { return 1; });
  gpiotest::setParam("beepSDc", "on");
  platform::armFailPoint("gpio.ioctl.supply");
  display().tick();
  EXPECT_EQ(beeps(), 1u) << "the SD card beep goes on";
  // The source is cleared so later tests do not see it.
  setSdCardStateSource(nullptr);
}

TEST_F(DisplayTest, OtherModelsAcceptCodesAndWatchTheSupplies) {
  // On dyr-6004 showCode returns true for each call, even for removing the absent XX, while no
  // display record is sent.
  useModel("dyr-6004");
  NotifyRing ring;
  EXPECT_TRUE(display().showCode('E', '5', kDisplayAdd | kDisplayBlink));
  EXPECT_TRUE(display().showCode('R', 'S', kDisplayHold | kDisplayBlink));
  EXPECT_TRUE(display().showCode('X', 'X', kDisplayRemove));
  writeSupply("2");  // supply 1 removed
  display().tick();
  EXPECT_TRUE(gpioLines("display").empty());
  // The supply watch still runs here: word 2 sets kSupply1Missing and queues one event carrying
  // that word.
  EXPECT_EQ(display().flags(), kSupply1Missing);
  EXPECT_EQ(ring.events(), (std::vector<std::pair<uint32_t, int32_t>>{{kEventPowerSupply, 2}}));
}

// Four threads each add and remove their own code 200 times and end with it added, while the main
// thread keeps ticking the rotation.
TEST_F(DisplayTest, ConcurrentCallersKeepTheListWhole) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      const char code = static_cast<char>('0' + t);
      for (int i = 0; i < 200; ++i) {
        display().showCode('C', code, kDisplayAdd | kDisplayBlink);
        display().showCode('C', code, kDisplayRemove);
      }
      display().showCode('C', code, kDisplayAdd);
    });
  }
  for (int i = 0; i < 50; ++i) display().tick();
  for (auto& thread : threads) thread.join();
  // A plain show brings disp_erVals up to date once every thread is done.
  display().showCode('D', 'S', 0);
  std::string codes = codesParam();
  // Equal length plus each code present means each code is listed once with nothing left over; the
  // order depends on the interleaving, so it is not checked.
  EXPECT_EQ(codes.size(), std::string("C0, C1, C2, C3").size());
  for (const char* code : {"C0", "C1", "C2", "C3"}) EXPECT_NE(codes.find(code), std::string::npos);
}

}  // namespace

// The start page's view of the supplies: the device's word (a bit per supply present) turned
// into missing-supply bits, and the display's flags as the watch left them.
TEST_F(DisplayTest, WebPanelSourcesReportMissingSupplies) {
  // Works on the device gpioDevice() returns, not the fixture's device_, and closes it at the end.
  GpioDevice& device = gpioDevice();
  device.setModel(frontPanelModelOf(productInfo()));
  ASSERT_TRUE(device.open());
  const struct {
    const char* supply;
    uint32_t missing;
  } cases[] = {{"3", 0}, {"1", kSupply2Missing}, {"2", kSupply1Missing},
               {"0", kSupply1Missing | kSupply2Missing}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.supply);
    writeSupply(k.supply);
    // Starting from 0xff shows that the call writes the whole word.
    uint32_t word = 0xff;
    EXPECT_TRUE(frontPanelSuppliesMissing(&word));
    EXPECT_EQ(word, k.missing);
    // frontPanelPowerStatus gives the flags as the latest tick left them, so a tick follows each
    // write.
    device.display().tick();
    EXPECT_EQ(frontPanelPowerStatus(), k.missing);
  }
  // With the read failing, frontPanelSuppliesMissing returns false.
  platform::armFailPoint("gpio.ioctl.supply");
  uint32_t word = 0;
  EXPECT_FALSE(frontPanelSuppliesMissing(&word));
  device.close();
}
