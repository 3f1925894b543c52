// The supervision loop of the initial thread and the orderly exit.
#pragma once

// The cable watch's decision in a work pass: a restart is wanted when the watch is set, the
// model is a WLAN model with wifi on, and the cable's link differs from the wired choice.
bool cableWatchWantsRestart(bool cableWatch, bool wlanModel, bool wifiOn, bool linked, bool wired);

// Runs the loop until no task is left or 5 s after the latest SIGINT or SIGTERM.
void superviseTasks();

// Tears the system down in order and returns the restart action. When tasks are still running,
// shared state they may use is left in place and the process ends here with _exit.
int orderlyExit();
