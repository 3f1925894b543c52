// The GPio task: brings the front panel into its start-up state, then serves the buttons.
//
// Its initialisation settles the GPIO driver generation, reads the available indicator lines,
// sounds the start beep on some models, plays a walk test over the port indicator lines, learns
// which buttons exist and sets their time thresholds, powers the USB ports in groups, sets the
// relay in fixed mode, and finally sets the device's initDone (which releases the USB server).
// Afterwards it waits on the button devices: a long press restores the factory settings and
// stops the daemon (restarting the device, except on the extended-interface model); a short
// press starts WPS on the model with a WPS button.
#pragma once

#include <cstdint>

#include "runtime/task.h"

class GpioDevice;

// Starts WPS in push-button mode (the WLAN subsystem installs it; until then a WPS press only
// counts). Set once by main.
void setWpsStartHook(void (*start)());

class GpioTask : public Task {
 public:
  inline static constexpr int kButtons = 4;

  // A task named "GPio" for the device; kickOff is the process's start counter (the start beep
  // sounds only at KickOff 0).
  GpioTask(GpioDevice& device, int kickOff);
  // Closes every open button device (removed from the epoll set first).
  ~GpioTask() override;

  // init, the status LED from ip_addr, then the buttons until the task is told to quit; ends
  // at once when no button exists.
  void run() override;

  // The initialisation, run by the task on itself (its waits serve its messages). false when
  // the device is not open, or the line or driver information cannot be read (initDone then
  // stays clear); true otherwise, with initDone set.
  bool init();

  // The epoll callback of every button: -1 when the record or its owner is missing, else
  // onButton's result.
  static int onButtonEvent(EpollHandler* handler, uint32_t events);
  // Reads up to 32 bytes of presses from the button device and acts on them: counts them per
  // button and in button_cnt, a long press resets and stops the daemon, otherwise a short press
  // starts WPS where the model has the button. Returns 0.
  int onButton(int fd);

 private:
  // Opens /dev/button<i> read-only for every button of the mask and watches it.
  void watchButtons();
  // Stops watching button i and closes its device.
  void dropButton(int i);
  // Powers the USB ports from their dyr_poff_<n> settings, about a quarter of them at a time.
  void powerPortsInGroups();
  // Lights the port indicator lines from the middle outward, then shows the default text.
  void walkTest();
  // Reads the button mask and sets the press thresholds.
  void setUpButtons();

  GpioDevice& device_;
  int kickOff_;
  int buttonFd_[kButtons] = {-1, -1, -1, -1};
  EpollHandler buttonHandler_[kButtons];
};
