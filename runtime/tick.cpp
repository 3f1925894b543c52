/*
 * Counts 1/100 s ticks from the first tickCount call, using CLOCK_MONOTONIC and a base that an
 * atomic records once.
 */
#include "runtime/tick.h"

#include <time.h>

#include <atomic>

namespace {

std::atomic<int64_t> baseTicks{-1};

int64_t monotonicTicks() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Nanoseconds divided by 10,000,000 give hundredths: 2 s plus 345,000,000 ns is 234 ticks.
  return static_cast<int64_t>(ts.tv_sec) * 100 + ts.tv_nsec / 10000000;
}

}  // namespace

int64_t tickCount() {
  const int64_t now = monotonicTicks();
  int64_t base = baseTicks.load(std::memory_order_acquire);
  if (base < 0) {
    int64_t expected = -1;
    // When two first readings race, the loser adopts the winner's base.
    base = baseTicks.compare_exchange_strong(expected, now) ? now : expected;
  }
  return now - base;
}

int64_t uptimeTicks() { return tickCount(); }
