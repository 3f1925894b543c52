#include "runtime/shutdown.h"

#include <signal.h>
#include <unistd.h>

StopState stopState;

namespace {
std::atomic<void (*)()> displayHook{nullptr};
}

void setShutdownDisplayHook(void (*showRestart)()) { displayHook.store(showRestart); }

void ShutDown::run() {
  // Only the first ShutDown task of the process performs the stop; later ones only count.
  if (stopState.stopGuard.exchange(false)) {
    if (auto show = displayHook.load()) show();
    if (delay_ > 0) wait(static_cast<int64_t>(delay_) * 100, -1);
    // Set before the broadcast walks the table: a task entered after this is dropped by its
    // creator, one entered before gets the message.
    stopState.quitBegun.store(true);
    TaskMessage quit{0, kMsgQuit, 0, 0};
    broadcastMessage(quit);
    sleep(1);
    // Ends pending waits of tasks that did not read their pipe in time.
    signalTasks(nullptr, SIGTERM);
  }
  stopState.shutdowns.fetch_add(1);
  exit();
}

int requestShutdown(int delaySeconds, RestartAction action) {
  if (action != kRestartNone) stopState.restartAction.store(action);
  auto* task = new ShutDown(delaySeconds);
  const int id = task->start(kDefaultStack);
  if (id < 0) delete task;
  return id;
}
