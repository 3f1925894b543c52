// The simulated appliance's start and the request log the simulators share.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/failpoint.h"
#include "platform/gpio.h"
#include "platform/paths.h"
#include "platform/sim/gpio.h"
#include "platform/sim/log.h"
#include "platform/sim/simulation.h"
#include "platform/sim/usb.h"
#include "tests/platform/sim_root.h"

namespace platform {
namespace {

// Resets the simulated GPIO and the failure points on top of the temporary root set up by
// SimRootTest.
class SimulationTest : public SimRootTest {
 protected:
  void SetUp() override {
    SimRootTest::SetUp();
    simGpio().reset();
    disarmFailPoints();
  }
  // The simulation is stopped, the observer, USB devices and failure points cleared and the log
  // closed before SimRootTest removes the root.
  void TearDown() override {
    stopSimulation();
    simGpio().setOutputObserver(nullptr);
    simGpio().reset();
    simUsbClear();
    disarmFailPoints();
    simLogClose();
    SimRootTest::TearDown();
  }

  // Returns the file's lines without their newlines. A missing file gives an empty list.
  static std::vector<std::string> lines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
};

TEST_F(SimulationTest, EveryAreaLogsIntoItsFileUnderTheRoot) {
  struct Case {
    const char* area;
    const char* file;
  } cases[] = {
      {"gpio", "/sim/gpio.log"},       {"buttons", "/sim/buttons.log"},
      {"net", "/sim/net.log"},         {"system", "/sim/system.log"},
      {"usb", "/sim/usb/log"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(simLogPath(c.area), root_ + c.file) << c.area;
    // The file must hold exactly these two lines, so each area's log starts empty and is not
    // shared with another area.
    simLog(c.area, "first %s", c.area);
    simLog(c.area, "second %d", 2);
    EXPECT_EQ(lines(root_ + c.file),
              (std::vector<std::string>{std::string("first ") + c.area, "second 2"}))
        << c.area;
  }

  // A removed log starts again; a line longer than any buffer is written whole.
  std::filesystem::remove(root_ + "/sim/gpio.log");
  const std::string longLine(3000, 'x');
  // After the file was removed, the next line creates it again.
  simLog("gpio", "%s", longLine.c_str());
  EXPECT_EQ(lines(root_ + "/sim/gpio.log"), std::vector<std::string>{longLine});

  // Under another root the area's lines go to that root's file.
  char other[] = "/tmp/kvd-simulation-XXXXXX";
  ASSERT_NE(mkdtemp(other), nullptr);
  setenv("KVD_ROOT", other, 1);
  // reloadEnvironment is needed before simLog follows the new KVD_ROOT.
  reloadEnvironment();
  simLog("gpio", "elsewhere");
  EXPECT_EQ(lines(std::string(other) + "/sim/gpio.log"), std::vector<std::string>{"elsewhere"});
  setenv("KVD_ROOT", root_.c_str(), 1);
  reloadEnvironment();
  std::error_code ignored;
  std::filesystem::remove_all(other, ignored);
  // The writes under the other root left this log untouched.
  EXPECT_EQ(lines(root_ + "/sim/gpio.log"), std::vector<std::string>{longLine});

  // The simulators write through it.
  const int fd = gpioOpen();
  ASSERT_GE(fd, 0);
  uint32_t word = 0;
  // The request's argument is the word's address passed as unsigned long.
  EXPECT_EQ(gpioRequest(fd, kGpioSupply, reinterpret_cast<unsigned long>(&word)), 0);
  EXPECT_EQ(gpioClose(fd), 0);
  // The open, the supply request and the close are each logged after the long line.
  EXPECT_EQ(lines(root_ + "/sim/gpio.log"),
            (std::vector<std::string>{longLine, "open", "supply 0x3 -> 0", "close"}));
}

// Port n hangs on the root hub's port n; anything deeper or elsewhere on none.
int portOf(int bus, const char* devpath) {
  if (bus != 1 || strchr(devpath, '.') != nullptr) return -1;
  // For the devpath "2", atoi gives port 2.
  return atoi(devpath);
}

TEST_F(SimulationTest, StartSetsUpTheModelsHardwareAndArmsTheListedFailurePoints) {
  // startSimulation reads the failpoints file from the sim directory under the root.
  std::filesystem::create_directories(root_ + "/sim");
  std::ofstream(root_ + "/sim/failpoints") << "# the first two supply reads fail\n"
                                           << "gpio.ioctl.supply 2\n";
  SimulationSetup setup;
  setup.gpioLineMask = 0x30f;
  setup.usbPortOf = portOf;
  ASSERT_EQ(startSimulation(setup), 0);

  struct stat st;
  // Starting the simulation creates the USB control FIFO.
  ASSERT_EQ(stat((root_ + "/sim/usb/control").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));

  const int fd = gpioOpen();
  ASSERT_GE(fd, 0);
  uint32_t info[5] = {};
  EXPECT_EQ(gpioRequest(fd, kGpioLineInfo, reinterpret_cast<unsigned long>(info)), 0);
  // Line info reports back the mask given in the setup.
  EXPECT_EQ(info[0], 0x30fu);
  uint32_t supply = 0;
  // The supply point armed with a count of 2 fails twice with -EIO, and the third request
  // succeeds.
  for (int expected : {-EIO, -EIO, 0})
    EXPECT_EQ(gpioRequest(fd, kGpioSupply, reinterpret_cast<unsigned long>(&supply)), expected);

  // Output bit 1 powers port 2: its device goes with the power and comes back with it.
  ASSERT_EQ(simUsbPlugText("id 0001:0002\ndevpath 2\nconfig 1\n"), 0);
  ASSERT_GT(simUsbDevnum("1-2"), 0);
  uint32_t bit = 1u << 1;
  EXPECT_EQ(gpioRequest(fd, kGpioSetBits, reinterpret_cast<unsigned long>(&bit)), 0);
  // Clearing the bit removes the device, and setting it again brings the device back with a new
  // device number.
  EXPECT_EQ(gpioRequest(fd, kGpioClearBits, reinterpret_cast<unsigned long>(&bit)), 0);
  EXPECT_EQ(simUsbDevnum("1-2"), -ENOENT);
  EXPECT_EQ(gpioRequest(fd, kGpioSetBits, reinterpret_cast<unsigned long>(&bit)), 0);
  EXPECT_GT(simUsbDevnum("1-2"), 0);
  EXPECT_EQ(gpioClose(fd), 0);
}

TEST_F(SimulationTest, StartAsLegacyDriverWithoutAFailurePointsFile) {
  SimulationSetup setup;
  setup.gpioLegacy = true;
  ASSERT_EQ(startSimulation(setup), 0);
  // Without a failpoints file nothing is armed.
  EXPECT_FALSE(failPoint("gpio.ioctl.supply"));
  const int fd = gpioOpen();
  ASSERT_GE(fd, 0);
  uint32_t word = 0;
  EXPECT_EQ(gpioRequest(fd, kGpioProbe, reinterpret_cast<unsigned long>(&word)), 0);
  // The legacy driver answers the probe but not the line-info request, which returns -ENOTTY.
  EXPECT_EQ(gpioRequest(fd, kGpioLineInfo, reinterpret_cast<unsigned long>(&word)), -ENOTTY);
  EXPECT_EQ(gpioClose(fd), 0);
}

}  // namespace
}  // namespace platform
