// The administrator's status and information pages: the handlers of the "/info/..." rows and of
// the parameter list and SD card pages, and the bodies their page generators run. A body writes
// HTML into a text sink (the generator's pipe) and returns 0, or -1 once a write failed. Every
// text from outside (process names, command lines, parameter texts, device strings, the volume
// label) is escaped for HTML.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "mail/notify.h"

struct ByteBuffer;
class HttpConn;
class TextSink;

// "/info/index.html": Alivetime, Kickoffs, Crashes and UsbDeviceInfoPath for the template; 1.
int infoIndexPage(HttpConn& connection);
// "/info/dev": takes the form field pollI (load sampling interval), then the generator
// "DevInfo" over devInfoBody. A page result.
int devInfoPage(HttpConn& connection);
// "/info/net": the generator "NetInfo" over netInfoBody. A page result.
int netInfoPage(HttpConn& connection);
// "/info/threads": the generator "Threads Info" over sysInfoBody. A page result.
int threadsPage(HttpConn& connection);
// "/info/filter": the generator "Filter Info" over ipFilterBody. A page result.
int filterPage(HttpConn& connection);
// "/info/usb": the table of the per-port counters, then the generator "Usb Info" over the USB
// server's status page. A page result.
int usbInfoPage(HttpConn& connection);
// "/info/wlan": the generator "Wifi Info" over wlanInfoBody. A page result.
int wlanInfoPage(HttpConn& connection);
// "/maintenance/showparams.html": params# := the number of parameters shown; 1.
int showParamsPage(HttpConn& connection);
// "/maintenance/sdcard.html": SDstat, SDreq, SDNam and SDMou for the template; 1.
int sdCardPage(HttpConn& connection);

// The load chart with its time range and interval form, the web server's statistics and the
// partition table.
int devInfoBody(TextSink& out);
// The statistics of the wired interface (eth0): netStatsTable of its driver counters and PHY
// registers; only the heading when the counters cannot be read.
int netInfoBody(TextSink& out);
// The processes of the system, and every task of the table in a row of its own beside the
// daemon's own process.
int sysInfoBody(TextSink& out);
// The IP filter entries, the plain HTTP port's state and the protection level.
int ipFilterBody(TextSink& out);
// The "Wifi Info Page": the link statistics of wlan0 (when it has them), the card's MAC
// (`wifi_serial`, read from the card when empty) and the access point's BSSID.
int wlanInfoBody(TextSink& out);

// The PHY's energy-efficiency registers as netStatsTable shows them; a value below 0 could not
// be read.
struct MmdValues {
  int advertise = -1;  // MMD 7 register 61
  int result = -1;     // MMD 7 register 32768
};
// The counter table of interface name from an ethtoolStats buffer: the two PHY rows, then the
// counters from the third on.
int netStatsTable(TextSink& out, const char* name, const ByteBuffer& stats, const MmdValues& mmd);
// statfs of the path (mapped under the path root): its total and free space in kilobytes; false
// (both 0) when statfs fails.
bool diskSpaceKb(const char* path, long long* totalKb, long long* freeKb);
// blocks of blockSize bytes in whole kilobytes.
long long blocksToKb(uint64_t blocks, uint64_t blockSize);
// One row of the partition table for mount point (nullptr: none; mapped under the path root for
// statfs): name and size, or "not available" when the partition table could not be read
// (name nullptr).
int partitionRow(TextSink& out, const char* name, int sizeKb, const char* mountPoint);

// ---- The setting forms and actions ----
// A form handler runs after the access check, applies the form (action=set) to the parameters,
// saves and applies them, and sets the variables its template shows. Result 1 (the row's
// template), -1 when the model lacks the page's feature, or a page result of its own (the wait
// page, the restart).

