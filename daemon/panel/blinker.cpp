#include "daemon/panel/blinker.h"

#include <atomic>
#include <cstdint>

#include "daemon/panel/gpio.h"

namespace {

std::atomic<UsbPortInfoFn> portInfoHook{nullptr};

constexpr int kStepTicks = 25;     // 250 ms
constexpr int kDeviceRecords = 8;  // the first eight device records are asked
constexpr int kItemAttached = 5;

struct Pattern {
  uint8_t steps[12];
  int length;
};

// Patterns of the states 2 to 5.
constexpr Pattern kPatterns[] = {
    {{1}, 1},
    {{0, 0, 0, 1, 0, 1}, 6},
    {{0, 0, 0, 1, 0, 1, 1, 0}, 8},
    {{1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0}, 12},
};

const Pattern& patternOf(int state) { return kPatterns[state - 2]; }

bool deviceAttached() {
  const UsbPortInfoFn info = portInfoHook.load();
  if (!info) return false;
  for (int record = 0; record < kDeviceRecords; ++record) {
    char text[8] = {};
    if (info(record, kItemAttached, text, sizeof text) > 0 && text[0] != '\0') return true;
  }
  return false;
}

}  // namespace

void setUsbPortInfoHook(UsbPortInfoFn hook) { portInfoHook.store(hook); }

Blinker::Blinker(GpioDevice& device, const LedTest& test)
    : Task("Blinker"), device_(device), test_(test) {}

int Blinker::evaluate() {
  // The signal handler sets the count to 4; only this task counts it down.
  int test = test_.count ? test_.count->load() : 0;
  while (test > 0 && !test_.count->compare_exchange_weak(test, test - 1)) {
  }
  if (test > 0) return 5;
  if (deviceAttached()) return 2;
  return ipAddressRoutable() ? 3 : 4;
}

void Blinker::run() {
  if (test_.installHandler) test_.installHandler();
  int step = 0;
  const Pattern* pattern = &patternOf(4);
  for (;;) {
    if (stepCounter_++ > 3 || (test_.count && test_.count->load() > 0)) {
      state_ = evaluate();
      if (state_ != shownState_) {
        shownState_ = state_;
        pattern = &patternOf(state_);
        step = 0;
      }
      stepCounter_ = 0;
    }
    const uint32_t value = pattern->steps[step];
    device_.setLegacyLed(value << 26 | 0x3000000);
    step = (step + 1) % pattern->length;
    // The whole step, also when a message or a signal ends a wait early.
    waitOut(kStepTicks);
  }
}
