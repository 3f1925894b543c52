/*
 * Answers the web pages' WLAN readings for wlan0. Link readings go through the platform wireless
 * calls into the caller's WifiInfo, and copyOut turns them into text that fits the caller's
 * buffer; the card's MAC and the access point's BSSID are read when asked for. The scan list is
 * one shared vector guarded by gScanLock. rebuildScanList fills a local vector from "BSS n"
 * requests, parsing each reply with parseBssRecord, and swaps it in under the lock. Readers either
 * hold the lock around scanList() or take copyScanList().
 */
#include "wlan/wlaninfo.h"

#include <pthread.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "net/netif.h"
#include "params/param.h"
#include "params/table.h"
#include "platform/format.h"
#include "runtime/netaddress.h"
#include "runtime/text.h"
#include "runtime/task.h"
#include "wlan/wpactrl.h"

namespace {

// Indexed by the number wifiModeIndex returns; a number outside 0..6 reads as empty text.
const char* const kModeNames[] = {"Auto",      "Ad-Hoc",    "Infrastructure", "Master",
                                  "Repeater",  "Secondary", "Monitor"};
constexpr int kModeCount = static_cast<int>(sizeof kModeNames / sizeof kModeNames[0]);

pthread_mutex_t gScanLock = PTHREAD_MUTEX_INITIALIZER;
std::vector<ScanEntry> gScanList;  // arrival order; under gScanLock

// The name of wlan0 as start-up set it.
const char* wlan0Name() { return wlan0Interface().name(); }

// Copies text into out (size bytes, cut); its length.
int copyOut(const char* text, char* out, size_t size) {
  // A zero size writes nothing, not even the terminator, since out has no byte to hold it.
  if (size == 0) return 0;
  const int n = snprintf(out, size, "%s", text);
  // snprintf reports the full length even when it cut the text, so the result is clamped to what
  // was stored: "Infrastructure" (14) into 8 bytes stores 7 characters and returns 7.
  return n < 0 ? 0 : std::min(n, static_cast<int>(size - 1));
}

// The bytes of a hexadecimal text followed by two NUL bytes; false (out untouched) for a text of
// odd length or with another character.
bool hexBytes(std::string_view text, std::vector<uint8_t>* out) {
  // Decoding into a local vector keeps out unchanged when decodeHex fails.
  std::vector<uint8_t> bytes;
  bytes.reserve(text.size() / 2 + 2);
  if (!decodeHex(text, &bytes)) return false;
  bytes.push_back(0);
  bytes.push_back(0);
  *out = std::move(bytes);
  return true;
}

}  // namespace

int readWifiInfo(WifiInfo* info) { return platform::wirelessRead(wlan0Name(), info); }

int wifiModeText(const WifiInfo& info, char* out, size_t size) {
  const int mode = wifiModeIndex(info);
  return copyOut(mode >= 0 && mode < kModeCount ? kModeNames[mode] : "", out, size);
}

int wifiModeIndex(const WifiInfo& info) { return info.hasMode ? info.mode : -1; }

int wifiEssid(const WifiInfo& info, char* out, size_t size) {
  return copyOut(info.hasEssid ? info.essid : "", out, size);
}

int wifiQuality(const WifiInfo& info) {
  // Out-of-range readings are pinned: 120 gives 100, -5 gives 0.
  return info.hasStats ? std::clamp(info.quality, 0, 100) : 0;
}

int wifiBitrateText(const WifiInfo& info, char* out, size_t size) {
  return copyOut(info.hasBitrate ? info.bitrateText : "", out, size);
}

int wifiDriverName(char* out, size_t size) {
  if (size == 0) return 0;
  out[0] = '\0';
  // At most 256 bytes are offered to the platform call, even when out is larger.
  const int capped = static_cast<int>(std::min<size_t>(size, 256));
  if (platform::wirelessDriverName(wlan0Name(), out, capped) != 0) return 0;
  return static_cast<int>(strlen(out));
}

int readWifiSerial() {
  StringParam* serial = paramTable().findString("wifi_serial");
  // A filled value ends the call at once, so the card is asked only while the parameter is empty
  // or absent.
  if (serial && !serial->value().empty()) return 1;
  uint8_t mac[6] = {};
  if (platform::wirelessCardMac(wlan0Name(), mac) != 0) {
    printf("error serial\n");
    return 0;
  }
  char text[18];
  formatMac(mac, text);
  // Without the parameter on this model, the MAC is read but stored nowhere, and 1 is still
  // returned.
  if (serial) serial->set(text, -1);
  return 1;
}

