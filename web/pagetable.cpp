/*
 * Maps request paths to rows of a fixed URL table and checks each request against its session
 * cookie before the row's handler runs. Each row gives a path, an access level, a mode, a flag
 * handed to session lookup and an optional handler. The default table is built over gUrlRows on
 * first use. setCurrentPageTable can install another table, which currentPageTable then returns
 * instead. show_page and the pages built on it give the server a pipe holding one template include
 * line, with the read descriptor encoded in the result.
 */
#include "web/pagetable.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "params/models.h"
#include "params/param.h"
#include "params/table.h"
#include "platform/paths.h"
#include "web/htmlstream.h"
#include "web/httpconn.h"
#include "web/pages.h"
#include "web/seams.h"
#include "web/session.h"

namespace {

// The URL table. Handlers are filled in as the page handlers are built; the comment names the
// handler each row takes.
PageEntry gUrlRows[] = {
    {"soSimple", kPageOpen, kPageRaw, 0, nullptr},
    {"/index.html", kPageOpen, kPageTemplate, 0, loginPage},
    {"/start.html", kPageUser, kPageTemplate, 1, startPage},
    {"/exit.html", kPageUser, kPageTemplate, 1, exitPage},
    {"/sitemap.html", kPageAdmin, kPageTemplate, 1, nullptr},
    {"/contact.html", kPageLoginOptional, kPageTemplate, 1, nullptr},
    {"/network/ipv4.html", kPageAdmin, kPageTemplate, 1, ipv4Page},
    {"/network/ip4vlan.html", kPageAdmin, kPageTemplate, 1, ip4VlanPage},
    {"/network/ipv6.html", kPageAdmin, kPageTemplate, 1, ipv6Page},
    {"/network/wlan.html", kPageAdmin, kPageTemplate, 1, wlanPage},
    {"/network/dns.html", kPageAdmin, kPageTemplate, 1, setParamsPage},
    {"/network/snmp.html", kPageAdmin, kPageTemplate, 1, setParamsPage},
    {"/network/bonjour.html", kPageAdmin, kPageTemplate, 1, bonjourPage},
    {"/device/description.html", kPageAdmin, kPageTemplate, 1, descriptionPage},
    {"/device/port.html", kPageAdmin, kPageTemplate, 1, setParamsPage},
    {"/device/usb.html", kPageAdmin, kPageTemplate, 1, usbPage},
    {"/device/time.html", kPageAdmin, kPageTemplate, 1, timePage},
    {"/network/email.html", kPageAdmin, kPageTemplate, 1, emailPage},
    {"/device/notify.html", kPageAdmin, kPageTemplate, 1, notifyPage},
    {"/device/relay.html", kPageAdmin, kPageTemplate, 1, relayPage},
    {"/security/ssl.html", kPageAdmin, kPageTemplate, 1, sslPage},
    {"/security/details.html", kPageAdmin, kPageTemplate, 1, sslPage},
    {"/security/http.html", kPageAdmin, kPageTemplate, 1, httpSecPage},
    {"/security/port_access.html", kPageAdmin, kPageTemplate, 1, setParamsPage},
    {"/security/authentication.html", kPageAdmin, kPageTemplate, 1, authPage},
    {"/security/certificate.html", kPageAdmin, kPageTemplate, 1, certificatePage},
    {"/security/sscert.html", kPageAdmin, kPageTemplate, 1, nullptr},
    {"/security/rqcert.html", kPageAdmin, kPageTemplate, 1, setParamsPage},
    {"/security/pkcs12.html", kPageAdmin, kPageTemplate, 1, nullptr},
    {"/security/ca.html", kPageAdmin, kPageTemplate, 1, nullptr},
    {"/security/mime.html", kPageAdmin, kPageTemplate, 1, nullptr},
    {"/security/request.html", kPageAdmin, kPageTemplate, 1, nullptr},
    {"/security/encrypt.html", kPageAdmin, kPageTemplate, 1, usbPage},
    {"/security/devacc.html", kPageAdmin, kPageTemplate, 1, devAccPage},
    {"/security/certgen.cgi", kPageAdmin, kPageTemplate, 1, certGenCgi},
    {"/security/certreq.cgi", kPageAdmin, kPageTemplate, 1, certGenCgi},
    {"/security/certcastore.cgi", kPageAdmin, kPageTemplate, 1, certStoreCgi},
    {"/security/certmstore.cgi", kPageAdmin, kPageTemplate, 1, certStoreCgi},
    {"/security/certdstore.cgi", kPageAdmin, kPageTemplate, 1, certStoreCgi},
    {"/security/certpstore.cgi", kPageAdmin, kPageTemplate, 1, certStoreCgi},
    {"/security/showcert.html", kPageAdmin, kPageTemplate, 1, showCertPage},
    {"/security/showforg.html", kPageAdmin, kPageTemplate, 1, showForgPage},
    {"/security/showmime.html", kPageAdmin, kPageTemplate, 1, showMimePage},
    {"/security/showca.html", kPageAdmin, kPageTemplate, 1, showCaPage},
    {"/security/showrequ.html", kPageAdmin, kPageTemplate, 1, showRequPage},
    {"/maintenance/backup.html", kPageAdmin, kPageTemplate, 1, nullptr},
    {"/maintenance/sdcard.html", kPageAdmin, kPageTemplate, 1, sdCardPage},
    {"/maintenance/reset.html", kPageAdmin, kPageTemplate, 1, nullptr},
    {"/maintenance/restart.html", kPageAdmin, kPageTemplate, 1, nullptr},
    {"/maintenance/restart.cgi", kPageAdmin, kPageTemplate, 1, restartCgi},
    {"/maintenance/reset.cgi", kPageAdmin, kPageTemplate, 1, resetCgi},
    {"/maintenance/setparams.cgi", kPageAdmin, kPageTemplate, 1, setParamsCgi},
    {"/maintenance/update.html", kPageAdmin, kPageTemplate, 1, updatePage},
    {"/maintenance/updater.html", kPageAdmin, kPageTemplate, 1, updatePage},
    {"/maintenance/updatecheck.html", kPageAdmin, kPageTemplate, 0, updateCheckPage},
    {"/maintenance/showparams.html", kPageAdmin, kPageTemplate, 1, showParamsPage},
    {"/help/helpzh.html", kPageOpen, kPageTemplate, 0, nullptr},
    {"/help/helppt.html", kPageOpen, kPageTemplate, 0, nullptr},
    {"/help/helpjp.html", kPageOpen, kPageTemplate, 0, nullptr},
    {"/help/helpes.html", kPageOpen, kPageTemplate, 0, nullptr},
    {"/help/helpcn.html", kPageOpen, kPageTemplate, 0, nullptr},
    {"/help/helpen.html", kPageOpen, kPageTemplate, 0, nullptr},
    {"/help/helpfr.html", kPageOpen, kPageTemplate, 0, nullptr},
    {"/help/helpkr.html", kPageOpen, kPageTemplate, 0, nullptr},
    {"/help/helpde.html", kPageOpen, kPageTemplate, 0, nullptr},
    {"/help/helpit.html", kPageOpen, kPageTemplate, 0, nullptr},
    {"/txt/parameters.txt", kPageAdmin, kPageRaw, 1, downloadFile},
    {"/txt/hidden.txt", kPageAdmin, kPageRaw, 1, downloadFile},
    {"/bin/parameters", kPageAdmin, kPageRaw, 1, downloadFile},
    {"/bin/cert_req.pem", kPageAdmin, kPageRaw, 1, downloadFile},
    {"/bin/cert_self.pem", kPageAdmin, kPageRaw, 1, downloadFile},
    {"/bin/cert_forg.pem", kPageAdmin, kPageRaw, 1, downloadFile},
    {"/info/index.html", kPageAdmin, kPageTemplate, 1, infoIndexPage},
    {"/info/threads", kPageAdmin, kPageRaw, 1, threadsPage},
    {"/info/filter", kPageAdmin, kPageRaw, 1, filterPage},
    {"/info/usb", kPageAdmin, kPageRaw, 1, usbInfoPage},
    {"/info/dir", kPageAdmin, kPageRaw, 1, dirStreamStart},
    {"/info/file", kPageAdmin, kPageRaw, 1, fileStreamStart},
    {"/info/net", kPageAdmin, kPageRaw, 1, netInfoPage},
    {"/info/dev", kPageAdmin, kPageRaw, 1, devInfoPage},
    {"/info/cleancerts", kPageAdmin, kPageRaw, 1, cleanCertsPage},
    {"/info/wlan", kPageAdmin, kPageRaw, 1, wlanInfoPage},
    {"/bin/cpu.bmp", kPageOpen, kPageRaw, 0, downloadFile},
};
// The static_assert pins the row count, so adding or removing a row also means changing the number
// it checks.
constexpr int kUrlRowCount = static_cast<int>(sizeof gUrlRows / sizeof gUrlRows[0]);
static_assert(kUrlRowCount == 83);

// The rows whose POST may store an uploaded file.
constexpr const char* kUploadRows[] = {
    "/maintenance/setparams.cgi", "/security/certcastore.cgi", "/security/certmstore.cgi",
    "/security/certdstore.cgi",   "/security/certpstore.cgi",  "/maintenance/updatecheck.html",
};

// Null means no table has been installed, and currentPageTable falls back to the default one.
std::atomic<PageTable*> gInstalled{nullptr};

// The path is mapped through kvdPath before stat, and any stat failure, not only a missing file,
// counts as absent.
bool fileExists(const char* path) {
  struct stat st {};
  return stat(platform::kvdPath(path).c_str(), &st) == 0;
}

}  // namespace

