// Process-wide values owned by main and read by several subsystems.
#pragma once

#include <cstdint>

struct DaemonState {
  int kickOff = -1;       // the KickOff start counter, -1 when the variable is not set
  int crashes = 0;        // starts that found the run marker still present
  bool cleanStop = true;  // the previous run ended through the orderly exit
  int httpPort = -1;      // set to 80 at start-up unless set before
  int httpsPort = -1;     // 443
  int snmpAgentPort = -1; // 161
  bool wired = true;      // the appliance works over the cable (else over WLAN)
  bool cableWatch = false;// the supervision loop compares the cable link with the wired choice
};
extern DaemonState daemonState;
