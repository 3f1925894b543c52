// The retire rule of the dispatch loop: a record retired while a batch runs gets no stale event
// of that batch and is released only after the batch.
#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "tests/support/task_helpers.h"

namespace {

constexpr int kRecords = 3;

// Three eventfd records, ready in index order, so that one batch returns them in that order.
// A callback never reads its counter: a record stays ready until it leaves the epoll set.
struct Fixture {
  struct Rec {
    Fixture* fixture;
    int index;
  };
  int fd[kRecords];
  Rec rec[kRecords];
  EpollHandler record[kRecords];
  // What the callback of record i does: retire record retires[i] (-1 nothing), or end the thread.
  int retires[kRecords] = {-1, -1, -1};
  bool exitAfter[kRecords] = {false, false, false};
  Task* task = nullptr;
  std::mutex lock;
  std::vector<std::string> log;  // guarded by lock

  Fixture() {
    for (int i = 0; i < kRecords; ++i) {
      fd[i] = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      rec[i] = {this, i};
      record[i] = {&rec[i], onEvent, fd[i]};
    }
  }
  ~Fixture() {
    for (int f : fd) close(f);
  }
  void note(const std::string& line) {
    std::lock_guard guard(lock);
    log.push_back(line);
  }
  std::vector<std::string> lines() {
    std::lock_guard guard(lock);
    return log;
  }
  // Registers the records with the calling task and makes them ready in index order.
  void arm(Task& self) {
    task = &self;
    for (auto& r : record) self.addHandler(&r, EPOLLIN);
    for (int f : fd) {
      uint64_t one = 1;
      (void)!write(f, &one, sizeof one);
    }
  }

  static int onEvent(EpollHandler* record, uint32_t) {
    auto* rec = static_cast<Rec*>(record->owner);
    Fixture& f = *rec->fixture;
    f.note("call " + std::to_string(rec->index));
    if (const int victim = f.retires[rec->index]; victim >= 0)
      f.task->retireHandler(&f.record[victim], release);
    if (f.exitAfter[rec->index]) f.task->exit();
    return 0;
  }
  static void release(void* owner) {
    auto* rec = static_cast<Rec*>(owner);
    rec->fixture->note("release " + std::to_string(rec->index));
  }
};

class RetireTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(waitForNoTasks()); }
  void TearDown() override { EXPECT_TRUE(waitForNoTasks()); }
};

TEST_F(RetireTest, RetiredRecordGetsNoStaleEventAndIsReleasedAfterTheBatch) {
  struct Case {
    const char* name;
    int retires[kRecords];
    std::vector<std::string> expected;  // two batches, "end" after each
  };
  const Case cases[] = {
      {"record retires itself", {-1, 1, -1},
       {"call 0", "call 1", "call 2", "release 1", "end", "call 0", "call 2", "end"}},
      {"record retires a later record of its batch", {1, -1, -1},
       {"call 0", "call 2", "release 1", "end", "call 0", "call 2", "end"}},
      {"record retires an earlier record of its batch", {-1, -1, 0},
       {"call 0", "call 1", "call 2", "release 0", "end", "call 1", "call 2", "end"}},
      {"a record retired twice is released once", {1, 1, -1},
       {"call 0", "call 2", "release 1", "end", "call 0", "call 2", "end"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    std::copy(std::begin(c.retires), std::end(c.retires), f.retires);
    std::atomic<bool> done{false};
    auto* task = new FunctionTask("Retirer", [&](FunctionTask& self) {
      f.arm(self);
      for (int round = 0; round < 2; ++round) {
        // Every record that is still registered stays ready: one batch holds all of them.
        self.dispatchEvents(1000);
        f.note("end");
      }
      for (const auto& r : f.record)
        if (r.owner) self.removeHandler(r.fd);
      done = true;
    });
    ASSERT_GT(task->start(), 0);
    ASSERT_TRUE(eventually([&] { return done.load(); }));
    ASSERT_TRUE(waitForNoTasks());
    EXPECT_EQ(f.lines(), c.expected);
  }
}

TEST_F(RetireTest, OutsideABatchTheReleaseRunsAtOnce) {
  Fixture f;
  std::atomic<bool> done{false};
  auto* task = new FunctionTask("Retirer", [&](FunctionTask& self) {
    f.arm(self);
    self.retireHandler(&f.record[0], Fixture::release);
    f.note("returned");
    self.dispatchEvents(1000);
    f.note("end");
    for (int i = 1; i < kRecords; ++i) self.removeHandler(f.fd[i]);
    done = true;
  });
  ASSERT_GT(task->start(), 0);
  ASSERT_TRUE(eventually([&] { return done.load(); }));
  ASSERT_TRUE(waitForNoTasks());
  EXPECT_EQ(f.lines(),
            (std::vector<std::string>{"release 0", "returned", "call 1", "call 2", "end"}));
}

TEST_F(RetireTest, ATaskEndingInsideTheBatchStillReleases) {
  Fixture f;
  f.retires[0] = 0;
  f.exitAfter[0] = true;
  auto* task = new FunctionTask("Retirer", [&](FunctionTask& self) {
    f.arm(self);
    for (;;) self.dispatchEvents(1000);
  });
  ASSERT_GT(task->start(), 0);
  ASSERT_TRUE(waitForNoTasks());
  // The thread ended inside record 0's callback: the rest of the batch never ran.
  EXPECT_EQ(f.lines(), (std::vector<std::string>{"call 0", "release 0"}));
}

}  // namespace
