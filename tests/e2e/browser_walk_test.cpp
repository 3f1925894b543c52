// The administrator's walk through the whole web interface in Chromium, one daemon boot per
// model: every page that changes or ends nothing is visited without page or console errors, and
// every settings form submitted as it stands leaves params.dat byte for byte as it was (secrets
// stay masked, lists and switches come back as they went out) in a request that fits the
// server's input buffer. The demo model also takes posts from a foreign site, which change
// nothing, and gives the screenshots of its start page with three devices (one in use from the
// peer), its device access page and /info/usb; the WLAN model shows a scan entry whose SSID is
// markup and script.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "browser_fixture.h"
#include "fake_wpa_control.h"
#include "web/httpparse.h"

namespace {

using namespace browsere2e;

const std::string kClient = std::string(KVD_BINARY_DIR) + "/tools/usbclient/kvd-usb";

// The page rows that change or end something when they are asked for; the certificate actions
// are left out by pagePaths already. The CA certificate page needs the name of one: without it
// it answers a wait page that moves on at once, under the walk's feet.
const std::vector<std::string> kActionRows = {
    "/exit.html",        "/maintenance/restart.cgi",      "/maintenance/reset.cgi",
    "/info/cleancerts", "/maintenance/setparams.cgi", "/maintenance/updatecheck.html",
    "/security/showca.html"};

// The form targets the walk never submits: the actions above and the certificate actions.
const std::vector<std::string> kSkippedActions = {
    "/maintenance/restart.cgi",      "/maintenance/reset.cgi",     "/maintenance/setparams.cgi",
    "/maintenance/updatecheck.html", "/security/certgen.cgi",      "/security/certreq.cgi",
    "/security/certcastore.cgi",     "/security/certmstore.cgi",   "/security/certdstore.cgi",
    "/security/certpstore.cgi"};

// An SSID that breaks out of a quoted script argument, of a script element and of an attribute.
const std::string kHostileSsid = "',alert(1),'</script><img src=x onerror=alert(1)>";

class BrowserWalkTest : public BrowserFixture {
 protected:
  std::string paramsText() const { return testbed::readFile(bed_->path("/etc/params.dat")); }

  // Logs in, takes the screenshots, visits every page and submits every settings form unchanged.
  ScenarioRun walk(const std::vector<std::string>& shots = {}) {
    // A page asked for in a language sets the device's language: the help pages go first, the
    // English one last, so that the rest of the walk sees the language the test began with.
    std::vector<std::string> paths = pagePaths(kActionRows);
    std::stable_partition(paths.begin(), paths.end(),
                          [](const std::string& path) { return path.rfind("/help/", 0) == 0; });
    std::rotate(std::find(paths.begin(), paths.end(), "/help/helpen.html"),
                std::find(paths.begin(), paths.end(), "/help/helpen.html") + 1,
                std::find_if(paths.begin(), paths.end(),
                             [](const std::string& path) { return path.rfind("/help/", 0) != 0; }));
    std::vector<std::string> formPages;
    for (const std::string& path : paths)
      if (path.size() > 5 && path.substr(path.size() - 5) == ".html" && path != "/index.html" &&
          path.rfind("/help/", 0) != 0)
        formPages.push_back(path);
    return scenario("walk.js", "\"base\":" + jsonString(base()) +
                                   ",\"name\":\"admin\",\"pwd\":\"Kvd-test-8\",\"prefix\":" +
                                   jsonString("walk-" + model_) + ",\"shots\":" + jsonList(shots) +
                                   ",\"paths\":" + jsonList(paths) +
                                   ",\"formPages\":" + jsonList(formPages) +
                                   ",\"skipActions\":" + jsonList(kSkippedActions) +
                                   ",\"paramsFile\":" + jsonString(bed_->path("/etc/params.dat")));
  }

