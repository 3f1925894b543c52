// The TLS, mail, notification and relay pages: the cipher description forms, the relay event
// list and times, and the handlers through the in-process server (plain and TLS).
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "mail/notify.h"
#include "params/table.h"
#include "runtime/streamconnection.h"
#include "runtime/tick.h"
#include "tests/support/tlstesting.h"
#include "tests/web/web_fixture.h"
#include "web/pages.h"
#include "web/seams.h"

namespace webtest {
namespace {

// Each case gives one description to both forms. The short form keeps the first two words, split
// by a cell boundary. The list form joins every word with ", " and turns a later word that repeats
// a protocol into an empty entry, as the ", , " shows. Runs of spaces and a trailing line break
// are dropped. Both forms escape <, > and &. An empty or blank description gives an empty cell in
// the short form and nothing in the list form.
TEST(CipherForms, ShortFormIsTwoCellsListFormDropsLaterProtocolWords) {
  const struct {
    const char* description;
    const char* shortForm;
    const char* listForm;
  } cases[] = {
      {"TLSv1.2 ECDHE-RSA-AES256-GCM-SHA384 TLSv1.2 Kx=ECDH     Au=RSA  Enc=AESGCM(256) "
       "Mac=AEAD\n",
       "TLSv1.2 </td><td> ECDHE-RSA-AES256-GCM-SHA384",
       "TLSv1.2, ECDHE-RSA-AES256-GCM-SHA384, , Kx=ECDH, Au=RSA, Enc=AESGCM(256), Mac=AEAD"},
      // The suite names of TLS 1.3 begin with "TLS" too: they stay.
      {"TLSv1.3 TLS_AES_256_GCM_SHA384  TLSv1.3 Kx=any Au=any Enc=AESGCM(256) Mac=AEAD\n",
       "TLSv1.3 </td><td> TLS_AES_256_GCM_SHA384",
       "TLSv1.3, TLS_AES_256_GCM_SHA384, , Kx=any, Au=any, Enc=AESGCM(256), Mac=AEAD"},
      // A bare library description: the suite first, its version second.
      {"AES128-SHA SSLv3 Kx=RSA Au=RSA Enc=AES(128) Mac=SHA1", "AES128-SHA </td><td> SSLv3",
       "AES128-SHA, , Kx=RSA, Au=RSA, Enc=AES(128), Mac=SHA1"},
      {"TLSv1.2", "TLSv1.2 </td><td> ", "TLSv1.2"},
      {"", "<td></td>", ""},
      {" \n", "<td></td>", ""},
      {"<b>x</b> a&b", "&lt;b&gt;x&lt;/b&gt; </td><td> a&amp;b", "&lt;b&gt;x&lt;/b&gt;, a&amp;b"},
  };
  // Each case checks both forms, so a change to the word splitting must keep the two consistent.
  for (const auto& c : cases) {
    // Names the failing description in the output.
    SCOPED_TRACE(c.description);
    EXPECT_EQ(cipherShortForm(c.description), c.shortForm);
    EXPECT_EQ(cipherListForm(c.description), c.listForm);
  }
}

// The mask picks the rows. Row 0x4 is not in it, so it stays out, and bit 0x8000 matches no row
// and adds nothing. The kept rows sort by time: 0, 100, 100, 300. "Net off" and "Supply 1 on"
// share 100 and keep their table order.
TEST(RelayEvents, SetEventsSortedByTimeEqualTimesInTableOrder) {
  const std::vector<RelayEventRow> rows = {
      {0x1, 300, "Restart"},      {0x2, 100, "Net off"}, {0x4, 50, "Net on"},
      {0x10, 100, "Supply 1 on"}, {0x20, 0, "Supply 2 on"},
  };
  // Only the labels are compared, so the check covers both the selection and the order.
  std::vector<std::string> labels;
  for (const RelayEventRow& row : relayEventsShown(rows, 0x1 | 0x2 | 0x10 | 0x20 | 0x8000))
    labels.push_back(row.label);
  // Times 0 → "Supply 2 on", 100 → "Net off", 100 → "Supply 1 on", 300 → "Restart".
  EXPECT_EQ(labels, (std::vector<std::string>{"Supply 2 on", "Net off", "Supply 1 on", "Restart"}));
  // An empty mask selects nothing, even though rows exist.
  EXPECT_TRUE(relayEventsShown(rows, 0).empty());
}

// Sets the time zone for one test and restores the previous one.
class ZoneGuard {
 public:
  // The old value is copied into old_ before setenv, because the pointer that getenv returns may
  // be changed by a later setenv.
  explicit ZoneGuard(const char* zone) {
    const char* old = getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    // tzset makes the C library read TZ again. Without it, local-time conversion could keep the
    // previous zone.
    setenv("TZ", zone, 1);
    tzset();
  }
  // Restores the zone that was there before, or unsets TZ if there was none, and calls tzset again
  // so later tests see the restored zone.
  ~ZoneGuard() {
    if (had_)
      setenv("TZ", old_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  // Tells the destructor whether to restore a value or unset TZ.
  bool had_ = false;
  std::string old_;
};

// Values of 2016-01-01 00:00:00 UTC (1451606400) and later show as local time in the zone, so
// CET-1 is one hour ahead of UTC0. Smaller values are uptime and show as elapsed days and time.
// For example, 86400+7384 shows as day 01 at 02:03:04 in both CET-1 and EST5. 40 days plus one
// hour shows as month 01, day 09.
TEST(RelayEventTime, LocalTimeFrom2016ElseTimeSinceStartInAnyZone) {
  const struct {
    const char* zone;
    int64_t time;
    const char* shown;
  } cases[] = {
      {"UTC0", 1700000000, "2023-11-14 22:13:20\n"},
      {"CET-1", 1700000000, "2023-11-14 23:13:20\n"},
      {"UTC0", 1451606400, "2016-01-01 00:00:00\n"},
      // Uptime seconds: the elapsed time, the same in every zone (no hour taken off, no
      // hour 0 turned into 23 of the same day).
      {"CET-1", 0, "0000-00-00 00:00:00\n"},
      {"CET-1", 59, "0000-00-00 00:00:59\n"},
      {"UTC0", 3599, "0000-00-00 00:59:59\n"},
      {"CET-1", 86400 + 2 * 3600 + 3 * 60 + 4, "0000-00-01 02:03:04\n"},
      {"EST5", 86400 + 2 * 3600 + 3 * 60 + 4, "0000-00-01 02:03:04\n"},
      {"EST5", 40 * 86400 + 3600, "0000-01-09 01:00:00\n"},
  };
  // Each case sets its own zone. The guard is scoped to the loop body, so it is restored before
  // the next case.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.time));
    ZoneGuard zone(c.zone);
    EXPECT_EQ(relayEventTime(c.time), c.shown);
  }
}

// ------------------------------------------------------------------------------------------------
// The handlers through the in-process server.

PageEntry gRows[] = {
    {"/security/ssl.html", kPageAdmin, kPageTemplate, 1, sslPage},
    {"/security/details.html", kPageAdmin, kPageTemplate, 1, sslPage},
    {"/network/email.html", kPageAdmin, kPageTemplate, 1, emailPage},
    {"/device/notify.html", kPageAdmin, kPageTemplate, 1, notifyPage},
    {"/device/relay.html", kPageAdmin, kPageTemplate, 1, relayPage},
};

// Serves the five mail rows. checkAccess returns 1 for every row, so the admin pages answer
// without a login.
class MailTable : public PageTable {
 public:
  // The row count comes from the array size, which is 5 here.
  MailTable() : PageTable(gRows, sizeof gRows / sizeof gRows[0]) {}
  int checkAccess(int, HttpConn&) override { return 1; }
};

// Starts at -1 so a test can tell "hook never called" apart from "output switched off" (0).
std::atomic<int> gRelayOutput{-1};

class MailPagesTest : public WebTest {
 protected:
  // Each template lists its variables separated by "|", so a response body can be compared whole.
  // wait4.html is the page the check-now request answers with.
  void SetUp() override {
    WebTest::SetUp();
    templateFile("/security/ssl.html", "[{CipherInfo}|{EncLevel}|{DyrSSL}|{Pop3SSL}|{SmtpSSL}]");
    templateFile("/security/details.html",
                 "[{CipherInfo}|{SSLEAY_VERSION}|{Pop3SSL}|{?SmtpSSL?smtp|}|{#Ciphers}|"
                 "{[Ciphers]<tr>{Ciphers_}</tr>}]");
    templateFile("/network/email.html",
                 "[{emails_in}|{emails_spam}|{emails_out}|{emails_instat}|{emails_inerr}|"
                 "{emails_outstat}|{emails_outerr}|{emails_next}]");
    templateFile("/device/notify.html",
                 "[{NotieSOk_1}|{NotieSOk_2}|{NotieSKo_1}|{NotieSKo_2}|{TrapsOut_1}|{TrapsOut_2}]");
    templateFile("/device/relay.html",
                 "[{RelayState}|{RelayStatOrEve}|{#Eves}|{[Eves]{Eves_}={EveT_}}]");
    templateFile("/wait4.html", "[{MetaAutoRefresh}|{DisplayMsg}]");
    // The hook is set up again for every test, so a value left from an earlier test cannot pass a
    // later check.
    gRelayOutput = -1;
    setRelayOutputHook([](int on) { gRelayOutput = on; });
  }
  // Clears the page sources and the relay hook after the base tear-down, so later tests do not see
  // this test's sources.
  void TearDown() override {
    WebTest::TearDown();
    setMailPageSources({});
    setRelayOutputHook(nullptr);
  }
  // For TLS, a certificate pair for "localhost" is installed under the root and TLS is set up
  // before the server starts, because the server needs both.
  void startServer(bool tls = false) {
    if (tls) {
      tlstest::installPair(root_.path(), 0, "localhost");
      initSsl();
    }
    start(&table_, tls);
  }
  // Sends a GET when there is no body and a form-encoded POST when there is one. "Connection:
  // close" means next() reads exactly one response.
  Response request(const std::string& target, const std::string& body = "") {
    Client client(port_);
    const std::string head = (body.empty() ? "GET " : "POST ") + target +
                             " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    EXPECT_TRUE(client.send(body.empty() ? head + "\r\n"
                                         : head +
                                               "Content-Type: application/x-www-form-urlencoded\r\n"
                                               "Content-Length: " +
                                               std::to_string(body.size()) + "\r\n\r\n" + body));
    return client.next();
  }
  MailTable table_;
};

// The "unknown" model has none of the three features, so each page fails with 500. The parameter
// table is rebuilt while the server runs, and the next requests follow the new model.
TEST_F(MailPagesTest, PagesOfAMissingFeatureFail) {
  kvdtest::buildForModel(paramTable(), root_, "unknown");
  startServer();
  for (const char* path : {"/network/email.html", "/device/notify.html", "/device/relay.html"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(request(path).status, 500);
  }
  // The demo model has mail but no relay.
  kvdtest::buildForModel(paramTable(), root_, "dyr-6004");
  EXPECT_EQ(request("/device/notify.html").status, 200);
  EXPECT_EQ(request("/device/relay.html").status, 500);
}

// The description source answers only session 0 (POP3). Every other session gets 0, which is an
// empty description.
TEST_F(MailPagesTest, PlainConnectionShowsEmptyCellsAndTheLevel) {
  MailPageSources sources;
  sources.cipherDescription = [](int which, char* buffer, int size) {
    return which == 0 ? snprintf(buffer, static_cast<size_t>(size), "AES128-SHA SSLv3 Kx=RSA") : 0;
  };
  setMailPageSources(sources);
  startServer();
  const char* levels[] = {"Low", "Medium", "High", "Any"};
  // Security levels 1 to 4 show as Low, Medium, High and Any, in the order of the levels array.
  for (int level = 1; level <= 4; ++level) {
    paramTable().findAny("security")->setValue(level);
    const Response r = request("/security/ssl.html");
    ASSERT_EQ(r.status, 200);
    // No USB server TLS session has run in this program: an empty description.
    EXPECT_EQ(r.body, std::string("[<td></td>|") + levels[level - 1] +
                          "|<td></td>|AES128-SHA </td><td> SSLv3|<td></td>]");
  }
  // The details page shows nothing of the connection, and the mail sessions in the list form;
  // an empty description leaves its row out.
  EXPECT_EQ(request("/security/details.html").body, "[||AES128-SHA, , Kx=RSA||0|]");
}

// Talks to the server over real TLS and compares the page with the protocol and suite the client
// negotiated.
TEST_F(MailPagesTest, TlsConnectionShowsItsCipherAndTheEnabledSuites) {
  startServer(true);
  // Connects, sends a single HTTP/1.0 GET, and reads until the server closes the connection. It
  // returns the body after the blank line, the protocol version and the suite name.
  const auto exchange = [this](const char* path) {
    Client tcp(port_);
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, tcp.fd());
    std::string answer;
    const std::string get = std::string("GET ") + path + " HTTP/1.0\r\n\r\n";
    if (SSL_connect(ssl) == 1 && SSL_write(ssl, get.data(), static_cast<int>(get.size())) > 0) {
      char buffer[4096];
      int got;
      while ((got = SSL_read(ssl, buffer, sizeof buffer)) > 0) answer.append(buffer, got);
    }
    const std::string protocol = SSL_get_version(ssl);
    const std::string suite = SSL_CIPHER_get_name(SSL_get_current_cipher(ssl));
    SSL_free(ssl);
    SSL_CTX_free(context);
    return std::vector<std::string>{answer.substr(answer.find("\r\n\r\n") + 4), protocol, suite};
  };

  const std::vector<std::string> plain = exchange("/security/ssl.html");
  // rfind with position 0 tests whether the body starts with the expected cell.
  EXPECT_EQ(plain[0].rfind("[" + plain[1] + " </td><td> " + plain[2] + "|", 0), 0u) << plain[0];

  const std::vector<std::string> details = exchange("/security/details.html");
  const std::string& page = details[0];
  EXPECT_EQ(page.rfind("[" + details[1] + ", " + details[2] + ", , Kx=", 0), 0u) << page;
  EXPECT_NE(page.find("|OpenSSL "), std::string::npos) << page;
  // The suites, two per row, each with its protocol version; an odd count ends in a row of one.
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  // Counts the suites a default server context enables, which is the list the page is expected to
  // show.
  const int suites = sk_SSL_CIPHER_num(SSL_CTX_get_ciphers(context));
  SSL_CTX_free(context);
  ASSERT_GT(suites, 2);
  size_t rows = 0, cells = 0;
  for (size_t at = page.find("<tr>"); at != std::string::npos; at = page.find("<tr>", at + 1))
    ++rows;
  for (size_t at = page.find("<td>"); at != std::string::npos; at = page.find("<td>", at + 1))
    ++cells;
  // Two suites per row, so n suites give (n+1)/2 rows. For example, 31 suites give 16 rows and 31
  // cells.
  EXPECT_EQ(rows, static_cast<size_t>((suites + 1) / 2));
  EXPECT_EQ(cells, static_cast<size_t>(suites));
  // The count variable shows the number of rows and is followed directly by the first row.
  EXPECT_NE(page.find("|" + std::to_string((suites + 1) / 2) + "|<tr><td>"), std::string::npos);
  // Each cell shows the suite name, then "+", then its protocol version.
  EXPECT_NE(page.find("<td>TLS_AES_256_GCM_SHA384+TLSv1.3</td>"), std::string::npos) << page;
}

// Counter 2 returns 2^32, which checks that the value is not cut to 32 bits. The others return 7 ×
// (which+1), giving 7 and 14. Status 3 returns 0 and leaves an empty cell. Status 0 and the "&"
// texts must come out escaped.
TEST_F(MailPagesTest, EmailPageShowsCountersEscapedStatusAndNextCheck) {
  MailPageSources sources;
  sources.counter = [](int which) { return which == 2 ? 4294967296ul : 7ul * (which + 1); };
  sources.statusText = [](int which, char* buffer, int size) {
    if (which == 3) return 0;
    return snprintf(buffer, static_cast<size_t>(size), which == 0 ? "<b>x</b>" : "err %d & more",
                    which);
  };
  setMailPageSources(sources);
  startServer();
  // tickCount()/100 is taken as seconds. The next check is set 120 s ahead, so the page should
  // show between 101 and 120.
  notifyCounters.nextPollSecond = tickCount() / 100 + 120;
  std::string body = request("/network/email.html").body;
  const std::string shown = "[7|14|4294967296|&lt;b&gt;x&lt;/b&gt;|err 1 &amp; more|err 2 &amp; more||";
  ASSERT_EQ(body.rfind(shown, 0), 0u) << body;
  const int next = std::atoi(body.c_str() + shown.size());
  EXPECT_GT(next, 100);
  EXPECT_LE(next, 120);
  // When the next check is already past, the page shows 0, not a negative count.
  notifyCounters.nextPollSecond = tickCount() / 100 - 1;
  body = request("/network/email.html").body;
  EXPECT_EQ(body.substr(body.rfind('|')), "|0]");
}

// The next poll is set an hour ahead, so the poll-now request is the only thing that can move it
// earlier.
TEST_F(MailPagesTest, CheckNowAsksTheMailTaskAndShowsTheWaitPage) {
  startServer();
  const int64_t later = tickCount() / 100 + 3600;
  notifyCounters.nextPollSecond = later;
  // The mail task must run for the request to reach it.
  auto* notify = new Notify(false, NotifyHooks{});
  ASSERT_GT(notify->start(), 0);
  // The task is there once it takes messages.
  ASSERT_TRUE(eventually([] { return postNotifyMessage(0) == 1; }, 5000));

  // The response is the wait page. It refreshes after 5 s back to the email page on the same host
  // and port.
  const Response r = request("/network/email.html?checknow=1");
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("<meta http-equiv=\"refresh\" content=\"5; url=http://127.0.0.1:" +
                        std::to_string(port_) + "/network/email"),
            std::string::npos)
      << r.body;
  EXPECT_NE(r.body.find("|Check email now...]"), std::string::npos) << r.body;
  // Only the poll-now message brings the next poll forward to now.
  EXPECT_TRUE(eventually([&] { return notifyCounters.nextPollSecond.load() < later; }, 5000));
}

