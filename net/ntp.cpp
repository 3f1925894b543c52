#include "net/ntp.h"

#include <cstdlib>

void initProcessTimeZone() {
  const char* inherited = getenv("TZ");
  if (!inherited || !*inherited) setenv("TZ", ":/etc/localtime", 1);
}

// Placeholder until the client lands.
int startNtpClient(NetInterface*) { return -1; }