  // What every walk must show: all pages served, forms submitted in requests that fit the input
  // buffer, none of them changing a parameter, params.dat the same at the end.
  void expectCleanWalk(const ScenarioRun& run, const std::string& paramsBefore) {
    EXPECT_EQ(run.status, 0) << run.output;
    const std::vector<std::string> statuses = run.facts("status");
    EXPECT_EQ(statuses.size(), pagePaths(kActionRows).size()) << run.output;
    // A page the sitemap offers is served; one of a feature the model lacks may answer 500; a
    // raw /info row whose generator comes with a later subsystem (the WLAN link) may be missing.
    const std::vector<std::string> offered = run.facts("offered");
    EXPECT_FALSE(offered.empty()) << run.output;
    for (const std::string& status : statuses) {
      const std::string path = status.substr(0, status.rfind(' '));
      const std::string code = status.substr(status.rfind(' ') + 1);
      if (std::find(offered.begin(), offered.end(), path) != offered.end())
        EXPECT_EQ(code, "200") << status << " (offered by the sitemap)";
      else if (path == "/info/wlan")
        EXPECT_TRUE(code == "200" || code == "404") << status;
      else
        EXPECT_TRUE(code == "200" || code == "500") << status;
    }
    const std::vector<std::string> forms = run.facts("form");
    EXPECT_FALSE(forms.empty()) << "no settings form was submitted\n" << run.output;
    for (const std::string& form : forms) {
      std::istringstream fields(form);  // PAGE#I CODE BYTES
      std::string label;
      int code = 0, bytes = 0;
      fields >> label >> code >> bytes;
      EXPECT_EQ(code, 200) << form;
      EXPECT_LT(bytes, kHttpInputSize) << form;
    }
    // The screenshot pages' list tables give every column room for its texts.
    for (const std::string& narrow : run.facts("narrow-cells"))
      EXPECT_EQ(narrow.substr(narrow.rfind(' ') + 1), "0") << "cells squeezed on " << narrow;
    for (const std::string& change : run.facts("changed"))
      ADD_FAILURE() << "the unchanged submit of " << change;
    for (const std::string& info : run.facts("headinfo")) ADD_FAILURE() << "submit of " << info;
    EXPECT_EQ(paramsText(), paramsBefore) << "params.dat changed during the walk";
    EXPECT_EQ(daemon_->waitExit(0), -1) << "the daemon ended\n" << daemon_->errorText();
  }

