// The web interface in a real browser: Debian's Chromium, driven by the
// scenario scripts of tests/browser through playwright-core, runs in the peer
// namespace of the test bed against the daemon at its bed address. Each test
// boots the daemon with the parameters it needs, runs one scenario and checks
// its exit status (dialogs, page errors and console errors fail it) and the
// facts it reports. Screenshots go to $KVD_SCREENSHOT_DIR, else to
// browser-screenshots/ in the test's working directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "browser_fixture.h"

namespace {

using namespace browsere2e;

// Text that becomes markup wherever a page forgets to escape it.
const std::string kInjected = "\"><img src=x onerror=alert(1)>";


class BrowserTest : public BrowserFixture {
 protected:
  // Boots the daemon with the administrator account, logs in through the form
  // and shoots the login, start and port settings pages (named after the
  // model).
  ScenarioRun loginAndShootPortPage() {
    bootWith(kLoginParams);
    return scenario("login.js", "\"base\":" + jsonString(base()) +
                                    ",\"name\":\"admin\",\"pwd\":\"Kvd-test-8\",\"prefix\":" +
                                    jsonString(model_) + ",\"shots\":[\"/device/port.html\"]");
  }
};

TEST_F(BrowserTest, LogsInThroughTheFormOntoTheStartPage) {
  const ScenarioRun run = loginAndShootPortPage();
  ASSERT_EQ(run.status, 0) << run.output;
  // The start page, in the browser's language where the device has it.
  EXPECT_TRUE(std::regex_match(run.fact("url"), std::regex(base() + R"(/start(_[a-z]{2})?\.html)")))
      << run.fact("url");
  EXPECT_TRUE(std::regex_match(run.fact("SessKey"), kSessionKey));
  EXPECT_EQ(run.fact("status"), "/device/port.html 200");
}

TEST_F(BrowserTest, PlainHttpGoesOverToHttpsThroughTheRedirector) {
  // The fixture has laid the server certificate into /flash.
  ASSERT_TRUE(std::filesystem::exists(bed_->path("/flash/cert_pkey.pem")));
  bootWith({{"http_allowed", "off"}});
  const ScenarioRun run = scenario("redirect.js", "\"url\":" + jsonString(base() + "/start.html"));
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.fact("first"), base() + "/start.html");
  EXPECT_EQ(run.fact("url").rfind(base("https") + "/", 0), 0u);
}

TEST_F(BrowserTest, InjectedMarkupOpensNoDialogOnAnyPage) {
  // A device whose product string is the markup, plugged before the daemon
  // starts.
  bed_->addUsbFixtures({"loopback.dev"});
  {
    std::ifstream in(bed_->path("/sim/usb/loopback.dev"));
    std::ofstream out(bed_->path("/sim/usb/injected.dev"));
    for (std::string line; std::getline(in, line);)
      out << (line.rfind("product ", 0) == 0 ? "product " + kInjected : line) << "\n";
  }
  // A file whose name is the markup, in a directory of the daemon's root.
  const std::string directory = bed_->path("/tmp/listed");
  std::filesystem::create_directories(directory);
  std::ofstream(directory + "/<img src=x onerror=alert(1)>") << "x";
  chmod((directory + "/<img src=x onerror=alert(1)>").c_str(), 0644);

  bootWith({{"sys_name", kInjected}, {"dyr_tag_1", kInjected}});
  ASSERT_TRUE(plug("injected.dev"));

  // Every page row but those that change or end something.
  std::vector<std::string> paths =
      pagePaths({"/exit.html", "/maintenance/restart.cgi", "/maintenance/reset.cgi",
                 "/maintenance/setparams.cgi", "/info/cleancerts"});
  ASSERT_GT(paths.size(), 60u) << "the URL table's rows were not found in web/pagetable.cpp";
  paths.push_back("/info/dir?<script>alert(1)</script>");
  paths.push_back("/info/dir?" + directory);
  paths.push_back("/info/dir?/tmp/listed");

  const ScenarioRun run =
      scenario("pages.js", "\"base\":" + jsonString(base()) + ",\"paths\":" + jsonList(paths));
  ASSERT_EQ(run.status, 0) << run.output;
  // Every page was served; the raw /info rows whose generators come with later
  // pages may still be missing, /info/dir and /info/file may not.
  std::map<std::string, std::string> status;
  for (const std::string& fact : run.facts("status"))
    status[fact.substr(0, fact.rfind(' '))] = fact.substr(fact.rfind(' ') + 1);
  // The pages of features this model lacks (mail, relay, device access) answer 500.
  // So do the pages of certificates the bed does not have (it has only the self-signed one).
  const std::vector<std::string> featurePages = {
      "/network/email.html",     "/device/notify.html",     "/device/relay.html",
      "/security/devacc.html",   "/security/showforg.html", "/security/showmime.html",
      "/security/showrequ.html"};
  for (const std::string& path : paths) {
    const bool generated = path.rfind("/info/", 0) == 0 && path.rfind("/info/dir", 0) != 0 &&
                           path.rfind("/info/file", 0) != 0 && path != "/info/index.html";
    if (generated && status[path] == "404") continue;
    const bool featurePage =
        std::find(featurePages.begin(), featurePages.end(), path) != featurePages.end();
    if (featurePage && status[path] == "500") continue;
    EXPECT_EQ(status[path], "200") << path;
  }
}

