// The status and information pages: the bodies' exact lines (filter, partitions, interface
// counters, tasks), the running-time text, and the handlers through the in-process server.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "params/table.h"
#include "runtime/bytebuffer.h"
#include "runtime/text.h"
#include "runtime/textsink.h"
#include "tests/support/sim_wlan_card.h"
#include "tests/web/web_fixture.h"
#include "web/pages.h"
#include "web/seams.h"

namespace webtest {
namespace {

using kvdtest::readFile;

// The statistics record of ethtoolStats with the named counters and values 1000 + i.
ByteBuffer statsOf(const std::vector<std::string>& names) {
  // The record is 12 bytes with the count at offset 8, then n name slots of 32 bytes, then 8 bytes
  // with the count again at their offset 4, then n 64-bit values. For n = 2 that is 12 + 64 + 8 +
  // 16 = 100 bytes.
  const int n = static_cast<int>(names.size());
  ByteBuffer buffer;
  buffer.init();
  const int size = 12 + 32 * n + 8 + 8 * n;
  EXPECT_TRUE(buffer.reserve(size));
  // Zeroing gives shorter names their terminating NULs and clears the unused header bytes.
  memset(buffer.base, 0, static_cast<size_t>(size));
  memcpy(buffer.base + 8, &n, 4);
  for (int i = 0; i < n; ++i) {
    // A name longer than 32 bytes is cut and then has no terminator inside its slot.
    memcpy(buffer.base + 12 + 32 * i, names[i].data(), std::min<size_t>(names[i].size(), 32));
    const uint64_t value = 1000 + static_cast<uint64_t>(i);
    memcpy(buffer.base + 12 + 32 * n + 8 + 8 * i, &value, 8);
  }
  memcpy(buffer.base + 12 + 32 * n + 4, &n, 4);
  buffer.length = size;
  return buffer;
}

TEST(UptimeText, DaysHoursMinutesByIntegerDivision) {
  const struct {
    int64_t ticks;
    const char* text;
  } cases[] = {
      {0, "  0/00/00"},
      {5999, "  0/00/00"},
      {6000, "  0/00/01"},
      {9000000, "  1/01/00"},  // 25 hours
      {8640000LL * 1000 + 360000 * 23 + 6000 * 59, "1000/23/59"},
  };
  for (const auto& c : cases) {
    char text[32];
    // 6000 ticks make one minute, 360000 one hour and 8640000 one day. The days take three columns
    // until they need more, as 1000 shows. The return value is the text's length.
    EXPECT_EQ(formatUptime(c.ticks, text, sizeof text), static_cast<int>(strlen(c.text)));
    EXPECT_STREQ(text, c.text) << c.ticks;
  }
}

TEST(NetStatsTable, FewCountersShowOnlyThePhyRows) {
  // With 0 or 2 counters nothing but the two MMD7 rows appears, under a rowspan of 3. An empty
  // MmdValues shows "not available".
  for (const int n : {0, 2}) {
    SCOPED_TRACE(n);
    ByteBuffer stats = statsOf(std::vector<std::string>(static_cast<size_t>(n), "x"));
    StringSink out;
    EXPECT_EQ(netStatsTable(out, "eth0", stats, MmdValues{}), 0);
    EXPECT_EQ(out.text(),
              "<br><table border=\"1\" cellpadding=5><tbody valign=top>\n"
              "<tr><th align=\"left\" rowspan=\"3\"> eth0 <th align=\"left\"> Counter<th> Value "
              "</tr>\n"
              "<tr bgcolor=\"#f1f1f1\"><td> MMD7 eee advertise <td align=\"right\"> not available "
              "</tr>\n"
              "<tr bgcolor=\"#d1f1f1\"><td> MMD7 eee result <td align=\"right\"> not available "
              "</tr>\n"
              "</tbody></table>\n");
    // ByteBuffer is released by hand after each use.
    stats.release();
  }
}

TEST(NetStatsTable, CountersFromTheThirdOnInAlternatingColours) {
  // Four counters give a rowspan of 5: the header row, the two MMD7 rows and the last two
  // counters. The first two counters are skipped. Names are HTML-escaped, values print as 1000 +
  // index, and MMD values print as two hex digits.
  ByteBuffer stats = statsOf({"peer_ifindex", "skipped", "rx<bytes>", "tx_packets"});
  StringSink out;
  EXPECT_EQ(netStatsTable(out, "eth0", stats, MmdValues{0x6, 0x0}), 0);
  EXPECT_NE(out.text().find("rowspan=\"5\""), std::string::npos) << out.text();
  EXPECT_NE(out.text().find("MMD7 eee advertise <td align=\"right\"> 0x06 </tr>"),
            std::string::npos);
  EXPECT_NE(out.text().find("MMD7 eee result <td align=\"right\"> 0x00 </tr>"), std::string::npos);
  EXPECT_EQ(out.text().find("peer_ifindex"), std::string::npos);
  EXPECT_EQ(out.text().find("skipped"), std::string::npos);
  EXPECT_NE(
      out.text().find("<tr bgcolor=\"#f1f1f1\"><td> rx&lt;bytes&gt; <td align=\"right\"> 1002 "
                      "</tr>\n<tr bgcolor=\"#d1f1f1\"><td> tx_packets <td align=\"right\"> "
                      "1003 </tr>\n</tbody></table>\n"),
      std::string::npos)
      << out.text();
  stats.release();
}

class InfoBodyTest : public ::testing::Test {
 protected:
  // Each test builds the parameter table of one model inside its own temporary root. TearDown
  // clears the injected sources and the table, so later tests start empty.
  void SetUp() override { kvdtest::buildForModel(paramTable(), root_, "dyr-6004"); }
  void TearDown() override {
    setInfoSources({});
    paramTable().clear();
  }
  kvdtest::TempRoot root_;
};

TEST_F(InfoBodyTest, FilterPageWithoutFilterParametersHasTheHeaderAndClosingLines) {
  // With the table cleared, the page has only its header and closing lines, and the protection
  // level prints as "".
  paramTable().clear();
  StringSink out;
  EXPECT_EQ(ipFilterBody(out), 0);
  EXPECT_EQ(out.text(),
            "<H1> IP Filter </H1>\n<table border=\"1\" cellpadding=3><tbody>\n"
            "<tr><th align=left> No <th align=left> On <th align=left> String <th align=left> "
            "Filter </tr>\n"
            "HTTP Port:80 is  blocked.<p>\nProtection level is \"\"<p>\n</tbody></table>\n");
}

TEST_F(InfoBodyTest, FilterEntriesShowTheirTextEscapedAndTheirPattern) {
  ParamTable& t = paramTable();
  // Only 63 of the 70 sevens appear, rows run up to 8 with no row 9, an "on" entry shows &radic;,
  // and the wildcard pattern shows as IpAddr:198.51.100.0.
  t.find("ip_filter_1")->set("<img src=x onerror=alert(1)>", -1);
  t.find("ip_filter_on_1")->set("on", -1);
  t.find("ip_filter_2")->set("198.51.100.*", -1);
  t.find("ip_filter_3")->set(std::string(70, '7').c_str(), -1);
  t.find("http_allowed")->set("on", -1);
  StringSink out;
  EXPECT_EQ(ipFilterBody(out), 0);
  const std::string& page = out.text();
  EXPECT_NE(page.find("<tr><td> 1 <td> &radic; <td> &lt;img src=x onerror=alert(1)&gt; <td> "
                      "mismatch </tr>\n"),
            std::string::npos)
      << page;
  EXPECT_EQ(page.find("<img"), std::string::npos);
  EXPECT_NE(page.find("<tr><td> 2 <td> &nbsp <td> 198.51.100.* <td>  IpAddr:198.51.100.0 "),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("<tr><td> 3 <td> &nbsp <td> " + std::string(63, '7') + " <td> "),
            std::string::npos);
  EXPECT_NE(page.find("<tr><td> 8 <td> &nbsp <td> &nbsp <td> "), std::string::npos);
  EXPECT_EQ(page.find("<tr><td> 9 "), std::string::npos);
  EXPECT_NE(page.find("HTTP Port:80 is not blocked.<p>\n"), std::string::npos);
}

TEST_F(InfoBodyTest, PartitionRowsShowStatfsFailuresAndUnknownPartitions) {
  // Removing /flash makes its row show the system error text, while the created /romfs gives a row
  // with figures.
  std::filesystem::remove_all(root_("/flash"));
  std::filesystem::create_directories(root_("/romfs"));
  StringSink out;
  EXPECT_EQ(devInfoBody(out), 0);
  const std::string& page = out.text();
  // No partition table here: every flash row says so; the missing /flash gives its error row.
  EXPECT_NE(page.find("<tr><td > /flash </td><td colspan=\"4\"> No such file or directory "
                      "</td></tr>\n<tr><td colspan=\"2\"> not available </td><td > /etc </td>"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("<tr><td colspan=\"2\"> not available </td><td >  </td><td > 0 </td><td "
                      "> 0 </td><td > 0 </td></tr>\n"),
            std::string::npos);
  EXPECT_NE(page.find("<tr><td > RamFS </td><td > 0 </td><td > /romfs </td><td > "),
            std::string::npos);
  EXPECT_NE(page.find("Load chart: not available"), std::string::npos);
  EXPECT_EQ(page.find("cpu.bmp"), std::string::npos);

  // With a partition table and a chart.
  InfoSources sources;
  // Partition n is named "part<n>" with 1024*(n+1) KB, so partition 2 shows 3072 and its name is
  // escaped.
  sources.mtdPartition = [](int n, char* name, int size, int* sizeKb) {
    snprintf(name, static_cast<size_t>(size), "part<%d>", n);
    *sizeKb = 1024 * (n + 1);
    return true;
  };
  // A chart writer that succeeds makes the page link the cpu.bmp image instead of "not available".
  sources.writeLoadChart = [] { return true; };
  setInfoSources(sources);
  StringSink known;
  EXPECT_EQ(devInfoBody(known), 0);
  EXPECT_NE(known.text().find("<tr><td > part&lt;2&gt; </td><td > 3072 </td><td >  </td><td > 0 "
                              "</td><td > 0 </td><td > 0 </td></tr>\n"),
            std::string::npos)
      << known.text();
  EXPECT_NE(known.text().find("src=\"/bin/cpu.bmp\""), std::string::npos);
}

TEST_F(InfoBodyTest, ThreadsPageListsEveryTaskOfTheTable) {
  std::vector<FunctionTask*> tasks;
  // Three idle tasks are started, one with characters that must appear escaped. The page also
  // links the test's own /proc entry through getpid.
  for (const char* name : {"InfoTaskOne", "InfoTaskTwo", "Info<Three>"}) {
    tasks.push_back(newIdleTask(name));
    ASSERT_GE(tasks.back()->start(), 0);
  }
  StringSink out;
  EXPECT_EQ(sysInfoBody(out), 0);
  for (const char* shown : {"InfoTaskOne", "InfoTaskTwo", "Info&lt;Three&gt;"})
    EXPECT_NE(out.text().find("<td> " + std::string(shown) + " <td> "), std::string::npos) << shown;
  const std::string own = "<a href=\"/info/dir?/proc/" + std::to_string(getpid()) + "\"";
  EXPECT_NE(out.text().find(own), std::string::npos);
  TaskMessage quit;
  quit.flags = kMsgQuit;
  // A quit broadcast followed by the wait keeps these tasks from outliving the test.
  broadcastMessage(quit);
  EXPECT_TRUE(waitForNoTasks(10000));
}

// The WLAN information page over the simulated card of a WLAN model.
class WlanInfoBodyTest : public kvdtest::SimWlanCardTest {
 protected:
  static std::string body() {
    StringSink out;
    EXPECT_EQ(wlanInfoBody(out), 0);
    return out.text();
  }
};

TEST_F(WlanInfoBodyTest, CannedValuesOfTheCard) {
  const std::string head =
      "<head> <title> Wifi Info Page </title>\n</head>\n"
      "<table border=1 cellpadding=5><tbody valign=top align=left>\n"
      "<TR><TD>----- Connection State -----<TD><TR><TD><table border=0 cellpadding=3>\n";
  // The expected text has no row for mode or ESSID. The link line joins quality, level and noise,
  // and the ESSID markup never reaches the page.
  writeLink("mode=2\nessid=<b>Office</b>\nquality=80\nlevel=-50\nnoise=-90\n"
            "serial=00:0e:8e:12:34:56\nap=02:00:00:00:00:01\n");
  EXPECT_EQ(body(), head +
                        "<TR><TD>Link: <TD> Quality=80/100  Signal level=-50 dBm  Noise level=-90 "
                        "dBm <TD><TR>"
                        "<TR><TD>CARDs MAC Addr: <TD> 00:0e:8e:12:34:56  <TD>"
                        "<TR><TD>AP BSSID:     <TD>  02:00:00:00:00:01  <TD>\n</TR></table>\n");

  // Without statistics and access point the rows stay away or empty; a stored serial is shown
  // as text.
  writeLink("essid=x\n");
  // The stored serial "<i>" appears escaped in place of the card's address.
  ASSERT_NE(paramTable().find("wifi_serial")->set("<i>", -1), 0);
  EXPECT_EQ(body(), head +
                        "<TR><TD>CARDs MAC Addr: <TD> &lt;i&gt;  <TD>"
                        "<TR><TD>AP BSSID:     <TD>    <TD>\n</TR></table>\n");
}

TEST_F(WlanInfoBodyTest, NoWlanInterface) {
  // Without a WLAN interface the body writes "error serial" to stdout, drops the Link row and
  // leaves the address cells blank.
  testing::internal::CaptureStdout();
  const std::string text = body();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "error serial\n");
  EXPECT_EQ(text.find("Link:"), std::string::npos) << text;
  EXPECT_NE(text.find("<TR><TD>CARDs MAC Addr: <TD>   <TD><TR><TD>AP BSSID:     <TD>    <TD>"),
            std::string::npos)
      << text;
}

// ------------------------------------------------------------------------------------------------
// The handlers through the in-process server.

PageEntry gRows[] = {
    {"soSimple", kPageOpen, kPageRaw, 0, nullptr},
    {"/info/index.html", kPageAdmin, kPageTemplate, 1, infoIndexPage},
    {"/info/dev", kPageAdmin, kPageRaw, 1, devInfoPage},
    {"/maintenance/sdcard.html", kPageAdmin, kPageTemplate, 1, sdCardPage},
    {"/info/wlan", kPageAdmin, kPageRaw, 1, wlanInfoPage},
};

class InfoTable : public PageTable {
 public:
  InfoTable() : PageTable(gRows, sizeof gRows / sizeof gRows[0]) {}
  // Access is granted to every row, so the admin pages can be fetched without logging in.
  int checkAccess(int, HttpConn&) override { return 1; }
};

// Counts calls of clearLoadHistory. It is atomic because the handler bumps it inside the server
// while the test reads it.
std::atomic<int> gClears{0};

class InfoPagesTest : public WebTest {
 protected:
  void SetUp() override {
    WebTest::SetUp();
    gClears = 0;
    // The placeholders are separated by '|' inside brackets, so each value can be cut out by its
    // position.
    templateFile("/info/index.html", "[{Alivetime}|{Kickoffs}|{Crashes}]");
    templateFile("/maintenance/sdcard.html", "[{SDstat}|{SDreq}|{SDNam}|{SDMou}]");
    start(&table_);
  }
  void TearDown() override {
    WebTest::TearDown();
    setInfoSources({});
    setInfoRunRecord({});
  }
  Response get(const std::string& target) {
    Client client(port_);
    EXPECT_TRUE(
        client.send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
    return client.next();
  }
  InfoTable table_;
};

TEST_F(InfoPagesTest, PollIntervalChangeIsSavedAndClearsTheHistoryOnce) {
  InfoSources sources;
  sources.clearLoadHistory = [] { ++gClears; };
  setInfoSources(sources);
  // The poll value starts at 5 and is marked unmodified, so the first step is a real change.
  paramTable().find("cpuLoadPoll")->set("5", -1);
  paramTable().resetModified();
  const struct {
    const char* query;
    int poll;
    int clears;
  } steps[] = {
      {"?pollI=0", 0, 1},        // off
      {"?pollI=0", 0, 1},        // unchanged: nothing cleared
      {"?pollI=x", 0, 1},        // not a number
      {"?pollI=-3", 0, 1},       // below 0
      {"?pollI=9999", 3600, 2},  // within the limits
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.query);
    const Response r = get(std::string("/info/dev") + step.query);
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("<input name=\"pollI\" type=\"text\" size=\"3\" value=\"" +
                          std::to_string(step.poll) + "\" />"),
              std::string::npos)
        << r.body;
    EXPECT_EQ(gClears.load(), step.clears);
    EXPECT_NE(readFile(root_("/etc/params.dat"))
                  .find("cpuLoadPoll = " + std::to_string(step.poll) + "\n"),
              std::string::npos);
  }
}

TEST_F(InfoPagesTest, WlanInfoIsAGeneratedPage) {
  const Response r = get("/info/wlan");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.rfind("<head> <title> Wifi Info Page </title>\n</head>\n", 0), 0u) << r.body;
  EXPECT_NE(r.body.find("<TR><TD>AP BSSID:"), std::string::npos) << r.body;
}