  // Starts python's file server on the peer's own address, serving the directory.
  void serveForeignSite(const std::string& directory, int port) {
    bed_->spawn("peer", "exec python3 -m http.server " + std::to_string(port) +
                            " --bind 198.51.100.2 --directory " + directory);
    ASSERT_TRUE(testbed::eventually(
        [&] {
          std::string out;
          bed_->run("peer", "ss -Htln 'sport = :" + std::to_string(port) + "'", &out);
          return !out.empty();
        },
        10000));
  }
};

// The models whose walk shows nothing beyond the pages and forms: the relay and SD card model
// with mail, and the twenty-port model.
class ModelWalkTest : public BrowserWalkTest, public ::testing::WithParamInterface<const char*> {
 protected:
  ModelWalkTest() { model_ = GetParam(); }
};

TEST_P(ModelWalkTest, EveryPageLoadsAndUnchangedFormsKeepTheParameters) {
  bootWith(kLoginParams);
  const std::string before = paramsText();
  expectCleanWalk(walk(), before);
}

INSTANTIATE_TEST_SUITE_P(Models, ModelWalkTest, ::testing::Values("dyr-r4", "dyr-6020d"),
                         [](const auto& info) {
                           std::string name = info.param;
                           std::erase(name, '-');
                           return name;
                         });

// A WLAN model on the cable, whose supplicant is the fake one (tests/wlan/fake_wpa_supplicant.cpp):
// its scan results fill the WLAN page's list.
class WlanModelWalkTest : public BrowserWalkTest {
 protected:
  WlanModelWalkTest() { model_ = "dyr-6004w"; }
  void SetUp() override {
    setenv("KVD_WPA_SUPPLICANT", FAKE_WPA_SUPPLICANT, 1);
    BrowserWalkTest::SetUp();
  }
  void TearDown() override {
    BrowserWalkTest::TearDown();
    unsetenv("KVD_WPA_SUPPLICANT");
  }
};

TEST_F(WlanModelWalkTest, HostileSsidIsShownAndCopiedAsText) {
  // The simulated card is linked to a network named by (the first 32 bytes of) the hostile text.
  const std::string wlan = bed_->path("/sim/wlan");
  std::filesystem::create_directories(wlan);
  std::ofstream(wlan + "/link") << "mode=2\nessid=" << kHostileSsid
                                << "\nbitrate=54000000\nquality=80\ndriver=simwlan\n";
  bootWith(kLoginParams);
  const std::string before = paramsText();
  expectCleanWalk(walk({"/network/wlan.html"}), before);

  // One access point named by the hostile text: the supplicant reports scan results, and the
  // WLan task asks for every BSS record.
  const std::string control = bed_->path("/var/wpactrl");
  ASSERT_TRUE(testbed::eventually(
      [&] { return testbed::fakeCommand(control, "REQUESTS").find("ATTACH\n") != std::string::npos; },
      20000));
  ASSERT_EQ(testbed::fakeCommand(control, "SSID " + kHostileSsid), "OK\n");
  ASSERT_EQ(testbed::fakeCommand(control, "SCAN 1"), "OK\n");
  ASSERT_EQ(testbed::fakeCommand(control, "EVENT <3>CTRL-EVENT-SCAN-RESULTS "), "OK\n");
  ASSERT_TRUE(testbed::eventually(
      [&] { return testbed::fakeCommand(control, "REQUESTS").find("BSS 1\n") != std::string::npos; },
      10000));
  const ScenarioRun copy =
      scenario("wlancopy.js", "\"base\":" + jsonString(base()) +
                                  ",\"name\":\"admin\",\"pwd\":\"Kvd-test-8\",\"ssid\":" +
                                  jsonString(kHostileSsid) + ",\"prefix\":" +
                                  jsonString("walk-" + model_));
  EXPECT_EQ(copy.status, 0) << copy.output;
  EXPECT_EQ(copy.fact("entries"), "1") << copy.output;
  EXPECT_NE(copy.fact("controls"), "0") << "the entry has no copy control\n" << copy.output;
  EXPECT_EQ(copy.fact("wifi_name"), jsonString(kHostileSsid)) << copy.output;
  EXPECT_EQ(copy.fact("injected"), "0");
}

// The demo model: access control (sw_features 0x2000), mail, port power and four ports.
class DemoModelWalkTest : public BrowserWalkTest {
 protected:
  // Plugs three devices and has a client in the peer attach the loopback device's port and
  // hold it; waits until it has.
  void plugThreeAndAttachOne() {
    bed_->addUsbFixtures({"loopback.dev", "keyboard.dev", "webcam.dev"});
    for (const char* device : {"loopback.dev", "keyboard.dev", "webcam.dev"})
      ASSERT_TRUE(plug(device)) << device;
    std::string list;
    ASSERT_TRUE(testbed::eventually(
        [&] {
          bed_->run("peer", kClient + " -H " + kDut + " list 2>&1", &list);
          size_t records = 0;
          for (size_t at = list.find("record "); at != std::string::npos;
               at = list.find("record ", at + 1))
            ++records;
          return records == 3;
        },
        10000))
        << list;
    // "record R port P ... id 1d6b:0104 ..."
    const size_t line = list.rfind('\n', list.find("1d6b:0104"));
    const size_t portAt = list.find(" port ", line == std::string::npos ? 0 : line) + 6;
    const std::string port = list.substr(portAt, list.find(' ', portAt) - portAt);
    const std::string log = bed_->path("/tmp/kvd-usb.log");
    ASSERT_GT(bed_->spawn("peer",
                          "exec " + kClient + " -H " + kDut + " --name walker attach " + port +
                              " + watch 0",
                          log),
              0);
    ASSERT_TRUE(testbed::eventually(
        [&] { return testbed::readFile(log).find("attached port " + port) != std::string::npos; },
        10000))
        << testbed::readFile(log);
  }
};

TEST_F(DemoModelWalkTest, ForeignPostsChangeNothingAndTheWalkKeepsTheParameters) {
  bootWith(kLoginParams);
  ASSERT_NO_FATAL_FAILURE(plugThreeAndAttachOne());

  // The foreign site: a page per target whose form posts itself into the device on load.
  const std::string site = bed_->path("/tmp/foreign");
  std::filesystem::create_directories(site);
  const std::map<std::string, std::string> forged = {
      {"restart", "/maintenance/restart.cgi\"><input type=\"hidden\" name=\"cold\" value=\"1\""},
      {"reset", "/maintenance/reset.cgi\"><input type=\"hidden\" name=\"action\" value=\"set\""},
      {"dns", "/network/dns.html\"><input type=\"hidden\" name=\"action\" value=\"set\">"
              "<input type=\"hidden\" name=\"dns\" value=\"on\">"
              "<input type=\"hidden\" name=\"dns_domain\" value=\"forged.example\""}};
  std::vector<std::string> pages;
  for (const auto& [name, target] : forged) {
    std::ofstream(site + "/" + name + ".html")
        << "<!DOCTYPE html><html><body>\n<form method=\"post\" action=\"" << base() << target
        << "></form>\n<script>addEventListener('load', () => document.forms[0].submit());"
           "</script>\n</body></html>\n";
    pages.push_back("http://198.51.100.2:8080/" + name + ".html");
  }
  ASSERT_NO_FATAL_FAILURE(serveForeignSite(site, 8080));

  const std::string before = paramsText();
  const ScenarioRun foreign = scenario(
      "forgery.js", "\"base\":" + jsonString(base()) +
                        ",\"name\":\"admin\",\"pwd\":\"Kvd-test-8\",\"pages\":" + jsonList(pages));
  EXPECT_EQ(foreign.status, 0) << foreign.output;
  const std::vector<std::string> landed = foreign.facts("landed");
  EXPECT_EQ(landed.size(), pages.size()) << foreign.output;
  // Each post was turned away to the login page: no wait page, no settings page.
  for (const std::string& fact : landed)
    EXPECT_TRUE(std::regex_match(fact.substr(fact.find(' ') + 1),
                                 std::regex(base() + R"(/index(_[a-z]{2})?\.html)")))
        << fact;
  EXPECT_EQ(paramsText(), before) << "a foreign post changed params.dat";

  // The control: the device's own form changes the same setting.
  const ScenarioRun own = scenario(
      "forgery.js", "\"base\":" + jsonString(base()) +
                        ",\"name\":\"admin\",\"pwd\":\"Kvd-test-8\",\"pages\":[],\"own\":"
                        "{\"path\":\"/network/dns.html\",\"field\":\"dns_domain\","
                        "\"value\":\"walk.example\"}");
  EXPECT_EQ(own.status, 0) << own.output;
  EXPECT_EQ(own.fact("own"), "200 " + base() + "/network/dns.html") << own.output;
  const std::string changed = paramsText();
  EXPECT_NE(changed.find("walk.example"), std::string::npos) << changed;

  // The walk lasts longer than the restart's delay: a restart the foreign post had started
  // would end the daemon during it.
  const ScenarioRun run = walk({"/start.html", "/security/devacc.html", "/info/usb"});
  expectCleanWalk(run, changed);
  // The administrator may release the port the peer holds, and only that one.
  EXPECT_EQ(run.fact("disconnect-forms"), "/start.html 1");
}

}  // namespace
