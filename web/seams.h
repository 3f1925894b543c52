// What the web pages need of subsystems that come later (certificates, the WLAN card, system
// information, the SD card) and of start-up, reached through functions that start-up or those
// subsystems install. Without an installed source the pages show nothing for them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One attribute of a certificate file for the templates: file index (1 client key, 3 self-signed
// or server, 4 client certificate, 6 request, 7 mail, 9 CA) and attribute name ("cn", "on",
// "state", "start", ...). The text length written into buffer (NUL-terminated), or -1 when there
// is no such certificate or attribute.
using CertVarSource = int (*)(int file, const char* attribute, char* buffer, int size);
// The serial number of the WLAN card into buffer; the length, 0 when there is none.
using WifiSerialSource = int (*)(char* buffer, int size);

// Installs the sources (nullptr: none). Call before the web server starts.
void setCertVarSource(CertVarSource source);
void setWifiSerialSource(WifiSerialSource source);

// The installed sources' answers; -1 / 0 without a source.
int certVarThroughSource(int file, const char* attribute, char* buffer, int size);
int readWifiSerial(char* buffer, int size);

// Where the information pages get what the system information and SD card subsystems and
// start-up know. Every member may be null; a page then shows "not available" for it (the SD
// card page: no card).
struct InfoSources {
  // Clears the CPU and memory load histories.
  void (*clearLoadHistory)() = nullptr;
  // Draws the load histories into the chart file /tmp/tmp.bmp (768 x 128); whether it did.
  bool (*writeLoadChart)() = nullptr;
  // Flash partition n (0..3): its name into name (NUL-terminated) and its size in kilobytes;
  // false when the partition table cannot be read.
  bool (*mtdPartition)(int n, char* name, int size, int* sizeKb) = nullptr;
  // The SD card slot's state: 0 no card, 1 unusable, 2 read-only, 3 read-write.
  int (*sdSlotState)() = nullptr;
  // Whether the SD slot's stale flag is set (the card's copy may be older than the device's).
  bool (*sdStale)() = nullptr;
  // The mounted card's volume label into buffer (NUL-terminated); its length, 0 when none.
  int (*sdVolumeLabel)(char* buffer, int size) = nullptr;
};
// Installs the sources (copied); any thread may do it at any time.
void setInfoSources(const InfoSources& sources);
// A copy of the installed sources.
InfoSources infoSources();

// What start-up knows of this run for the information index page.
struct InfoRunRecord {
  int kickOff = -1;       // the KickOff start value, -1 when it was not set
  int crashes = 0;        // the crash count after this start
  bool cleanStop = true;  // the previous run ended through the orderly exit
};
// Installs the record (start-up, before the web server starts).
void setInfoRunRecord(const InfoRunRecord& record);
// The installed record (the defaults until start-up set one).
InfoRunRecord infoRunRecord();

// What the mail settings pages show of the mail client. Every member may be null; the page then
// shows nothing for it.
struct MailPageSources {
  // The client's status text (untranslated; the page translates it): 0 incoming (POP3) status,
  // 1 incoming error, 2 outgoing (SMTP) status, 3 outgoing error. Its length, 0 for none.
  int (*statusText)(int which, char* buffer, int size) = nullptr;
  // The mail counters: 0 mails read, 1 mails taken for spam, 2 mails sent.
  unsigned long (*counter)(int which) = nullptr;
  // The description of the cipher of the last TLS session: 0 POP3, 1 SMTP (empty without one).
  // Its length.
  int (*cipherDescription)(int which, char* buffer, int size) = nullptr;
};
void setMailPageSources(const MailPageSources& sources);
MailPageSources mailPageSources();

// The WLAN link as the WLAN settings page shows it.
struct WlanLinkInfo {
  char mode[24] = "";     // "Auto", "Ad-Hoc", "Infrastructure", ...; empty when not read
  int modeIndex = -1;     // the mode number as read, -1 when not read
  char essid[33] = "";
  char bitrate[24] = "";  // "54Mb/s"; empty when not read
  int quality = 0;        // 0..100
  char driver[64] = "";
};
// One access point of the last scan.
struct WlanScanEntry {
  std::string bssid;
  std::string freq;   // the frequency text ("2437")
  int channel = 0;    // 0 when unknown
  int level = 0;      // dBm
  std::string flags;  // "[WPA2-PSK-CCMP][ESS]"
  std::string ssid;
};
// What the WLAN settings page needs of the WLAN subsystem. Every member may be null.
struct WlanSources {
  // Reads the current link; false when nothing could be read.
  bool (*readLink)(WlanLinkInfo* out) = nullptr;
  // A copy of the scan list, taken under the list's lock.
  std::vector<WlanScanEntry> (*copyScanList)() = nullptr;
  // Asks the supplicant for a scan ("SCAN" on its control socket); false when it cannot be
  // reached.
  bool (*requestScan)() = nullptr;
};
void setWlanSources(const WlanSources& sources);
WlanSources wlanSources();

// What the setting pages need of the certificates: makes the CA file /flash/<name> the EAP
// root certificate (/flash/cert_root.pem); 1 done, 0 not. Null: nothing is linked.
using LinkRootCertSource = int (*)(const char* name);
void setLinkRootCertSource(LinkRootCertSource source);
// The installed source's answer; 0 without one.
int linkRootCertThroughSource(const char* name);

// What the start page shows of the front panel, installed by start-up. Every member may be null;
// then the page shows both supplies and links as fine.
struct PanelSources {
  // The GPIO device's power-supply word (bit 0 left, bit 1 right supply missing); false when
  // it could not be read.
  bool (*supplyWord)(uint32_t* word) = nullptr;
  // The status display's power bits (bit 1 left, bit 0 right supply missing).
  uint32_t (*powerStatus)() = nullptr;
};
void setPanelSources(const PanelSources& sources);
PanelSources panelSources();
