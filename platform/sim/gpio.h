// The simulated GPIO/LED device behind platform/gpio.h on the simulated appliance.
//
// An in-process device that answers as the legacy or the extended driver, keeps the output word,
// the indicator lines, the LED and display records and the power-supply word, and logs every
// request with its decoded record, one line each, to the shared request log (area "gpio",
// $KVD_ROOT/sim/gpio.log) and to an in-memory log that unit tests read. The supply word can be
// set from outside by writing it into $KVD_ROOT/sim/gpio.supply ("3", "0x1", or "fail" to make the
// request fail). A request fails with EIO while the failure point "gpio.ioctl.<name>" is armed,
// <name> being the request's name in the log (legacy-led, probe, line-info, driver-info, set,
// clear, pattern, port, display, supply, counter).
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/gpio.h"

namespace platform {

// The simulated device (used by platform/gpio.h when platform::simulated()).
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
  // Empties the in-memory log (the file keeps its lines).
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
  OutputObserver observer_;
  std::vector<Entry> log_;
};

// The process-wide simulated device (never destroyed, so that late threads may still use it).
SimGpio& simGpio();

}  // namespace platform
