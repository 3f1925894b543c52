// The information pages of the daemon in the test bed, fetched with curl from the peer namespace
// after an administrator's login: the wired interface's counters against ethtool in the device
// namespace, the task list, the load interval form and the IP filter entries.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "usbdaemon_fixture.h"

namespace {

using testbed::readFile;
using usbe2e::kDut;

// Counter name and value pairs in their order.
using Counters = std::vector<std::pair<std::string, unsigned long long>>;

class InfoPagesTest : public usbe2e::UsbDaemonTest {
 protected:
  // Starts the daemon with login sessions and the extra parameters; logs in as the
  // administrator.
  void boot(std::map<std::string, std::string> params) {
    params["sessKeys"] = "on";
    bed_->writeParams(params);
    bootDaemon();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(testbed::eventually([&] { return !(cookie_ = logIn()).empty(); }, 10000))
        << daemon_->errorText();
  }
  std::string curl(const std::string& arguments) {
    std::string out;
    bed_->run("peer", "curl -s --max-time 20 " + arguments, &out);
    return out;
  }
  // The session cookie of the administrator's login ("SessKey=..."), "" when refused.
  std::string logIn() {
    const std::string answer =
        curl("-i -o - -d 'action=set&name=Admin&pwd=' http://" + std::string(kDut) + "/index.html");
    std::smatch match;
    static const std::regex cookie("Set-Cookie: (SessKey=[0-9A-Za-z]{16}); PATH=/\r\n");
    return std::regex_search(answer, match, cookie) ? match[1].str() : "";
  }
  // A page with the session cookie.
  std::string page(const std::string& target) {
    return curl("-b " + cookie_ + " 'http://" + std::string(kDut) + target + "'");
  }

  std::string cookie_;
};

// The counter rows of the net page, from the third counter on.
Counters pageCounters(const std::string& page) {
  Counters out;
  static const std::regex row(
      "<tr bgcolor=\"#[df]1f1f1\"><td> ([^<]+) <td align=\"right\"> "
      "([0-9]+) </tr>");
  for (std::sregex_iterator it(page.begin(), page.end(), row), end; it != end; ++it)
    out.emplace_back((*it)[1].str(), std::strtoull((*it)[2].str().c_str(), nullptr, 10));
  return out;
}

// `ethtool -S` output as counters.
Counters ethtoolCounters(const std::string& text) {
  Counters out;
  static const std::regex line(" *([^:\n]+): ([0-9]+)\n");
  for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it)
    out.emplace_back((*it)[1].str(), std::strtoull((*it)[2].str().c_str(), nullptr, 10));
  return out;
}

TEST_F(InfoPagesTest, NetCountersMatchEthtoolAndTheTaskListShowsTheDaemonsTasks) {
  boot({});
  if (HasFatalFailure()) return;

  const std::string net = page("/info/net");
  std::string ethtool;
  ASSERT_EQ(bed_->run("dut", "ethtool -S eth0", &ethtool), 0);
  const Counters shown = pageCounters(net);
  const Counters read = ethtoolCounters(ethtool);
  ASSERT_GT(read.size(), 2u) << ethtool;
  ASSERT_EQ(shown.size(), read.size() - 2) << net << ethtool;
  EXPECT_NE(
      net.find("<th align=\"left\" rowspan=\"" + std::to_string(shown.size() + 3) + "\"> eth0 "),
      std::string::npos)
      << net;
  // The simulated PHY may or may not answer: the row is there either way.
  EXPECT_NE(net.find("MMD7 eee advertise <td align=\"right\"> "), std::string::npos);
  for (size_t i = 0; i < shown.size(); ++i) {
    SCOPED_TRACE(shown[i].first);
    EXPECT_EQ(shown[i].first, read[i + 2].first);
    // Read after the page: equal, or grown by the little traffic between the two readings.
    EXPECT_LE(shown[i].second, read[i + 2].second);
    EXPECT_LE(read[i + 2].second - shown[i].second, 1000u);
  }

  const std::string threads = page("/info/threads");
  for (const char* task : {"HTTPD", "HTTP_1", "Threads Info", "UsbSrvd", "LazyHubWatcher", "GPio"})
    EXPECT_NE(threads.find("<td> " + std::string(task) + " <td> "), std::string::npos) << task;
  EXPECT_NE(threads.find("<a href=\"/info/dir?/proc/" + std::to_string(pid_) + "\""),
            std::string::npos);
  EXPECT_NE(threads.find("</tbody></table>\n"), std::string::npos);
}

TEST_F(InfoPagesTest, LoadIntervalFormAndFilterEntries) {
  boot({{"cpuLoadPoll", "5"},
        {"ip_filter_1", "<img src=x onerror=alert(1)>"},
        {"ip_filter_on_1", "on"},
        {"ip_filter_2", "198.51.100.*"},
        {"ip_filter_on_2", "on"}});  // the peer stays allowed once the filter is built
  if (HasFatalFailure()) return;
  // The flash partition table as the kernel would show it.
  std::ofstream(bed_->path("/proc/product_params"))
      << "mtd0_part0_name=kernel\nmtd0_part0_size=00200000\n"
         "mtd0_part2_name=config\nmtd0_part2_size=00100000\n";

  const std::string dev = page("/info/dev?pollI=0");
  EXPECT_NE(dev.find("<input name=\"pollI\" type=\"text\" size=\"3\" value=\"0\" />"),
            std::string::npos)
      << dev;
  EXPECT_NE(dev.find("<H3> Device statistics </H3>"), std::string::npos);
  EXPECT_NE(dev.find("</tbody></table>\n"), std::string::npos);
  EXPECT_NE(dev.find("src=\"/bin/cpu.bmp\""), std::string::npos);
  EXPECT_NE(dev.find("<tr><td > kernel </td><td > 2048 </td><td > /flash </td>"),
            std::string::npos);
  EXPECT_NE(dev.find("<tr><td > config </td><td > 1024 </td><td >  </td>"), std::string::npos);
  EXPECT_EQ(curl("-o /dev/null -w '%{http_code} %{size_download}' http://" + std::string(kDut) +
                 "/bin/cpu.bmp"),
            "200 12406");
  EXPECT_TRUE(testbed::eventually(
      [&] {
        return readFile(bed_->path("/etc/params.dat")).find("cpuLoadPoll = 0\n") !=
               std::string::npos;
      },
      20000));

  const std::string filter = page("/info/filter");
  EXPECT_NE(filter.find("<tr><td> 1 <td> &radic; <td> &lt;img src=x onerror=alert(1)&gt; <td> "
                        "mismatch </tr>"),
            std::string::npos)
      << filter;
  EXPECT_EQ(filter.find("<img"), std::string::npos);
  EXPECT_NE(filter.find("<tr><td> 2 <td> &radic; <td> 198.51.100.* <td>  IpAddr:198.51.100.0 "),
            std::string::npos);
}

}  // namespace
