// The front panel's settings that act at once, over the simulated GPIO device: port power and
// the status display's codes.
#include "daemon/panel/panelsettings.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "daemon/panel/display.h"
#include "daemon/panel/gpio.h"
#include "gpio_testing.h"
#include "net/netif.h"
#include "params/models.h"

namespace {

using gpiotest::gpioLines;
using platform::simGpio;

class PanelSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { useModel("dyr-d4"); }
  void TearDown() override {
    unsubscribePanelSettings();
    setSdCardStateSource(nullptr);
    gpioDevice().close();
  }

  void useModel(const char* fixture) {
    root_.useModel(fixture);
    GpioDevice& device = gpioDevice();
    device.close();
    device.setModel(frontPanelModelOf(productInfo()));
    ASSERT_TRUE(device.open());
    device.setExtendedDriver(true);
    subscribePanelSettings();
    simGpio().clearLog();
  }

  // Sets a parameter and collects the change; returns the action bits.
  int change(const char* name, const char* value) {
    gpiotest::setParam(name, value);
    return paramTable().resetModified();
  }

  // The GPIO log since the last call.
  std::vector<std::string> takeLog() {
    std::vector<std::string> lines = gpioLines();
    simGpio().clearLog();
    return lines;
  }

  gpiotest::SimRoot root_;
};

TEST_F(PanelSettingsTest, PortPowerFollowsPowerOffSettings) {
  EXPECT_EQ(change("dyr_poff_2", "on"), 129);
  EXPECT_EQ(change("dyr_poff_2", "off"), 129);
  // Port 2 is line 1.
  EXPECT_EQ(takeLog(), (std::vector<std::string>{"clear 0x2 -> 0", "set 0x2 -> 0"}));
}

TEST_F(PanelSettingsTest, StatusDisplayCodes) {
  // The link is read from eth0's PHY: a private network namespace with eth0 as one end of a
  // veth pair (linked while both ends are up), made before anything opens the interface.
  if (unshare(CLONE_NEWNET) != 0 ||
      system("ip link add eth0 type veth peer name peer0 && ip link set eth0 up") != 0)
    GTEST_SKIP() << "no private network namespace here";
  ASSERT_EQ(eth0Interface().openSocket(), 1);
  setPhyModel(static_cast<int>(productInfo().phy0_addr),
              currentModelHas(kTraitTwoPhy) ? PhyLinkModel::kTwoPhy : PhyLinkModel::kSinglePhy);
  static int cardState;
  setSdCardStateSource([] { return cardState; });
  DisplayState& display = gpioDevice().display();
  struct Step {
    const char* note;
    const char* name;
    const char* value;
    std::vector<std::string> shown;  // display texts sent
    const char* codes;               // active codes afterwards
  };
  const auto run = [&](const Step& step) {
    SCOPED_TRACE(step.note);
    gpiotest::setParam(step.name, step.value);
    paramTable().resetModified();
    std::vector<std::string> shown;
    for (const std::string& line : takeLog())
      if (line.rfind("display \"", 0) == 0) shown.push_back(line.substr(9, line.find('"', 9) - 9));
    EXPECT_EQ(shown, step.shown);
    EXPECT_EQ(display.activeCodes(), step.codes);
  };

  run({"card codes removed", "disp_sdc", "off", {}, ""});
  cardState = 1;
  run({"unusable card", "disp_sdc", "on", {"E2"}, "E2"});
  cardState = 3;
  run({"card codes removed again", "disp_sdc", "off", {}, ""});
  run({"card read-write: nothing to show", "disp_sdc", "on", {}, ""});

  // Supply 2 missing, seen by a tick while its code is off.
  run({"supply code off", "disp_pwr", "off", {}, ""});
  std::ofstream(root_("/sim/gpio.supply")) << "1";
  display.tick();
  simGpio().clearLog();
  ASSERT_EQ(display.flags() & (kSupply1Missing | kSupply2Missing), kSupply2Missing);
  run({"supply 2 missing", "disp_pwr", "on", {"E.1"}, "E1"});

  // peer0 is down: no link.
  run({"link code off", "disp_lnk", "off", {}, "E1"});
  // Supply 2 is still missing: every text now carries its dot.
  run({"no link", "disp_lnk", "on", {"E.5"}, "E1, E5"});
  ASSERT_EQ(system("ip link set peer0 up"), 0);
  ASSERT_TRUE(gpiotest::eventually([] { return eth0Interface().phyLinkMask(nullptr); }));
  run({"link code removed", "disp_lnk", "off", {}, "E1"});
  run({"every connector linked: no code", "disp_lnk", "on", {}, "E1"});
  run({"default text", "disp_def", "A1", {"A.1"}, "E1"});
}

TEST_F(PanelSettingsTest, NoSideEffectsWithoutTheHardware) {
  gpioDevice().setModel(FrontPanelModel{});  // a front panel without the status display
  EXPECT_EQ(change("disp_def", "A1"), 129);
  EXPECT_TRUE(gpioLines("display").empty());
  useModel("dyr-d4");
  unsubscribePanelSettings();  // a device whose front panel never started
  gpiotest::setParam("dyr_poff_1", "on");
  gpiotest::setParam("disp_sdc", "off");
  EXPECT_EQ(paramTable().resetModified(), 129);
  EXPECT_TRUE(takeLog().empty());
}

}  // namespace
