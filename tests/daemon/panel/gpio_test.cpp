// GpioDevice over the simulated device: the records it sends for port lines, LEDs, outputs,
// the relay and close, and the beeper's timing.
#include "daemon/panel/gpio.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gpio_testing.h"

namespace {

using gpiotest::gpioLines;
using platform::simGpio;

// Only the layout, the port-1 quirk and the port count are set; every other field of
// FrontPanelModel keeps its default.
FrontPanelModel modelWith(PortLineLayout layout, bool quirk = false, int ports = 8) {
  FrontPanelModel model;
  model.layout = layout;
  model.port1Quirk = quirk;
  model.ports = ports;
  return model;
}

class GpioDeviceTest : public ::testing::Test {
 protected:
  // The fixture supplies the product identity and the parameter table; each device under test
  // takes its layout from modelWith instead.
  void SetUp() override { root_.useModel("dyr-6004"); }

  // An open device with the driver settled as the GPio task would leave it.
  void openDevice(GpioDevice& device, bool extendedDriver, uint32_t lineMask) {
    gpiotest::simulatePanel(device.model());
    ASSERT_TRUE(device.open());
    // The simulated driver answers as the generation the test gives, whatever the model.
    simGpio().setLegacy(!extendedDriver);
    device.setExtendedDriver(extendedDriver);
    // For the layouts other than Extended, lines outside this mask are trimmed from a record's
    // target, and a request left with none of its lines is refused.
    device.setPortLineMask(lineMask);
    // Cleared after set-up so each case sees only the record of its own call.
    simGpio().clearLog();
  }