TEST_F(BrowserTest, LoginPostedFromAForeignPageSetsNoSessionCookie) {
  bootWith(kLoginParams);
  const std::string site = bed_->path("/tmp/foreign");
  std::filesystem::create_directories(site);
  std::ofstream(site + "/login.html")
      << "<!DOCTYPE html><html><body>\n"
      << "<form method=\"post\" action=\"" << base() << "/index.html\">\n"
      << "<input name=\"name\" value=\"admin\"><input name=\"pwd\" "
         "value=\"Kvd-test-8\">\n"
      << "<input type=\"hidden\" name=\"action\" value=\"set\">\n"
      << "<input type=\"submit\" value=\"Log in\"></form></body></html>\n";
  // The foreign site: python's file server on the peer's own address.
  ASSERT_EQ(bed_->run("peer", "python3 -m http.server 8080 --bind 198.51.100.2 --directory " +
                                  site + " >/dev/null 2>&1 &"),
            0);
  ASSERT_TRUE(testbed::eventually(
      [&] {
        std::string out;
        bed_->run("peer", "ss -Htln 'sport = :8080'", &out);
        return !out.empty();
      },
      10000));

  const ScenarioRun run =
      scenario("crosssite.js",
               "\"page\":\"http://198.51.100.2:8080/login.html\",\"device\":" + jsonString(base()) +
                   ",\"name\":\"admin\",\"pwd\":\"Kvd-test-8\"");
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.fact("url").rfind(base() + "/", 0), 0u) << "the post reached the device";
  EXPECT_EQ(run.fact("SessKey"), "(none)");
  // The control: the device's own form gives the same browser its session.
  EXPECT_TRUE(std::regex_match(run.fact("own-form-SessKey"), kSessionKey));
}

// The port settings of the twenty-port model (the four-port one is shot by the
// login test).
TEST_F(BrowserTest, CertificateOverviewUploadAndShowPage) {
  const std::string file = bed_->path("/browser-ca.pem");
  ASSERT_EQ(tlstest::shell("openssl req -x509 -newkey rsa:2048 -nodes -days 30 "
                           "-subj '/CN=Browser CA' -keyout /dev/null -out " + file +
                           " >/dev/null 2>&1"),
            0);
  bootWith(kLoginParams);
  const ScenarioRun run =
      scenario("certs.js", "\"base\":" + jsonString(base()) +
                               ",\"name\":\"admin\",\"pwd\":\"Kvd-test-8\",\"file\":" +
                               jsonString(file));
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.fact("overview"), "200");
  EXPECT_TRUE(std::regex_search(run.fact("upload"), std::regex("/security/certcastore\\.cgi$")))
      << run.fact("upload");
  EXPECT_NE(run.fact("uploaded").find("Browser CA"), std::string::npos) << run.fact("uploaded");
  EXPECT_EQ(run.fact("listed"), "1");
  // The fixture's own certificate.
  EXPECT_EQ(run.fact("own"), "kvd-e2e");
}

class BrowserTwentyPortTest : public BrowserTest {
 protected:
  BrowserTwentyPortTest() { model_ = "dyr-6020d"; }
};

TEST_F(BrowserTwentyPortTest, PortSettingsPage) {
  const ScenarioRun run = loginAndShootPortPage();
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.fact("status"), "/device/port.html 200");
}

}  // namespace
