// The WLAN and authentication pages and the EAP root certificate choice (web/pages.h).
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "params/table.h"
#include "platform/paths.h"
#include "runtime/files.h"
#include "web/httpconn.h"
#include "web/pagetable.h"
#include "web/pages.h"
#include "web/seams.h"

namespace {

// The EAP root certificate: a link to one of the CA files of /flash. A file of less than this
// many bytes means that no root was chosen.
constexpr const char* kRootCertPath = "/flash/cert_root.pem";
constexpr off_t kRootCertMinSize = 512;

// Whether name is a CA file name as the certificate store writes them: eight hexadecimal digits
// and ".0". Nothing else may reach a path under /flash.
bool isCaFileName(const char* name) {
  if (strlen(name) != 10 || strcmp(name + 8, ".0") != 0) return false;
  return std::all_of(name, name + 8, [](char c) { return isxdigit(static_cast<unsigned char>(c)); });
}

// A field "EAProot" makes the CA file it names the EAP root certificate. The "no root" row of the
// choice, and any name that is not a CA file's, change nothing.
void takeEapRoot(HttpConn& connection) {
  const char* name = connection.getFormField("EAProot");
  if (name && isCaFileName(name)) linkRootCertThroughSource(name);
}

// The text of a JavaScript string literal (without its quotes) that holds the bytes of text:
// every byte but an ASCII letter or digit as \xHH, so that no quote, backslash or markup of an
// SSID can end the string or the script around it. The page's script makes the bytes UTF-8 text
// again.
std::string javaScriptBytes(std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() * 4);
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80 && isalnum(byte)) {
      out += c;
    } else {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
  }
  return out;
}

// The security code of the WLAN form's encryption list for an access point's flags: 0 none,
// 3 WPA-PSK TKIP, 4 WPA-PSK CCMP, 5 WPA2-PSK TKIP, 6 WPA2-PSK CCMP, 7 WPA-PSK TKIP and CCMP,
// 8 WPA2-PSK TKIP and CCMP.
int securityCode(const std::string& flags) {
  const auto has = [&flags](const char* word) { return flags.find(word) != std::string::npos; };
  if (!has("WPA") || !has("PSK")) return 0;
  const int wpa2 = has("WPA2") ? 1 : 0;
  const bool tkip = has("TKIP"), ccmp = has("CCMP");
  if (tkip && ccmp) return 7 + wpa2;
  if (ccmp) return 4 + 2 * wpa2;
  if (tkip) return 3 + 2 * wpa2;
  return 0;
}

// The signal picture's percentage for a level in dBm.
int levelPercent(int level) {
  if (level >= -44) return 100;
  if (level >= -64) return 80;
  if (level >= -74) return 60;
  if (level >= -84) return 40;
  if (level >= -89) return 20;
  return 0;
}

// The current link: mode, name, speed, quality and its picture, driver.
void linkVars(HttpConn& connection) {
  const WlanSources sources = wlanSources();
  WlanLinkInfo link;
  if (!sources.readLink || !sources.readLink(&link)) return;
  link.mode[sizeof link.mode - 1] = '\0';
  link.essid[sizeof link.essid - 1] = '\0';
  link.bitrate[sizeof link.bitrate - 1] = '\0';
  link.driver[sizeof link.driver - 1] = '\0';
  const bool onAir = paramTable().isOn("wifi_onair");
  connection.setVarText("wifi_curstat", link.mode);
  connection.setVarText("wifi_curname", link.essid);
  connection.setVarText("wifi_curspeed", onAir ? link.bitrate : "---");
  if (link.modeIndex == 1) {  // ad-hoc
    connection.setVar("wifi_levpic", "/pics/wlan060.png");
  } else {
    const int quality = std::clamp(link.quality, 0, 100);
    if (onAir)
      connection.setVarf("wifi_curlevel", "%d", quality);
    else
      connection.setVar("wifi_curlevel", "---");
    connection.setVarf("wifi_levpic", "\"/pics/wlan%03d.png\"", (quality + 10) / 20 * 20);
  }
  connection.setVarText("wifi_manu", link.driver);
}

