// The WLAN readings behind the web pages: the link as the wireless extensions report it, the
// WLAN card's own MAC, and the scan list that the WLan task rebuilds from the supplicant's BSS
// records whenever the supplicant reports new scan results.
#pragma once

// The handler of "<3>CTRL-EVENT-SCAN-RESULTS", on the WLan task's thread: asks the supplicant for
// every BSS over a connection of its own and replaces the scan list.
void refreshScanList();

// Locks (1) or unlocks (0) the scan list.
void lockScanList(int lock);
