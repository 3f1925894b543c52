// The control client and the WLan task against the FakeSupplicant: requests and replies, the
// attach, the connected event with its BSS request, events that come before a reply, the LED and
// the WPS state, and the give-up without a supplicant.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/fake_supplicant.h"
#include "tests/support/param_testing.h"
#include "tests/support/task_helpers.h"
#include "wlan/wlan.h"
#include "wlan/wpactrl.h"

namespace {

using kvdtest::setParam;
using kvdtest::TempRoot;

constexpr const char* kConnected =
    "<3>CTRL-EVENT-CONNECTED - Connection to 00:11:22:33:44:55 completed [id=0 id_str=]";

// A BSS reply of about 3 KB whose information elements come before the SSID, as the supplicant
// writes them.
std::string bigBssReply(const std::string& ssid) {
  return "id=0\nbssid=00:11:22:33:44:55\nfreq=2437\nbeacon_int=100\ncapabilities=0x0411\n"
         "qual=0\nnoise=0\nlevel=-40\ntsf=0000000000000000\nage=1\nie=" +
         std::string(2900, 'a') + "\nflags=[WPA2-PSK-CCMP][ESS]\nssid=" + ssid +
         "\nsnr=0\nest_throughput=0\n";
}

// The WLAN LED modes set through the hook, in order.
std::mutex ledLock;
std::vector<int> ledModes;
bool recordLed(int mode) {
  std::lock_guard guard(ledLock);
  ledModes.push_back(mode);
  return true;
}
std::vector<int> leds() {
  std::lock_guard guard(ledLock);
  return ledModes;
}

TEST(WpaCtrlText, BssRequestOfConnectedEvent) {
  struct Case {
    std::string event;
    std::string request;
  } cases[] = {
      {kConnected, "BSS 00:11:22:33:44:55 "},
      {"<3>CTRL-EVENT-CONNECTED - Connection to 00:11:22:33:44:55", "BSS 00:11:22:33:44:55"},
      {"<3>CTRL-EVENT-CONNECTED - Connection to 00:11:22:33:44:5", ""},
      {"<3>CTRL-EVENT-CONNECTED - Connection to", ""},
      {"<3>CTRL-EVENT-CONNECTED", ""},
  };
  for (const Case& c : cases) {
    char out[23];
    const size_t length = bssRequestOfEvent(c.event.data(), c.event.size(), out);
    EXPECT_EQ(std::string(out, length), c.request) << c.event;
    EXPECT_EQ(strlen(out), length);
  }
  // The length given counts, not the terminating NUL: a BSSID beyond it is not taken.
  char out[23];
  EXPECT_EQ(bssRequestOfEvent(kConnected, 50, out), 0u);
}

TEST(WpaCtrlText, SsidOfBssReply) {
  struct Case {
    std::string reply;
    std::string ssid;
  } cases[] = {
      {bigBssReply("lab"), "lab"},
      {"id=0\nssid=lab\r\nflags=", "lab"},
      {"id=0\nssid=" + std::string(120, 's'), std::string(99, 's')},
      {"id=0\nssid=\n", ""},
      {"ssid=first-line-is-no-ssid-line\n", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    char out[kWpaSsidMax + 1];
    const size_t length = ssidOfBssReply(c.reply.data(), c.reply.size(), out);
    EXPECT_EQ(std::string(out, length), c.ssid) << c.reply.substr(0, 40);
    EXPECT_EQ(strlen(out), length);
  }
}

class WpaCtrlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(waitForNoTasks());
    kvdtest::buildForModel(paramTable(), root_, "dyr-6004w");
    mkdir(root_("/var").c_str(), 0700);
    mkdir(root_("/var/wifi").c_str(), 0700);
    {
      std::lock_guard guard(ledLock);
      ledModes.clear();
    }
    WlanHooks hooks;
    hooks.setLed = recordLed;
    setWlanHooks(hooks);
    wpsState.store(0);
  }
  void TearDown() override {
    TaskMessage quit{0, kMsgQuit, 0, 0};
    broadcastMessage(quit);
    EXPECT_TRUE(waitForNoTasks(10000));
    setWlanHooks({});
  }

  // The fake at wlan0's control socket, answering BSS requests with nothing (the test sends the
  // reply) and everything else "OK\n".
  std::unique_ptr<FakeSupplicant> fakeAtWlan0() {
    auto fake = std::make_unique<FakeSupplicant>(
        wpaControlPath(true), [](const std::string& request) -> std::optional<std::string> {
          if (request.rfind("BSS ", 0) == 0) return std::nullopt;
          return std::string("OK\n");
        });
    EXPECT_TRUE(fake->ready());
    return fake;
  }