// web/formpages.cpp: the generic form and the network, device and security setting pages.
// The generic form: "/network/dns.html", "/network/snmp.html", "/device/port.html",
// "/security/port_access.html", "/security/rqcert.html", and the first step of most others.
int setParamsPage(HttpConn& connection);
int ipv4Page(HttpConn& connection);
int descriptionPage(HttpConn& connection);
int ip4VlanPage(HttpConn& connection);
int ipv6Page(HttpConn& connection);
int bonjourPage(HttpConn& connection);
int timePage(HttpConn& connection);
int httpSecPage(HttpConn& connection);
// "/exit.html": ends the request's session and shows the login page.
int exitPage(HttpConn& connection);
// The actions: restart (exit status 2 with the field "cold"), factory reset, parameter upload.
int restartCgi(HttpConn& connection);
int resetCgi(HttpConn& connection);
int setParamsCgi(HttpConn& connection);
// current_time: the local time as the setting pages show it.
void setCurrentTimeVar(HttpConn& connection);
// The IPv6 addresses of the interface named ifaceName in file (the kernel's if_inet6 list): every
// line longer than 44 characters whose last word is the name gives ipv6_addrlist_N (N from 0) in
// text form; lines longer than 127 characters and lines without 32 hexadecimal digits first are
// skipped. Then ipv6_addrlist_# := the count. The count, or -1 when the file cannot be read.
int listIpv6Addresses(const char* ifaceName, const char* file,
                      const std::function<void(const char* name, const char* value)>& setVar);

// web/mailpages.cpp: the TLS, mail, notification and relay pages.
int sslPage(HttpConn& connection);
int emailPage(HttpConn& connection);
int notifyPage(HttpConn& connection);
int relayPage(HttpConn& connection);
// The description of a TLS session's cipher ("<protocol> <cipher> <version> Kx=... ...") as the
// TLS pages show it, its words HTML-escaped. The short form: the first two words as two table
// cells ("<td></td>" for an empty description). The list form: the words joined by ", ", where a
// protocol version word after the first ("SSLv3", "TLSv1.2") is left out but its separator
// stays; "" for an empty description.
std::string cipherShortForm(std::string_view description);
std::string cipherListForm(std::string_view description);
// The relay events that are set in eves, sorted by their time (equal times in table order).
std::vector<RelayEventRow> relayEventsShown(std::vector<RelayEventRow> rows, uint32_t eves);
// The time of a relay event as the relay page shows it: local "YYYY-MM-DD hh:mm:ss\n" from 2016
// on; an earlier time is time since start (uptime seconds), shown as years, months, days,
// hours, minutes and seconds elapsed ("0000-00-01 02:03:04\n" after 26 h 3 min 4 s).
std::string relayEventTime(int64_t time);

// web/wlanpages.cpp: the WLAN and authentication pages and the EAP root certificate choice.
int wlanPage(HttpConn& connection);
int authPage(HttpConn& connection);
void eapRootVars(HttpConn& connection);

// web/usbpages.cpp: the start page, the USB port table and the device access page.
int startPage(HttpConn& connection);
// "/device/usb.html" and "/security/encrypt.html".
int usbPage(HttpConn& connection);
int devAccPage(HttpConn& connection);
// The USB port table variables (UTAB_*, SLOTHDR_*, USB_MAXDEVS, USB_PLUGGED).
void usbTableSummary(HttpConn& connection);

// web/downloads.cpp: "/txt/..." and "/bin/..." rows: the parameter lists, the certificate files
// and the load chart, through a generator; "/bin/" rows as attachments named after the device.
int downloadFile(HttpConn& connection);
// The parameter list (the parameters shown to users, secrets as "****") and the hidden one.
class HtmlStream;
int dumpParamsBody(HtmlStream& stream);
int dumpHiddenBody(HtmlStream& stream);

// web/certpages.cpp: the certificate overview, the show pages, generation, uploads and the
// clean-up row. Certificate files and the attribute object are guarded by the certificate lock.
int certificatePage(HttpConn& connection);
int showCertPage(HttpConn& connection);
int showForgPage(HttpConn& connection);
int showMimePage(HttpConn& connection);
int showRequPage(HttpConn& connection);
int showCaPage(HttpConn& connection);
// "/security/certgen.cgi" and "/security/certreq.cgi".
int certGenCgi(HttpConn& connection);
// "/security/certcastore.cgi", "certmstore.cgi", "certdstore.cgi" and "certpstore.cgi".
int certStoreCgi(HttpConn& connection);
int cleanCertsPage(HttpConn& connection);

// web/updatepages.cpp: the update upload and its progress.
// Sets FlasherInfo, DisplayMsg and DonePerCent (and the refresh) from the update state; returns
// the completion percentage.
int updateStatusVars(HttpConn& connection);
// "/maintenance/update.html" and "/maintenance/updater.html".
int updatePage(HttpConn& connection);
// "/maintenance/updatecheck.html": takes the uploaded update file.
int updateCheckPage(HttpConn& connection);