// The access points of the last scan.
void scanListVars(HttpConn& connection) {
  const WlanSources sources = wlanSources();
  const std::vector<WlanScanEntry> list =
      sources.copyScanList ? sources.copyScanList() : std::vector<WlanScanEntry>{};
  const std::string title = std::string(connection.translate("Copy configuration data of:")) + " ";
  int n = 0;
  for (const WlanScanEntry& entry : list) {
    ++n;
    const bool adHoc = entry.flags.find("IBSS") != std::string::npos;
    connection.setVarIdxf("wifilpic_", n, "\"/pics/wlan%03d.png\"", levelPercent(entry.level));
    connection.setVarIdxText("wifilname_", n, entry.ssid.c_str());
    connection.setVarIdxText("wifiltitle_", n, (title + entry.bssid).c_str());
    connection.setVarIdxText("wifilcrypt_", n, entry.flags.empty() ? "ERROR" : entry.flags.c_str());
    const std::string type = std::string(adHoc ? "AdHoc" : "Infrastructure") + " [" +
                             std::to_string(entry.channel) + " / " + entry.freq + "]";
    connection.setVarIdxText("wifiltype_", n, type.c_str());
    const std::string set = "'" + javaScriptBytes(entry.ssid) + "'," +
                            std::to_string(securityCode(entry.flags)) + "," +
                            (adHoc ? "1" : "0") + "," + std::to_string(entry.channel - 1);
    connection.setVarIdx("wifilset_", n, set.c_str());
  }
  connection.setVarf("wifilname#", "%d", n);
}

// Whether the path (mapped) is the target of the EAP root certificate's link.
bool rootLinksTo(const std::string& path) {
  const std::string root = platform::kvdPath(kRootCertPath);
  struct stat link, target, file;
  return lstat(root.c_str(), &link) == 0 && S_ISLNK(link.st_mode) &&
         stat(root.c_str(), &target) == 0 && stat(path.c_str(), &file) == 0 &&
         target.st_dev == file.st_dev && target.st_ino == file.st_ino;
}

// The certificate of a PEM file, nullptr when it cannot be read as one.
X509* readCertificate(const std::string& path) {
  FILE* file = fopen(path.c_str(), "re");
  if (!file) return nullptr;
  X509* certificate = PEM_read_X509(file, nullptr, nullptr, nullptr);
  fclose(file);
  return certificate;
}

}  // namespace

void eapRootVars(HttpConn& connection) {
  const std::string flash = platform::kvdPath("/flash");
  int n = 0;
  struct stat st;
  if (stat(platform::kvdPath(kRootCertPath).c_str(), &st) != 0 || st.st_size < kRootCertMinSize) {
    n = 1;
    connection.setVar("Root_1", "---");
    connection.setVar("EAProot_1", "1");
  }
  DirList list;  // directories first, each group by name
  list.scanSorted(flash.c_str());
  for (int i = 0; i < list.count; ++i) {
    const std::string name = list.entryName(i);
    if (name.size() != 10 || name.compare(8, 2, ".0") != 0) continue;
    const std::string path = flash + "/" + name;
    X509* certificate = readCertificate(path);
    if (!certificate) {
      struct stat entry;
      if (stat(path.c_str(), &entry) == 0 && S_ISDIR(entry.st_mode)) continue;
      if (rootLinksTo(path)) unlink(platform::kvdPath(kRootCertPath).c_str());
      unlink(path.c_str());
      continue;
    }
    const unsigned long hash = X509_subject_name_hash(certificate);
    if (hash == X509_issuer_name_hash(certificate)) {
      ++n;
      if (rootLinksTo(path)) connection.setVarIdx("EAProot_", n, "1");
      char commonName[256] = "";
      X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName, commonName,
                                sizeof commonName);
      connection.setVarIdxText("Root_", n, commonName);
      connection.setVarIdxf("OHash_", n, "%08lx", hash);
    }
    X509_free(certificate);
  }
  connection.setVarf("Root#", "%d", n);
}

int authPage(HttpConn& connection) {
  takeEapRoot(connection);
  if (const int result = setParamsPage(connection); result != 1) return result;
  eapRootVars(connection);
  return 1;
}

int wlanPage(HttpConn& connection) {
  takeEapRoot(connection);
  if (const int result = setParamsPage(connection); result != 1) return result;
  if (connection.getFormField("scanNow")) {
    const WlanSources sources = wlanSources();
    if (sources.requestScan && sources.requestScan()) {
      connection.refreshTarget = requestRowPath(connection);
      connection.refreshDelay = 6;
      return waitPage(connection, connection.translate("Please wait..."));
    }
  }
  linkVars(connection);
  scanListVars(connection);
  eapRootVars(connection);
  return 1;
}