TEST_F(InfoPagesTest, IndexShowsStartsAndCrashMarks) {
  const struct {
    InfoRunRecord run;
    bool stale;
    const char* shown;  // after the running time
  } cases[] = {
      {{4, 0, true}, false, "|4|]"},        {{-1, 0, true}, false, "||]"},
      {{7, 2, false}, false, "|7| (2)!]"},  {{7, 0, true}, true, "|7| (0)!!]"},
      {{7, 3, false}, true, "|7| (3)!!!]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    setInfoRunRecord(c.run);
    InfoSources sources;
    if (c.stale) sources.sdStale = [] { return true; };
    setInfoSources(sources);
    const std::string body = get("/info/index.html").body;
    // "[" and the nine-character running time "  0/00/00" take the first 10 characters. Index 4 is
    // the '/' after the three-column day field.
    ASSERT_EQ(body.size(), 10 + strlen(c.shown)) << body;
    EXPECT_EQ(body.substr(10), c.shown);
    EXPECT_EQ(body[4], '/') << body;
  }
}

TEST_F(InfoPagesTest, SdCardPageFollowsTheSlotState) {
  kvdtest::buildForModel(paramTable(), root_, "dyr-d4");  // a model with the SD slot
  // The variable is static so the capture-free lambda below can read it.
  static std::atomic<int> state{0};
  InfoSources sources;
  sources.sdSlotState = [] { return state.load(); };
  sources.sdVolumeLabel = [](char* buffer, int size) {
    return snprintf(buffer, static_cast<size_t>(size), "<KVD>");
  };
  setInfoSources(sources);
  paramTable().find("autoSync")->set("on", -1);
  const std::string shown[] = {
      "[SD card not found, please insert SD card.|||]",
      "[SD card found, but formatting required.|Required (FAT32)||]",
      "[SD card found, but write protected.|not required|&lt;KVD&gt;|yes (",
      "[SD card found.|not required|&lt;KVD&gt;|yes (",
  };
  // States 0 to 3 pick the four messages. Only states 2 and 3 show the escaped volume label and
  // the free megabytes.
  for (int s = 0; s < 4; ++s) {
    state = s;
    const std::string body = get("/maintenance/sdcard.html").body;
    EXPECT_EQ(body.rfind(shown[s], 0), 0u) << body;
    if (s >= 2) {
      EXPECT_NE(body.find(" MB free)]"), std::string::npos) << body;
    }
  }
  paramTable().find("autoSync")->set("off", -1);
  // With autoSync off, the status text changes to the backup-off message whatever the slot state
  // is.
  EXPECT_EQ(get("/maintenance/sdcard.html").body.rfind("[Parameter backup off.|", 0), 0u);
}

}  // namespace
}  // namespace webtest
