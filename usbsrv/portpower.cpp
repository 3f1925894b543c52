/*
 * Stores one power-off deadline per port index and drives the panel's power switch from it:
 * schedulePortPowerOff cuts the power and records the due tick, and pollPortPowerOff restores the
 * power once that tick has passed, unless the port is administratively off.
 */
#include "usbsrv/portpower.h"

#include <atomic>
#include <mutex>

#include "params/param.h"
#include "params/table.h"
#include "runtime/tick.h"
#include "usbsrv/quirks.h"
#include "usbsrv/usbsrv.h"

namespace {

std::mutex powerLock;
// Written under powerLock; atomics so that the poll may skip idle ports without taking it.
std::atomic<uint64_t> deadlines[kPowerOffPorts];

void setPower(int portIndex, bool on) {
  if (usbServerPanel().setPortPower) usbServerPanel().setPortPower(portIndex, on);
}

bool administrativelyOff(int portIndex) {
  return paramTable().isOn("dyr_poff_", portIndex + 1);
}

}  // namespace

void schedulePortPowerOff(int portIndex, int64_t ticks) {
  if (portIndex < 0 || portIndex >= kPowerOffPorts) return;
  std::lock_guard guard(powerLock);
  const int64_t due = tickCount() + (ticks > 0 ? ticks : 0);
  // A due time of 0 or below is stored as 1, since 0 means no deadline.
  deadlines[portIndex].store(due > 0 ? static_cast<uint64_t>(due) : 1);
  setPower(portIndex, false);
}

void pollPortPowerOff() {
  for (int i = 0; i < kPowerOffPorts; ++i) {
    if (deadlines[i].load() == 0) continue;
    std::lock_guard guard(powerLock);
    const uint64_t due = deadlines[i].load();
    // Read again under the lock, so a deadline replaced since the unlocked check is the one that
    // counts; a deadline equal to now waits for the next pass.
    if (due == 0 || due >= static_cast<uint64_t>(tickCount())) continue;
    deadlines[i].store(0);
    if (!administrativelyOff(i)) setPower(i, true);
  }
}

void clearPortPowerOffs() {
  std::lock_guard guard(powerLock);
  for (auto& deadline : deadlines) deadline.store(0);
}

uint64_t portPowerOffDeadline(int portIndex) {
  if (portIndex < 0 || portIndex >= kPowerOffPorts) return 0;
  return deadlines[portIndex].load();
}

int64_t releasePowerOffTicks(int port, int vendor, int product) {
  const int duration = paramTable().intOr("dyr_poffdura_", 0, port);
  // The parameter counts in units of 10 ticks (3 gives 30) and takes precedence over both quirks.
  if (duration > 0) return 10 * static_cast<int64_t>(duration);
  if (hasQuirk(vendor, product, kQuirkReleasePowerOff300)) return 300;
  if (hasQuirk(vendor, product, kQuirkReleasePowerOff200)) return 200;
  return 0;
}
