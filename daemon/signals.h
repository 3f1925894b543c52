// Signal and crash handling.
//
// A fault prints a crash report (signal, registers, 512 bytes of stack, memory map) to standard
// output and ends the process with status 0; /var/alive stays behind, so the next start counts a
// crash. SIGINT and SIGTERM are recorded as stop requests in stopState; other signals routed to
// the stop handler are only logged. The handlers do async-signal-safe work only: the lines on
// standard error are printed afterwards by printSignalLog(), called from the supervision loop.
#pragma once

#include <atomic>

// Installs the crash handler for SIGSEGV, SIGILL, SIGABRT, SIGFPE, SIGBUS, SIGSYS, SIGXCPU,
// SIGIOT and SIGXFSZ, then the stop handler for SIGTERM and SIGINT, all on the alternate signal
// stack. SIGFPE and SIGBUS take the crash report only for real faults (si_code > 0); raised or
// sent ones are logged and survived. Reports the first failure with perror and stops there.
void installSignalHandlers();

// Routes SIGFPE, SIGTERM, SIGBUS, SIGINT, SIGUSR1, SIGUSR2 and SIGPIPE to the stop handler
// (SIGFPE and SIGBUS keep the crash report for real faults). Returns 0, or -1 when the first
// installation failed.
int routeStopSignals();

// Installs the status LED test handler for signal 57.
void installTestSignalHandler();

// Prints the lines recorded by the handlers since the last call, in order:
// "sigXXX(%d) <%s> shutdowns:%d sigInts:%d" and "testSigHandler(%d) <%s> ...".
void printSignalLog();

// Set to 4 by the LED test signal; counted down by the Blinker task.
extern std::atomic<int> ledTestCount;
