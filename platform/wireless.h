// Wireless-extension readings of a WLAN interface: the link as iwconfig shows it, the card's own
// MAC (a driver-private request) and the access point the card is associated with.
//
// Every request works in the calling thread's network namespace and returns 0 on success or
// -errno. Two backends stand side by side:
//  - real: the wireless-extension ioctls through iwlib (range, statistics, the bit rate and
//    statistics texts with iwlib's own formatting);
//  - simulated (platform::simulated()): canned values from $KVD_ROOT/sim/wlan/link, key=value
//    lines:
//      mode        the operating mode number (0 Auto .. 6 Monitor)
//      essid       the network name (cut to 32 bytes)
//      bitrate     the bit rate in bit/s ("54000000")
//      quality, level, noise   the link statistics (quality 0..100, levels in dBm)
//      driver      the driver name
//      serial      the card's MAC ("00:0e:8e:12:34:56"); without it the private request fails
//      ap          the access point's BSSID; without it SIOCGIWAP fails
//    No file: the interface does not exist.
#pragma once

#include <cstdint>

namespace platform {

// What one reading of an interface found; every item carries whether its request succeeded.
struct WirelessReading {
  bool hasProtocol = false;
  char protocol[17] = "";  // SIOCGIWNAME ("IEEE 802.11bgn")
  bool hasRange = false;
  bool hasNwid = false;
  bool hasSensitivity = false;
  bool hasKey = false;
  int keySize = 0;
  int keyFlags = 0;
  bool hasEssid = false;
  char essid[33] = "";
  bool hasApAddress = false;
  uint8_t apAddress[6] = {};
  bool hasNickname = false;  // only a name longer than one character counts
  char nickname[33] = "";
  bool hasBitrate = false;
  char bitrateText[32] = "";  // "54 Mb/s"
  bool hasRts = false;
  bool hasFragment = false;
  bool hasMode = false;  // only a mode below 7 counts
  int mode = -1;
  bool hasPower = false;
  bool hasTxPower = false;
  bool hasRetry = false;
  bool hasStats = false;
  int quality = 0;  // the link quality as the driver reports it
  char statsText[96] = "";  // quality, signal and noise as iwconfig prints them
};

// Reads every item of ifname into out (cleared first). -ENODEV when the interface does not
// exist, -EOPNOTSUPP when it has no wireless extensions (nothing else is read then), else 0;
// a failing item only leaves its flag unset.
[[nodiscard]] int wirelessRead(const char* ifname, WirelessReading* out);

// The card's own MAC through the driver-private request SIOCIWFIRSTPRIV + 5 (a zeroed 64-byte
// result area whose first six bytes are the MAC).
[[nodiscard]] int wirelessCardMac(const char* ifname, uint8_t mac[6]);

// SIOCGIWAP: the address of the access point the card is associated with.
[[nodiscard]] int wirelessApAddress(const char* ifname, uint8_t mac[6]);

// The driver's name: the last component of the link /sys/class/net/<ifname>/device/driver (the
// live sysfs, never under the path root), at most size - 1 bytes into out. -ENOENT when there
// is no link or no '/' in it.
[[nodiscard]] int wirelessDriverName(const char* ifname, char* out, int size);

}  // namespace platform
