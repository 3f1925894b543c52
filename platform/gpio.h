// The GPIO/LED device /dev/gpio: the one place where the daemon issues its requests.
//
// Two backends stand side by side:
//  - real: open(2) of the mapped /dev/gpio and ioctl(2) on it;
//  - simulated (platform::simulated()): an in-process device that answers as the legacy or the
//    extended driver, keeps the output word, the indicator lines, the LED and display records and
//    the power-supply word, and logs every request with its decoded record, one line each, to
//    $KVD_ROOT/sim/gpio.log (and to an in-memory log that unit tests read). The supply word can
//    be set from outside by writing it into $KVD_ROOT/sim/gpio.supply ("3", "0x1", or "fail" to
//    make the request fail).
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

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

// Opens the device read-write; the descriptor, or -1 with errno set.
int gpioOpen();
// One request on the device: argument is a value (kGpioLegacyLed) or a pointer to the request's
// record. Returns the driver's result (0 or more on success), -1 with errno set on failure.
int gpioRequest(int fd, unsigned long request, unsigned long argument);
// Closes the descriptor; 0 or -1.
int gpioClose(int fd);

// The simulated device (used by the functions above when platform::simulated()).
class SimGpio {
 public:
  // One logged request: milliseconds of CLOCK_MONOTONIC and the decoded line.
  struct Entry {
    int64_t ms;
    std::string line;
  };

  // Forgets every state and the in-memory log; the device answers as the extended driver with
  // line mask 0, both supplies present and nothing open.
  void reset();
  // Driver generation the device answers as: the legacy driver knows only the legacy LED
  // request and the probe; the extended driver knows every request but those two.
  void setLegacy(bool legacy);
  // The indicator lines the line-information request reports.
  void setLineMask(uint32_t mask);
  // Whether /dev/gpio exists (open fails with ENOENT when not).
  void setPresent(bool present);
  // The power-supply word (bit 0 supply 1 present, bit 1 supply 2); the file sim/gpio.supply,
  // when it exists, takes precedence.
  void setSupply(uint32_t word);
  // Makes the next count requests of this kind fail with EIO.
  void failNext(unsigned long request, int count = 1);

  // The state as the requests left it.
  uint32_t outputs() const;             // output word (port power, relay, beeper)
  uint32_t lines() const;               // steady states of the indicator lines
  uint32_t legacyLed() const;           // last legacy LED word
  uint32_t displayText() const;         // last display text word
  uint32_t ledBank() const;             // last LED bank word of the port record
  uint32_t portLines(int group) const;  // port-record line states: 0 ports 0..4, 1 from 5
  bool isOpen() const;                  // whether a descriptor is open
  // The in-memory log since the last reset or clearLog.
  std::vector<Entry> log() const;
  // Only the lines of the in-memory log.
  std::vector<std::string> logLines() const;
  void clearLog();

  // Backend entry points.
  int open();
  int request(int fd, unsigned long request, unsigned long argument);
  int close(int fd);

  // Called with the output word before and after every request that changed it (port power,
  // relay, beeper), outside the device's lock; the USB simulation follows the port power.
  using OutputObserver = std::function<void(uint32_t before, uint32_t after)>;
  void setOutputObserver(OutputObserver observer);

 private:
  int handle(int fd, unsigned long request, unsigned long argument);
  void record(const char* format, ...) __attribute__((format(printf, 2, 3)));
  bool failing(unsigned long request);
  // The supply word as the outside file or the setting give it; false when it is to fail.
  bool supplyWord(uint32_t* word);

  mutable std::mutex mutex_;
  bool legacy_ = false;
  bool present_ = true;
  uint32_t lineMask_ = 0;
  uint32_t supply_ = 3;
  uint32_t outputs_ = 0;
  uint32_t lines_ = 0;
  uint32_t blinking_ = 0;
  uint32_t legacyLed_ = 0;
  uint32_t display_ = 0;
  uint32_t ledBank_ = 0;
  uint32_t portLines_[2] = {};
  std::vector<int> open_;
  std::vector<std::pair<unsigned long, int>> failures_;
  OutputObserver observer_;
  std::vector<Entry> log_;
};

// The process-wide simulated device (never destroyed, so that late threads may still use it).
SimGpio& simGpio();

}  // namespace platform
