// The simulated WLAN card: the scan file's parser, the channel of a frequency, the link file and
// the logged scan requests under a temporary root.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/paths.h"
#include "platform/sim/wlan.h"

namespace platform {
namespace {

TEST(SimWlan, ChannelOfFrequency) {
  const struct {
    const char* freq;
    int channel;
  } cases[] = {{"2412", 1}, {"2437", 6}, {"2472", 13}, {"2484", 14}, {"2407", 0},
               {"2413", 0}, {"2477", 0}, {"5180", 0},  {"", 0},     {"24x7", 0}};
  // On the 2.4 GHz grid, 2437 gives (2437 - 2407) / 5 = 6. Frequencies off the grid, 5 GHz, empty
  // or non-numeric text all give 0.
  for (const auto& c : cases) EXPECT_EQ(wlanChannelOf(c.freq), c.channel) << c.freq;
}

TEST(SimWlan, ScanLinesNeedFiveFieldsAndADecimalLevel) {
  // 5000 bytes of 0xff show that an SSID need not be readable text and has no length cap.
  const std::string longSsid(5000, '\xff');
  const std::string text =
      "00:11:22:33:44:55\t2437\t-48\t[WPA2-PSK-CCMP][ESS]\tHome net <'\"\\>\n"
      "\n"
      "00:11:22:33:44:56\t2412\t-60\t[ESS]\n"                // four fields
      "00:11:22:33:44:57\t2412\t-60\t[ESS]\tx\ty\n"          // a TAB in the SSID
      "00:11:22:33:44:58\t2412\t[ESS]\t-60\tswapped\n"       // flags where the level belongs
      "00:11:22:33:44:59\t2412\t\t[ESS]\tno level\n"         // empty level
      "00:11:22:33:44:5a\t2412\t-6o\t[ESS]\tbad level\n"     // not a number
      "00:11:22:33:44:5b\t5180\t-90\t[IBSS]\t" + longSsid + "\n"
      "00:11:22:33:44:5c\t2484\t0\t\t";                       // no flags, no SSID, no newline
  const std::vector<SimWlanAp> list = parseSimWlanScan(text);
  // Only the lines ending in 55, 5b and 5c survive. The other six are blank, or have too few or
  // too many fields, or a missing or non-numeric level.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].bssid, "00:11:22:33:44:55");
  EXPECT_EQ(list[0].freq, "2437");
  EXPECT_EQ(list[0].channel, 6);
  EXPECT_EQ(list[0].level, -48);
  EXPECT_EQ(list[0].flags, "[WPA2-PSK-CCMP][ESS]");
  EXPECT_EQ(list[0].ssid, "Home net <'\"\\>");
  EXPECT_EQ(list[1].bssid, "00:11:22:33:44:5b");
  // An unknown channel is kept as 0, and the line is not dropped.
  EXPECT_EQ(list[1].channel, 0);
  EXPECT_EQ(list[1].ssid, longSsid);
  // The last line has no newline and empty flags and SSID, and it is still parsed.
  EXPECT_EQ(list[2].bssid, "00:11:22:33:44:5c");
  EXPECT_EQ(list[2].channel, 14);
  EXPECT_EQ(list[2].level, 0);
  EXPECT_EQ(list[2].flags, "");
  EXPECT_EQ(list[2].ssid, "");
}

// Gives each test its own root, without switching KVD_SIM on.
class SimWlanFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kvd-simwlan-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    setenv("KVD_ROOT", root_.c_str(), 1);
    reloadEnvironment();
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
    unsetenv("KVD_ROOT");
    reloadEnvironment();
  }
  // Creates the directory first and writes the bytes exactly as given.
  void write(const std::string& name, const std::string& text) {
    std::filesystem::create_directories(root_ + "/sim/wlan");
    std::ofstream(root_ + "/sim/wlan/" + name, std::ios::binary) << text;
  }
  std::string read(const std::string& name) {
    std::ifstream in(root_ + "/sim/wlan/" + name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::string root_;
};

// With no files, the link read fails, the scan is empty and a scan request fails without creating
// the log.
TEST_F(SimWlanFiles, MissingFilesReadAsNothingAndAScanNeedsTheDirectory) {
  SimWlanLink link;
  EXPECT_FALSE(readSimWlanLink(&link));
  EXPECT_TRUE(readSimWlanScan().empty());
  EXPECT_FALSE(simWlanScanRequest());
  EXPECT_FALSE(std::filesystem::exists(root_ + "/sim/wlan/log"));

  // Once the scan file exists, its directory exists too, and each request appends a "SCAN" line to
  // the log.
  write("scan", "aa:bb:cc:dd:ee:ff\t2462\t-70\t[ESS]\tOffice\n");
  ASSERT_EQ(readSimWlanScan().size(), 1u);
  // 2462 MHz is channel 11.
  EXPECT_EQ(readSimWlanScan()[0].channel, 11);
  EXPECT_TRUE(simWlanScanRequest());
  EXPECT_TRUE(simWlanScanRequest());
  EXPECT_EQ(read("log"), "SCAN\nSCAN\n");
}

TEST_F(SimWlanFiles, LinkFileKeys) {
  // essid keeps the '=' in "Home=net", so values are split at the first '='. Unknown keys and
  // lines without '=' are ignored, and a quality of 250 is capped at 100.
  write("link",
        "mode=Infrastructure\nmodeIndex=2\nessid=Home=net\nbitrate=54Mb/s\nquality=250\n"
        "driver=rt2800usb\nunknown=1\nno equals sign\n");
  SimWlanLink link;
  ASSERT_TRUE(readSimWlanLink(&link));
  EXPECT_EQ(link.mode, "Infrastructure");
  EXPECT_EQ(link.modeIndex, 2);
  EXPECT_EQ(link.essid, "Home=net");
  EXPECT_EQ(link.bitrate, "54Mb/s");
  EXPECT_EQ(link.quality, 100);
  EXPECT_EQ(link.driver, "rt2800usb");

  // A non-numeric modeIndex gives -1 and a quality of -5 rises to 0. mode comes back empty, so
  // nothing is carried over from the previous read.
  write("link", "modeIndex=x\nquality=-5\n");
  ASSERT_TRUE(readSimWlanLink(&link));
  EXPECT_EQ(link.modeIndex, -1);
  EXPECT_EQ(link.quality, 0);
  EXPECT_EQ(link.mode, "");
}

}  // namespace
}  // namespace platform
