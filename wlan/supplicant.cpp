#include "wlan/supplicant.h"

#include <cstdio>

WpaSupplicantThread::WpaSupplicantThread(bool wireless, const char* ifname)
    : Task("WPA Supplicant"), wireless_(wireless) {
  snprintf(ifname_, sizeof ifname_, "%s", ifname ? ifname : "");
}

void WpaSupplicantThread::run() {}

int startWpaSupplicant(bool, const char*) { return 0; }

int runWpaSupplicant(bool, const char*) { return -1; }
