/*
 * Exercises the task runtime through small tasks built from FunctionTask lambdas: thread identity,
 * the task table and what happens past its capacity, id uniqueness, the result codes of wait, quit
 * handling and the release of resources, broadcasts, signals and epoll dispatch. Each test starts
 * tasks, watches them through atomics polled with eventually, and checks what the runtime returns.
 * The fixture requires an empty task table before every test and broadcasts a quit afterwards, so
 * idle tasks left by one test cannot leak into the next.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "runtime/tick.h"
#include "tests/support/task_helpers.h"

namespace {

using namespace std::chrono_literals;

// Written by the SIGUSR1 handler and reset in SetUp; usr1InCaller records whether any signal was
// handled in the thread of the task named "Caller".
std::atomic<int> usr1Count{0};
std::atomic<bool> usr1InCaller{false};

// The handler runs in the thread that received the signal, so currentTaskName tells which task was
// signalled.
void onUsr1(int) {
  usr1Count.fetch_add(1);
  if (strcmp(currentTaskName(), "Caller") == 0) usr1InCaller.store(true);
}

class TaskTest : public ::testing::Test {
 protected:
  // Waits up to 5000 ms for tasks of an earlier test to end, then installs the handler; the
  // value-initialized sigaction leaves flags zero and the mask empty.
  void SetUp() override {
    ASSERT_TRUE(waitForNoTasks());
    struct sigaction action {};
    action.sa_handler = onUsr1;
    sigaction(SIGUSR1, &action, nullptr);
    usr1Count = 0;
    usr1InCaller = false;
  }
  // A quit to every task in the table ends the idle loops; the test then fails if any task is
  // still listed after the default wait.
  void TearDown() override {
    TaskMessage quit{0, kMsgQuit, 0, 0};
    broadcastMessage(quit);
    EXPECT_TRUE(waitForNoTasks());
  }
};

// A thread that was not started through Task reports no task: a null pointer, id -1 and the name
// "NoTask".
TEST_F(TaskTest, InitialThreadHasNoTask) {
  EXPECT_EQ(currentTask(), nullptr);
  EXPECT_EQ(currentTaskId(), -1);
  EXPECT_STREQ(currentTaskName(), "NoTask");
}

// seenName is a plain string written in the task thread; it is read only after the atomic done is
// seen true, which orders the write before the read.
TEST_F(TaskTest, TaskKnowsItselfInItsThread) {
  std::atomic<int> seenId{0};
  std::string seenName;
  std::atomic<bool> done{false};
  auto* task = new FunctionTask("Self", [&](FunctionTask&) {
    seenId = currentTaskId();
    seenName = currentTaskName();
    done = true;
  });
  const int id = task->start();
  ASSERT_GT(id, 0);
  ASSERT_TRUE(eventually([&] { return done.load(); }));
  EXPECT_EQ(seenId, id);
  EXPECT_EQ(seenName, "Self");
}

// Fills all kTaskSlots slots with idle tasks, then starts one more. That task still gets a
// positive id and runs, but lookup by name finds 0 tasks, lookup by id returns -1, and signalTasks
// counts only the kTaskSlots fillers.
TEST_F(TaskTest, TaskBeyondTheTableRunsButIsReachedByNoLookup) {
  std::vector<FunctionTask*> fillers;
  for (int i = 0; i < kTaskSlots; ++i) {
    fillers.push_back(newIdleTask("Filler"));
    ASSERT_GT(fillers.back()->start(), 0);
  }
  EXPECT_EQ(countTasks(), kTaskSlots);

  std::atomic<bool> ran{false};
  std::atomic<int> waitResult{-1};
  auto* extra = new FunctionTask("Extra", [&](FunctionTask& self) {
    ran = true;
    // With no message able to reach it, this wait can only end by time-out, which WaitResults
    // shows as 1.
    waitResult = self.wait(100, -1);
  });
  const int extraId = extra->start();
  ASSERT_GT(extraId, 0);
  ASSERT_TRUE(eventually([&] { return ran.load(); }));

  TaskMessage message{0, kMsgNetChanged, 0, 0};
  EXPECT_EQ(sendToTaskByName("Extra", message), 0);
  EXPECT_EQ(sendToTaskById(extraId, message), -1);
  EXPECT_EQ(broadcastMessage(message), 0);
  EXPECT_EQ(signalTasks(nullptr, SIGUSR1), kTaskSlots);
  EXPECT_EQ(countTasks(), kTaskSlots);
  ASSERT_TRUE(eventually([&] { return waitResult.load() != -1; }));
  EXPECT_EQ(waitResult, 1) << "the extra task must time out: no message reaches it";
}

// Eight threads each start 50 tasks, 400 in all. Tasks beyond the table still get positive ids, so
// all 400 must be positive however many run at once, and the set of ids must be as large as the
// list, with no duplicate.
TEST_F(TaskTest, IdsStayUniqueUnderConcurrentStarts) {
  std::mutex lock;
  std::vector<int> ids;
  std::vector<std::thread> starters;
  for (int t = 0; t < 8; ++t) {
    starters.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        auto* task = new FunctionTask("Short", [](FunctionTask&) {});
        const int id = task->start();
        std::lock_guard guard(lock);
        ids.push_back(id);
      }
    });
  }
  for (auto& thread : starters) thread.join();
  ASSERT_EQ(ids.size(), 400u);
  EXPECT_TRUE(std::all_of(ids.begin(), ids.end(), [](int id) { return id > 0; }));
  EXPECT_EQ(std::set<int>(ids.begin(), ids.end()).size(), ids.size());
}

// While the creator holds the table lock, start still returns an id but the new task's body does
// not run; the 50 ms sleep gives it time to run if it wrongly could.
TEST_F(TaskTest, NewTaskWaitsForItsCreatorToReleaseTheTable) {
  std::atomic<bool> ran{false};
  auto* task = new FunctionTask("Barrier", [&](FunctionTask&) { ran = true; });
  ASSERT_TRUE(lockTaskTable());
  ASSERT_GT(task->start(), 0);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(ran.load());
  unlockTaskTable();
  EXPECT_TRUE(eventually([&] { return ran.load(); }));
}

// One row of WaitResults: ticks is the time-out passed to wait, extraReady makes the eventfd
// readable from the start, useExtra passes it to wait, and expected is the result: 1 for a
// time-out, 2 for a message that ends the wait, 3 for a readable extra descriptor.
struct WaitCase {
  const char* name;
  int64_t ticks;
  uint32_t message;  // flags of a message waiting before the call, 0 for none
  bool extraReady;
  bool useExtra;
  int expected;
};

// Per the table, kMsgNetChanged, kMsgNotify and kMsgWlanUp end the wait with 2; a plain 0x1
// message is served and the wait goes on to its time-out or to the descriptor; a message that ends
// the wait wins over a descriptor that is also ready.
TEST_F(TaskTest, WaitResults) {
  const WaitCase cases[] = {
      {"empty pipe, no time", 0, 0, false, false, 1},
      {"network changed", 0, kMsgNetChanged, false, false, 2},
      {"notification", 0, kMsgNotify, false, false, 2},
      {"wlan up", 0, kMsgWlanUp, false, false, 2},
      {"plain message, then time-out", 5, 0x1, false, false, 1},
      {"extra descriptor readable", 5, 0, true, true, 3},
      {"message served first, then extra", 5, 0x1, true, true, 3},
      {"message ending the wait wins", 5, kMsgNetChanged, true, true, 2},
      {"extra descriptor idle", 5, 0, false, true, 1},
  };
  for (const WaitCase& c : cases) {
    SCOPED_TRACE(c.name);
    // An initial counter of 1 makes the eventfd readable at once; 0 leaves it idle.
    const int extra = eventfd(c.extraReady ? 1 : 0, EFD_CLOEXEC);
    std::atomic<int> result{-1};
    auto* task = new FunctionTask("Waiter", [&](FunctionTask& self) {
      result = self.wait(c.ticks, c.useExtra ? extra : -1);
    });
    // Posted before start, so the message already sits in the task's pipe when wait begins.
    if (c.message) {
      TaskMessage message{0, c.message, 0, 0};
      ASSERT_EQ(task->post(message), 0);
    }
    ASSERT_GT(task->start(), 0);
    ASSERT_TRUE(eventually([&] { return result.load() != -1; }));
    EXPECT_EQ(result.load(), c.expected);
    close(extra);
  }
}

// wait(2, 0) is expected to time out with 1: descriptor 0 counts as no extra descriptor.
TEST_F(TaskTest, WaitNeverWatchesDescriptorZero) {
  // Descriptor 0 may well be readable (/dev/null under a test runner); it must be ignored.
  std::atomic<int> result{-1};
  auto* task = new FunctionTask("Waiter", [&](FunctionTask& self) { result = self.wait(2, 0); });
  ASSERT_GT(task->start(), 0);
  ASSERT_TRUE(eventually([&] { return result.load() != -1; }));
  EXPECT_EQ(result.load(), 1);
}

// Sends a plain message every 20 ms for up to 150 rounds, stopping once the wait ends. A 50-tick
// wait must still end with a time-out after at least 49 and under 200 ticks, so served messages do
// not restart the time-out.
TEST_F(TaskTest, WaitKeepsItsTimeoutAcrossPlainMessages) {
  std::atomic<int> result{-1};
  std::atomic<int64_t> elapsed{0};
  auto* task = new FunctionTask("Waiter", [&](FunctionTask& self) {
    const int64_t start = tickCount();
    result = self.wait(50, -1);
    elapsed = tickCount() - start;
  });
  const int id = task->start();
  ASSERT_GT(id, 0);
  // Plain messages every 20 ms for up to 3 s: a wait that restarted its time-out on every
  // message would never end while they come.
  for (int i = 0; i < 150 && result.load() == -1; ++i) {
    TaskMessage message{0, 0x1, 0, 0};
    sendToTaskById(id, message);
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(result.load(), 1);
  EXPECT_GE(elapsed.load(), 49);
  EXPECT_LT(elapsed.load(), 200);
}

// A message that ends a plain wait early (a network change) does not shorten waitOut.
TEST_F(TaskTest, WaitOutLastsPastMessagesThatEndAWait) {
  // waiting is set just before waitOut, so the three kMsgNetChanged messages arrive while it
  // waits; elapsed must still reach the full 30 ticks.
  std::atomic<bool> waiting{false};
  std::atomic<int64_t> elapsed{-1};
  auto* task = new FunctionTask("Outwaiter", [&](FunctionTask& self) {
    const int64_t start = tickCount();
    waiting = true;
    self.waitOut(30);
    elapsed = tickCount() - start;
  });
  const int id = task->start();
  ASSERT_GT(id, 0);
  while (!waiting.load()) std::this_thread::sleep_for(1ms);
  for (int i = 0; i < 3 && elapsed.load() < 0; ++i) {
    TaskMessage message{0, kMsgNetChanged, 0, 0};
    sendToTaskById(id, message);
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(waitForNoTasks());
  EXPECT_GE(elapsed.load(), 30);
}

// The task's handler counts every message it sees; a quit sent by id ends the task and the count
// stays 0.
TEST_F(TaskTest, QuitNeverReachesTheHandler) {
  std::atomic<int> handled{0};
  auto* task = new FunctionTask(
      "Quitter", [](FunctionTask& self) { for (;;) self.wait(-1, -1); },
      [&](const TaskMessage& m) {
        handled.fetch_add(1);
        return m.flags;
      });
  const int id = task->start();
  TaskMessage quit{0, kMsgQuit, 0, 0};
  ASSERT_EQ(sendToTaskById(id, quit), 0);
  ASSERT_TRUE(waitForNoTasks());
  EXPECT_EQ(handled.load(), 0);
}

// Closes its descriptor when its frame is unwound.
struct OwnedDescriptor {
  // The destructor runs only when the frame holding it unwinds, so a descriptor count back at
  // baseline shows the task's stack was unwound on quit.
  int fd = eventfd(0, EFD_CLOEXEC);
  ~OwnedDescriptor() { close(fd); }
};

TEST_F(TaskTest, QuitInsideWaitReleasesEverything) {
  // Counted before the task opens its eventfd; the later EXPECT_GT confirms the descriptor is
  // visible in the count before quit.
  const int baseline = openDescriptors();
  std::atomic<bool> waiting{false};
  auto* task = new FunctionTask("Quitter", [&](FunctionTask& self) {
    OwnedDescriptor held;
    waiting = true;
    for (;;) self.wait(-1, held.fd);
  });
  const int id = task->start();
  ASSERT_TRUE(eventually([&] { return waiting.load(); }));
  EXPECT_GT(openDescriptors(), baseline);
  TaskMessage quit{0, kMsgQuit, 0, 0};
  ASSERT_EQ(sendToTaskById(id, quit), 0);
  ASSERT_TRUE(waitForNoTasks());
  EXPECT_TRUE(eventually([&] { return openDescriptors() == baseline; }));
}

// Same check as QuitInsideWaitReleasesEverything, with the task blocked in dispatchEvents on a
// registered handler record that lives on its stack.
TEST_F(TaskTest, QuitInsideDispatchReleasesEverything) {
  const int baseline = openDescriptors();
  std::atomic<bool> waiting{false};
  auto* task = new FunctionTask("Quitter", [&](FunctionTask& self) {
    OwnedDescriptor held;
    EpollHandler record{&self, [](EpollHandler*, uint32_t) { return 0; }, held.fd};
    self.addHandler(&record, EPOLLIN);
    waiting = true;
    for (;;) self.dispatchEvents(-1);
  });
  const int id = task->start();
  ASSERT_TRUE(eventually([&] { return waiting.load(); }));
  TaskMessage quit{0, kMsgQuit, 0, 0};
  ASSERT_EQ(sendToTaskById(id, quit), 0);
  ASSERT_TRUE(waitForNoTasks());
  EXPECT_TRUE(eventually([&] { return openDescriptors() == baseline; }));
}

// The Deaf task never reads its pipe, so repeated broadcasts fill it. broadcastMessage must return
// nonzero for some posts and the 5000 calls must still finish rather than block.
TEST_F(TaskTest, ATaskThatNeverReadsDoesNotStallBroadcasts) {
  std::atomic<bool> release{false};
  auto* deaf = new FunctionTask("Deaf", [&](FunctionTask&) {
    while (!release.load()) std::this_thread::sleep_for(1ms);
  });
  ASSERT_GT(deaf->start(), 0);
  int failures = 0;
  for (int i = 0; i < 5000; ++i) {
    TaskMessage message{0, kMsgNetChanged, 0, 0};
    if (broadcastMessage(message) != 0) ++failures;
  }
  EXPECT_GT(failures, 0) << "a full pipe makes the post fail";
  release = true;
  EXPECT_TRUE(waitForNoTasks());
}

// A broadcast includes the sending task, so its own wait(0) finds kMsgNetChanged and returns 2.
TEST_F(TaskTest, BroadcastReachesTheSenderItself) {
  std::atomic<int> result{-1};
  auto* task = new FunctionTask("Sender", [&](FunctionTask& self) {
    TaskMessage message{0, kMsgNetChanged, 0, 0};
    broadcastMessage(message);
    result = self.wait(0, -1);
  });
  ASSERT_GT(task->start(), 0);
  ASSERT_TRUE(eventually([&] { return result.load() != -1; }));
  EXPECT_EQ(result.load(), 2);
}

TEST_F(TaskTest, StaleReadinessOfTheMessagePipeDoesNotBlock) {
  // One epoll batch can report the pipe after an earlier callback of the batch has already read
  // the message (a receive that serves messages while it waits): the pipe's own event then
  // finds it empty and the task must go on.
  std::atomic<int> result{-1};
  // readMessage on an empty pipe must return 0 instead of blocking; the task then waits so the
  // fixture's quit can end it.
  auto* task = new FunctionTask("Stale", [&](FunctionTask& self) {
    result = static_cast<int>(self.readMessage());
    for (;;) self.wait(-1, -1);
  });
  ASSERT_GT(task->start(), 0);
  ASSERT_TRUE(eventually([&] { return result.load() != -1; }));
  EXPECT_EQ(result.load(), 0);
}

// While SlowToEnd's destructor blocks, countTasks is already 0 but countTaskThreads is still one
// above its value before the start; it falls back only after release lets the destructor finish.
TEST_F(TaskTest, ATaskInItsDestructorsStillCountsAsAThread) {
  // A task leaves the table before its destructors run; whoever tears down shared state waits
  // for the thread count, which only drops once the task is destroyed.
  struct SlowToEnd : Task {
    std::atomic<bool>& inDestructor;
    std::atomic<bool>& release;
    SlowToEnd(std::atomic<bool>& in, std::atomic<bool>& out)
        : Task("SlowToEnd"), inDestructor(in), release(out) {}
    ~SlowToEnd() override {
      inDestructor = true;
      while (!release.load()) std::this_thread::sleep_for(1ms);
    }
    void run() override {}
  };
  const int before = countTaskThreads();
  std::atomic<bool> inDestructor{false}, release{false};
  ASSERT_GT((new SlowToEnd(inDestructor, release))->start(), 0);
  ASSERT_TRUE(eventually([&] { return inDestructor.load(); }));
  EXPECT_EQ(countTasks(), 0);
  EXPECT_EQ(countTaskThreads(), before + 1);
  release = true;
  EXPECT_TRUE(eventually([&] { return countTaskThreads() == before; }));
}

// sendToTaskByName returns how many tasks carry the name: 0 before, 2 once two "Bootp" tasks run.
TEST_F(TaskTest, SendByNameCountsTheTasksFound) {
  TaskMessage message{0, 0x1, 0, 0};
  EXPECT_EQ(sendToTaskByName("Bootp", message), 0);
  ASSERT_GT(newIdleTask("Bootp")->start(), 0);
  ASSERT_GT(newIdleTask("Bootp")->start(), 0);
  EXPECT_EQ(sendToTaskByName("Bootp", message), 2);
}

// Of three tasks, "Unstarted" was never started and "Caller" is the one calling signalTasks, so
// only "Other" is signalled: a count of 1, one handler run, and none in Caller's thread. The
// unstarted task is deleted by the test itself.
TEST_F(TaskTest, SignalTasksSkipsTheCallerAndTasksNeverStarted) {
  auto* unstarted = newIdleTask("Unstarted");
  // The target must be running its loop before it is signalled: a signal that reaches a thread
  // still being created may, under the thread sanitizer, wait for a call the thread never makes.
  std::atomic<bool> otherRuns{false};
  auto* other = new FunctionTask("Other", [&](FunctionTask& self) {
    otherRuns = true;
    for (;;) self.wait(1, -1);
  });
  ASSERT_GT(other->start(), 0);
  ASSERT_TRUE(eventually([&] { return otherRuns.load(); }));
  std::atomic<int> signalled{-1};
  auto* caller = new FunctionTask("Caller", [&](FunctionTask& self) {
    signalled = signalTasks(nullptr, SIGUSR1);
    for (;;) self.wait(-1, -1);
  });
  ASSERT_GT(caller->start(), 0);
  ASSERT_TRUE(eventually([&] { return signalled.load() != -1; }));
  EXPECT_EQ(signalled.load(), 1);
  EXPECT_TRUE(eventually([&] { return usr1Count.load() == 1; }));
  EXPECT_FALSE(usr1InCaller.load());
  delete unstarted;
}

// Records 0 and 1 belong to ownerA, record 2 to ownerB. Record 0's callback returns -1, so record
// 1 of the same owner must not run and has its owner set to null, while record 2 still runs;
// dispatchEvents reports all 3 events of the batch.
TEST_F(TaskTest, FailingCallbackDisarmsLaterRecordsOfItsOwner) {
  struct Fixture {
    int fd[3];
    EpollHandler record[3];
    std::atomic<int> calls[3] = {0, 0, 0};
  } f;
  // The callback is a captureless lambda, so it reaches the fixture through this static pointer
  // and finds its row by pointer difference from the record array.
  static Fixture* current;
  current = &f;
  int ownerA = 0, ownerB = 0;
  auto callback = [](EpollHandler* record, uint32_t) {
    const int index = static_cast<int>(record - current->record);
    current->calls[index].fetch_add(1);
    uint64_t value;
    (void)!read(record->fd, &value, sizeof value);
    return index == 0 ? -1 : 0;
  };
  for (int i = 0; i < 3; ++i) {
    // Non-blocking, so a read in the callback never stalls the dispatching task.
    f.fd[i] = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    f.record[i] = {i < 2 ? static_cast<void*>(&ownerA) : static_cast<void*>(&ownerB), callback,
                   f.fd[i]};
  }
  std::atomic<int> dispatched{-1};
  auto* task = new FunctionTask("Dispatcher", [&](FunctionTask& self) {
    for (auto& record : f.record) self.addHandler(&record, EPOLLIN);
    // Ready in this order, so the batch returns them in this order.
    for (int fd : f.fd) {
      uint64_t one = 1;
      (void)!write(fd, &one, sizeof one);
    }
    dispatched = self.dispatchEvents(1000);
    // Handlers are removed inside the task, before the main thread closes the descriptors after
    // the task has ended.
    for (const auto& record : f.record) self.removeHandler(record.fd);
  });
  ASSERT_GT(task->start(), 0);
  ASSERT_TRUE(eventually([&] { return dispatched.load() != -1; }));
  EXPECT_EQ(dispatched.load(), 3);
  EXPECT_EQ(f.calls[0].load(), 1);
  EXPECT_EQ(f.calls[1].load(), 0) << "the failing owner's later record must not run";
  EXPECT_EQ(f.calls[2].load(), 1) << "records of other owners still run";
  EXPECT_EQ(f.record[1].owner, nullptr);
  ASSERT_TRUE(waitForNoTasks());
  for (int fd : f.fd) close(fd);
}

}  // namespace
