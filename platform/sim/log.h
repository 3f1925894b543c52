// The request log shared by the simulated backends: one line per request in a file under
// $KVD_ROOT/sim/, so that tests can check what the daemon asked of the hardware. The area names
// the file: "usb" logs to sim/usb/log, every other area to sim/<area>.log ("gpio", "buttons",
// "net", "system").
#pragma once

#include <string>

namespace platform {

// Appends one formatted line to the log of the area; nothing when no root is set (a simulation
// never writes into the machine's own directories). Thread-safe; a line is written whole.
void simLog(const char* area, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The log file of the area under the current root.
std::string simLogPath(const char* area);

// Closes the files the log keeps open; the next line opens them again (under the root then set).
void simLogClose();

}  // namespace platform
