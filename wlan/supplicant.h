// The supplicant task ("WPA Supplicant"): runs Debian's wpa_supplicant for one interface as a
// child process with fixed parameters and no configuration file (the network comes over the
// control socket), and ends the child when the task is asked to quit. Never restarted.
#pragma once

#include <string>
#include <vector>

#include "runtime/task.h"

// The directory of the per-interface control sockets (/var/wifi/wlan0, /var/wifi/eth0) and the
// global control socket, appliance paths.
inline constexpr const char* kWpaCtrlDir = "/var/wifi";
inline constexpr const char* kWpaGlobalCtrl = "/var/wpactrl";

// The program and the file of its debug output when nothing else is named.
inline constexpr const char* kWpaProgram = "/sbin/wpa_supplicant";
inline constexpr const char* kWpaDebugFile = "/dev/null";

// How long a supplicant told to end (SIGTERM) may take before it is killed, in milliseconds.
inline constexpr int kWpaStopMillis = 3000;

class WpaSupplicantThread : public Task {
 public:
  // wireless: WLAN (driver "wext"), else wired 802.1X (driver "wired"); ifname is cut to 31.
  WpaSupplicantThread(bool wireless, const char* ifname);
  // On a model without WLAN or with wifi off: eth0 is restarted (addresses and routes back
  // before 802.1X starts); else a 0.5 s wait. Then the supplicant runs until it ends.
  void run() override;

  bool wireless() const { return wireless_; }
  const char* ifname() const { return ifname_; }

 private:
  bool wireless_;
  char ifname_[32] = {};
};

// Creates and starts the one supplicant task (stack 20480): 1, or 0 when one exists already
// (or the task could not start).
int startWpaSupplicant(bool wireless, const char* ifname);

// Runs the supplicant for ifname as a child process of the calling task's thread until it ends
// or the task is asked to quit (then SIGTERM, at most kWpaStopMillis, SIGKILL; the child is
// reaped in every case, also when the quit ends the thread inside its wait). Its exit status
// (128 + the signal when a signal ended it); -1 when it could not start.
int runWpaSupplicant(bool wireless, const char* ifname);

// The program run and the file that takes its -ddd output. At the first use they come from the
// environment variables KVD_WPA_SUPPLICANT and KVD_WPA_DEBUG (for test beds and the demo), else
// kWpaProgram and kWpaDebugFile. A null or empty argument restores that default (tests).
void setWpaSupplicantProgram(const char* program, const char* debugFile);

// The command line for the interface: the program, -i <ifname cut to 31>, -D wext (WLAN; the
// driver "ralink" does not exist in Debian's build, which exits 255 "Unsupported driver") or
// -D wired, -C <root>/var/wifi, -g <root>/var/wpactrl, -ddd, -f <debug file>. Empty when a
// control socket path would not fit a UNIX socket address.
std::vector<std::string> wpaSupplicantCommand(bool wireless, const char* ifname);
