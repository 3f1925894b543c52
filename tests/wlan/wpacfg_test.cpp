// WpaCfg against a fake control socket: the requests for a table of parameter sets, the stop at
// the first refused field, values that cannot travel in the supplicant's syntax, and the task's
// start delay.
#include "wlan/wpacfg.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "tests/support/fake_supplicant.h"
#include "tests/support/task_helpers.h"
#include "tests/wlan/wpacfg_cases.h"
#include "wlan/wlan.h"
#include "wlan/wpactrl.h"

namespace {

using wpacfgtest::Requests;

std::optional<std::string> addNetworkOk(const std::string& request) {
  return std::string(request == "ADD_NETWORK" ? "0\n" : "OK\n");
}

// The WLAN LED as the hook last set it (-1: never).
std::atomic<int> ledMode{-1};
bool recordLed(int mode) {
  ledMode = mode;
  return true;
}

// A fake supplicant at the control socket of wlan0 or eth0 under a root of the test's own.
class WpaCfgFake : public ::testing::Test {
 protected:
  void SetUp() override {
    ledMode = -1;
    setWlanHooks(WlanHooks{recordLed});
  }
  void TearDown() override { setWlanHooks(WlanHooks{}); }

  std::unique_ptr<FakeSupplicant> startFake(const kvdtest::TempRoot& root, bool wireless,
                                            FakeSupplicant::Answer answer = addNetworkOk) {
    std::filesystem::create_directories(root("/var/wifi"));
    auto fake = std::make_unique<FakeSupplicant>(
        root(wireless ? "/var/wifi/wlan0" : "/var/wifi/eth0"), std::move(answer));
    EXPECT_TRUE(fake->ready());
    return fake;
  }

