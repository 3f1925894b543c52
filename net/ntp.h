// The NTP client: the task "NTP" sets the system clock from an SNTP server and the process time
// zone (TZ) from ntp_tzone, at once, periodically and after every network change. With ntp off or
// no server it only waits, and leaves TZ alone.
#pragma once

#include "net/netif.h"

// Sets TZ before the first task starts: the inherited value, or ":/etc/localtime" (the C
// library's default) when there is none. Later only the NTP client overwrites it.
void initProcessTimeZone();

// Creates and starts the client on the interface. The task id, or -1.
int startNtpClient(NetInterface* iface);
