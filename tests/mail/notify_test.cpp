#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/support/param_testing.h"
#include "tests/support/task_helpers.h"
#include "mail/notify.h"
#include "runtime/shutdown.h"

namespace {

using kvdtest::setParam;
using kvdtest::TempRoot;

class NotifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(waitForNoTasks());
    kvdtest::buildForModel(paramTable(), root_, "dyr-6004");
  }
  void TearDown() override {
    TaskMessage quit{0, kMsgQuit, 0, 0};
    broadcastMessage(quit);
    EXPECT_TRUE(waitForNoTasks());
  }
  // A Notify object that is configured for mails to one recipient and registered.
  Notify* registeredNotify(const NotifyHooks& hooks = {}) {
    setParam("mailto_1", "admin@example.org");
    setParam("noti_dev_1", "on");
    auto* notify = new Notify(false, hooks);
    EXPECT_TRUE(notify->checkMailConfig());
    return notify;
  }
  TempRoot root_;
};

TEST_F(NotifyTest, NothingIsQueuedWhileUnregistered) {
  auto* notify = new Notify(false, {});
  EXPECT_FALSE(notify->checkMailConfig());
  EXPECT_EQ(notifyPostEvent(kEventUsbPlugged, 1, "a", "b", "c", "d"), 0);
  EXPECT_EQ(reportEvent(kEventUsbPlugged, 1), 0);
  delete notify;
}

TEST_F(NotifyTest, SeventeenthEventOverwritesTheOldestSlot) {
  Notify* notify = registeredNotify();
  for (int i = 1; i <= 17; ++i)
    ASSERT_EQ(notifyPostEvent(kEventUsbPlugged, i, "maker", nullptr, "serial-is-cut-here-"
                                                                      "0123456789abcdef", "x"),
              1);
  ASSERT_TRUE(lockNotifyRing());
  EXPECT_EQ(notifyPendingMail(), 0xffffu);
  EXPECT_EQ(notifyPendingTraps(), 0xffffu);
  EXPECT_EQ(notifyRingSlot(0).argument, 17);
  EXPECT_EQ(notifyRingSlot(1).argument, 2);
  EXPECT_STREQ(notifyRingSlot(0).text2, "-?-");
  EXPECT_EQ(strlen(notifyRingSlot(0).text3), 32u);
  unlockNotifyRing();
  delete notify;
  EXPECT_FALSE(lockNotifyRing()) << "an ended Notify unregisters the ring";
}

TEST_F(NotifyTest, PowerAndLinkEventsKeepTheSlotTexts) {
  Notify* notify = registeredNotify();
  for (int i = 0; i < 16; ++i) notifyPostEvent(kEventUsbRemoved, i, "old", "old", "old", "old");
  notifyPostEvent(kEventLink, 0x10, "new", "new", "new", "new");
  notifyPostEvent(kEventPowerSupply, 3, "new");
  ASSERT_TRUE(lockNotifyRing());
  EXPECT_EQ(notifyRingSlot(0).bit, kEventLink);
  EXPECT_STREQ(notifyRingSlot(0).text1, "old");
  EXPECT_STREQ(notifyRingSlot(1).text1, "old");
  unlockNotifyRing();
  delete notify;
}

// The mail hook of the loop test: records what it sends and posts an event while "sending".
std::atomic<int> mailsSent{0};
std::atomic<uint32_t> mailedBits[4];
int slowMail(Notify&, uint32_t bits) {
  const int n = mailsSent.fetch_add(1);
  if (n < 4) mailedBits[n] = bits;
  if (bits & kEventUsbPlugged) notifyPostEvent(kEventUsbRemoved, 1, "a", "b", "c");
  return 1;
}

TEST_F(NotifyTest, LoopMailsEventsAndAppliesChanges) {
  mailsSent = 0;
  static std::atomic<int> polls{0};
  polls = 0;
  NotifyHooks hooks;
  hooks.sendEventMail = slowMail;
  hooks.pop3Session = [](Notify&) {
    polls.fetch_add(1);
    return 1;
  };
  setParam("mailto_1", "admin@example.org");
  setParam("noti_dev_1", "on");
  auto* notify = new Notify(false, hooks);
  const int id = notify->start();
  ASSERT_GT(id, 0);
  // Registration after 15 s, with the start mail.
  ASSERT_TRUE(eventually([] { return mailsSent.load() == 1; }, 20000));
  EXPECT_EQ(mailedBits[0].load(), kEventStart);

  ASSERT_EQ(reportEvent(kEventUsbPlugged, 2, "maker", "product", "serial"), 1);
  TaskMessage changed{0, kMsgNetChanged, 0, 0};
  sendToTaskById(id, changed);  // ends the 30 s wait
  ASSERT_TRUE(eventually([] { return mailsSent.load() >= 2; }, 5000));
  EXPECT_EQ(mailedBits[1].load(), kEventUsbPlugged);
  sendToTaskById(id, changed);
  ASSERT_TRUE(eventually([] { return mailsSent.load() >= 3; }, 5000));
  EXPECT_EQ(mailedBits[2].load(), kEventUsbRemoved) << "posted during the send, mailed next";

  // The first pass polled the mailbox; a poll-now request polls again within about a second.
  EXPECT_EQ(polls.load(), 1);
  ASSERT_EQ(postNotifyMessage(kNotifyPollNow), 1);
  EXPECT_TRUE(eventually([] { return polls.load() == 2; }, 2500));

  // A parameter set by a command mail is saved by the loop.
  setParam("noti_dev_2", "on");
  notify->addApplyBits(kActionChanged);
  sendToTaskById(id, changed);
  EXPECT_TRUE(eventually([&] {
    return kvdtest::readFile(root_("/etc/params.dat")).find("noti_dev_2 = on") != std::string::npos;
  }, 5000));
}

