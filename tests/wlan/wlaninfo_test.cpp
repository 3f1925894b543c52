// The WLAN readings: the BSS record parser and the channel of a frequency, the scan list rebuilt
// from a fake supplicant's "BSS n" replies (order, end marks, the bound, long records), the card's
// MAC read once into wifi_serial, and the link texts over the simulated card.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "params/table.h"
#include "tests/support/fake_supplicant.h"
#include "tests/support/param_testing.h"
#include "tests/support/sim_wlan_card.h"
#include "wlan/wlaninfo.h"
#include "wlan/wpactrl.h"

namespace {

using Bytes = std::vector<uint8_t>;

TEST(WlanChannel, OfFrequency) {
  const struct {
    const char* freq;
    int channel;
  } cases[] = {{"2412", 1}, {"2437", 6}, {"2472", 13}, {"2484", 14}, {"2407", 0}, {"2413", 0},
               {"2477", 0}, {"5180", 0}, {"", 0},      {"24x7", 0},  {"2437 ", 0}, {"-2437", 0}};
  for (const auto& c : cases) EXPECT_EQ(wlanChannelOf(c.freq), c.channel) << c.freq;
}

TEST(BssRecord, KnownKeysFillTheirFields) {
  const ScanEntry entry = parseBssRecord(
      "id=3\nbssid=02:00:00:00:00:01\nfreq=2437\nbeacon_int=100\ncapabilities=0x0411\n"
      "qual=0\nnoise=-92\nlevel=-48\ntsf=0000000000000000\nage=2\nie=dd0500\n"
      "flags=[WPA2-PSK-CCMP][ESS]\nssid=Home=net <'\">\nno equals sign\n=empty key\n");
  EXPECT_EQ(entry.bssid, "02:00:00:00:00:01");
  EXPECT_EQ(entry.freq, "2437");
  EXPECT_EQ(entry.channel, 6);
  EXPECT_EQ(entry.capabilities, "0x0411");
  EXPECT_EQ(entry.level, -48);
  EXPECT_EQ(entry.flags, "[WPA2-PSK-CCMP][ESS]");
  EXPECT_EQ(entry.ssid, "Home=net <'\">");
  EXPECT_EQ(entry.ie, (Bytes{0xdd, 0x05, 0x00, 0x00, 0x00}));
}

TEST(BssRecord, InformationElementsOnlyFromEvenHexadecimalText) {
  const struct {
    const char* line;
    Bytes ie;
  } cases[] = {
      {"ie=dd0500", {0xdd, 0x05, 0x00, 0, 0}},
      {"ie=DD05aB", {0xdd, 0x05, 0xab, 0, 0}},
      {"ie=", {0, 0}},
      {"ie=abc", {}},      // odd length
      {"ie=zz", {}},       // not hexadecimal
      {"ie=0x05", {}},
      {"ie=dd 05", {}},
      {"ie=dd05\r", {}},   // the line ends at LF only
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(parseBssRecord(std::string("ssid=x\n") + c.line + "\n").ie, c.ie);
  }
  // A second valid ie line replaces the first; an invalid one keeps it.
  EXPECT_EQ(parseBssRecord("ie=01\nie=zz\n").ie, (Bytes{1, 0, 0}));
  EXPECT_EQ(parseBssRecord("ie=01\nie=0203\n").ie, (Bytes{2, 3, 0, 0}));
}

TEST(BssRecord, FrequencyAndLevelOddities) {
  EXPECT_EQ(parseBssRecord("freq=5180\n").channel, 0);
  EXPECT_EQ(parseBssRecord("freq=5180\n").freq, "5180");
  EXPECT_EQ(parseBssRecord("level=x\n").level, 0);
  EXPECT_EQ(parseBssRecord("level=-70").level, -70);  // last line without LF
  EXPECT_EQ(parseBssRecord("").bssid, "");
}

// A client of the fake supplicant's socket: one datagram out, one back within waitMs.
class ControlClient {
 public:
  ControlClient(const std::string& path, int waitMs) : waitMs_(waitMs) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un own{};
    own.sun_family = AF_UNIX;
    bind(fd_, reinterpret_cast<sockaddr*>(&own), sizeof own.sun_family);  // an automatic name
    sockaddr_un peer{};
    peer.sun_family = AF_UNIX;
    snprintf(peer.sun_path, sizeof peer.sun_path, "%s", path.c_str());
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0;
  }
  ~ControlClient() { close(fd_); }
  bool connected() const { return connected_; }

  int request(const char* text, size_t length, char* reply, size_t size) {
    ++requests;
    if (send(fd_, text, length, 0) != static_cast<ssize_t>(length)) return -1;
    pollfd in{fd_, POLLIN, 0};
    if (poll(&in, 1, waitMs_) != 1) return -ENOENT;
    return static_cast<int>(recv(fd_, reply, size, 0));
  }
  WpaRequest function() {
    return [this](const char* text, size_t length, char* reply, size_t size) {
      return request(text, length, reply, size);
    };
  }
  int requests = 0;

