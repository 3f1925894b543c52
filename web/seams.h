// What the web pages need of subsystems that come later (certificates, the WLAN card, system
// information, the SD card) and of start-up, reached through functions that start-up or those
// subsystems install. Without an installed source the pages show nothing for them.
#pragma once

// One attribute of a certificate file for the templates: file index (1 client key, 3 self-signed
// or server, 4 client certificate, 6 request, 7 mail, 9 CA) and attribute name ("CN", "O",
// "NotAfter", ...). The text length written into buffer (NUL-terminated), or -1 when there is
// no such certificate or attribute.
using CertVarSource = int (*)(int file, const char* attribute, char* buffer, int size);
// The serial number of the WLAN card into buffer; the length, 0 when there is none.
using WifiSerialSource = int (*)(char* buffer, int size);

// Installs the sources (nullptr: none). Call before the web server starts.
void setCertVarSource(CertVarSource source);
void setWifiSerialSource(WifiSerialSource source);

// The installed sources' answers; -1 / 0 without a source.
int getCertVar(int file, const char* attribute, char* buffer, int size);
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
