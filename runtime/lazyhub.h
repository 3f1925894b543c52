// LazyHubWatcher: housekeeping after network changes and the optional daily restart.
#pragma once

#include <atomic>
#include <ctime>

#include "runtime/task.h"

// What the watcher does through other subsystems; every member may be left empty.
struct LazyHubHooks {
  // After a network change: rewrite /etc/resolv.conf and bring back the DNS-SD responder.
  void (*networkChanged)() = nullptr;
  // The hour of the daily restart (the dailyrestart parameter), or -1 on models without it.
  int (*dailyRestartHour)() = nullptr;
  // The local time now; localtime_r of time() when empty.
  std::tm (*localNow)() = nullptr;
  // Ticks since the tick base; tickCount when empty.
  int64_t (*ticksNow)() = nullptr;
};

// Whether the daily restart is due: an hour of at most 23, more than 61 minutes of uptime, a
// clock set to 2019 or later and the local hour equal to the configured one.
bool dailyRestartDue(int hour, int64_t uptimeTicks, const std::tm& local);

class LazyHubWatcher : public Task {
 public:
  // With changedBefore the first pass does the housekeeping at once: a change may have been
  // broadcast before the watcher existed (start-up creates it after the address client).
  explicit LazyHubWatcher(const LazyHubHooks& hooks, bool changedBefore = false)
      : Task("LazyHubWatcher"), hooks_(hooks), networkChanged_(changedBefore) {}
  void run() override;
  uint32_t handleMessage(const TaskMessage& message) override;

 private:
  LazyHubHooks hooks_;
  std::atomic<bool> networkChanged_;
};
