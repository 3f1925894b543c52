// The button driver (/dev/button, /dev/button<n>): opening the devices and the driver's two
// requests. A button device delivers its presses as characters: '0' a short press, '1' a long one.
//
// The real backend opens the mapped device nodes and issues ioctl(2) on them; on the simulated
// appliance (platform::simulated()) the same calls reach the simulated buttons of
// platform/sim/buttons.h. Every function returns a negative errno on failure (errno is set as
// well).
#pragma once

#include <cstdint>

namespace platform {

// Requests of the button driver.
inline constexpr unsigned long kButtonInfo = 0x80145c00;        // read: word 0 the button mask
inline constexpr unsigned long kButtonThresholds = 0x40145c01;  // write: words 2 and 3 the times

// The record of both requests: five words.
struct ButtonRecord {
  uint32_t word[5] = {};
};
static_assert(sizeof(ButtonRecord) == 20);

// Opens a button device ("/dev/button" or "/dev/button<n>", mapped under the path root) with the
// open flags; the descriptor, or -errno.
[[nodiscard]] int buttonOpen(const char* path, int flags);
// One request on an open button device; 0 or more on success, or -errno.
int buttonRequest(int fd, unsigned long request, ButtonRecord* record);

}  // namespace platform
