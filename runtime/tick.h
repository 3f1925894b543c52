// The tick clock: 1/100 s since the first reading, from CLOCK_MONOTONIC for the whole life of the
// process. All time-outs of the daemon's own code are in these ticks.
#pragma once

#include <cstdint>

// Ticks since the base; the first call takes the base and returns 0. Async-signal-safe.
int64_t tickCount();
// The same value; the SNMP agent's uptime hooks read it.
int64_t uptimeTicks();
