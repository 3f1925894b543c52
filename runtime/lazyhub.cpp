/*
 * Runs the watcher's loop on its task's thread. The message handler only sets an atomic flag on a
 * network change. After each dispatch pass the loop clears that flag, calls the networkChanged
 * hook and then checks whether the daily restart is due.
 */
#include "runtime/lazyhub.h"

#include "runtime/shutdown.h"
#include "runtime/tick.h"

namespace {
constexpr int64_t kMinUptimeTicks = 366000;  // 61 minutes
}

bool dailyRestartDue(int hour, int64_t uptimeTicks, const std::tm& local) {
  return hour <= 23 && uptimeTicks > kMinUptimeTicks && local.tm_year > 118 &&
         local.tm_hour == hour;
}

uint32_t LazyHubWatcher::handleMessage(const TaskMessage& message) {
  if (message.flags & kMsgNetChanged) networkChanged_.store(true);
  return message.flags;
}

void LazyHubWatcher::run() {
  // Whether a restart hour exists is decided once, when the loop starts; the hour itself is read
  // again on every pass.
  const bool hasDailyRestart = hooks_.dailyRestartHour && hooks_.dailyRestartHour() >= 0;
  for (;;) {
    // A change that is already pending (the first pass of a watcher created after one) is not
    // left waiting.
    dispatchEvents(networkChanged_.load() ? 0 : 6000);
    if (networkChanged_.exchange(false) && hooks_.networkChanged) hooks_.networkChanged();
    if (!hasDailyRestart) continue;
    std::tm local{};
    if (hooks_.localNow) {
      local = hooks_.localNow();
    } else {
      const std::time_t now = std::time(nullptr);
      localtime_r(&now, &local);
    }
    const int64_t ticks = hooks_.ticksNow ? hooks_.ticksNow() : tickCount();
    // When the restart is due, a device-restart shutdown is requested and the task leaves its loop
    // through exit().
    if (dailyRestartDue(hooks_.dailyRestartHour(), ticks, local)) {
      requestShutdown(1, kRestartDevice);
      exit();
    }
  }
}
