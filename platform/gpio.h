// The GPIO/LED device /dev/gpio: the one place where the daemon issues its requests.
//
// The real backend opens the mapped /dev/gpio and issues ioctl(2) on it; on the simulated
// appliance (platform::simulated()) the same calls reach the simulated device of
// platform/sim/gpio.h. Every function returns a negative errno on failure (errno is set as well).
#pragma once

#include <cstdint>

namespace platform {

// Requests of the GPIO driver.
inline constexpr unsigned long kGpioLegacyLed = 0x40040aa3;   // status LED word, by value
inline constexpr unsigned long kGpioProbe = 0x80040aa4;       // succeeds on the legacy driver
inline constexpr unsigned long kGpioLineInfo = 0x80140ac9;    // 5 words, word 0 the line mask
inline constexpr unsigned long kGpioDriverInfo = 0x80040ac1;  // one word
inline constexpr unsigned long kGpioSetBits = 0x40040ac2;     // word with the output bit to set
inline constexpr unsigned long kGpioClearBits = 0x40040ac3;   // word with the output bit to clear
inline constexpr unsigned long kGpioPattern = 0x40140aca;     // GpioPattern: lines and LEDs
inline constexpr unsigned long kGpioPortRecord = 0x40240ace;  // GpioPortRecord
inline constexpr unsigned long kGpioDisplay = 0x80140acc;     // GpioPattern with the text word
inline constexpr unsigned long kGpioSupply = 0x80040aae;      // power-supply word
inline constexpr unsigned long kGpioCounter = 0x80080acb;     // 8-byte 1/100 s counter

// The record of the pattern and display requests.
struct GpioPattern {
  uint32_t target = 0;       // line mask (display: the text word)
  uint32_t pattern = 0;      // wanted line states, or the bit sequence to play
  uint32_t patternMask = 0;  // 0 steady; else a mask of the sequence's length
  uint32_t repeat = 0;       // 1 play repeatedly, 0 once
  uint32_t stepMs = 0;       // duration of one step
};
static_assert(sizeof(GpioPattern) == 20);

// The port record of the extended-interface model: words 0/1 change masks, 2/3 line states,
// 5 the LED bank word, the others zero.
struct GpioPortRecord {
  uint32_t word[9] = {};
};
static_assert(sizeof(GpioPortRecord) == 36);

// Opens the device read-write; the descriptor, or -errno (-ENOENT without the device).
[[nodiscard]] int gpioOpen();
// One request on the device: argument is a value (kGpioLegacyLed) or a pointer to the request's
// record. Returns the driver's result (0 or more on success), or -errno.
int gpioRequest(int fd, unsigned long request, unsigned long argument);
// Closes the descriptor; 0 or -errno.
int gpioClose(int fd);

}  // namespace platform