// Each target has its own counters. A trap count of -1 shows as "---".
TEST_F(MailPagesTest, NotifyPageShowsTheCountersPerTarget) {
  startServer();
  notifyCounters.mailsSent[0] = 3;
  notifyCounters.mailsSent[1] = 0;
  notifyCounters.mailsFailed[0] = 1;
  notifyCounters.mailsFailed[1] = 2;
  notifyCounters.trapsSent[0] = -1;
  notifyCounters.trapsSent[1] = 12;
  EXPECT_EQ(request("/device/notify.html").body, "[3|0|1|2|---|12]");
}

// The "dyr-r4" model has the relay. Event control is set, with network-off and warm-start events
// enabled and the event list cleared, so the first page shows the relay open with no events.
TEST_F(MailPagesTest, RelayPageListsTheEventsAndClearsThem) {
  kvdtest::buildForModel(paramTable(), root_, "dyr-r4");
  ParamTable& t = paramTable();
  ASSERT_GT(t.findAny("relay_ctrl")->setFromString("eve", -1), 0);
  ASSERT_GT(t.findAny("relay_eve_net")->setFromString("netoff", -1), 0);
  ASSERT_GT(t.findAny("relay_eve_start")->setFromString("warm", -1), 0);
  t.findAny("relay_eves")->setInt(0);
  startServer();
  EXPECT_EQ(request("/device/relay.html").body, "[open|Event|0|]");

  // The two posted events close the relay through the hook and add two list entries.
  relayOnEvent(0x2);
  relayOnEvent(0x1);
  EXPECT_EQ(gRelayOutput.load(), 1);
  std::string body = request("/device/relay.html").body;
  // The clock is past 2016: local times, each ending in a line break.
  ASSERT_EQ(body.rfind("[Closed|Event|2|", 0), 0u) << body;
  // Each entry shows its label followed by a time that starts with "20".
  EXPECT_NE(body.find("Restart=20"), std::string::npos) << body;
  EXPECT_NE(body.find("Network connection interrupted=20"), std::string::npos) << body;
  EXPECT_NE(body.find("<br>\n]"), std::string::npos) << body;

  // The clear form empties the list, resets relay_eves to 0 and switches the output off through
  // the hook.
  body = request("/device/relay.html", "clear=1").body;
  EXPECT_EQ(body, "[open|Event|0|]");
  EXPECT_EQ(t.intOr("relay_eves", -1), 0);
  EXPECT_EQ(gRelayOutput.load(), 0);

  // In fixed control, relay_on shows as "Closed (fixed)". In status control, the page says
  // "Status" and shows the relay open.
  ASSERT_GT(t.findAny("relay_ctrl")->setFromString("fix", -1), 0);
  ASSERT_GT(t.findAny("relay_on")->setFromString("on", -1), 0);
  EXPECT_EQ(request("/device/relay.html").body, "[Closed (fixed)|Event|0|]");
  ASSERT_GT(t.findAny("relay_ctrl")->setFromString("stat", -1), 0);
  EXPECT_EQ(request("/device/relay.html").body, "[open|Status|0|]");
}

}  // namespace
}  // namespace webtest
