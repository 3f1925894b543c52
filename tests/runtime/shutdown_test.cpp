/*
 * Exercises the shutdown path and the daily-restart check. requestShutdown starts a task named
 * "ShutDown". When stopState.stopGuard is still set, that task clears it, waits out the given
 * delay (a network-change message ends the wait early), calls the display hook and ends the other
 * tasks. Every request adds to stopState.shutdowns and records its restart action, and a request
 * that finds the guard cleared does nothing more. dailyRestartDue decides from the configured
 * hour, the uptime in ticks and the local time. LazyHubWatcher runs the network-change hook and,
 * when due, the daily restart each time it hears of a network change.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

#include "runtime/lazyhub.h"
#include "runtime/shutdown.h"
#include "runtime/tick.h"
#include "tests/support/task_helpers.h"

namespace {

using namespace std::chrono_literals;

// Counts calls of the display hook installed in SetUp; atomic because requests in these tests run
// on threads other than the test's own.
std::atomic<int> displayShown{0};
void countDisplay() { displayShown.fetch_add(1); }

class ShutDownTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The ShutDown task signals every other task with SIGTERM; here it only ends waits.
    struct sigaction action {};
    // The default action of SIGTERM ends the process, so a handler must be in place before any
    // task starts.
    action.sa_handler = [](int) {};
    sigaction(SIGTERM, &action, nullptr);
    // Each test starts with no tasks left, so a lookup by name such as "Service" finds only the
    // task this test created.
    ASSERT_TRUE(waitForNoTasks());
    stopState.shutdowns = 0;
    stopState.restartAction = kRestartNone;
    // A set guard lets the first request stop the tasks; LaterStopRequestsOnlyCount clears it to
    // reach the counting branch.
    stopState.stopGuard = true;
    displayShown = 0;
    setShutdownDisplayHook(countDisplay);
  }
  void TearDown() override {
    setShutdownDisplayHook(nullptr);
    // The quit reaches tasks a test leaves running, such as the Service of
    // LaterStopRequestsOnlyCount or the watchers of the last two tests.
    TaskMessage quit{0, kMsgQuit, 0, 0};
    broadcastMessage(quit);
    EXPECT_TRUE(waitForNoTasks());
  }
};

TEST_F(ShutDownTest, OnlyTheFirstOfTwoConcurrentTasksStops) {
  ASSERT_GT(newIdleTask("Service")->start(), 0);
  // Both requests race, and only one finds stopGuard set: the display runs once while shutdowns
  // counts 2 and the guard ends cleared.
  std::thread a([] { requestShutdown(0); });
  std::thread b([] { requestShutdown(0); });
  a.join();
  b.join();
  ASSERT_TRUE(waitForNoTasks());
  EXPECT_EQ(displayShown.load(), 1);
  EXPECT_EQ(stopState.shutdowns.load(), 2);
  EXPECT_FALSE(stopState.stopGuard.load());
}

TEST_F(ShutDownTest, NetworkChangeEndsTheDelayEarly) {
  ASSERT_GT(newIdleTask("Service")->start(), 0);
  const int64_t start = tickCount();
  ASSERT_GT(requestShutdown(4), 0);
  std::this_thread::sleep_for(1s);
  TaskMessage changed{0, kMsgNetChanged, 0, 0};
  ASSERT_EQ(sendToTaskByName("ShutDown", changed), 1);
  // Used only to see whether a task named Service still exists: sendToTaskByName returns how many
  // tasks it reached, 0 once Service has quit.
  TaskMessage probe{0, 0x1, 0, 0};
  ASSERT_TRUE(eventually([&] { return sendToTaskByName("Service", probe) == 0; }, 6000));
  // Ticks run at 6000 per minute, as the DailyRestart cases use, so 300 ticks is 3 s: after the 1
  // s sleep the quit must come well before the 4 s delay ends.
  EXPECT_LT(tickCount() - start, 300) << "the quit follows the message, not the 4 s delay";
  EXPECT_TRUE(waitForNoTasks());
}

TEST_F(ShutDownTest, LaterStopRequestsOnlyCount) {
  // With the guard already cleared, the request only counts: shutdowns rises to 1, Service keeps
  // running and no display is shown, yet restartAction still takes kRestartDevice.
  stopState.stopGuard = false;
  ASSERT_GT(newIdleTask("Service")->start(), 0);
  ASSERT_GT(requestShutdown(0, kRestartDevice), 0);
  ASSERT_TRUE(eventually([] { return stopState.shutdowns.load() == 1; }));
  TaskMessage probe{0, 0x1, 0, 0};
  EXPECT_EQ(sendToTaskByName("Service", probe), 1) << "no quit was broadcast";
  EXPECT_EQ(displayShown.load(), 0);
  EXPECT_EQ(stopState.restartAction.load(), kRestartDevice);
}

std::tm localTime(int year, int hour, int minute) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_hour = hour;
  t.tm_min = minute;
  return t;
}

// Uptime goes in as ticks at 6000 per minute plus one, so 61 minutes is 366001 ticks and passes
// the bound. The last check shows that exactly 366000 ticks is not due. The year cases make 2019
// the first year counted as a set clock, and hour 24 turns the restart off.
TEST(DailyRestart, DueOnlyAtTheHourAfterAnHourOfUptimeWithASetClock) {
  struct Case {
    const char* name;
    int hour;
    int64_t uptimeMinutes;
    std::tm local;
    bool due;
  } cases[] = {
      {"started 02:30, now 03:31", 3, 61, localTime(2026, 3, 31), true},
      {"started 02:30, now 03:29", 3, 59, localTime(2026, 3, 29), false},
      {"started 03:10, now 03:59", 3, 49, localTime(2026, 3, 59), false},
      {"started 03:10, next night 03:00", 3, 23 * 60 + 50, localTime(2026, 3, 0), true},
      {"next night 04:00", 3, 24 * 60 + 50, localTime(2026, 4, 0), false},
      {"factory clock 2018", 3, 120, localTime(2018, 3, 0), false},
      {"first year counted 2019", 3, 120, localTime(2019, 3, 0), true},
      {"hour 24 means off", 24, 120, localTime(2026, 0, 0), false},
      {"midnight", 0, 120, localTime(2026, 0, 5), true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(dailyRestartDue(c.hour, c.uptimeMinutes * 6000 + 1, c.local), c.due) << c.name;
  EXPECT_FALSE(dailyRestartDue(3, 366000, localTime(2026, 3, 0))) << "more than 61 minutes";
}

std::atomic<int> networkChanges{0};

TEST_F(ShutDownTest, WatcherRewritesAfterNetworkChangeAndRestartsDaily) {
  networkChanges = 0;
  LazyHubHooks hooks;
  hooks.networkChanged = [] { networkChanges.fetch_add(1); };
  // Static so the capture-free lambda below can read it; the test changes it to switch the daily
  // restart on.
  static std::atomic<int> hour{-1};
  hour = 5;
  hooks.dailyRestartHour = [] { return hour.load(); };
  hooks.localNow = [] { return localTime(2026, 3, 15); };
  // 400000 ticks is about 66.7 minutes of uptime, past the 366000-tick bound, so with the clock at
  // 03:15 in 2026 only the hour decides.
  hooks.ticksNow = [] { return int64_t{400000}; };
  ASSERT_GT((new LazyHubWatcher(hooks))->start(), 0);

  TaskMessage changed{0, kMsgNetChanged, 0, 0};
  ASSERT_EQ(sendToTaskByName("LazyHubWatcher", changed), 1);
  ASSERT_TRUE(eventually([] { return networkChanges.load() == 1; }));
  EXPECT_EQ(stopState.restartAction.load(), kRestartNone);

  // The hour now matches, so the next change makes the watcher request a device restart: every
  // task ends, the watcher included, the display runs once and one shutdown is counted.
  hour = 3;
  ASSERT_EQ(sendToTaskByName("LazyHubWatcher", changed), 1);
  ASSERT_TRUE(waitForNoTasks(8000));
  EXPECT_EQ(stopState.restartAction.load(), kRestartDevice);
  EXPECT_EQ(stopState.shutdowns.load(), 1);
  EXPECT_EQ(displayShown.load(), 1);
}

// Start-up creates the watcher after the address client: a change broadcast before then is
// done at once by the first pass, and only once.
TEST_F(ShutDownTest, WatcherCreatedAfterAChangeDoesItsHousekeepingAtOnce) {
  networkChanges = 0;
  LazyHubHooks hooks;
  hooks.networkChanged = [] { networkChanges.fetch_add(1); };
  const auto start = std::chrono::steady_clock::now();
  ASSERT_GT((new LazyHubWatcher(hooks, true))->start(), 0);
  ASSERT_TRUE(eventually([] { return networkChanges.load() == 1; }));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6))
      << "not after the watcher's wait";
  // A later change still runs the hook again, so the start-up pass takes the place of only one
  // change.
  TaskMessage changed{0, kMsgNetChanged, 0, 0};
  ASSERT_EQ(sendToTaskByName("LazyHubWatcher", changed), 1);
  ASSERT_TRUE(eventually([] { return networkChanges.load() == 2; }));
}

}  // namespace
