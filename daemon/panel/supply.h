// The relay events of the power-supply watch.
#pragma once

#include <cstdint>

// Relay events for a change of the power-supply bits: bit 0 (supply 1) and bit 1 (supply 2),
// each "present" when set. Writes up to two events (0x10/0x20 established, 0x40/0x80
// interrupted) into events and returns their number.
int supplyRelayEvents(uint32_t last, uint32_t now, int events[2]);
