// The front panel: the GPIO device and its GPio task (port power, indicator lines, LEDs, relay,
// beeper, buttons), the status display and the power-supply watch, and the Blinker. This is what
// the daemon calls: the start at start-up step 7, the legacy LED start values, the Blinker, the
// supervision loop's display, link-beep and power-supply pass, and the stop on the way out.
#pragma once

#include "usbsrv/usbsrv.h"

#include <cstdint>

#include "daemon/panel/blinker.h"

// The front-panel hardware of the running model: what the simulated appliance is set up to be.
struct PanelHardware {
  bool legacyDriver = false;  // the legacy LED driver (else the extended driver)
  uint32_t lineMask = 0;      // the indicator lines the driver provides
};

// The front-panel hardware of the device identity loaded at start-up.
PanelHardware frontPanelHardware();

// The front panel as the USB server drives it: activity LED, port lines, address LED, beeper,
// port power, and readiness once the GPio task has started the device.
UsbServerPanel frontPanelForUsbServer();

// What the start page shows of the supplies (installed by start-up as the web pages' panel
// sources): the GPIO device's supply word turned into missing-supply bits (bit 0 supply 1, bit 1
// supply 2); false when the word could not be read.
bool frontPanelSuppliesMissing(uint32_t* word);
// The status display's supply flags as the power-supply watch last saw them (bit 0 supply 1,
// bit 1 supply 2 missing).
uint32_t frontPanelPowerStatus();

// Start-up step 7: subscribes to the panel's settings (port power, display codes), installs the
// relay-output, restart-display and address-LED hooks, opens the GPIO device and, when it opened, starts the GPio task. Returns whether the task was
// started.
bool startFrontPanel(int kickOff);

// Start-up step 19: waits (bounded) until the GPio task has settled the driver generation when
// one was started, then sends the legacy LED driver's start values when the driver is the
// legacy one.
void startLegacyLed(bool gpioTaskStarted);

// Start-up step 23.9: the Blinker task, only with the legacy LED driver; test is the LED test
// of a signal that it serves.
void startBlinker(const LedTest& test);

// Supervision work pass, every pass (main's thread only): the status display's tick (power
// supplies and display rotation) on every second call.
void frontPanelDisplayPass();

// Supervision work pass, on a change of the Ethernet link mask: shows the code E5 while a
// connector has no link, removes it when every connector is linked (disp_lnk on).
void frontPanelLinkChanged(uint32_t linkMask);

// Supervision work pass, after the link was read: the link beep (beepLnk) while a connector has
// no link, and the power-supply relay events in the relay's event mode.
void frontPanelWorkPass(uint32_t linkMask);

// Orderly exit step 3: every indicator line to a slow blink and the GPIO device closed.
void stopFrontPanel();
