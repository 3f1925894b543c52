// The Blinker task: the status LED on appliances with the legacy LED driver, which cannot play a
// pattern by itself. Every 250 ms it sends one step of the pattern of the device's state: a
// client uses a USB device (steady on), a proper IPv4 address (two flashes), none or a
// link-local one (three flashes), or the LED test of signal 57.
#pragma once

#include <atomic>

#include "runtime/task.h"

class GpioDevice;

// The LED test of a signal: the handler that the Blinker installs when it starts, and the count
// of test steps the handler sets (the Blinker counts it down). Empty: no LED test.
struct LedTest {
  std::atomic<int>* count = nullptr;
  void (*installHandler)() = nullptr;
};

// The USB device table's text of one item of a device record (item 5: "1" when a client session
// has the device attached); the text length, -1 for an invalid or empty record. main installs
// the table's getUsbPortInfo before it starts the Blinker; without it no device counts as
// attached.
using UsbPortInfoFn = int (*)(int record, int item, char* buffer, int size);
void setUsbPortInfoHook(UsbPortInfoFn hook);

class Blinker : public Task {
 public:
  // A task named "Blinker" that drives the device's legacy status LED, with the LED test given.
  explicit Blinker(GpioDevice& device, const LedTest& test = {});

  // Installs the LED test's handler, then plays the patterns until the task is told to quit.
  // Never returns.
  void run() override;

 private:
  // The state now: 5 LED test (counts the test down), 2 a device attached, 3 a proper address,
  // 4 none.
  int evaluate();

  GpioDevice& device_;
  LedTest test_;
  int stepCounter_ = 4;  // steps since the last evaluation; 4 evaluates at the first step
  int state_ = 0;
  int shownState_ = 1;
};
