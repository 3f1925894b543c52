/*
 * Tests the per-task inbox that lets other threads run work on a task's own thread. Work is posted
 * with postToInbox as a callback that takes a live flag. It runs with true on the task's thread,
 * keeping each poster's order, or it is called once with false when the inbox closes first. A
 * refused post returns false and the callback is never called. The fixture requires that no task
 * is running before each test; afterwards it broadcasts kMsgQuit and waits again, so no task
 * outlives its test.
 */
#include "runtime/inbox.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/task_helpers.h"

namespace {

class InboxTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(waitForNoTasks()); }
  void TearDown() override {
    TaskMessage quit{0, kMsgQuit, 0, 0};
    broadcastMessage(quit);
    EXPECT_TRUE(waitForNoTasks());
  }
};

// A task that opens its inbox and then serves its epoll set (inbox and message pipe) forever.
FunctionTask* newServingTask(std::atomic<int>& opened) {
  return new FunctionTask("Inboxed", [&opened](FunctionTask& self) {
    // Each open returns 1, so opened becomes 2 only when the repeated open also succeeds.
    opened = openInbox(&self) + openInbox(&self);  // the second open finds it open
    // dispatchEvents(-1) waits without a limit and runs inbox work on this thread.
    for (;;) self.dispatchEvents(-1);
  });
}

TEST_F(InboxTest, PostsFromOtherThreadsRunOnTheTaskInOrder) {
  std::atomic<int> opened{-1};
  FunctionTask* task = newServingTask(opened);
  ASSERT_GT(task->start(), 0);
  // opened starts at -1 so the test can tell when the task has finished opening.
  ASSERT_TRUE(eventually([&] { return opened.load() != -1; }));
  ASSERT_EQ(opened.load(), 2);

  constexpr int kPosters = 3, kEach = 200;
  std::mutex lock;
  std::vector<int> seen[kPosters];  // guarded by lock
  std::atomic<int> wrongThread{0}, ran{0};
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) {
        const bool posted = postToInbox(task, [&, p, i](bool live) {
          // A call with live false, or a call on any thread other than the task's, counts as
          // wrong.
          if (!live || currentTask() != task) wrongThread.fetch_add(1);
          {
            std::lock_guard guard(lock);
            seen[p].push_back(i);
          }
          ran.fetch_add(1);
        });
        EXPECT_TRUE(posted);
      }
    });
  }
  for (auto& t : posters) t.join();
  ASSERT_TRUE(eventually([&] { return ran.load() == kPosters * kEach; }));
  EXPECT_EQ(wrongThread.load(), 0);
  std::lock_guard guard(lock);
  for (int p = 0; p < kPosters; ++p) {
    ASSERT_EQ(seen[p].size(), static_cast<size_t>(kEach));
    // Order is checked per poster only, because posts from different posters may interleave.
    EXPECT_TRUE(std::is_sorted(seen[p].begin(), seen[p].end())) << "poster " << p;
  }
}

TEST_F(InboxTest, ClosingDiscardsQueuedWorkAndLaterPostsFail) {
  // The task does not serve its epoll set until told to close, so posts stay queued.
  std::atomic<int> state{0};  // 1 open, 2 close now, 3 closed
  auto* task = new FunctionTask("Inboxed", [&](FunctionTask& self) {
    if (!openInbox(&self)) return;
    state = 1;
    while (state.load() != 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    closeInbox(&self);
    state = 3;
    for (;;) self.wait(-1, -1);
  });
  ASSERT_GT(task->start(), 0);
  ASSERT_TRUE(eventually([&] { return state.load() == 1; }));

  std::atomic<int> runs{0}, discards{0};
  auto work = [&](bool live) { (live ? runs : discards).fetch_add(1); };
  ASSERT_TRUE(postToInbox(task, work));
  ASSERT_TRUE(postToInbox(task, work));
  state = 2;
  ASSERT_TRUE(eventually([&] { return state.load() == 3; }));
  EXPECT_EQ(discards.load(), 2) << "queued work learns that it will not run";
  EXPECT_EQ(runs.load(), 0);

  EXPECT_FALSE(postToInbox(task, work)) << "a closed inbox takes nothing";
  // A null task is refused.
  EXPECT_FALSE(postToInbox(nullptr, work));
  EXPECT_EQ(runs.load() + discards.load(), 2) << "refused work is not called";
}

TEST_F(InboxTest, AnEndingTaskClosesItsInbox) {
  std::atomic<int> opened{-1};
  FunctionTask* task = newServingTask(opened);
  // start returns the task id, which sendToTaskById uses.
  const int id = task->start();
  ASSERT_GT(id, 0);
  ASSERT_TRUE(eventually([&] { return opened.load() != -1; }));
  // Quit first, then post behind it: the work is either refused or discarded, never lost.
  TaskMessage quit{0, kMsgQuit, 0, 0};
  ASSERT_EQ(sendToTaskById(id, quit), 0);
  std::atomic<int> discards{0};
  const bool posted = postToInbox(task, [&](bool live) {
    if (!live) discards.fetch_add(1);
  });
  ASSERT_TRUE(waitForNoTasks());
  // If the post was accepted it must have been discarded exactly once; if it was refused, its
  // callback never ran.
  EXPECT_EQ(discards.load(), posted ? 1 : 0);
}

}  // namespace
