// Setting the system clock.
//
// Real backend: settimeofday(2), but only after allowClockSetting: the machine's clock is shared
// by every process on it, so nothing steps it unless the daemon runs as the appliance's own.
// Simulated backend (platform::simulated()): one line per request in $KVD_ROOT/sim/clock.log; the
// clock is never stepped.
#pragma once

#include <sys/time.h>

namespace platform {

// Lets the real backend set the clock from now on (main, on a non-simulated appliance).
void allowClockSetting();

// Sets the system clock to time. 0, or -errno (-EPERM while the real backend is not allowed).
int setSystemClock(const timeval& time);

}  // namespace platform
