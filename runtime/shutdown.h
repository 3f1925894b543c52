// The orderly stop of the daemon: the stop state shared with the signal handlers and the
// supervision loop, and the ShutDown task that makes every task quit.
#pragma once

#include <atomic>
#include <cstdint>

#include "runtime/task.h"

// Exit statuses of the process, read by the appliance's start script.
enum RestartAction : int {
  kRestartNone = 0,
  kRestartPackageInstalled = 1,
  kRestartDevice = 2,
};

// Process-wide stop state. The counters only grow; the signal handlers write them, so every
// field is a lock-free atomic.
struct StopState {
  std::atomic<int> shutdowns{0};      // stop requests (signals, ShutDown tasks, cable watch)
  std::atomic<int> sigInts{0};        // SIGINTs received
  std::atomic<int64_t> stopStamp{0};  // tick of the latest SIGINT or SIGTERM, 0 when none
  std::atomic<int> restartAction{kRestartNone};
  std::atomic<bool> stopGuard{true};  // taken by the first ShutDown task that runs
  std::atomic<bool> quitBegun{false};  // set by that task after its delay, before the quit
};
extern StopState stopState;

// Whether a stop has been requested (start-up waits give up on it).
inline bool stopRequested() { return stopState.shutdowns.load() > 0; }
// Whether the first ShutDown task has begun telling every task to quit (its delay is over). A
// task entered in the table after this may have missed the message: creators of tasks check it
// once the new task is in the table and drop the task instead of starting it. During the delay
// tasks are still made and served (the web pages show the restart).
inline bool stopBegun() { return stopState.quitBegun.load(); }

// Called by the first ShutDown task before its delay, where the device has a status display
// (shows the code RS). Set once by main.
void setShutdownDisplayHook(void (*showRestart)());

class ShutDown : public Task {
 public:
  // delaySeconds: how long the first ShutDown task waits before telling every task to quit.
  explicit ShutDown(int delaySeconds) : Task("ShutDown"), delay_(delaySeconds) {}
  void run() override;

 private:
  int delay_;
};

// Creates and starts a ShutDown task with the given delay; sets the restart action first when
// action is not kRestartNone. Returns the task id or -1.
int requestShutdown(int delaySeconds, RestartAction action = kRestartNone);
