// The simulated buttons behind platform/buttons.h on the simulated appliance.
//
// The buttons are named pipes at the mapped /dev/button<n>, created when the daemon first opens
// them. The simulation keeps a write end of every pipe open itself, so that the daemon's
// read-only open does not block without a writer, and a writer that leaves does not make the
// daemon's descriptor report end-of-file for ever. The unnumbered /dev/button does not exist. The
// info request reports the button mask (set by tests, or written into $KVD_ROOT/sim/buttons as a
// number; 0x1 by default); the thresholds request is remembered. Requests are logged to the
// shared request log (area "buttons", $KVD_ROOT/sim/buttons.log).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/buttons.h"

namespace platform {

// The simulated buttons (used by platform/buttons.h when platform::simulated()).
class SimButtons {
 public:
  // Closes the simulation's write ends and forgets the mask setting, the thresholds and the log.
  // The pipes themselves stay where they are.
  void reset();
  // The buttons the info request reports (bit n: /dev/button<n> exists); the file sim/buttons,
  // when it exists, takes precedence.
  void setMask(uint32_t mask);
  uint32_t mask() const;
  // The record of the last thresholds request (all zero before one).
  ButtonRecord thresholds() const;
  // Writes the press characters into button n's pipe through the simulation's own write end;
  // the byte count, or -1 when the pipe was not created yet.
  int press(int button, const std::string& characters);
  // The log lines since the last reset.
  std::vector<std::string> logLines() const;

  // Backend entry points.
  int open(const char* path, int flags);
  int request(int fd, unsigned long request, ButtonRecord* record);

 private:
  uint32_t maskLocked() const;
  void record(const char* format, ...) __attribute__((format(printf, 2, 3)));

  mutable std::mutex mutex_;
  uint32_t mask_ = 1;
  ButtonRecord thresholds_;
  int writeEnd_[32];
  bool writeEndsInit_ = false;
  std::vector<std::string> log_;
};

// The process-wide simulated buttons (never destroyed).
SimButtons& simButtons();

}  // namespace platform