  // A WLan task for wlan0 once it has attached; and a task named "Bootp" counting 0x8000.
  void startWlan(FakeSupplicant& fake) {
    auto* bootp = new FunctionTask(
        "Bootp", [](FunctionTask& self) {
          for (;;) self.wait(-1, -1);
        },
        [this](const TaskMessage& message) {
          if (message.flags & kMsgWlanUp) wlanUps_.fetch_add(1);
          return message.flags;
        });
    bootp->start();
    (new WLan(true))->start();
    ASSERT_TRUE(fake.waitAttached(5000));
    ASSERT_TRUE(fake.waitForRequest("SET wps_cred_processing 2", 5000));
  }

  // Sends the connected event and answers its BSS request with reply, sending first the events
  // given; the requests the fake saw.
  void connect(FakeSupplicant& fake, const std::string& reply,
               const std::vector<std::string>& before = {}) {
    const size_t asked = bssRequests(fake);
    ASSERT_TRUE(fake.sendEvent(kConnected));
    ASSERT_TRUE(eventually([&] { return bssRequests(fake) == asked + 1; }));
    for (const std::string& event : before) ASSERT_TRUE(fake.sendEvent(event));
    ASSERT_TRUE(fake.sendEvent(reply));
  }

  static size_t bssRequests(FakeSupplicant& fake) {
    size_t count = 0;
    for (const std::string& request : fake.requests()) count += request.rfind("BSS ", 0) == 0;
    return count;
  }

  TempRoot root_;
  std::atomic<int> wlanUps_{0};
};

TEST_F(WpaCtrlTest, RequestsAndReplies) {
  FakeSupplicant fake(wpaControlPath(true), [](const std::string& request)
                                                -> std::optional<std::string> {
    if (request == "PING") return std::string("PONG\n");
    if (request == "ok-no-newline") return std::string("OK");
    if (request == "fail") return std::string("FAIL\n");
    if (request == "silent") return std::nullopt;
    return std::string("OK\n");
  });
  ASSERT_TRUE(fake.ready());
  runInTask([](FunctionTask& self) {
    Connection connection(&self, nullptr, -1);
    ASSERT_EQ(openWpaControl(connection, true, 1), 0);
    char reply[16];
    EXPECT_EQ(wpaCtrlRequest(connection, "PING", 4, reply, sizeof reply), 5);
    EXPECT_EQ(std::string(reply, 5), "PONG\n");
    EXPECT_EQ(expectOk(connection, "SET x 1", 7), 0);
    EXPECT_EQ(expectOk(connection, "ok-no-newline", 13), -1);
    EXPECT_EQ(expectOk(connection, "fail", 4), -1);
    EXPECT_EQ(wpaCtrlRequest(connection, "silent", 6, reply, sizeof reply), -ENOENT);
    // A reply longer than the buffer is cut to it.
    EXPECT_EQ(wpaCtrlRequest(connection, "PING", 4, reply, 2), 2);
  });
  const std::vector<std::string> requests = fake.requests();
  ASSERT_EQ(requests.size(), 6u);
  EXPECT_EQ(requests[0], "PING");  // no terminating NUL or newline
}

TEST_F(WpaCtrlTest, OpenFailsWithoutSupplicantAfterItsAttempts) {
  runInTask([](FunctionTask& self) {
    Connection connection(&self, nullptr, -1);
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(openWpaControl(connection, false, 2), -1);
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(990));
    EXPECT_EQ(connection.fd, -1);
  });
}

TEST_F(WpaCtrlTest, HandlersNewestFirstByPrefix) {
  WLan wlan(true);
  std::vector<std::string> calls;
  auto record = [](const char* text, size_t length, void* argument) {
    static_cast<std::vector<std::string>*>(argument)->push_back(std::string(text, length));
  };
  auto first = [](const char*, size_t, void* argument) {
    static_cast<std::vector<std::string>*>(argument)->push_back("first");
  };
  ASSERT_EQ(wlan.addEventHandler("<3>A", first, &calls), 0);
  ASSERT_EQ(wlan.addEventHandler("<3>", record, &calls), 0);
  EXPECT_EQ(wlan.dispatchEvent("<3>AB", 5), 2);
  EXPECT_EQ(calls, (std::vector<std::string>{"<3>AB", "first"}));
  calls.clear();
  EXPECT_EQ(wlan.dispatchEvent("<3>A", 3), 1);  // the length counts, not the NUL
  EXPECT_EQ(wlan.dispatchEvent("<2>A", 4), 0);
}

