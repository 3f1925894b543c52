// Small tasks for the runtime tests.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "runtime/task.h"

// A task whose body and message handler are given as functions.
class FunctionTask : public Task {
 public:
  using Body = std::function<void(FunctionTask&)>;
  using Handler = std::function<uint32_t(const TaskMessage&)>;

  FunctionTask(const char* name, Body body, Handler handler = {})
      : Task(name), body_(std::move(body)), handler_(std::move(handler)) {}
  void run() override { body_(*this); }
  uint32_t handleMessage(const TaskMessage& message) override {
    return handler_ ? handler_(message) : Task::handleMessage(message);
  }

 private:
  Body body_;
  Handler handler_;
};

// A task that serves messages until it is told to quit.
inline FunctionTask* newIdleTask(const char* name) {
  return new FunctionTask(name, [](FunctionTask& self) {
    for (;;) self.wait(-1, -1);
  });
}

// Waits (bounded) until the task table is empty; returns whether it is.
inline bool waitForNoTasks(int milliseconds = 5000) {
  for (int waited = 0; waited < milliseconds; waited += 5) {
    if (countTasks() == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return countTasks() == 0;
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
