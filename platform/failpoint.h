// Named failure points: places in the daemon where a test can make the next operation fail, so
// that error paths are exercised (a usbfs submit, a URB allocation, the rename of a saved file,
// a TLS handshake, a task start). Inert until armed: an unarmed check is one atomic load.
//
// Names in use: "usbfs.submit", "urb.alloc", "file.rename", "tls.handshake", "task.start",
// "httpconn.alloc" (a web connection task), "cert.sign" (the signature of a generated
// certificate or request), "flash.write" (a write to the firmware partition), "flash.lost" (a
// write to it that reports success but keeps nothing), "package.write" (a data write of a
// software package's file), "mii.read" (a PHY register read of the simulated network backend),
// and on the simulated GPIO device "gpio.ioctl.<request>" (platform/sim/gpio.h).
// Unit tests arm points directly; a simulated appliance also reads $KVD_ROOT/sim/failpoints at
// start (one "NAME [COUNT [SKIP]]" per line).
#pragma once

namespace platform {

// Whether the named point fails this time. Counts the pass when the point is armed.
[[nodiscard]] bool failPoint(const char* name);
// Makes the point fail count times (count < 0: every time) after skip passes that succeed.
// Re-arming a point replaces its earlier setting.
void armFailPoint(const char* name, int count = 1, int skip = 0);
// Disarms every point.
void disarmFailPoints();
// Arms the points listed in the file (one "NAME [COUNT [SKIP]]" per line, '#' starts a comment);
// returns the number of points armed, -errno when the file cannot be read.
[[nodiscard]] int armFailPointsFromFile(const char* path);

}  // namespace platform