int apBssidText(char* out, size_t size) {
  if (size == 0) return 0;
  out[0] = '\0';
  uint8_t mac[6] = {};
  // MAC text needs 17 characters and a NUL, so a smaller buffer returns 0 with out empty before
  // the card is asked.
  if (size < 18 || platform::wirelessApAddress(wlan0Name(), mac) != 0) return 0;
  snprintf(out, size, "%s", macText(mac));
  return 1;
}

int wlanChannelOf(std::string_view freq) {
  int mhz = 0;
  const char* end = freq.data() + freq.size();
  const auto [stop, error] = std::from_chars(freq.data(), end, mhz);
  // The whole text must be the number: "2437x" stops before its end and gives 0.
  if (freq.empty() || error != std::errc() || stop != end) return 0;
  if (mhz == 2484) return 14;
  // "2437" gives (2437 - 2412) / 5 + 1 = 6; "2414" is off the 5 MHz grid and gives 0.
  if (mhz >= 2412 && mhz <= 2472 && (mhz - 2412) % 5 == 0) return (mhz - 2412) / 5 + 1;
  return 0;
}

ScanEntry parseBssRecord(std::string_view reply) {
  ScanEntry entry;
  platform::forEachKeyValueLine(reply, [&entry](std::string_view key, std::string_view value) {
    if (key == "bssid") {
      entry.bssid = value;
    } else if (key == "freq") {
      entry.freq = value;
      entry.channel = wlanChannelOf(value);
    } else if (key == "capabilities") {
      entry.capabilities = value;
    } else if (key == "level") {
      int level = 0;
      // A level that is not a number leaves the field at 0; a repeated key overwrites its earlier
      // value.
      if (std::from_chars(value.data(), value.data() + value.size(), level).ec == std::errc())
        entry.level = level;
    } else if (key == "flags") {
      entry.flags = value;
    } else if (key == "ssid") {
      entry.ssid = value;
    } else if (key == "ie") {
      hexBytes(value, &entry.ie);
    }
  });
  return entry;
}

void rebuildScanList(const WpaRequest& request) {
  // The records are collected first and the list replaced at once, so that a page reading the
  // list never waits for the supplicant's replies.
  std::vector<ScanEntry> list;
  // One byte beyond kWpaReplyMax, so the terminator fits after a full reply.
  std::vector<char> reply(kWpaReplyMax + 1);
  for (int n = 0; n < kScanListMax; ++n) {
    char text[16];
    const int length = snprintf(text, sizeof text, "BSS %d", n);
    const int got = request(text, static_cast<size_t>(length), reply.data(), kWpaReplyMax);
    if (got <= 0) break;
    reply[std::min(static_cast<size_t>(got), kWpaReplyMax)] = '\0';
    // strlen ends the record at the first NUL, so bytes after an embedded NUL are dropped.
    const std::string_view record(reply.data(), strlen(reply.data()));
    if (record.empty() || record.compare(0, 3, "EOF") == 0) break;
    list.push_back(parseBssRecord(record));
  }
  // The lock is held only for the swap; the old entries move into list and are freed after the
  // unlock, when the function returns.
  lockScanList(1);
  gScanList.swap(list);
  lockScanList(0);
}

void refreshScanList() {
  Connection connection(currentTask(), nullptr, -1);
  // A single connection attempt; a supplicant that is not yet listening leaves the list as it was.
  if (openWpaControl(connection, true, 1) != 0) return;
  rebuildScanList([&connection](const char* text, size_t length, char* reply, size_t size) {
    return wpaCtrlRequest(connection, text, length, reply, size);
  });
  connection.close();
}

void lockScanList(int lock) {
  if (lock)
    pthread_mutex_lock(&gScanLock);
  else
    pthread_mutex_unlock(&gScanLock);
}

// The caller must hold lockScanList(1) while it uses this reference, because the WLan task swaps
// the contents.
const std::vector<ScanEntry>& scanList() { return gScanList; }

std::vector<ScanEntry> copyScanList() {
  lockScanList(1);
  std::vector<ScanEntry> copy = gScanList;
  lockScanList(0);
  return copy;
}

bool requestWifiScan() {
  Connection connection(currentTask(), nullptr, -1);
  if (openWpaControl(connection, true, 1) != 0) return false;
  // Only the exact reply "OK\n" counts; "FAIL\n" or a timeout gives false.
  const bool ok = expectOk(connection, "SCAN", 4) == 0;
  connection.close();
  return ok;
}
