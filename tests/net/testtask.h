// Runs test code inside a started Task and waits for it, so that waits which serve the task's
// messages can be tested.
#pragma once

#include <functional>
#include <future>

#include "runtime/task.h"

class FunctionTask : public Task {
 public:
  FunctionTask(const char* name, std::function<void(FunctionTask&)> body)
      : Task(name), body_(std::move(body)) {}
  void run() override {
    body_(*this);
    done_.set_value();
  }
  uint32_t handleMessage(const TaskMessage& message) override {
    handled_.fetch_add(1);
    lastFlags_.store(message.flags);
    return message.flags;
  }
  std::future<void> finished() { return done_.get_future(); }
  int handled() const { return handled_.load(); }
  uint32_t lastFlags() const { return lastFlags_.load(); }

 private:
  std::function<void(FunctionTask&)> body_;
  std::promise<void> done_;
  std::atomic<int> handled_{0};
  std::atomic<uint32_t> lastFlags_{0};
};

// Starts body in a new task and waits until it has returned.
inline void runInTask(std::function<void(FunctionTask&)> body) {
  auto* task = new FunctionTask("TestTask", std::move(body));
  auto finished = task->finished();
  task->start();
  finished.wait();
}
