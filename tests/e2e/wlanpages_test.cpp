// The WLAN settings page of a WLAN model in the test bed, over the simulated WLAN card: the scan
// list and the link the card's files describe, and a scan request that reaches the card.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "usbdaemon_fixture.h"

namespace {

using testbed::readFile;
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

TEST_F(WlanPageTest, ScanListAndLinkComeFromTheSimulatedCard) {
  const std::string wlan = bed_->path("/sim/wlan");
  std::filesystem::create_directories(wlan);
  std::ofstream(wlan + "/scan") << "02:00:00:00:00:01\t2437\t-50\t[WPA2-PSK-CCMP][ESS]\tOffice\n"
                                << "02:00:00:00:00:02\t2462\t-80\t[WPA-PSK-TKIP][IBSS]\ta'</script>\n";
  std::ofstream(wlan + "/link") << "mode=Managed\nmodeIndex=2\nessid=Office\nbitrate=54Mb/s\n"
                                   "quality=80\ndriver=simwlan\n";
  bed_->writeParams({{"sessKeys", "off"}, {"wifi", "off"}});
  bootDaemon();
  if (HasFatalFailure()) return;

  const std::string url = "'http://" + std::string(kDut) + "/network/wlan.html'";
  const std::string page = curl(url);
  EXPECT_NE(page.find("<td>Managed</td>"), std::string::npos) << page;
  EXPECT_NE(page.find("<td>simwlan</td>"), std::string::npos) << page;
  EXPECT_NE(page.find("copyNetwork('Office',6,0,5)"), std::string::npos) << page;
  EXPECT_NE(page.find("copyNetwork('a\\x27\\x3c\\x2fscript\\x3e',3,1,10)"), std::string::npos)
      << page;
  EXPECT_NE(page.find("<td>a&#39;&lt;/script&gt;</td>"), std::string::npos) << page;
  EXPECT_NE(page.find("AdHoc [11 / 2462]"), std::string::npos) << page;
  EXPECT_EQ(page.find("a'</script>"), std::string::npos) << page;

  const std::string wait = curl("-d scanNow=1 " + url);
  EXPECT_NE(wait.find("content=\"6; url=http://"), std::string::npos) << wait;
  EXPECT_EQ(readFile(wlan + "/log"), "SCAN\n");
}

}  // namespace
