// The WLAN and authentication pages through the in-process server: the scan list (JavaScript
// escaping of the SSID, security codes, signal pictures), the current link, the scan request,
// the EAP root certificate field and the root certificate choice over a temporary /flash.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/netglue.h"
#include "params/table.h"
#include "tests/web/web_fixture.h"
#include "web/pages.h"
#include "web/seams.h"
#include "wlan/wlaninfo.h"

namespace webtest {
namespace {

// What the fake WLAN and certificate sources give and got.
std::mutex gLock;
// gLock guards the scan list, the link and the names of linked certificates. The fakes run on
// server connection tasks, while the test writes these globals from its own thread.
std::vector<WlanScanEntry> gScan;
WlanLinkInfo gLink;
std::atomic<bool> gLinkRead{false};
std::atomic<bool> gScanReachable{false};
std::atomic<int> gScanRequests{0};
std::vector<std::string> gLinked;

// The fake link read reports gLinkRead, and a scan request reports gScanReachable. Both can be
// switched between requests.
WlanSources fakeWlan() {
  WlanSources sources;
  sources.readLink = [](WlanLinkInfo* out) {
    std::lock_guard guard(gLock);
    *out = gLink;
    return gLinkRead.load();
  };
  sources.copyScanList = [] {
    std::lock_guard guard(gLock);
    return gScan;
  };
  sources.requestScan = [] {
    ++gScanRequests;
    return gScanReachable.load();
  };
  return sources;
}

// Only the WLAN and authentication rows have handlers; wait4.html is the page a successful scan
// request shows.
PageEntry gRows[] = {
    {"soSimple", kPageOpen, kPageRaw, 0, nullptr},
    {"/network/wlan.html", kPageAdmin, kPageTemplate, 1, wlanPage},
    {"/security/authentication.html", kPageAdmin, kPageTemplate, 1, authPage},
    {"/wait4.html", kPageOpen, kPageTemplate, 0, nullptr},
};

class WlanTable : public PageTable {
 public:
  WlanTable() : PageTable(gRows, sizeof gRows / sizeof gRows[0]) {}
  // Every request is let through, so the pages are reached without a login.
  int checkAccess(int, HttpConn&) override { return 1; }
};

class WlanPagesTest : public WebTest {
 protected:
  void SetUp() override {
    WebTest::SetUp();
    // Loads a WLAN model in place of the model that WebTest::SetUp loaded.
    kvdtest::buildForModel(paramTable(), root_, "dyr-1101w");
    {
      // The globals survive from earlier tests, so they are reset before the server starts and
      // reads them.
      std::lock_guard guard(gLock);
      gScan.clear();
      gLink = WlanLinkInfo{};
      gLinkRead = false;
      gScanReachable = false;
      gLinked.clear();
    }
    gScanRequests = 0;
    setWlanSources(fakeWlan());
    setLinkRootCertSource([](const char* name) {
      std::lock_guard guard(gLock);
      gLinked.push_back(name);
      return 1;
    });
    // The first line holds the current link in brackets. Each scan entry becomes a "<...>" line,
    // then come "#" with the entry count and the root count. scanRows relies on exactly this
    // layout.
    templateFile("/network/wlan.html",
                 "[{wifi_curstat}|{wifi_curname}|{wifi_curspeed}|{wifi_curlevel}|{wifi_levpic}|"
                 "{wifi_manu}]\n"
                 "{[wifilname+1]<{wifilpic_}|{wifilname_}|{wifiltitle_}|{wifilcrypt_}|"
                 "{wifiltype_}|{wifilset_}>\n}"
                 "#{wifilname#}\nRoots {Root#}\n");
    templateFile("/security/authentication.html",
                 "{Root#}:{[Root+1]({OHash_}|{Root_}|{EAProot_})}");
    templateFile("/wait4.html", "WAIT[{DisplayMsg}]{MetaAutoRefresh}");
    start(&table_);
  }
  void TearDown() override {
    // Server tasks are stopped first, so no task calls a source while it is removed.
    WebTest::TearDown();
    setWlanSources({});
    setLinkRootCertSource(nullptr);
  }
  Response get(const std::string& target) {
    // A new client per request with Connection: close, so next() reads the response to its end.
    Client client(port_);
    EXPECT_TRUE(
        client.send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
    return client.next();
  }
  // The lines of the scan list ("<...>") of a WLAN page body.
  static std::vector<std::string> scanRows(const std::string& body) {
    std::vector<std::string> rows;
    // Only lines that start with "<" are taken; the link line starts with "[" and is skipped.
    for (size_t at = body.find("\n<"); at != std::string::npos; at = body.find("\n<", at + 1))
      rows.push_back(body.substr(at + 2, body.find(">\n", at) - at - 2));
    return rows;
  }
  WlanTable table_;
};

TEST_F(WlanPagesTest, ScanListEscapesTheSsidForItsScriptAndItsText) {
  const struct {
    const char* ssid;
    const char* name;  // wifilname_N
    const char* set;   // the string of wifilset_N
  } cases[] = {
      {"Plain42", "Plain42", "'Plain42'"},
      {"it's", "it&#39;s", "'it\\x27s'"},
      {"back\\slash\"", "back\\slash&quot;", "'back\\x5cslash\\x22'"},
      {"</script><b>&", "&lt;/script&gt;&lt;b&gt;&amp;",
       "'\\x3c\\x2fscript\\x3e\\x3cb\\x3e\\x26'"},
      {"Caf\xc3\xa9 \xff", "Caf\xc3\xa9 \xff", "'Caf\\xc3\\xa9\\x20\\xff'"},
      {"", "", "''"},
  };
  {
    std::lock_guard guard(gLock);
    for (const auto& c : cases) gScan.push_back({"00:11:22:33:44:55", "2437", 6, -50, "[ESS]", c.ssid});
  }
  const std::string body = get("/network/wlan.html").body;
  const std::vector<std::string> rows = scanRows(body);
  ASSERT_EQ(rows.size(), std::size(cases)) << body;
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(cases[i].ssid);
    EXPECT_EQ(rows[i], std::string("\"/pics/wlan080.png\"|") + cases[i].name +
                           "|Copy configuration data of: 00:11:22:33:44:55|[ESS]|"
                           "Infrastructure [6 / 2437]|" + cases[i].set + ",0,0,5");
  }
  // Six scan entries, so the count is 6.
  EXPECT_NE(body.find("#6\n"), std::string::npos);
}

TEST_F(WlanPagesTest, ScanListCodesSecurityTypeAndSignal) {
  const struct {
    const char* flags;
    int level;
    int channel;
    const char* crypt;  // wifilcrypt_N
    const char* tail;   // wifiltype_N | the numbers of wifilset_N
    int picture;
  } cases[] = {
      {"", -44, 1, "ERROR", "Infrastructure [1 / 2412]|'x',0,0,0", 100},
      {"[ESS]", -45, 1, "[ESS]", "Infrastructure [1 / 2412]|'x',0,0,0", 80},
      {"[WEP][ESS]", -64, 1, "[WEP][ESS]", "Infrastructure [1 / 2412]|'x',0,0,0", 80},
      {"[WPA-PSK-TKIP][ESS]", -65, 1, "[WPA-PSK-TKIP][ESS]",
       "Infrastructure [1 / 2412]|'x',3,0,0", 60},
      {"[WPA-PSK-CCMP]", -74, 1, "[WPA-PSK-CCMP]", "Infrastructure [1 / 2412]|'x',4,0,0", 60},
      {"[WPA2-PSK-TKIP]", -75, 1, "[WPA2-PSK-TKIP]", "Infrastructure [1 / 2412]|'x',5,0,0", 40},
      {"[WPA2-PSK-CCMP][ESS]", -84, 1, "[WPA2-PSK-CCMP][ESS]",
       "Infrastructure [1 / 2412]|'x',6,0,0", 40},
      {"[WPA-PSK-CCMP+TKIP]", -85, 1, "[WPA-PSK-CCMP+TKIP]",
       "Infrastructure [1 / 2412]|'x',7,0,0", 20},
      {"[WPA2-PSK-CCMP+TKIP][ESS]", -89, 1, "[WPA2-PSK-CCMP+TKIP][ESS]",
       "Infrastructure [1 / 2412]|'x',8,0,0", 20},
      {"[WPA-PSK-TKIP][WPA2-PSK-CCMP]", -90, 1, "[WPA-PSK-TKIP][WPA2-PSK-CCMP]",
       "Infrastructure [1 / 2412]|'x',8,0,0", 0},
      {"[WPA2-EAP-CCMP][ESS]", -20, 1, "[WPA2-EAP-CCMP][ESS]",
       "Infrastructure [1 / 2412]|'x',0,0,0", 100},
      {"[IBSS]", -100, 1, "[IBSS]", "AdHoc [1 / 2412]|'x',0,1,0", 0},
      {"[WPA2-PSK-CCMP][IBSS]", -60, 1, "[WPA2-PSK-CCMP][IBSS]", "AdHoc [1 / 2412]|'x',6,1,0",
       80},
      {"<b>", -60, 0, "&lt;b&gt;", "Infrastructure [0 / 2412]|'x',0,0,-1", 80},
  };
  {
    std::lock_guard guard(gLock);
    for (const auto& c : cases)
      gScan.push_back({"aa:bb:cc:dd:ee:ff", "2412", c.channel, c.level, c.flags, "x"});
  }
  const std::string body = get("/network/wlan.html").body;
  const std::vector<std::string> rows = scanRows(body);
  ASSERT_EQ(rows.size(), std::size(cases)) << body;
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(cases[i].flags);
    char picture[32];
    snprintf(picture, sizeof picture, "\"/pics/wlan%03d.png\"", cases[i].picture);
    EXPECT_EQ(rows[i], std::string(picture) + "|x|Copy configuration data of: aa:bb:cc:dd:ee:ff|" +
                           cases[i].crypt + "|" + cases[i].tail);
  }
}

TEST_F(WlanPagesTest, CurrentLinkFollowsModeAndOnAir) {
  const struct {
    int modeIndex;
    int quality;
    bool onAir;
    const char* shown;
  } cases[] = {
      {2, 49, true, "[Managed|&lt;net&gt;|54Mb/s|49|\"/pics/wlan040.png\"|drv&amp;1]"},
      {2, 50, true, "[Managed|&lt;net&gt;|54Mb/s|50|\"/pics/wlan060.png\"|drv&amp;1]"},
      {2, 100, true, "[Managed|&lt;net&gt;|54Mb/s|100|\"/pics/wlan100.png\"|drv&amp;1]"},
      {2, 9, false, "[Managed|&lt;net&gt;|---|---|\"/pics/wlan000.png\"|drv&amp;1]"},
      {1, 90, true, "[Managed|&lt;net&gt;|54Mb/s||/pics/wlan060.png|drv&amp;1]"},
      {1, 90, false, "[Managed|&lt;net&gt;|---||/pics/wlan060.png|drv&amp;1]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    {
      std::lock_guard guard(gLock);
      gLink = WlanLinkInfo{};
      snprintf(gLink.mode, sizeof gLink.mode, "Managed");
      gLink.modeIndex = c.modeIndex;
      snprintf(gLink.essid, sizeof gLink.essid, "<net>");
      snprintf(gLink.bitrate, sizeof gLink.bitrate, "54Mb/s");
      gLink.quality = c.quality;
      snprintf(gLink.driver, sizeof gLink.driver, "drv&1");
      gLinkRead = true;
    }
    ASSERT_NE(paramTable().find("wifi_onair")->set(c.onAir ? "on" : "off", -1), 0);
    const std::string body = get("/network/wlan.html").body;
    EXPECT_EQ(body.rfind(c.shown, 0), 0u) << body;
  }
  // A link that cannot be read shows nothing of it.
  gLinkRead = false;
  // An unreadable link leaves all six fields empty; with no scan entries the count is 0.
  EXPECT_EQ(get("/network/wlan.html").body.rfind("[|||||]\n#0\n", 0), 0u);
}

TEST_F(WlanPagesTest, ScanNowShowsTheWaitPageOnlyWhenTheSupplicantAnswers) {
  {
    std::lock_guard guard(gLock);
    gScan.push_back({"00:11:22:33:44:55", "2437", 6, -50, "[ESS]", "Net"});
  }
  gScanReachable = true;
  Response r = get("/network/wlan.html?scanNow=1");
  EXPECT_EQ(r.status, 200);
  // A scan request the supplicant accepts answers with the wait page, which refreshes after 6
  // seconds back to the WLAN page.
  EXPECT_EQ(r.body.rfind("WAIT[Please wait...]<meta http-equiv=\"refresh\" content=\"6; url=http://",
                         0),
            0u)
      << r.body;
  EXPECT_NE(r.body.find("/network/wlan_en.html\"/>"), std::string::npos) << r.body;
  EXPECT_EQ(gScanRequests.load(), 1);

  gScanReachable = false;
  r = get("/network/wlan.html?scanNow=1");
  // If the request is not reached, the normal page is shown with the old list. The request still
  // counts.
  EXPECT_EQ(r.body.find("WAIT"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("|Net|"), std::string::npos) << r.body;
  EXPECT_EQ(gScanRequests.load(), 2);

  // Without the supplicant's source the page goes on as well; without the field nothing is asked.
  setWlanSources({});
  EXPECT_EQ(get("/network/wlan.html?scanNow=1").body.find("WAIT"), std::string::npos);
  setWlanSources(fakeWlan());
  get("/network/wlan.html");
  // Without the scanNow field no scan is requested, so the count stays at 2.
  EXPECT_EQ(gScanRequests.load(), 2);
}

TEST_F(WlanPagesTest, ScanListFromTheSupplicantsRecords) {
  // The WLAN subsystem's own sources, with the list as the supplicant's BSS replies made it.
  installWlanSources();
  const std::vector<std::string> replies = {
      "bssid=02:00:00:00:00:01\nfreq=2437\nlevel=-50\nie=dd0500\nflags=[WPA2-PSK-CCMP][ESS]\n"
      "ssid=Office\n",
      "bssid=02:00:00:00:00:02\nfreq=5180\nlevel=-70\nie=abc\nflags=[WPA-PSK-TKIP][IBSS]\n"
      "ssid=a'</script>\n",
      "EOF"};
  rebuildScanList([&replies](const char* request, size_t length, char* reply, size_t size) {
    // The record index is read from the request after its first four characters; an index past the
    // replies ends the list with 0.
    const size_t n = static_cast<size_t>(atoi(std::string(request, length).c_str() + 4));
    if (n >= replies.size()) return 0;
    const size_t copied = std::min(size, replies[n].size());
    memcpy(reply, replies[n].data(), copied);
    return static_cast<int>(copied);
  });
  const std::string body = get("/network/wlan.html").body;
  // 2437 maps to channel 6 (set value 5). 5180 is shown as channel 0 (set value -1). The ie field
  // has no effect on the row.
  EXPECT_EQ(scanRows(body),
            (std::vector<std::string>{
                "\"/pics/wlan080.png\"|Office|Copy configuration data of: 02:00:00:00:00:01|"
                "[WPA2-PSK-CCMP][ESS]|Infrastructure [6 / 2437]|'Office',6,0,5",
                "\"/pics/wlan060.png\"|a&#39;&lt;/script&gt;|Copy configuration data of: "
                "02:00:00:00:00:02|[WPA-PSK-TKIP][IBSS]|AdHoc [0 / 5180]|"
                "'a\\x27\\x3c\\x2fscript\\x3e',3,1,-1"}))
      << body;

  // The supplicant reports no BSS: the list is empty.
  rebuildScanList([](const char*, size_t, char*, size_t) { return 0; });
  EXPECT_NE(get("/network/wlan.html").body.find("\n#0\n"), std::string::npos);
  setWifiSerialSource(nullptr);
}

TEST_F(WlanPagesTest, EapRootTakesOnlyCaFileNames) {
  const struct {
    const char* query;  // the value as sent (URL-encoded)
    // Only eight hex digits (upper or lower case) followed by ".0" reach the store; ".0" alone is
    // the row for no root. Path parts, seven or nine digits, a wrong suffix, a newline or a NUL
    // are refused, and the page still answers 200.
    const char* linked;  // what reached the certificate store, nullptr nothing
  } cases[] = {
      {"0123abcd.0", "0123abcd.0"},
      {"ABCDEF09.0", "ABCDEF09.0"},
      {".0", nullptr},  // the "no root" row
      {"", nullptr},
      {"..%2Fparams.dat", nullptr},
      {"x%2F..%2F..%2Fetc", nullptr},
      {"..%2F..%2F1234.0", nullptr},
      {"%2Fflash%2F0123abcd.0", nullptr},
      {"0123abcg.0", nullptr},
      {"0123abcd.00", nullptr},
      {"0123abcd.1", nullptr},
      {"0123abcd", nullptr},
      {"0123abc.0", nullptr},
      {"0123abcd.0%0A", nullptr},
      {"0123abcd%00.0", nullptr},
  };
  // Both pages take the EAProot field and must apply the same rule.
  for (const char* page : {"/security/authentication.html", "/network/wlan.html"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(page) + " " + c.query);
      {
        std::lock_guard guard(gLock);
        gLinked.clear();
      }
      EXPECT_EQ(get(std::string(page) + "?EAProot=" + c.query).status, 200);
      std::lock_guard guard(gLock);
      if (c.linked)
        EXPECT_EQ(gLinked, std::vector<std::string>{c.linked});
      else
        EXPECT_TRUE(gLinked.empty());
    }
  }
}

// ------------------------------------------------------------------------------------------------
// The root certificate choice over a temporary /flash.

// A key for the test certificates, made once.
EVP_PKEY* testKey() {
  // Made on first call and shared by all test certificates, since generating an RSA key takes
  // time.
  static EVP_PKEY* key = EVP_RSA_gen(2048);
  return key;
}

// A PEM certificate for the subject's common name, issued by issuer (the subject itself for a
// self-signed one); its subject hash in *hash.
std::string certificatePem(const std::string& subject, const std::string& issuer,
                           unsigned long* hash) {
  X509* cert = X509_new();
  // Version value 2 means an X.509 v3 certificate; it is valid from now for 86400 seconds.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  const auto name = [](const std::string& cn) {
    X509_NAME* n = X509_NAME_new();
    X509_NAME_add_entry_by_txt(n, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Test CA"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    return n;
  };
  X509_NAME* s = name(subject);
  X509_NAME* i = name(issuer);
  // The set calls copy the names, so the local ones are freed right after.
  X509_set_subject_name(cert, s);
  X509_set_issuer_name(cert, i);
  X509_NAME_free(s);
  X509_NAME_free(i);
  X509_set_pubkey(cert, testKey());
  X509_sign(cert, testKey(), EVP_sha256());
  *hash = X509_subject_name_hash(cert);
  BIO* out = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(out, cert);
  char* data = nullptr;
  const long length = BIO_get_mem_data(out, &data);
  // The memory BIO's data is copied out before BIO_free releases it.
  std::string pem(data, static_cast<size_t>(length));
  BIO_free(out);
  X509_free(cert);
  return pem;
}

std::string hashName(unsigned long hash) {
  char name[16];
  // Eight lower-case hex digits and ".0", the form of CA file name the pages accept.
  snprintf(name, sizeof name, "%08lx.0", hash);
  return name;
}

TEST_F(WlanPagesTest, RootChoiceListsSelfSignedCasAndDeletesUnreadableOnes) {
  namespace fs = std::filesystem;
  struct Root {
    std::string cn, shown, file;
    unsigned long hash;
  };
  std::vector<Root> roots = {{"Root <A>&", "Root &lt;A&gt;&amp;", "", 0}, {"Beta CA", "Beta CA", "", 0}};
  for (Root& root : roots) {
    const std::string pem = certificatePem(root.cn, root.cn, &root.hash);
    ASSERT_GE(pem.size(), 512u);
    root.file = hashName(root.hash);
    kvdtest::writeFile(root_("/flash/" + root.file), pem);
  }
  // Sorted by file name, the order in which the page lists the roots.
  std::sort(roots.begin(), roots.end(), [](const Root& a, const Root& b) { return a.file < b.file; });
  unsigned long leafHash = 0;
  const std::string leaf = hashName(0);  // any name of the pattern will do
  // The leaf is issued by Beta CA, not by itself, so it is not listed but is kept.
  kvdtest::writeFile(root_("/flash/" + leaf), certificatePem("Leaf", "Beta CA", &leafHash));
  // A file with a CA name that is not a certificate is deleted by the listing. The other names or
  // the directory do not match the pattern and are kept.
  kvdtest::writeFile(root_("/flash/deadbeef.0"), "not a certificate\n");
  kvdtest::writeFile(root_("/flash/readme.0.txt"), "kept\n");
  kvdtest::writeFile(root_("/flash/deadbeef0.0"), "kept: not a CA file name\n");
  fs::create_directories(root_("/flash/0000dir0.0"));

  // No root chosen: the "---" row first, then the self-signed CAs by file name.
  std::string expected = "3:(|---|1)";
  for (const Root& root : roots) {
    char hash[16];
    snprintf(hash, sizeof hash, "%08lx", root.hash);
    expected += std::string("(") + hash + "|" + root.shown + "|)";
  }
  EXPECT_EQ(get("/security/authentication.html").body, expected);
  EXPECT_FALSE(fs::exists(root_("/flash/deadbeef.0")));
  EXPECT_TRUE(fs::exists(root_("/flash/" + leaf)));
  EXPECT_TRUE(fs::exists(root_("/flash/readme.0.txt")));
  EXPECT_TRUE(fs::exists(root_("/flash/deadbeef0.0")));
  EXPECT_TRUE(fs::is_directory(root_("/flash/0000dir0.0")));

  // The second CA chosen: marked, and no "---" row.
  fs::create_symlink(roots[1].file, root_("/flash/cert_root.pem"));
  const std::string body = get("/security/authentication.html").body;
  EXPECT_EQ(body.rfind("2:(", 0), 0u) << body;
  EXPECT_EQ(body.find("---"), std::string::npos) << body;
  EXPECT_NE(body.find("|" + roots[1].shown + "|1)"), std::string::npos) << body;
  EXPECT_NE(body.find("|" + roots[0].shown + "|)"), std::string::npos) << body;

  // A chosen file that became unreadable goes, and the link with it.
  fs::remove(root_("/flash/cert_root.pem"));
  kvdtest::writeFile(root_("/flash/cafebabe.0"), std::string(600, 'x'));
  fs::create_symlink("cafebabe.0", root_("/flash/cert_root.pem"));
  // The chosen file is unreadable, so the page removes both it and the link. That response still
  // counts 2, and the next request is back to 3 rows with "---" chosen.
  EXPECT_EQ(get("/security/authentication.html").body.rfind("2:(", 0), 0u);
  EXPECT_FALSE(fs::exists(root_("/flash/cafebabe.0")));
  EXPECT_FALSE(fs::is_symlink(root_("/flash/cert_root.pem")));
  EXPECT_EQ(get("/security/authentication.html").body.rfind("3:(|---|1)", 0), 0u);
}

TEST_F(WlanPagesTest, WlanPageListsTheRootChoiceToo) {
  // /flash holds no CA here, so the WLAN page's root choice has only the "---" row.
  EXPECT_NE(get("/network/wlan.html").body.find("Roots 1\n"), std::string::npos);
}

}  // namespace
}  // namespace webtest
