/*
 * Steps the system clock with settimeofday only once allowClockSetting has set a process-wide
 * flag; the simulated backend logs the request instead.
 */
#include "platform/clock.h"

#include <atomic>
#include <cerrno>
#include <cinttypes>

#include "platform/paths.h"
#include "platform/sim/log.h"

namespace platform {
namespace {

std::atomic<bool> clockAllowed{false};

}  // namespace

void allowClockSetting() { clockAllowed.store(true, std::memory_order_release); }

int setSystemClock(const timeval& time) {
  if (simulated()) {
    simLog("clock", "settimeofday %" PRId64 ".%06ld", static_cast<int64_t>(time.tv_sec),
           static_cast<long>(time.tv_usec));
    return 0;
  }
  // Checked after the simulated branch, so a simulated request succeeds without the permission.
  if (!clockAllowed.load(std::memory_order_acquire)) return -EPERM;
  return settimeofday(&time, nullptr) == 0 ? 0 : -errno;
}

}  // namespace platform
