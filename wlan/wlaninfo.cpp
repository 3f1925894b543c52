#include "wlan/wlaninfo.h"

void refreshScanList() {}

void lockScanList(int) {}