// The connected event: the DHCP client restarts, the BSS request is the BSSID and one blank, the
// SSID comes from a 3 KB reply, an event that arrives before the reply is dispatched after the
// connected event, the LED is steady and the WPS button is switched off.
TEST_F(WpaCtrlTest, ConnectedToConfiguredNetwork) {
  setParam("wifi_name", "lab");
  setParam("wifi_mode", "infra");
  setParam("btn_wps_pbc", "on");
  auto fake = fakeAtWlan0();
  startWlan(*fake);
  connect(*fake, bigBssReply("lab"), {"<3>CTRL-EVENT-DISCONNECTED bssid=00:11:22:33:44:55"});
  ASSERT_TRUE(eventually([&] { return leds().size() >= 2; }));
  EXPECT_EQ(leds(), (std::vector<int>{2, 0}));
  // The "Bootp" task counts the message on its own thread, perhaps after the LED changed.
  EXPECT_TRUE(eventually([&] { return wlanUps_.load() == 1; })) << wlanUps_.load();
  EXPECT_FALSE(paramTable().isOn("btn_wps_pbc"));
  const std::vector<std::string> requests = fake->requests();
  EXPECT_EQ(requests[0], "ATTACH");
  EXPECT_NE(std::find(requests.begin(), requests.end(), "BSS 00:11:22:33:44:55 "),
            requests.end());
}

TEST_F(WpaCtrlTest, LedByNetworkAndMode) {
  setParam("wifi_name", "lab");
  setParam("wifi_mode", "adhoc");
  auto fake = fakeAtWlan0();
  startWlan(*fake);
  connect(*fake, bigBssReply("lab"));
  ASSERT_TRUE(eventually([&] { return leds().size() == 1; }));
  connect(*fake, bigBssReply("other"));
  ASSERT_TRUE(eventually([&] { return leds().size() == 2; }));
  // An empty reply (the wired case) gives an empty SSID.
  connect(*fake, "");
  ASSERT_TRUE(eventually([&] { return leds().size() == 3; }));
  EXPECT_EQ(leds(), (std::vector<int>{1, 0, 0}));
  EXPECT_TRUE(eventually([&] { return wlanUps_.load() == 3; })) << wlanUps_.load();
}

// An event datagram is read whole up to the supplicant's 4096 bytes: the BSSID of a connected
// event far beyond the first KB is still found.
TEST_F(WpaCtrlTest, LongEventIsReadWhole) {
  auto fake = fakeAtWlan0();
  startWlan(*fake);
  const std::string event = "<3>CTRL-EVENT-CONNECTED " + std::string(3000, 'x') +
                            " - Connection to 00:11:22:33:44:66 completed";
  ASSERT_LE(event.size(), kWpaReplyMax);
  ASSERT_TRUE(fake->sendEvent(event));
  EXPECT_TRUE(fake->waitForRequest("BSS 00:11:22:33:44:66 ", 5000));
  ASSERT_TRUE(fake->sendEvent(""));
  ASSERT_TRUE(eventually([&] { return leds().size() == 1; }));
}

TEST_F(WpaCtrlTest, WpsEndsOnFailAndTimeout) {
  auto fake = fakeAtWlan0();
  startWlan(*fake);
  for (const char* event : {"<3>WPS-FAIL msg=8 config_error=0", "<3>WPS-TIMEOUT "}) {
    wpsState.store(1);
    const size_t before = leds().size();
    ASSERT_TRUE(fake->sendEvent(event));
    ASSERT_TRUE(eventually([&] { return leds().size() == before + 1; }));
    EXPECT_EQ(leds().back(), 0);
    EXPECT_EQ(wpsState.load(), 0) << event;
  }
  // A connected event while WPS runs (no credential yet) leaves the state alone.
  wpsState.store(1);
  connect(*fake, bigBssReply("lab"));
  ASSERT_TRUE(eventually([&] { return leds().size() == 3; }));
  EXPECT_EQ(wpsState.load(), 1);
}

// With no supplicant the task tries ten times, a second apart, and ends.
TEST_F(WpaCtrlTest, WlanGivesUpWithoutSupplicant) {
  const auto begin = std::chrono::steady_clock::now();
  (new WLan(true))->start();
  ASSERT_TRUE(eventually([] { return countTasks() == 1; }));
  EXPECT_TRUE(waitForNoTasks(20000));
  EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(8900));
}

}  // namespace
