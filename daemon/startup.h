// The daemon's start-up sequence: crash bookkeeping, parameters, hardware, network, then the
// service tasks; afterwards the supervision loop and the orderly exit. Returns the exit status.
#pragma once

int daemonMain();