// The clock of the status-mail schedule test and the status mails it saw.
std::tm scheduleNow{};
std::atomic<int> statusMails{0};

TEST_F(NotifyTest, StatusMailScheduleFollowsTheWeekdayKey) {
  statusMails = 0;
  NotifyHooks hooks;
  hooks.localNow = [] { return scheduleNow; };
  hooks.sendEventMail = [](Notify&, uint32_t bits) {
    if (bits == kEventStatusMail) statusMails.fetch_add(1);
    return 1;
  };
  setParam("notistat_d", "mo");
  setParam("notistat_h", "7");
  setParam("notistat_tm", "3");
  Notify* notify = registeredNotify(hooks);
  notify->statusSchedule();  // reads the schedule

  // One check every six minutes, as the task runs it; a send makes the next check re-read the
  // schedule, so the day key set before it takes effect there.
  struct Step {
    const char* dayKey;  // set before the check, nullptr: unchanged
    int year;
    int weekday;  // 0 Sunday
    int hour;
    int minute;
    int mails;    // status mails sent so far
  } steps[] = {
      {nullptr, 2026, 1, 7, 29, 0},  // Monday, before the window
      {nullptr, 2026, 2, 7, 30, 0},  // Tuesday
      {nullptr, 2009, 1, 7, 30, 0},  // the clock is not set yet
      {nullptr, 2026, 1, 8, 30, 0},  // another hour
      {nullptr, 2026, 1, 7, 30, 1},  // Monday, in the window
      {nullptr, 2026, 1, 7, 36, 1},  // re-reads the schedule
      {nullptr, 2026, 1, 7, 42, 1},  // after the window
      {nullptr, 2026, 1, 7, 39, 2},  // the window's last minute (next week)
      {"su", 2026, 1, 7, 45, 2},     // re-reads: Sunday from now on
      {nullptr, 2026, 1, 7, 30, 2},  // Monday no longer
      {nullptr, 2026, 0, 7, 33, 3},  // Sunday
      {"al", 2026, 0, 7, 40, 3},     // re-reads: every day
      {nullptr, 2026, 4, 7, 31, 4},
  };
  for (const Step& step : steps) {
    if (step.dayKey) setParam("notistat_d", step.dayKey);
    scheduleNow = std::tm{};
    scheduleNow.tm_year = step.year - 1900;
    scheduleNow.tm_wday = step.weekday;
    scheduleNow.tm_hour = step.hour;
    scheduleNow.tm_min = step.minute;
    notify->statusSchedule();
    EXPECT_EQ(statusMails.load(), step.mails)
        << "day " << step.weekday << " " << step.hour << ":" << step.minute << " year " << step.year;
  }
  delete notify;
}

class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kvdtest::buildForModel(paramTable(), root_, "dyr-r4");
    output = -1;
    switches = 0;
    setRelayOutputHook([](int on) {
      output = on;
      switches.fetch_add(1);
    });
    paramTable().findAny("relay_eves")->setInt(0);
  }
  void TearDown() override { setRelayOutputHook(nullptr); }
  static std::atomic<int> output;
  static std::atomic<int> switches;
  TempRoot root_;
};
std::atomic<int> RelayTest::output{-1};
std::atomic<int> RelayTest::switches{0};