// A null row array gives a count of 0, so every later row check fails and lookups find nothing.
PageTable::PageTable(PageEntry* rows, int count) : rows_(rows), count_(rows ? count : 0) {
  linkRows();
}

void PageTable::linkRows() {
  for (int i = 0; i < count_; ++i) {
    // The file name is the part after the last slash ("/network/ipv4.html" gives "ipv4.html"); a
    // path without a slash, such as "soSimple", is its own file name.
    const char* slash = strrchr(rows_[i].path, '/');
    const char* name = slash ? slash + 1 : rows_[i].path;
    // A second table over the same rows finds them linked: no write that a reader could race.
    if (rows_[i].fileName != name) rows_[i].fileName = name;
  }
}

// Every row accessor below goes through this check, so an out-of-range row is logged and treated
// as a failure rather than read past the array.
bool PageTable::checkRow(int row) const {
  if (row >= 0 && row < count_) return true;
  fprintf(stderr, "%s ERROR illegal pageIDX !! 0 <= %d < %d\n", "chkPageNo", row, count_);
  return false;
}

// A null path gives 0, which is also the index of the first row, so callers cannot tell it from a
// match on "soSimple".
int PageTable::lookup(const char* path) const {
  if (!path) return 0;
  for (int i = 0; i < count_; ++i)
    if (strcmp(rows_[i].path, path) == 0) return i;
  const size_t length = strlen(path);
  // Unknown paths ending in ".html" give -1, any other unknown path gives 0: "/foo.html" gives -1
  // and "/foo.css" gives 0. A bare ".html" is only 5 long and gives 0.
  return length >= 6 && strcmp(path + length - 5, ".html") == 0 ? -1 : 0;
}

