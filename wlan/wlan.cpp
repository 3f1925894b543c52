#include "wlan/wlan.h"

#include <atomic>

namespace {

std::atomic<bool (*)(int)> ledHook{nullptr};

}  // namespace

void setWlanHooks(const WlanHooks& hooks) { ledHook.store(hooks.setLed); }

bool setWlanLed(int mode) {
  auto setLed = ledHook.load();
  return setLed && setLed(mode);
}

bool startWlanClient(bool, bool) { return false; }
