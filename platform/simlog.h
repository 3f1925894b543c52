// The request logs of the simulated backends: one line per request in a file under
// $KVD_ROOT/sim/, so that tests can check what the daemon asked of the hardware.
#pragma once

namespace platform {

// Appends one formatted line to $KVD_ROOT/sim/<file>; nothing when no root is set (a simulation
// never writes into the machine's own directories).
void simLog(const char* file, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace platform
