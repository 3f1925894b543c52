// The supplicant task ("WPA Supplicant"): runs Debian's wpa_supplicant for one interface as a
// child process with fixed parameters and no configuration file (the network comes over the
// control socket), and ends the child when the task is asked to quit. Never restarted.
#pragma once

#include "runtime/task.h"

// The directory of the per-interface control sockets (/var/wifi/wlan0, /var/wifi/eth0) and the
// global control socket, appliance paths.
inline constexpr const char* kWpaCtrlDir = "/var/wifi";
inline constexpr const char* kWpaGlobalCtrl = "/var/wpactrl";

class WpaSupplicantThread : public Task {
 public:
  // wireless: WLAN (driver "wext"), else wired 802.1X (driver "wired"); ifname is cut to 31.
  WpaSupplicantThread(bool wireless, const char* ifname);
  void run() override;

  bool wireless() const { return wireless_; }
  const char* ifname() const { return ifname_; }

 private:
  bool wireless_;
  char ifname_[32] = {};
};

// Creates and starts the one supplicant task (stack 20480): 1, or 0 when one exists already.
int startWpaSupplicant(bool wireless, const char* ifname);

// Runs the supplicant for ifname on the calling task's thread until it ends or the task is asked
// to quit (then SIGTERM, a bounded wait, SIGKILL). Its exit status; -1 when it could not start.
int runWpaSupplicant(bool wireless, const char* ifname);
