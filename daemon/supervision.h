// The supervision loop of the initial thread and the orderly exit.
#pragma once

#include <cstdint>

// Relay events for a change of the power-supply bits: bit 0 (supply 1) and bit 1 (supply 2),
// each "present" when set. Writes up to two events (0x10/0x20 established, 0x40/0x80
// interrupted) into events and returns their number.
int supplyRelayEvents(uint32_t last, uint32_t now, int events[2]);

// Runs the loop until no task is left or 5 s after the latest SIGINT or SIGTERM.
void superviseTasks();

// Tears the system down in order and returns the restart action. When tasks are still running,
// shared state they may use is left in place and the process ends here with _exit.
int orderlyExit();
