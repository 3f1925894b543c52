/*
 * Sets up the simulated appliance at start: it arms failure points from a file, configures the
 * GPIO device, and installs a GPIO output observer that turns output bit changes into USB port
 * power.
 */
#include "platform/sim/simulation.h"

#include <string>
#include <string_view>

#include "platform/failpoint.h"
#include "platform/paths.h"
#include "platform/sim/gpio.h"
#include "platform/sim/usb.h"

namespace platform {

namespace {

// The output bits that power USB ports (bit n powers port n + 1).
constexpr int kPowerLines = 20;

}  // namespace

int startSimulation(const SimulationSetup& setup) {
  // A missing file arms nothing.
  (void)armFailPointsFromFile(kvdPath("/sim/failpoints").c_str());

  SimGpio& gpio = simGpio();
  gpio.setLegacy(setup.gpioLegacy);
  gpio.setLineMask(setup.gpioLineMask);
  followPortPower(setup.usbPortOf);
  return simUsbStartControl();
}

void followPortPower(int (*usbPortOf)(int bus, const char* devpath)) {
  if (!usbPortOf) return;
  simGpio().setOutputObserver([usbPortOf](uint32_t before, uint32_t after) {
    // Adapts the plain function pointer to the simulator's map, which passes a string_view where
    // the callback needs a C string.
    const SimUsbPortMap map = [usbPortOf](int bus, std::string_view devpath) {
      return usbPortOf(bus, std::string(devpath).c_str());
    };
    for (int line = 0; line < kPowerLines; ++line) {
      const uint32_t bit = 1u << line;
      // Only changed bits act. Example: before 0x1 and after 0x2 turns port 1 off and port 2 on.
      // Bits 20 and up are ignored.
      if ((before ^ after) & bit) simUsbPortPower(line + 1, (after & bit) != 0, map);
    }
  });
}

void stopSimulation() { simUsbStopControl(); }

}  // namespace platform
