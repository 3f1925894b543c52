// The front panel's parameter settings that act at once: the USB port power lines
// (dyr_poff_*) and the status display's codes (disp_def, disp_pwr, disp_lnk, disp_sdc).
#pragma once

// Subscribes the GPIO device's port lines and status display to their settings on the
// process-wide parameter table; the front panel's start calls it once, a second call replaces the
// subscriptions.
void subscribePanelSettings();
// Ends the subscriptions of subscribePanelSettings.
void unsubscribePanelSettings();

// The SD card state the panel shows and beeps for: 0 no card, 1 unusable, 2 read-only,
// 3 read-write; what the installed source answers, 0 without one.
int sdCardState();
// Installs the source of sdCardState (the SD card subsystem); null removes it.
void setSdCardStateSource(int (*state)());
