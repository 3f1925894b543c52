// Logins to the daemon's web interface with curl from the peer namespace: the session cookie,
// pages refused to a user session, open pages without session keys, and sessions kept over a
// restart of the daemon through /var/sessions.raw.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "usbdaemon_fixture.h"

namespace {

using testbed::readFile;
using usbe2e::kDut;

class LoginTest : public usbe2e::UsbDaemonTest {
 protected:
  void SetUp() override {
    UsbDaemonTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Pages of each level (the appliance's own templates are not needed here).
    for (const char* page : {"/start.html", "/sitemap.html", "/info/dev"}) {
      const std::string file = bed_->path("/romfs/templates" + std::string(page));
      std::filesystem::create_directories(std::filesystem::path(file).parent_path());
      std::ofstream(file) << "page " << page << "\n";
    }
  }
  // Starts the daemon with the parameters and the KickOff value.
  void boot(bool sessionKeys, const char* kickOff) {
    bed_->writeParams({{"sessKeys", sessionKeys ? "on" : "off"}});
    daemon_ = std::make_unique<testbed::Daemon>(*bed_);
    pid_ = daemon_->start({{"KickOff", kickOff}});
    ASSERT_GT(pid_, 0);
    ASSERT_TRUE(daemon_->waitForError("Master running on eth0", 20000)) << daemon_->errorText();
    ASSERT_TRUE(testbed::eventually([&] { return status("/index.html") != "000"; }, 10000));
  }
  // curl in the peer namespace: the response header (with -i) or the status code.
  std::string curl(const std::string& arguments) {
    std::string out;
    bed_->run("peer", "curl -s --max-time 10 " + arguments, &out);
    return out;
  }
  std::string status(const std::string& path, const std::string& cookie = "") {
    return curl("-o /dev/null -w '%{http_code}' " + (cookie.empty() ? "" : "-b " + cookie + " ") +
                "http://" + kDut + path);
  }
  // Logs in as the account with the empty password; the "SessKey=..." text, "" when none.
  std::string logIn(const std::string& name, std::string* header = nullptr) {
    const std::string answer = curl("-i -o - -d 'action=set&name=" + name + "&pwd=' http://" +
                                    kDut + "/index.html");
    if (header) *header = answer;
    std::smatch match;
    static const std::regex cookie("Set-Cookie: (SessKey=[0-9A-Za-z]{16}); PATH=/\r\n");
    return std::regex_search(answer, match, cookie) ? match[1].str() : "";
  }
};

TEST_F(LoginTest, LoginGivesACookieThatOpensPagesOfItsLevel) {
  boot(true, "1");
  std::string header;
  const std::string admin = logIn("Admin", &header);
  ASSERT_FALSE(admin.empty()) << header;
  EXPECT_EQ(header.rfind("HTTP/1.1 302", 0), 0u) << header;
  EXPECT_NE(header.find("Location: /start_en.html\r\n"), std::string::npos) << header;
  EXPECT_EQ(status("/sitemap.html", admin), "200");

  const std::string user = logIn("User");
  ASSERT_FALSE(user.empty());
  EXPECT_EQ(status("/start.html", user), "200");
  const std::string refused =
      curl("-i -b " + user + " http://" + std::string(kDut) + "/sitemap.html");
  EXPECT_EQ(refused.rfind("HTTP/1.1 302", 0), 0u) << refused;
  EXPECT_NE(refused.find("Location: /index_en.html?msg=4\r\n"), std::string::npos) << refused;
  EXPECT_EQ(status("/start.html"), "302");
}

TEST_F(LoginTest, WithoutSessionKeysPagesAreOpen) {
  boot(false, "1");
  EXPECT_EQ(status("/info/dev"), "200");
  EXPECT_EQ(status("/sitemap.html"), "200");
}

TEST_F(LoginTest, SessionsSurviveARestartUnlessKickOffIsZero) {
  boot(true, "1");
  const std::string admin = logIn("Admin");
  ASSERT_FALSE(admin.empty());
  stopDaemon();

  const std::string image = readFile(bed_->path("/var/sessions.raw"));
  ASSERT_EQ(image.size(), 824u);
  EXPECT_EQ(image.substr(0, 8), std::string("\x30\x00\x01\x00\x00\x00\x00\x00", 8));
  EXPECT_NE(image.find(admin.substr(8)), std::string::npos);

  boot(true, "2");
  EXPECT_EQ(status("/sitemap.html", admin), "200");
  stopDaemon();

  boot(true, "0");
  EXPECT_EQ(status("/sitemap.html", admin), "302");
}

}  // namespace
