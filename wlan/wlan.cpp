#include "wlan/wlan.h"

#include <atomic>

#include "runtime/task.h"
#include "wlan/supplicant.h"
#include "wlan/wpacfg.h"
#include "wlan/wpactrl.h"

namespace {

std::atomic<bool (*)(int)> ledHook{nullptr};

// Starts a task made for the table; one that found no slot is dropped (no quit could reach it).
void startInTable(Task* task) {
  if (!task) return;
  if (!task->inTable() || task->start(kDefaultStack) < 0) delete task;
}

}  // namespace

void setWlanHooks(const WlanHooks& hooks) { ledHook.store(hooks.setLed); }

bool setWlanLed(int mode) {
  auto setLed = ledHook.load();
  return setLed && setLed(mode);
}

bool startWlanClient(bool wireless, bool configure) {
  const bool started = startWpaSupplicant(wireless, wireless ? "wlan0" : "eth0") == 1;
  startInTable(new WLan(wireless));
  if (configure) startInTable(new WpaCfg(wireless, false));
  return started;
}
