// The start of the simulated appliance: the one call through which the daemon sets the
// simulated backends up for the model it runs as. platform/ knows nothing above it, so the
// daemon passes what the simulation needs as plain values and function pointers.
#pragma once

#include <cstdint>

namespace platform {

// What the simulated hardware is to look like.
struct SimulationSetup {
  // The GPIO device answers as the legacy LED driver (else as the extended one).
  bool gpioLegacy = false;
  // The indicator lines the GPIO device's line-information request reports.
  uint32_t gpioLineMask = 0;
  // The USB port a device hangs on (bus number, sysfs devpath such as "1.4.2"), negative for
  // none; with it, output bit n of the GPIO device powers USB port n + 1. Called under the USB
  // simulator's lock: it must not call the simulator.
  int (*usbPortOf)(int bus, const char* devpath) = nullptr;
};

// Sets the simulated appliance up: arms the failure points listed in $KVD_ROOT/sim/failpoints
// (when the file exists), tells the simulated GPIO device its driver generation and lines, makes
// the simulated USB devices follow the port power of the GPIO outputs and starts the USB
// simulator's control pipe. Returns 0, or the -errno of the control pipe's start.
[[nodiscard]] int startSimulation(const SimulationSetup& setup);

// Makes the simulated USB devices follow the simulated GPIO outputs: output bit n powers USB
// port n + 1; usbPortOf names the port of a device by bus and devpath (nullptr: no wiring).
void followPortPower(int (*usbPortOf)(int bus, const char* devpath));

// Stops what startSimulation started (the control pipe's thread); the pipe stays.
void stopSimulation();

}  // namespace platform