  gpiotest::SimRoot root_;
};

TEST_F(GpioDeviceTest, PortLineRecordsByLayout) {
  // Wide: port n's line A is bit 16+n and line B is bit 8+n, so port 1 covers 0x20200. Paired: B
  // is bit 2n and A is bit 2n+1. PairedShifted treats port n as paired port n+1. SingleLine has
  // one line, bit 1, for port 0.
  constexpr auto W = PortLineLayout::Wide;
  constexpr auto P = PortLineLayout::Paired;
  constexpr auto S = PortLineLayout::PairedShifted;
  constexpr auto L = PortLineLayout::SingleLine;
  constexpr auto X = PortLineLayout::Extended;
  // Mode 0 switches both lines off, 1 lights B, 2 lights A and 3 both; a nonzero rate makes the
  // lit lines blink with a step of 1000/rate ms, so 6 gives 166 and 3 gives 333.
  struct Case {
    const char* name;
    PortLineLayout layout;
    bool quirk;
    uint32_t mask;
    bool driver;
    int port, mode, rate;
    bool result;
    // Wide port 16 pushes A past bit 31 and keeps only B; Wide port 24 and paired port 16 lose
    // both lines, so those requests fail with no record.
    const char* line;  // "" = no request
  } cases[] = {
      {"wide B on", W, false, 0xffff00, true, 0, 1, 0, true,
       "pattern target=0x10100 value=0x100 mask=0 repeat=0 step=0 -> 0"},
      {"wide both off", W, false, 0xffff00, true, 3, 0, 0, true,
       "pattern target=0x80800 value=0 mask=0 repeat=0 step=0 -> 0"},
      {"wide A blinks at rate 6", W, false, 0xffff00, true, 2, 2, 6, true,
       "pattern target=0x40000 value=0x1 mask=0x3 repeat=1 step=166 -> 0"},
      {"wide both blink at rate 3", W, false, 0xffff00, true, 1, 3, 3, true,
       "pattern target=0x20200 value=0x1 mask=0x3 repeat=1 step=333 -> 0"},
      {"wide lines not provided", W, false, 0xf0f00, true, 5, 1, 0, false, ""},
      {"wide port 16: A shifted out", W, false, 0xffffff00, true, 16, 3, 0, true,
       "pattern target=0x1000000 value=0x1000000 mask=0 repeat=0 step=0 -> 0"},
      {"wide port 24: both shifted out", W, false, 0xffffffff, true, 24, 3, 0, false, ""},
      {"paired both on", P, false, 0xffffffff, true, 0, 3, 0, true,
       "pattern target=0x3 value=0x3 mask=0 repeat=0 step=0 -> 0"},
      {"paired port 1", P, false, 0xffffffff, true, 1, 1, 0, true,
       "pattern target=0xc value=0x4 mask=0 repeat=0 step=0 -> 0"},
      {"paired port-1 quirk: B is bit 1", P, true, 0xffffffff, true, 1, 1, 0, true,
       "pattern target=0xa value=0x2 mask=0 repeat=0 step=0 -> 0"},
      {"paired quirk only on port 1", P, true, 0xffffffff, true, 2, 1, 0, true,
       "pattern target=0x30 value=0x10 mask=0 repeat=0 step=0 -> 0"},
      {"paired limited to the mask", P, false, 0x1, true, 0, 3, 0, true,
       "pattern target=0x1 value=0x1 mask=0 repeat=0 step=0 -> 0"},
      {"paired A alone not provided", P, false, 0x1, true, 0, 2, 6, false, ""},
      {"paired port 15: bits 30 and 31", P, false, 0xffffffff, true, 15, 2, 0, true,
       "pattern target=0xc0000000 value=0x80000000 mask=0 repeat=0 step=0 -> 0"},
      {"paired port 16: shifts beyond 31", P, false, 0xffffffff, true, 16, 3, 0, false, ""},
      {"paired-shifted port 0 is paired port 1", S, false, 0xffffffff, true, 0, 2, 0, true,
       "pattern target=0xc value=0x8 mask=0 repeat=0 step=0 -> 0"},
      {"paired-shifted port 15: shifted out", S, false, 0xffffffff, true, 15, 3, 0, false, ""},
      {"single line port 0", L, false, 0x2, true, 0, 1, 0, true,
       "pattern target=0x2 value=0x2 mask=0 repeat=0 step=0 -> 0"},
      {"single line port 0 line A is nothing", L, false, 0x2, true, 0, 2, 0, true,
       "pattern target=0x2 value=0 mask=0 repeat=0 step=0 -> 0"},
      {"single line port 1", L, false, 0x2, true, 1, 1, 0, false, ""},
      {"unknown steady mode", W, false, 0xffff00, true, 0, 4, 0, false, ""},
      {"negative port", W, false, 0xffff00, true, -1, 1, 0, false, ""},
      {"legacy driver", W, false, 0xffff00, false, 0, 1, 0, false, ""},
      {"extended: mode 3 switches only A", X, false, 0, true, 2, 3, 0, true,
       "port 0x40400 0 0x40000 0 0 0 0 0 0 -> 0"},
      {"extended: mode 1 on a port from 5", X, false, 0, true, 7, 1, 9, true,
       "port 0 0x40004 0 0x4 0 0 0 0 0 -> 0"},
      {"extended: mode 0", X, false, 0, true, 4, 0, 0, true, "port 0x101000 0 0 0 0 0 0 0 0 -> 0"},
      {"extended: mode 4", X, false, 0, true, 1, 4, 0, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new device for each case, so one case's driver flag and line mask never carry into the
    // next.
    GpioDevice device(modelWith(c.layout, c.quirk));
    openDevice(device, c.driver, c.mask);
    EXPECT_EQ(device.setPortLines(c.port, c.mode, c.rate), c.result);
    // An empty line text means the case expects no request at all.
    const std::vector<std::string> expected =
        *c.line ? std::vector<std::string>{c.line} : std::vector<std::string>{};
    EXPECT_EQ(gpioLines(), expected);
    // Closed after the log check, so close's own records are not compared; the next case's
    // openDevice clears them.
    device.close();
  }
}

TEST_F(GpioDeviceTest, LedOutputAndRelayRecords) {
  struct Case {
    const char* name;
    PortLineLayout layout;
    bool driver;
    uint32_t features;
    // The captureless lambdas below convert to this plain function pointer.
    bool (*operation)(GpioDevice&);
    bool result;
    std::vector<std::string> lines;
  } cases[] = {
      {"activity flash",
       PortLineLayout::Wide,
       true,
       0,
       [](GpioDevice& d) { return d.ledActivity(); },
       true,
       {"pattern target=0x1 value=0x1 mask=0x3 repeat=0 step=100 -> 0"}},
      {"address set",
       PortLineLayout::Wide,
       true,
       0,
       [](GpioDevice& d) { return d.ledAddressSet(); },
       true,
       {"pattern target=0x2 value=0x5 mask=0x3ff repeat=1 step=250 -> 0"}},
      {"address unset",
       PortLineLayout::Wide,
       true,
       0,
       [](GpioDevice& d) { return d.ledAddressUnset(); },
       true,
       {"pattern target=0x2 value=0x15 mask=0x3ff repeat=1 step=250 -> 0"}},
      {"WLAN LED modes",
       PortLineLayout::Wide,
       true,
       0,
       [](GpioDevice& d) {
         // Modes 1 and 3 send blinking patterns, 2 a steady one, and 7 the steady off record.
         return d.setWlanLed(1) && d.setWlanLed(2) && d.setWlanLed(3) && d.setWlanLed(7);
       },
       true,
       {"pattern target=0x8 value=0xcc mask=0xff repeat=1 step=0 -> 0",
        "pattern target=0x8 value=0x8 mask=0 repeat=0 step=0 -> 0",
        "pattern target=0x8 value=0xaa mask=0xff repeat=1 step=0 -> 0",
        "pattern target=0x8 value=0 mask=0 repeat=0 step=0 -> 0"}},
      {"LEDs need the extended driver",
       PortLineLayout::Wide,
       false,
       0,
       [](GpioDevice& d) {
         // Each call returns false, so || runs all four, and the empty log covers every one of
         // them.
         return d.ledActivity() || d.ledAddressSet() || d.ledAddressUnset() || d.setWlanLed(2);
       },
       false,
       {}},
      {"LED bank entry 1 for index 5",
       PortLineLayout::Extended,
       true,
       0,
       [](GpioDevice& d) {
         // The bank entry is picked by index modulo 4, so index 5 uses entry 1, 0x0c00; its word
         // is the complement of the entry copied into both halves, 0xf3fff3ff, sent as words 2 and
         // 5.
         d.setPortLeds(5);
         return true;
       },
       true,
       {"port 0 0 0xf3fff3ff 0 0 0xf3fff3ff 0 0 0 -> 0"}},
      {"LED bank off",
       PortLineLayout::Extended,
       true,
       0,
       [](GpioDevice& d) {
         // -1 switches the bank off with 0x7fff7fff, the same word that ends the GPio task's walk.
         d.setPortLeds(-1);
         return true;
       },
       true,
       {"port 0 0 0x7fff7fff 0 0 0x7fff7fff 0 0 0 -> 0"}},
      {"no LED bank on other models",
       PortLineLayout::Paired,
       true,
       0,
       [](GpioDevice& d) {
         // Only the Extended layout has the bank; on Paired the call sends nothing.
         d.setPortLeds(0);
         return true;
       },
       true,
       {}},
      {"outputs",
       PortLineLayout::Wide,
       true,
       0,
       [](GpioDevice& d) { return d.setOutput(3, true) && d.setOutput(3, false); },
       true,
       {"set 0x8 -> 0", "clear 0x8 -> 0"}},
      {"output bit 32 or more sends an empty word",
       PortLineLayout::Wide,
       true,
       0,
       [](GpioDevice& d) { return d.setOutput(40, true); },
       true,
       {"set 0 -> 0"}},
      {"negative output bit",
       PortLineLayout::Wide,
       true,
       0,
       [](GpioDevice& d) { return d.setOutput(-1, true); },
       false,
       {}},
      {"outputs need the extended driver",
       PortLineLayout::Wide,
       false,
       0,
       [](GpioDevice& d) { return d.setOutput(1, true); },
       false,
       {}},
      {"relay on clears bit 29, off sets it",
       PortLineLayout::Paired,
       true,
       kFeatureRelay,
       [](GpioDevice& d) { return d.setRelay(true) && d.setRelay(false); },
       true,
       {"clear 0x20000000 -> 0", "set 0x20000000 -> 0"}},
      {"no relay without its feature bit",
       PortLineLayout::Paired,
       true,
       0,
       [](GpioDevice& d) { return d.setRelay(true); },
       false,
       {}},
  };
  // Output bit n is sent as the word 1 << n, so bit 3 gives 0x8; a bit of 32 or more leaves an
  // empty word that is still sent, while a negative bit is refused.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // sw_features is set anew for each case, 0 included, so the relay case's kFeatureRelay does
    // not reach the next case; the relay drives bit 29, cleared for on and set for off.
    paramTable().findAny("sw_features")->setInt(static_cast<int32_t>(c.features));
    GpioDevice device(modelWith(c.layout));
    openDevice(device, c.driver, 0xffff00);
    EXPECT_EQ(c.operation(device), c.result);
    EXPECT_EQ(gpioLines(), c.lines);
    device.close();
  }
}

TEST_F(GpioDeviceTest, CloseBlinksTheLinesThenEveryRequestFails) {
  GpioDevice device(modelWith(PortLineLayout::Wide));
  openDevice(device, true, 0xf0f00);
  // Close first sends a blinking pattern over every line in the mask, 0xf0f00 here, and then
  // closes the simulated device.
  EXPECT_TRUE(device.close());
  EXPECT_EQ(gpioLines(),
            (std::vector<std::string>{
                "pattern target=0xf0f00 value=0x1 mask=0x3 repeat=0 step=300 -> 0", "close"}));
  EXPECT_FALSE(simGpio().isOpen());
  simGpio().clearLog();
  uint32_t word = 1;
  EXPECT_FALSE(device.setOutput(0, true));
  // readSupply reports the closed device with -1.
  EXPECT_EQ(device.readSupply(&word), -1);
  EXPECT_FALSE(device.setPortLines(0, 1, 0));
  // A second close fails as well and sends nothing.
  EXPECT_FALSE(device.close());
  EXPECT_TRUE(gpioLines().empty());

  // The legacy driver knows no pattern request: close only closes.
  GpioDevice legacy(modelWith(PortLineLayout::SingleLine));
  openDevice(legacy, false, 0);
  EXPECT_TRUE(legacy.close());
  EXPECT_EQ(gpioLines(), std::vector<std::string>{"close"});
}

TEST_F(GpioDeviceTest, ClosedOrMissingDeviceRefusesWithoutRequests) {
  simGpio().setPresent(false);
  GpioDevice device(modelWith(PortLineLayout::Wide));
  // With no simulated device present open fails; the settings below are still taken, yet every
  // request is refused before any record is logged.
  EXPECT_FALSE(device.open());
  device.setExtendedDriver(true);
  device.setPortLineMask(0xffff00);
  simGpio().clearLog();
  EXPECT_FALSE(device.setOutput(0, true));
  EXPECT_FALSE(device.setPortLines(0, 1, 0));
  // setLegacyLed reports the refusal as -1 rather than false.
  EXPECT_EQ(device.setLegacyLed(0x228), -1);
  EXPECT_TRUE(gpioLines().empty());
}

// The beeper's on and off requests with their times.
std::vector<platform::SimGpio::Entry> beeperRequests(uint32_t bits) {
  // Built with %#x so they match the log lines exactly, e.g. bits 0x1 give set 0x1 -> 0; 32 bytes
  // hold the longest, clear 0x80000000 -> 0.
  char set[32], clear[32];
  snprintf(set, sizeof set, "set %#x -> 0", bits);
  snprintf(clear, sizeof clear, "clear %#x -> 0", bits);
  // Entries keep their ms stamps for the gap checks.
  std::vector<platform::SimGpio::Entry> out;
  for (const auto& e : simGpio().log())
    if (e.line == set || e.line == clear) out.push_back(e);
  return out;
}

TEST_F(GpioDeviceTest, BeepTiming) {
  struct Case {
    const char* name;
    PortLineLayout layout;
    int mode;
    uint32_t bit;
    std::vector<int64_t> minimumGaps;  // ms between successive requests: on, off, on, off
  } cases[] = {
      {"mode 2 on the extended model: two beeps on bit 31",
       PortLineLayout::Extended,
       2,
       0x80000000,
       {100, 250, 100}},
      {"mode 1: one long beep on bit 0", PortLineLayout::Wide, 1, 0x1, {400}},
      {"mode 0: one short beep", PortLineLayout::Paired, 0, 0x1, {100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GpioDevice device(modelWith(c.layout));
    openDevice(device, true, 0);
    // beep returns before the sound ends, because its on and off requests come from a thread;
    // hence the wait on beepsRunning.
    ASSERT_TRUE(device.beep(c.mode));
    ASSERT_TRUE(gpiotest::eventually([&] { return device.beepsRunning() == 0; }));
    const auto requests = beeperRequests(c.bit);
    // One request more than gaps: on, off, on, off for two beeps.
    ASSERT_EQ(requests.size(), c.minimumGaps.size() + 1);
    for (size_t i = 0; i < requests.size(); ++i) {
      // rfind at position 0 tests for a prefix: even-numbered requests must be set, odd-numbered
      // ones clear.
      EXPECT_EQ(requests[i].line.rfind(i % 2 == 0 ? "set" : "clear", 0), 0u) << i;
      if (i > 0) {
        // One ms below each minimum allows for the ms rounding of the log stamps.
        EXPECT_GE(requests[i].ms - requests[i - 1].ms, c.minimumGaps[i - 1] - 1) << i;
      }
    }
    device.close();
  }
}

TEST_F(GpioDeviceTest, BeepIsNotQueuedAndNeedsTheDriver) {
  GpioDevice device(modelWith(PortLineLayout::Wide));
  openDevice(device, true, 0);
  // A second request while the first sounds overwrites it: the two threads share one count.
  ASSERT_TRUE(device.beep(2));
  ASSERT_TRUE(device.beep(0));
  ASSERT_TRUE(gpiotest::eventually([&] { return device.beepsRunning() == 0; }));
  // Queued, the two requests would give three ons, two for mode 2 and one for mode 0; the
  // overwrite leaves one or two, depending on how far the first had got.
  const size_t ons = gpioLines("set 0x1").size();
  EXPECT_GE(ons, 1u);
  EXPECT_LE(ons, 2u) << "a beep request is not queued behind the running one";

  // Without the extended driver a beep still starts its thread.
  device.setExtendedDriver(false);
  simGpio().clearLog();
  ASSERT_TRUE(device.beep(0));
  ASSERT_TRUE(gpiotest::eventually([&] { return device.beepsRunning() == 0; }));
  EXPECT_TRUE(gpioLines().empty()) << "the thread runs but sets nothing";
  device.close();
}

TEST_F(GpioDeviceTest, ModelTableGivesTheFrontPanel) {
  struct Case {
    const char* fixture;
    PortLineLayout layout;
    bool quirk, startBeep, powerOnDefault;
    int ports;
  } cases[] = {
      {"dyr-d4", PortLineLayout::Extended, false, true, false, 4},
      {"dyr-r4", PortLineLayout::Paired, true, true, false, 4},
      {"dyr-k3", PortLineLayout::SingleLine, false, false, false, 1},
      {"dyr-6004", PortLineLayout::Wide, false, false, false, 4},
      {"dyr-1002w", PortLineLayout::Wide, false, false, true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    root_.useModel(c.fixture);
    const FrontPanelModel model = frontPanelModelOf(productInfo());
    EXPECT_EQ(model.layout, c.layout);
    EXPECT_EQ(model.port1Quirk, c.quirk);
    EXPECT_EQ(model.startBeep, c.startBeep);
    EXPECT_EQ(model.powerOnDefault, c.powerOnDefault);
    EXPECT_EQ(model.ports, c.ports);
    // No fixture has the WPS button by itself.
    EXPECT_FALSE(model.wpsButton);
  }
  // product_id 154 together with usbtable_product_id 10 gives the dyr-6004 fixture the WPS button.
  root_.useModel("dyr-6004", {{"product_id", "154"}, {"usbtable_product_id", "10"}});
  EXPECT_TRUE(frontPanelModelOf(productInfo()).wpsButton);
}

}  // namespace