TEST_F(RelayTest, Modes) {
  struct Step {
    const char* name;
    uint32_t code;
    int output;        // -1: not switched
    uint32_t eves;     // relay_eves afterwards
  };
  struct Case {
    const char* mode;
    std::vector<std::pair<const char*, const char*>> params;
    std::vector<Step> steps;
  } cases[] = {
      {"fix", {{"relay_eve_net", "netoff"}}, {{"fix changes nothing", 0x2, -1, 0}}},
      {"eve",
       {{"relay_eve_net", "netoff"}, {"relay_eve_ucon", "any"}},
       {{"link lost", 0x2, 1, 0x2},
        {"again: bit already set", 0x2, -1, 0x2},
        {"link back: no rule", 0x4, -1, 0x2},
        {"port 2 connect", relayUsbCode(0x1000, 3), 1, 0x10002},
        {"unknown code", 0x800, -1, 0x10002}}},
      {"stat",
       {{"relay_stat_ucon", "1"}, {"relay_stat_udis", "any"}},
       {{"port 1 connect", 0x1000, 1, 0x1000},
        {"second connect switches nothing", 0x1000, -1, 0x1000},
        {"port 1 disconnect", 0x2000, 1, 0x2000},
        {"connect after disconnect", 0x1000, 1, 0x1000},
        {"code without status rule", 0x10, -1, 0x1000}}},
      {"stat",
       {{"relay_stat_net", "neton"}},
       {{"link lost: only the opposite rule", 0x2, 0, 0x2},
        {"link back", 0x4, 1, 0x4}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    paramTable().findAny("relay_eves")->setInt(0);
    setParam("relay_ctrl", c.mode);
    for (const auto& [name, value] : c.params) setParam(name, value);
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.name);
      output = -1;
      relayOnEvent(step.code);
      EXPECT_EQ(output.load(), step.output);
      EXPECT_EQ(static_cast<uint32_t>(paramTable().findAny("relay_eves")->intValue()), step.eves);
    }
    for (const auto& [name, value] : c.params) setParam(name, "off");
  }
}

// An event before the output could be switched (the front panel not yet ready) is not lost: the
// panel switches the output to it once it is.
TEST_F(RelayTest, SwitchBeforeTheOutputIsReadyIsAppliedWhenItIs) {
  applyRequestedRelayOutput();
  EXPECT_EQ(switches.load(), 0) << "nothing asked for yet";
  setRelayOutputHook(nullptr);
  setParam("relay_ctrl", "eve");
  setParam("relay_eve_sd", "sderr");
  relayOnEvent(0x400);
  setRelayOutputHook([](int on) {
    output = on;
    switches.fetch_add(1);
  });
  applyRequestedRelayOutput();
  EXPECT_EQ(output.load(), 1);
  EXPECT_EQ(switches.load(), 1);
}

TEST_F(RelayTest, SettingChangesFollowTheMode) {
  std::vector<int> outputs;
  static std::vector<int>* log;
  log = &outputs;
  setRelayOutputHook([](int on) { log->push_back(on); });
  startRelay();
  ParamTable& table = paramTable();
  setParam("relay_ctrl", "eve");
  setParam("relay_on", "on");
  table.resetModified();
  table.findAny("relay_eves")->setInt(5);  // events recorded in mode eve
  EXPECT_EQ(table.resetModified(), 128);
  outputs.clear();

  setParam("relay_ctrl", "fix");  // switches to relay_on's state and forgets the events
  EXPECT_EQ(table.resetModified(), 129);
  EXPECT_EQ(table.findAny("relay_eves")->intValue(), 0);
  setParam("relay_on", "off");
  table.resetModified();
  setParam("relay_eve_sd", "sdin");  // not acted on in mode fix
  table.resetModified();
  setParam("relay_ctrl", "stat");
  table.resetModified();
  setParam("relay_eve_net", "neton");  // an event setting in mode stat
  table.resetModified();
  setParam("relay_stat_net", "neton");
  table.resetModified();
  EXPECT_EQ(outputs, (std::vector<int>{1, 0, 0, 0}));

  // Without the subscriptions nothing follows the settings.
  stopRelay();
  outputs.clear();
  setParam("relay_ctrl", "fix");
  table.resetModified();
  EXPECT_TRUE(outputs.empty());
}

TEST_F(RelayTest, ConcurrentEventsLoseNoBit) {
  setParam("relay_ctrl", "eve");
  setParam("relay_eve_ucon", "any");
  setParam("relay_eve_udis", "any");
  setParam("relay_eve_uact", "any");
  setParam("relay_eve_udea", "any");
  const uint32_t codes[] = {0x1000, 0x2000, 0x4000, 0x8000, 0x10000, 0x20000, 0x40000, 0x80000};
  std::vector<std::thread> threads;
  for (uint32_t code : codes) threads.emplace_back([code] { relayOnEvent(code); });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(static_cast<uint32_t>(paramTable().findAny("relay_eves")->intValue()), 0xff000u);
  EXPECT_EQ(switches.load(), 8);
  for (const RelayEventRow& row : relayEventRows())
    if (row.code >= 0x1000) {
      EXPECT_NE(row.time, 0) << row.label;
    }
}

TEST(RelayWithoutFeature, DoesNothing) {
  TempRoot root;
  kvdtest::buildForModel(paramTable(), root, "dyr-6004");
  EXPECT_EQ(relayOnEvent(0x2), 0u);
}

}  // namespace
