// The WpaCfg task ("WpaCfg"): adds the one network of the supplicant from the parameters at
// start, field by field over the control socket (ADD_NETWORK, SET_NETWORK per field,
// ENABLE_NETWORK). Changed settings take effect at the next start.
#pragma once

#include <cstddef>

#include "runtime/connection.h"
#include "runtime/task.h"

// The longest request the supplicant takes whole; it reads a longer datagram cut short, so
// nothing longer is sent.
inline constexpr size_t kWpaRequestMax = 4096;

class WpaCfg : public Task {
 public:
  // wireless: the network of "wlan0", else wired 802.1X on "eth0". skip: configure nothing.
  WpaCfg(bool wireless, bool skip);
  // Sleeps 3 s (serving messages: a quit ends it there), then configures unless skipped.
  void run() override;

  // Adds and enables the network: 1 when it was enabled, 0 when a step failed (the network stays
  // added but disabled). The WLAN LED is off afterwards either way.
  int configure();

 private:
  bool wireless_;
  bool skip_;
};

// Sends "SET_NETWORK <id> " followed by the formatted field; 0 when the reply was "OK\n", -1
// otherwise. A request longer than kWpaRequestMax, or one holding a control character (a line
// break would end the value early), is refused with -1 and nothing is sent.
int setNetwork(Connection& connection, const char* networkId, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// The frequency in MHz of a 2.4 GHz channel (1..14); 0 for any other channel.
int wifiChannelFrequency(int channel);
