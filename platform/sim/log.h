// The request log shared by the simulated backends: one line per request in a file under
// $KVD_ROOT/sim/, so that tests can check what the daemon asked of the hardware. The area names
// the file: "usb" logs to sim/usb/log, every other area to sim/<area>.log ("gpio", "buttons",
// "net", "system"). A removed log file is made anew with the next line, except the USB log
// (one line per usbfs request), which follows only a change of root.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// Appends one formatted line to the log of the area; nothing when no root is set (a simulation
// never writes into the machine's own directories). Thread-safe; a line is written whole.
void simLog(const char* area, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Appends one line (without its newline) to the log of the area, as simLog does.
void simLogLine(const char* area, std::string_view line);

// The log file of the area under the current root.
std::string simLogPath(const char* area);

// Closes the files the log keeps open; the next line opens them again (under the root then set).
void simLogClose();

}  // namespace platform