  static int configure(bool wireless) {
    WpaCfg task(wireless, true);
    return task.configure();
  }
};

TEST_F(WpaCfgFake, RequestsFollowTheParametersAndEnableTheNetwork) {
  for (const wpacfgtest::NetworkCase& c : wpacfgtest::networkCases()) {
    SCOPED_TRACE(c.name);
    kvdtest::TempRoot root;
    wpacfgtest::applyCase(root, c);
    auto fake = startFake(root, c.wireless);
    ledMode = -1;
    EXPECT_EQ(configure(c.wireless), 1);
    EXPECT_EQ(fake->requests(), wpacfgtest::expand(c.golden, root.path(), "0"));
    EXPECT_EQ(ledMode, 0);
  }
}

TEST_F(WpaCfgFake, RefusedFieldEndsTheConfigurationWithoutEnable) {
  const wpacfgtest::NetworkCase& c = wpacfgtest::networkCases()[0];
  kvdtest::TempRoot root;
  wpacfgtest::applyCase(root, c);
  auto fake = startFake(root, true, [](const std::string& request) {
    if (request.rfind("SET_NETWORK 0 psk", 0) == 0) return std::optional<std::string>("FAIL\n");
    return addNetworkOk(request);
  });
  EXPECT_EQ(configure(true), 0);
  const Requests golden = wpacfgtest::expand(c.golden, root.path(), "0");
  const Requests sent(golden.begin(), golden.begin() + 10);  // up to the psk
  ASSERT_EQ(sent.back().rfind("SET_NETWORK 0 psk", 0), 0u);
  EXPECT_EQ(fake->requests(), sent);
  EXPECT_EQ(ledMode, 0);
}

TEST_F(WpaCfgFake, OnlyADecimalIdBeforeANewlineIsANetwork) {
  for (const char* reply : {"FAIL\n", "12", "", "\n", "1 2\n"}) {
    SCOPED_TRACE(reply);
    kvdtest::TempRoot root;
    wpacfgtest::applyCase(root, wpacfgtest::networkCases()[0]);
    auto fake = startFake(root, true, [reply](const std::string& request) {
      return std::optional<std::string>(request == "ADD_NETWORK" ? reply : "OK\n");
    });
    EXPECT_EQ(configure(true), 0);
    EXPECT_EQ(fake->requests(), Requests{"ADD_NETWORK"});
  }
  // The id the supplicant gives is the one every later request names.
  kvdtest::TempRoot root;
  const wpacfgtest::NetworkCase& c = wpacfgtest::networkCases()[0];
  wpacfgtest::applyCase(root, c);
  auto fake = startFake(root, true, [](const std::string& request) {
    return std::optional<std::string>(request == "ADD_NETWORK" ? "12\n" : "OK\n");
  });
  EXPECT_EQ(configure(true), 1);
  EXPECT_EQ(fake->requests(), wpacfgtest::expand(c.golden, root.path(), "12"));
}

// The quoted form has no escape: a quote inside a value would end it early, so the value is not
// sent and the configuration stops there.
TEST_F(WpaCfgFake, QuoteInAQuotedValueStopsTheConfiguration) {
  struct QuoteCase {
    bool wireless;
    const char* name;
    const char* value;
    size_t sentBefore;  // requests before the refused one
  } cases[] = {{true, "wifi_name", "la\"b", 3},
               {false, "auth_pwd", "pass\"word", 6},
               {false, "auth_ano_name", "\"", 8}};
  for (const QuoteCase& q : cases) {
    SCOPED_TRACE(q.name);
    kvdtest::TempRoot root;
    kvdtest::buildForModel(paramTable(), root,
                           q.wireless ? wpacfgtest::kWlanModel : wpacfgtest::kWiredModel);
    if (!q.wireless) {
      kvdtest::setParam("auth_typ", "MD5");
      kvdtest::setParam("auth_name", "md5user");
    }
    kvdtest::setParam(q.name, q.value);
    auto fake = startFake(root, q.wireless);
    EXPECT_EQ(configure(q.wireless), 0);
    EXPECT_EQ(fake->requests().size(), q.sentBefore);
  }
}

// auth_wpa_addon may hold 256 characters: the request that carries it goes whole.
TEST_F(WpaCfgFake, LongestFreeFieldGoesWhole) {
  kvdtest::TempRoot root;
  kvdtest::buildForModel(paramTable(), root, wpacfgtest::kWiredModel);
  const std::string addon = "domain_suffix_match \"" + std::string(234, 'd') + "\"";
  ASSERT_EQ(addon.size(), 256u);
  kvdtest::setParam("auth_wpa_addon", addon.c_str());
  auto fake = startFake(root, false);
  EXPECT_EQ(configure(false), 1);
  const Requests requests = fake->requests();
  ASSERT_GE(requests.size(), 3u);
  EXPECT_EQ(requests[requests.size() - 3], "SET_NETWORK 0 " + addon);
}

// A request the supplicant would read cut short, or one that a line break would split, is never
// sent.
TEST_F(WpaCfgFake, SetNetworkRefusesWhatCannotTravelWhole) {
  kvdtest::TempRoot root;
  auto fake = startFake(root, false);
  Connection connection(nullptr, nullptr, -1);
  ASSERT_EQ(openWpaControl(connection, false, 1), 0);
  const std::string head = "SET_NETWORK 7 ";
  const std::string fits(kWpaRequestMax - head.size(), 'x');
  EXPECT_EQ(setNetwork(connection, "7", "%s", fits.c_str()), 0);
  EXPECT_EQ(setNetwork(connection, "7", "%s", (fits + "y").c_str()), -1);
  for (const char* value : {"ssid \"a\nb\"", "ssid \"a\rb\"", "ssid \"a\tb\"", "bgscan \x7f"})
    EXPECT_EQ(setNetwork(connection, "7", "%s", value), -1) << value;
  EXPECT_EQ(fake->requests(), Requests{head + fits});

  fake->setAnswer([](const std::string&) { return std::optional<std::string>("OK"); });
  EXPECT_EQ(setNetwork(connection, "7", "mode 0"), -1) << "OK without its newline";
}

TEST_F(WpaCfgFake, TaskConfiguresAfterItsDelayAndAQuitEndsTheDelay) {
  kvdtest::TempRoot root;
  wpacfgtest::applyCase(root, wpacfgtest::networkCases()[0]);
  {
    auto fake = startFake(root, true);
    auto* task = new WpaCfg(true, false);
    ASSERT_NE(task->start(), -1);
    EXPECT_TRUE(fake->waitForRequest("ENABLE_NETWORK 0", 15000));
    EXPECT_TRUE(waitForNoTasks(5000));
  }
  auto fake = startFake(root, true);
  auto* task = new WpaCfg(true, false);
  const int id = task->start();
  ASSERT_NE(id, -1);
  TaskMessage quit;
  quit.flags = kMsgQuit;
  EXPECT_EQ(sendToTaskById(id, quit), 0);
  EXPECT_TRUE(waitForNoTasks(10000));
  EXPECT_TRUE(fake->requests().empty()) << "the task ended in its delay";
}

}  // namespace
