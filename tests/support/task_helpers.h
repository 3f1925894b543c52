// Small tasks for tests: a task whose body and message handler are functions, and helpers that
// wait for the task table and count descriptors.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "runtime/task.h"

// A task whose body and message handler are given as functions. It counts the messages it
// serves; without a handler it answers each with its flags unchanged.
class FunctionTask : public Task {
 public:
  using Body = std::function<void(FunctionTask&)>;
  using Handler = std::function<uint32_t(const TaskMessage&)>;

  FunctionTask(const char* name, Body body, Handler handler = {})
      : Task(name), body_(std::move(body)), handler_(std::move(handler)) {}
  void run() override {
    body_(*this);
    done_.set_value();
  }
  uint32_t handleMessage(const TaskMessage& message) override {
    handled_.fetch_add(1);
    lastFlags_.store(message.flags);
    return handler_ ? handler_(message) : Task::handleMessage(message);
  }
  // Ready once the body has returned (a body that ends its thread never makes it ready).
  std::future<void> finished() { return done_.get_future(); }
  int handled() const { return handled_.load(); }
  uint32_t lastFlags() const { return lastFlags_.load(); }

 private:
  Body body_;
  Handler handler_;
  std::promise<void> done_;
  std::atomic<int> handled_{0};
  std::atomic<uint32_t> lastFlags_{0};
};

// Starts body in a new task and waits until it has returned.
inline void runInTask(FunctionTask::Body body) {
  auto* task = new FunctionTask("TestTask", std::move(body));
  auto finished = task->finished();
  task->start();
  finished.wait();
}

// A task that serves messages until it is told to quit.
inline FunctionTask* newIdleTask(const char* name) {
  return new FunctionTask(name, [](FunctionTask& self) {
    for (;;) self.wait(-1, -1);
  });
}

// Waits (bounded) until the task table is empty and every task thread is through its task's
// destruction (a task leaves the table before its destructor runs); returns whether it is so.
inline bool waitForNoTasks(int milliseconds = 5000) {
  const auto none = [] { return countTasks() == 0 && countTaskThreads() == 0; };
  for (int waited = 0; waited < milliseconds; waited += 5) {
    if (none()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return none();
}

// Number of open descriptors of the process.
inline int openDescriptors() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (readdir(dir)) ++count;
    closedir(dir);
  }
  return count;
}

// Polls a condition for at most the given time.
template <typename F>
bool eventually(F&& condition, int milliseconds = 5000) {
  for (int waited = 0; waited < milliseconds; waited += 2) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return condition();
}
