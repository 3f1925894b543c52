// The two-character status display and the power-supply watch.
//
// DisplayState keeps the list of active two-character codes (E1 power supply missing, E2 to E4
// SD card, E5 Ethernet link, RS restart, DL update) and talks to the display through the GPIO
// device. Only the extended-interface model has the display; on every other model showCode is
// accepted and does nothing, while the power-supply watch of tick() works alike.
//
// Any thread may call showCode (main, the GPio task, ShutDown, the SD card and update tasks, the
// parameter apply step). The state has its own mutex, which is taken before any parameter lock
// and before the GPIO device lock, never after them.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

class GpioDevice;

// Options of showCode (bits, combined): a '.' after the second character (also shown while
// supply 1 is missing), a '.' after the first character (also while supply 2 is missing), add the
// code to the list of active codes, remove it from the list (nothing is sent to the display),
// hold (freeze the display on this code and empty the rotation), blink in four steps of 200 ms,
// blink in five steps of 50 ms (wins over the slower blink).
inline constexpr int kDisplayDotSecond = 0x1;
inline constexpr int kDisplayDotFirst = 0x2;
inline constexpr int kDisplayAdd = 0x4;
inline constexpr int kDisplayRemove = 0x8;
inline constexpr int kDisplayHold = 0x10;
inline constexpr int kDisplayBlink = 0x20;
inline constexpr int kDisplayBlinkFast = 0x40;

// Flag bits of the state.
inline constexpr uint32_t kSupply1Missing = 0x1;
inline constexpr uint32_t kSupply2Missing = 0x2;
inline constexpr uint32_t kDisplayHeld = 0x10;

class DisplayState {
 public:
  // An empty state (no codes, flags 0, nothing current) of the device's display.
  explicit DisplayState(GpioDevice& device);
  DisplayState(const DisplayState&) = delete;
  DisplayState& operator=(const DisplayState&) = delete;

  // Shows a code and keeps the list of active codes (options above). Returns false when an
  // absent code is to be removed or a new code finds the list full (its display request is
  // sent all the same); true when an existing code was updated or removed; otherwise whether
  // the display request returned 0 (true when none was sent). While the display is held only a
  // call with kDisplayHold changes anything. After an addition, and for every call without add
  // or remove, the list is written to disp_erVals ("E2, E5"). On models without the display it
  // returns true and does nothing.
  bool showCode(char first, char second, int options);

  // The periodic watch (main, about every two seconds): reads the power-supply word; on a change
  // shows or removes E1 (disp_pwr on) and posts the power-supply event; beeps for a missing
  // supply (beepPwr) or an unusable SD card (beepSDc) on models with the buzzer; then shows the
  // next active code, or the default text disp_def after the last one. A failed supply read
  // leaves the supply flags as they were and skips that tick's supply beep. Nothing happens while
  // the display is held. Returns 1.
  int tick();

  // The flag word (supply bits and kDisplayHeld).
  uint32_t flags() const;
  // The active codes in slot order as disp_erVals shows them ("E2, E5"; "" when none).
  std::string activeCodes() const;

 private:
  struct Slot {
    uint8_t first = 0;  // 0: free
    uint8_t second = 0;
    uint32_t options = 0;
  };

  bool showCodeLocked(char first, char second, int options);
  std::string activeCodesLocked() const;

  GpioDevice& device_;
  mutable std::mutex mutex_;
  Slot slot_[8];
  uint32_t flags_ = 0;
  int current_ = -1;    // slot shown last by the rotation; -1 the default text
  uint32_t count_ = 0;  // codes added since the last hold; 0 skips the rotation
};