bool PageTable::isRaw(int row) const { return checkRow(row) && rows_[row].mode == kPageRaw; }

bool PageTable::isMode2(int row) const {
  return checkRow(row) && rows_[row].mode == kPageScript;
}

// A valid row without a handler yields 1, so its template is shown as it is; an invalid row yields
// 0.
int PageTable::callHandler(int row, HttpConn& connection) const {
  if (!checkRow(row)) return 0;
  return rows_[row].handler ? rows_[row].handler(connection) : 1;
}

// Despite the name, the result is the whole path, and directoryLength is the offset of the last
// slash: "/network/ipv4.html" gives 8. An invalid row gives "" and 0.
const char* PageTable::fileNameOf(int row, int* directoryLength) const {
  if (!checkRow(row)) {
    if (directoryLength) *directoryLength = 0;
    return "";
  }
  const PageEntry& entry = rows_[row];
  const char* slash = strrchr(entry.path, '/');
  if (directoryLength) *directoryLength = slash ? static_cast<int>(slash - entry.path) : 0;
  return entry.path;
}

// The check compares the row's path text against kUploadRows, so a row added to the table also
// needs its path listed there before it can take an upload.
bool PageTable::takesUpload(int row) const {
  if (row < 0 || row >= count_) return false;
  for (const char* path : kUploadRows)
    if (strcmp(rows_[row].path, path) == 0) return true;
  return false;
}

namespace {

// The session key of the Cookie header: the text after the first "SessKey=", nullptr when none.
const char* cookieSessionKey(const char* cookie) {
  // sizeof kName counts the terminator, so at[7] is the character after the name and at + 8 skips
  // the '='. "SessKeyX=1; SessKey=ab" skips the first match. The result points into the header and
  // runs to its end.
  static constexpr char kName[] = "SessKey";
  for (const char* at = cookie; at && (at = strstr(at, kName)) != nullptr; ++at)
    if (at[sizeof kName - 1] == '=') return at + sizeof kName;
  return nullptr;
}

}  // namespace

