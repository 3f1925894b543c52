// The WLAN pages of a WLAN model in the test bed, over the simulated WLAN card: the link on the
// settings page, the canned card values on the information page, and a scan request that reaches
// the supplicant's control socket (a fake bound where the supplicant binds it).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/fake_supplicant.h"
#include "usbdaemon_fixture.h"

namespace {

using usbe2e::kDut;

class WlanPageTest : public usbe2e::UsbDaemonTest {
 protected:
  WlanPageTest() { model_ = "dyr-1101w"; }
  std::string curl(const std::string& arguments) {
    std::string out;
    bed_->run("peer", "curl -s --max-time 20 " + arguments, &out);
    return out;
  }
};

TEST_F(WlanPageTest, LinkInfoPageAndScanRequest) {
  const std::string wlan = bed_->path("/sim/wlan");
  std::filesystem::create_directories(wlan);
  std::ofstream(wlan + "/link") << "mode=2\nessid=Office<1>\nbitrate=54000000\nquality=80\n"
                                   "level=-50\nnoise=-90\ndriver=simwlan\n"
                                   "serial=00:0E:8E:12:34:56\nap=02:00:00:00:00:01\n";
  bed_->writeParams({{"sessKeys", "off"}, {"wifi", "off"}});
  bootDaemon();
  if (HasFatalFailure()) return;

  const std::string url = "'http://" + std::string(kDut) + "/network/wlan.html'";
  const std::string page = curl(url);
  EXPECT_NE(page.find("<td>Infrastructure</td>"), std::string::npos) << page;
  EXPECT_NE(page.find("<td>simwlan</td>"), std::string::npos) << page;
  EXPECT_NE(page.find("Office&lt;1&gt;"), std::string::npos) << page;
  EXPECT_EQ(page.find("Office<1>"), std::string::npos) << page;

  const std::string info = curl("'http://" + std::string(kDut) + "/info/wlan'");
  EXPECT_NE(info.find("<title> Wifi Info Page </title>"), std::string::npos) << info;
  EXPECT_NE(info.find("<TR><TD>Link: <TD> Quality=80/100  Signal level=-50 dBm  Noise level=-90 "
                      "dBm <TD><TR>"),
            std::string::npos)
      << info;
  EXPECT_NE(info.find("<TR><TD>CARDs MAC Addr: <TD> 00:0e:8e:12:34:56  <TD>"), std::string::npos)
      << info;
  EXPECT_NE(info.find("<TR><TD>AP BSSID:     <TD>  02:00:00:00:00:01  <TD>"), std::string::npos)
      << info;

  // "Scan now" asks the supplicant for a scan and shows the wait page.
  std::filesystem::create_directories(bed_->path("/var/wifi"));
  FakeSupplicant supplicant(bed_->path("/var/wifi/wlan0"));
  ASSERT_TRUE(supplicant.ready());
  const std::string wait = curl("-d scanNow=1 " + url);
  EXPECT_NE(wait.find("content=\"6; url=http://"), std::string::npos) << wait;
  EXPECT_EQ(supplicant.requests(), std::vector<std::string>{"SCAN"});
}

}  // namespace