 private:
  int waitMs_;
  int fd_ = -1;
  bool connected_ = false;
};

class ScanListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kvd-scan-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    rebuildScanList([](const char*, size_t, char*, size_t) { return -1; });
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  // Rebuilds the list from a fake supplicant that answers "BSS n" with records[n], then with
  // after (nothing: no answer).
  std::vector<ScanEntry> rebuild(const std::vector<std::string>& records,
                                 std::optional<std::string> after, int* requests = nullptr) {
    FakeSupplicant fake(dir_ + "/wlan0", [records, after](const std::string& request) {
      const int n = atoi(request.c_str() + 4);
      if (request.rfind("BSS ", 0) != 0 || n < 0) return std::optional<std::string>("FAIL\n");
      if (static_cast<size_t>(n) < records.size()) return std::optional<std::string>(records[n]);
      return after;
    });
    EXPECT_TRUE(fake.ready());
    // A reply is waited for long; only a supplicant that never answers makes the wait end.
    ControlClient client(dir_ + "/wlan0", after ? 10000 : 300);
    EXPECT_TRUE(client.connected());
    rebuildScanList(client.function());
    if (requests) *requests = client.requests;
    return copyScanList();
  }
  std::string dir_;
};

TEST_F(ScanListTest, EntriesInArrivalOrderUntilTheEndMark) {
  const std::vector<std::string> records = {
      "bssid=02:00:00:00:00:01\nfreq=2437\nlevel=-50\nflags=[ESS]\nssid=first\n",
      "bssid=02:00:00:00:00:02\nfreq=5180\nlevel=-80\nie=abc\nssid=second\n",
      "bssid=02:00:00:00:00:03\nfreq=2412\nie=dd0500\nssid=third\n"};
  for (const char* end : {"", "EOF", "EOF\n", "EOF and more"}) {
    SCOPED_TRACE(std::string("end mark: ") + end);
    int requests = 0;
    const std::vector<ScanEntry> list = rebuild(records, std::string(end), &requests);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(requests, 4);
    EXPECT_EQ(list[0].ssid, "first");
    EXPECT_EQ(list[0].channel, 6);
    EXPECT_EQ(list[1].ssid, "second");
    EXPECT_EQ(list[1].channel, 0);
    EXPECT_TRUE(list[1].ie.empty());
    EXPECT_EQ(list[2].ssid, "third");
    EXPECT_EQ(list[2].ie, (Bytes{0xdd, 0x05, 0x00, 0x00, 0x00}));
  }
  // A supplicant that does not answer ends the list as well.
  int requests = 0;
  EXPECT_TRUE(rebuild({}, std::nullopt, &requests).empty());
  EXPECT_EQ(requests, 1);
}

TEST_F(ScanListTest, NoBssLeavesTheListEmpty) {
  ASSERT_EQ(rebuild({"ssid=old\n"}, std::string("")).size(), 1u);
  int requests = 0;
  EXPECT_TRUE(rebuild({}, std::string(""), &requests).empty());
  EXPECT_EQ(requests, 1);
  EXPECT_TRUE(rebuild({}, std::string("EOF")).empty());
}

TEST_F(ScanListTest, LongRecordsKeepTheirSsidAndTheListIsBounded) {
  // The supplicant puts ie= before flags= and ssid=: a record of 3 KB still has its SSID.
  const std::string ie(2900, 'a');
  const std::string longRecord = "bssid=02:00:00:00:00:01\nfreq=2437\nie=" + ie +
                                 "\nflags=[WPA2-PSK-CCMP][ESS]\nssid=far\n";
  ASSERT_GT(longRecord.size(), 2900u);
  // A record that fills the whole reply is cut inside the buffer, not past it.
  const std::string fullRecord = "ssid=full\nie=" + std::string(kWpaReplyMax + 100, 'b');
  std::vector<ScanEntry> list = rebuild({longRecord, fullRecord}, std::string(""));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].ssid, "far");
  EXPECT_EQ(list[0].flags, "[WPA2-PSK-CCMP][ESS]");
  EXPECT_EQ(list[0].ie.size(), ie.size() / 2 + 2);
  EXPECT_EQ(list[1].ssid, "full");

  // A supplicant that never ends its list is asked kScanListMax times.
  int requests = 0;
  list = rebuild({}, std::string("ssid=again\n"), &requests);
  EXPECT_EQ(requests, kScanListMax);
  EXPECT_EQ(list.size(), static_cast<size_t>(kScanListMax));
}

