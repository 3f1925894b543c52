// The WpaCfg task ("WpaCfg"): adds the one network of the supplicant from the parameters at
// start, field by field over the control socket (ADD_NETWORK, SET_NETWORK per field,
// ENABLE_NETWORK). Changed settings take effect at the next start.
#pragma once

#include "runtime/connection.h"
#include "runtime/task.h"

class WpaCfg : public Task {
 public:
  // wireless: the network of "wlan0", else wired 802.1X on "eth0". skip: configure nothing.
  WpaCfg(bool wireless, bool skip);
  // Sleeps 3 s, then configures unless skipped.
  void run() override;

  // Adds and enables the network: 1 when it was enabled, 0 when a step failed (the network stays
  // added but disabled).
  int configure();

 private:
  bool wireless_;
  bool skip_;
};

// Sends "SET_NETWORK <id> " followed by the formatted field; 0 when the reply was "OK\n", -1
// otherwise, also when the request does not fit the supplicant's request size.
int setNetwork(Connection& connection, const char* networkId, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
