// The WLAN readings behind the web pages: the link as the wireless extensions report it, the
// WLAN card's own MAC, and the scan list that the WLan task rebuilds from the supplicant's BSS
// records whenever the supplicant reports new scan results.
//
// Every reading works on wlan0 (the name of wlan0Interface()) and fills a record of the caller's:
// nothing of a reading is shared between threads. The scan list has its own mutex (a leaf: no
// other lock is taken under it); only the WLan task writes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/wireless.h"

// The wireless information of one reading.
using WifiInfo = platform::WirelessReading;

// Reads wlan0 into info. 0; -ENODEV when the interface does not exist, -EOPNOTSUPP when it has
// no wireless extensions (then nothing else was read and every text is empty).
int readWifiInfo(WifiInfo* info);

// The operating mode's name ("Auto", "Ad-Hoc", "Infrastructure", "Master", "Repeater",
// "Secondary", "Monitor") into out (size bytes); empty when the mode was not read. Its length.
int wifiModeText(const WifiInfo& info, char* out, size_t size);
// The mode number as read, -1 when not read.
int wifiModeIndex(const WifiInfo& info);
// The ESSID into out; its length.
int wifiEssid(const WifiInfo& info, char* out, size_t size);
// The link quality, at most 100; 0 without statistics.
int wifiQuality(const WifiInfo& info);
// The bit rate as iwlib prints it ("54 Mb/s") into out, empty when not read; its length.
int wifiBitrateText(const WifiInfo& info, char* out, size_t size);
// The name of wlan0's driver (the last component of its sysfs driver link) into out; its length,
// 0 when there is none.
int wifiDriverName(char* out, size_t size);

// The WLAN card's MAC for `wifi_serial`: when the parameter is empty, asks the card (the
// driver-private request) and stores "%02x:%02x:%02x:%02x:%02x:%02x" in it (not saved); a filled
// parameter is not read again. When the card cannot tell, prints "error serial" and returns 0;
// else 1. Any thread may call it.
int readWifiSerial();
// The access point's BSSID as MAC text into out (NUL-terminated, size at least 18); 1, or 0 when
// it cannot be read (out empty).
int apBssidText(char* out, size_t size);

// The channel of a frequency in MHz: 2412 to 2472 in 5 MHz steps give 1 to 13, 2484 gives 14;
// any other frequency (or a text that is not a number) 0.
int wlanChannelOf(std::string_view freq);

// One access point of the last scan, as the supplicant's BSS record gives it.
struct ScanEntry {
  std::string bssid;
  std::string freq;
  int channel = 0;  // of freq, 0 when unknown
  std::string capabilities;
  int level = 0;
  std::string flags;
  std::string ssid;
  std::vector<uint8_t> ie;  // the information elements, followed by two NUL bytes
};

// Parses one BSS record (key=value lines ending with LF): known keys fill their fields, "freq"
// also sets the channel; an "ie" value of odd length or with a character that is not hexadecimal
// is ignored; unknown keys and lines without '=' are ignored.
ScanEntry parseBssRecord(std::string_view reply);

// How many BSS records one refresh asks for at most; the supplicant keeps far fewer.
inline constexpr int kScanListMax = 256;

// One request to the supplicant: the reply's length in reply (at most replySize bytes, not
// terminated), or a negative result when there was none.
using WpaRequest = std::function<int(const char* request, size_t length, char* reply,
                                     size_t replySize)>;

// Replaces the scan list with the records that "BSS 0", "BSS 1", ... give through request, up to
// kScanListMax of them; stops at an empty or failed reply or one starting with "EOF". Each reply
// is read into kWpaReplyMax bytes and terminated inside the buffer. The records are collected
// first; the list is replaced under its lock at the end.
void rebuildScanList(const WpaRequest& request);

// The handler of "<3>CTRL-EVENT-SCAN-RESULTS", on the WLan task's thread: rebuildScanList over a
// control connection of its own to wlan0; nothing happens when the supplicant cannot be reached.
void refreshScanList();

// Locks (1) or unlocks (0) the scan list.
void lockScanList(int lock);
// The scan list; only while it is locked.
const std::vector<ScanEntry>& scanList();
// A copy of the scan list, taken under its lock.
std::vector<ScanEntry> copyScanList();

// Asks the supplicant of wlan0 for a scan ("SCAN", answered "OK"); whether it was.
bool requestWifiScan();