TEST_F(ScanListTest, RefreshWithoutSupplicantKeepsTheList) {
  ASSERT_EQ(rebuild({"ssid=kept\n"}, std::string("")).size(), 1u);
  kvdtest::TempRoot root;  // no control socket under this root
  refreshScanList();
  const std::vector<ScanEntry> list = copyScanList();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].ssid, "kept");
  EXPECT_FALSE(requestWifiScan());
}

// The link and the card's MAC over the simulated card of a WLAN model.
TEST_F(ScanListTest, RefreshAndScanRequestGoToTheSupplicantOfWlan0) {
  kvdtest::TempRoot root;
  std::filesystem::create_directories(root("/var/wifi"));
  FakeSupplicant fake(root("/var/wifi/wlan0"), [](const std::string& request) {
    if (request == "SCAN") return std::optional<std::string>("OK\n");
    if (request == "BSS 0") return std::optional<std::string>("bssid=02:00:00:00:00:01\nssid=lab\n");
    return std::optional<std::string>("");
  });
  ASSERT_TRUE(fake.ready());
  refreshScanList();
  const std::vector<ScanEntry> list = copyScanList();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].ssid, "lab");
  EXPECT_TRUE(requestWifiScan());
  EXPECT_EQ(fake.requests(), (std::vector<std::string>{"BSS 0", "BSS 1", "SCAN"}));
}

using SimCardTest = kvdtest::SimWlanCardTest;

TEST_F(SimCardTest, SerialIsReadOnceIntoTheParameter) {
  writeLink("essid=x\n");
  testing::internal::CaptureStdout();
  EXPECT_EQ(readWifiSerial(), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "error serial\n");
  EXPECT_EQ(paramTable().textOf("wifi_serial"), "");

  writeLink("serial=00:0E:8E:12:34:56\n");
  EXPECT_EQ(readWifiSerial(), 1);
  EXPECT_EQ(paramTable().textOf("wifi_serial"), "00:0e:8e:12:34:56");
  // A filled parameter is not read again: neither another MAC nor a failing card changes it.
  writeLink("serial=02:00:00:00:00:09\n");
  EXPECT_EQ(readWifiSerial(), 1);
  writeLink("");
  EXPECT_EQ(readWifiSerial(), 1);
  EXPECT_EQ(paramTable().textOf("wifi_serial"), "00:0e:8e:12:34:56");
}

TEST_F(SimCardTest, LinkTexts) {
  char text[64];
  WifiInfo info;
  // No card: -ENODEV and every text empty.
  std::filesystem::remove(root_("/sim/wlan/link"));
  EXPECT_EQ(readWifiInfo(&info), -ENODEV);
  EXPECT_EQ(wifiModeText(info, text, sizeof text), 0);
  EXPECT_EQ(wifiModeIndex(info), -1);
  EXPECT_EQ(wifiEssid(info, text, sizeof text), 0);
  EXPECT_EQ(wifiBitrateText(info, text, sizeof text), 0);
  EXPECT_EQ(wifiQuality(info), 0);
  EXPECT_EQ(wifiDriverName(text, sizeof text), 0);
  EXPECT_EQ(apBssidText(text, sizeof text), 0);
  EXPECT_STREQ(text, "");

  const char* const names[] = {"Auto",     "Ad-Hoc",    "Infrastructure", "Master",
                               "Repeater", "Secondary", "Monitor"};
  for (int mode = 0; mode < 8; ++mode) {
    SCOPED_TRACE(mode);
    writeLink("mode=" + std::to_string(mode) + "\n");
    ASSERT_EQ(readWifiInfo(&info), 0);
    wifiModeText(info, text, sizeof text);
    EXPECT_STREQ(text, mode < 7 ? names[mode] : "");
    EXPECT_EQ(wifiModeIndex(info), mode < 7 ? mode : -1);
  }

  writeLink("mode=2\nessid=Office\nbitrate=11000000\nquality=100\nlevel=-40\nnoise=-95\n"
            "driver=rt2800usb\nap=02:00:00:0a:bb:01\n");
  ASSERT_EQ(readWifiInfo(&info), 0);
  EXPECT_EQ(wifiEssid(info, text, sizeof text), 6);
  EXPECT_STREQ(text, "Office");
  EXPECT_EQ(wifiBitrateText(info, text, sizeof text), 7);
  EXPECT_STREQ(text, "11 Mb/s");
  EXPECT_EQ(wifiQuality(info), 100);
  EXPECT_EQ(wifiDriverName(text, sizeof text), 9);
  EXPECT_STREQ(text, "rt2800usb");
  EXPECT_EQ(apBssidText(text, sizeof text), 1);
  EXPECT_STREQ(text, "02:00:00:0A:BB:01");
  EXPECT_EQ(apBssidText(text, 17), 0);  // no room for the text
}

}  // namespace