// With sessKeys off, every row, open ones included, passes as admin under the admin_name
// parameter. That check comes before the open-level test so the session variables are always set.
int PageTable::checkAccess(int row, HttpConn& connection) {
  if (!checkRow(row)) return 0;
  const int level = rows_[row].level;
  if (!paramTable().isOn("sessKeys")) {
    connection.setVarText("SessUsr", paramValueText(paramTable().findAny("admin_name")).c_str());
    connection.setVar("SessAdm", "1");
    connection.sessionLevel = kPageAdmin;
    return 1;
  }
  if (level == kPageOpen) return 1;
  const char* key = cookieSessionKey(connection.head.cookie);
  if (!key) {
    // A login-optional row still renders without a cookie, but it gets no session variables.
    if (level == kPageLoginOptional) return 1;
    connection.setVar("ErrMsg", accessMessageText(1));
    return 0;
  }
  SessionInfo session;
  // The row's flag is passed on to the lookup; a negative result means no usable session.
  const int found = sessionLookup(webSessions(), key, rows_[row].refresh != 0, &session);
  if (found < 0) {
    if (level == kPageLoginOptional) return 1;
    // -2 selects message 3, any other failure message 2.
    connection.setVar("ErrMsg", accessMessageText(found == -2 ? 3 : 2));
    return 0;
  }
  // Levels are compared as numbers, so a row's level must not exceed the level of the sessions
  // meant to reach it.
  if (session.level < level) {
    connection.setVar("ErrMsg", accessMessageText(4));
    return 0;
  }
  // Only an accepted session reaches this point; it fills SessKey, SessUsr and SessAdm for the
  // template and records the level on the connection.
  connection.setVar("SessKey", session.key);
  connection.setVarText("SessUsr", session.user);
  connection.setVar("SessAdm", session.level == kPageAdmin ? "1" : "0");
  connection.sessionLevel = session.level;
  return 1;
}

HttpPageTable::HttpPageTable() : PageTable(gUrlRows, kUrlRowCount) {
  // Line buffering makes each log line reach its stream whole, rather than when a block buffer
  // fills.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  setvbuf(stderr, nullptr, _IOLBF, 0);
  StringParam* serial = paramTable().findString("wifi_serial");
  // An empty wifi_serial is filled from the card once, when the table is built; a failed or empty
  // read leaves it empty.
  if (serial && serial->value().empty()) {
    char text[128];
    if (readWifiSerial(text, sizeof text) > 0) serial->set(text, -1);
  }
  sessionLoad(webSessions(), sessionKickOff());
  if (currentModelHas(kTraitQrxTemplates)) modelDirectory = "QRX100";
}

PageTable& httpPageTable() {
  // Built on the first call, with initialization the language guarantees to run once, and never
  // deleted.
  static PageTable* table = new HttpPageTable();
  return *table;
}

PageTable* currentPageTable() {
  // Acquire pairs with the release store in setCurrentPageTable, so a table installed by another
  // thread is seen fully built.
  PageTable* installed = gInstalled.load(std::memory_order_acquire);
  return installed ? installed : &httpPageTable();
}

void setCurrentPageTable(PageTable* table) { gInstalled.store(table, std::memory_order_release); }

bool httpsOnlyApplies(const HttpConn& connection) {
  // Only a plain HTTP request while http_allowed is 0 can qualify; the parameter defaults to 1
  // when it is missing.
  if (paramTable().intOr("http_allowed", 1) != 0 || connection.isTls()) return false;
  // HTTPS-only applies only when one of the two certificate files exists.
  return fileExists("/flash/cert_pkey.pem") || fileExists("/flash/cert_fsrv.pem");
}

int redirectHttps(HttpConn& connection) {
  connection.refreshDelay = -3;
  connection.refreshTarget = "/start.html";
  return show_page(connection, "/redirector.html");
}

int show_page(HttpConn& connection, const char* name) {
  // Capping the name at 500 characters lets "{." plus the name plus "}\n" fit the 512-byte line.
  if (!name || strlen(name) > 500) return -1;
  char line[512];
  const int length = snprintf(line, sizeof line, "{.%s}\n", name);
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) {
    fprintf(stderr, "show_page %s:%d pipe failed: %s\n", __FILE__, __LINE__, strerror(errno));
    return -1;
  }
  const ssize_t written = write(ends[1], line, static_cast<size_t>(length));
  // The write end is closed right away, so the reader sees end of file after the single line.
  close(ends[1]);
  if (written != length) {
    // A short write closes the read end as well, so a failure leaves no descriptor open.
    close(ends[0]);
    return -1;
  }
  connection.contentType = "text/html";
  connection.attachmentName.clear();
  // The read descriptor sits above the low byte: descriptor 7 gives 7 * 256 + kHttpBufferRead.
  return ends[0] * 256 + kHttpBufferRead;
}

int waitPage(HttpConn& connection, const char* message) {
  // A refresh target already set by the caller, as in emailPage, is kept; otherwise the wait page
  // leads to the start page.
  if (!connection.refreshTarget) connection.refreshTarget = "/start.html";
  if (message && *message) connection.setVar("DisplayMsg", message);
  return show_page(connection, "/wait4.html");
}

const char* requestRowPath(const HttpConn& connection) {
  const PageTable* table = currentPageTable();
  // With no table or a row outside it, the result is "" rather than null, so callers can compare
  // it directly.
  if (!table || connection.pageRow < 0 || connection.pageRow >= table->count()) return "";
  return table->row(connection.pageRow).path;
}
