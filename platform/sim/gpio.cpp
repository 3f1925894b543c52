/*
 * Provides an in-process GPIO device: open hands out eventfd descriptors listed in open_, request
 * runs handle under the mutex and then calls the output observer outside it when the output word
 * changed, and close removes the descriptor again. handle checks the descriptor, decides whether
 * the request belongs to the driver generation set by setLegacy, consults the request's failure
 * point, updates the state words and logs one line per request. The setters and getters each take
 * the mutex, while record and supplyWord expect it held. reset clears the state words and the log
 * but leaves open_ and the observer as they are.
 */
#include "platform/sim/gpio.h"

#include <errno.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/paths.h"
#include "platform/failpoint.h"
#include "platform/sim/log.h"

namespace platform {

namespace {

int64_t monotonicMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Whole milliseconds from seconds and nanoseconds: 12 s and 345678901 ns give 12345.
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The printable characters of a display text word, first character in the top byte.
std::string displayChars(uint32_t text) {
  std::string out;
  // The top byte comes first: 0x41424300 gives "ABC", and the zero byte is dropped as unprintable.
  for (int shift = 24; shift >= 0; shift -= 8) {
    const char c = static_cast<char>((text >> shift) & 0xff);
    if (c >= 0x20 && c < 0x7f) out += c;
  }
  return out;
}

// The failure point of a request: "gpio.ioctl." and the request's name in the log.
const char* failPointOf(unsigned long request) {
  switch (request) {
    case kGpioLegacyLed: return "gpio.ioctl.legacy-led";
    case kGpioProbe: return "gpio.ioctl.probe";
    case kGpioLineInfo: return "gpio.ioctl.line-info";
    case kGpioDriverInfo: return "gpio.ioctl.driver-info";
    case kGpioSetBits: return "gpio.ioctl.set";
    case kGpioClearBits: return "gpio.ioctl.clear";
    case kGpioPattern: return "gpio.ioctl.pattern";
    case kGpioPortRecord: return "gpio.ioctl.port";
    case kGpioDisplay: return "gpio.ioctl.display";
    case kGpioSupply: return "gpio.ioctl.supply";
    case kGpioCounter: return "gpio.ioctl.counter";
    // Request codes not listed still get a failure point name, which handle looks up only for
    // known requests.
    default: return "gpio.ioctl.unknown";
  }
}

}  // namespace

// ---- Simulated device ----------------------------------------------------------------------

SimGpio& simGpio() {
  // Never deleted, so threads still running at process exit can use it.
  static SimGpio* device = new SimGpio;
  return *device;
}

void SimGpio::reset() {
  std::lock_guard guard(mutex_);
  legacy_ = false;
  present_ = true;
  lineMask_ = 0;
  supply_ = 3;
  // Only the state words are cleared; open descriptors and the observer are kept.
  outputs_ = lines_ = blinking_ = legacyLed_ = display_ = ledBank_ = 0;
  portLines_[0] = portLines_[1] = 0;
  log_.clear();
  // Descriptors still open stay valid: their owner closes them.
}

void SimGpio::setLegacy(bool legacy) {
  std::lock_guard guard(mutex_);
  legacy_ = legacy;
}

void SimGpio::setLineMask(uint32_t mask) {
  std::lock_guard guard(mutex_);
  lineMask_ = mask;
}

void SimGpio::setPresent(bool present) {
  std::lock_guard guard(mutex_);
  present_ = present;
}

void SimGpio::setSupply(uint32_t word) {
  std::lock_guard guard(mutex_);
  supply_ = word;
}

uint32_t SimGpio::outputs() const {
  std::lock_guard guard(mutex_);
  return outputs_;
}

uint32_t SimGpio::lines() const {
  std::lock_guard guard(mutex_);
  return lines_;
}

uint32_t SimGpio::legacyLed() const {
  std::lock_guard guard(mutex_);
  return legacyLed_;
}

uint32_t SimGpio::displayText() const {
  std::lock_guard guard(mutex_);
  return display_;
}

uint32_t SimGpio::portLines(int group) const {
  std::lock_guard guard(mutex_);
  // Any group other than 0 or 1 reads as 0 rather than indexing past the array.
  return group == 0 || group == 1 ? portLines_[group] : 0;
}

uint32_t SimGpio::ledBank() const {
  std::lock_guard guard(mutex_);
  return ledBank_;
}

bool SimGpio::isOpen() const {
  std::lock_guard guard(mutex_);
  return !open_.empty();
}

std::vector<SimGpio::Entry> SimGpio::log() const {
  std::lock_guard guard(mutex_);
  return log_;
}

std::vector<std::string> SimGpio::logLines() const {
  std::lock_guard guard(mutex_);
  std::vector<std::string> out;
  out.reserve(log_.size());
  for (const Entry& e : log_) out.push_back(e.line);
  return out;
}

void SimGpio::clearLog() {
  std::lock_guard guard(mutex_);
  log_.clear();
}

// Called with mutex_ held.
void SimGpio::record(const char* format, ...) {
  char line[256];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  // Bounded: a long run keeps only the most recent requests in memory (the file has them all).
  if (log_.size() >= 100000) log_.erase(log_.begin(), log_.begin() + 50000);
  // Each entry carries its CLOCK_MONOTONIC time, so tests can measure the spacing between
  // requests.
  log_.push_back({monotonicMs(), line});
  simLog("gpio", "%s", line);
}

// Called with mutex_ held.
bool SimGpio::supplyWord(uint32_t* word) {
  *word = supply_;
  // *word already holds supply_, so a missing root or file keeps the setting.
  const std::string path = kvdPath("/sim/gpio.supply");
  FILE* file = root().empty() ? nullptr : fopen(path.c_str(), "re");
  if (!file) return true;
  char text[32] = {};
  const bool read = fgets(text, sizeof text, file) != nullptr;
  fclose(file);
  // An empty file keeps the setting rather than making the request fail.
  if (!read) return true;
  char* end = nullptr;
  const unsigned long value = strtoul(text, &end, 0);
  if (end == text) return false;  // "fail" or anything else that is no number
  *word = static_cast<uint32_t>(value);
  return true;
}

int SimGpio::open() {
  std::lock_guard guard(mutex_);
  if (!present_) {
    record("open -> -1");
    errno = ENOENT;
    return -1;
  }
  // A real descriptor stands for the device, so that close(2) and descriptor numbers behave.
  const int fd = eventfd(0, EFD_CLOEXEC);
  if (fd < 0) return -1;
  // Only descriptors listed here are accepted by handle and close.
  open_.push_back(fd);
  record("open");
  return fd;
}

int SimGpio::close(int fd) {
  std::lock_guard guard(mutex_);
  auto it = std::find(open_.begin(), open_.end(), fd);
  // An unknown descriptor gets EBADF and is not passed to ::close.
  if (it == open_.end()) {
    errno = EBADF;
    return -1;
  }
  open_.erase(it);
  record("close");
  return ::close(fd);
}

int SimGpio::request(int fd, unsigned long request, unsigned long argument) {
  uint32_t before, after;
  int rc;
  OutputObserver observer;
  {
    std::lock_guard guard(mutex_);
    // The output word is sampled before and after handle, under the same lock, so the observer
    // sees exactly the change this request made.
    before = outputs_;
    rc = handle(fd, request, argument);
    after = outputs_;
    // The observer is copied under the lock so it can be called after the lock is released.
    observer = observer_;
  }
  // Outside the device's lock: the observer drives other simulations.
  if (observer && before != after) {
    // The observer may change errno, so the value handle left is restored for the caller.
    const int savedErrno = errno;
    observer(before, after);
    errno = savedErrno;
  }
  return rc;
}

void SimGpio::setOutputObserver(OutputObserver observer) {
  std::lock_guard guard(mutex_);
  observer_ = std::move(observer);
}

int SimGpio::handle(int fd, unsigned long request, unsigned long argument) {
  if (std::find(open_.begin(), open_.end(), fd) == open_.end()) {
    errno = EBADF;
    return -1;
  }
  // Which driver knows the request: the legacy one only its LED word and the probe.
  const bool legacyRequest = request == kGpioLegacyLed || request == kGpioProbe;
  // With legacy_ set only legacy-led and probe are known; otherwise every other request is. A set
  // request on a legacy device therefore gives known false and fails with ENOTTY.
  const bool known = legacy_ ? legacyRequest : !legacyRequest;
  // The failure point is only looked up for a known request.
  const bool ok = known && !failPoint(failPointOf(request));
  const int rc = ok ? 0 : -1;
  // argument is a plain value for the legacy LED request and a pointer to the caller's record for
  // every other request.
  void* pointer = reinterpret_cast<void*>(argument);

  switch (request) {
    case kGpioLegacyLed:
      if (ok) legacyLed_ = static_cast<uint32_t>(argument);
      record("legacy-led %#lx -> %d", argument, rc);
      break;
    case kGpioProbe:
      if (ok) *static_cast<uint32_t*>(pointer) = 1;
      record("probe -> %d", rc);
      break;
    case kGpioLineInfo: {
      auto* words = static_cast<uint32_t*>(pointer);
      if (ok) {
        words[0] = lineMask_;
        record("line-info mask=%#x -> 0", lineMask_);
      } else {
        record("line-info -> -1");
      }
      break;
    }
    case kGpioDriverInfo:
      if (ok) {
        *static_cast<uint32_t*>(pointer) = 0x10002;
        record("driver-info %#x -> 0", 0x10002);
      } else {
        record("driver-info -> -1");
      }
      break;
    case kGpioSetBits:
    case kGpioClearBits: {
      // The bits are read even on failure so that the log line shows them.
      const uint32_t bits = *static_cast<const uint32_t*>(pointer);
      // With outputs 0x5, setting 0x2 gives 0x7, and clearing 0x4 then gives 0x3.
      if (ok) outputs_ = request == kGpioSetBits ? outputs_ | bits : outputs_ & ~bits;
      record("%s %#x -> %d", request == kGpioSetBits ? "set" : "clear", bits, rc);
      break;
    }
    case kGpioPattern: {
      const auto& p = *static_cast<const GpioPattern*>(pointer);
      if (ok) {
        if (p.patternMask == 0) {
          lines_ = (lines_ & ~p.target) | (p.pattern & p.target);
          blinking_ &= ~p.target;
        } else if (p.repeat) {
          blinking_ |= p.target;
        }
      }
      record("pattern target=%#x value=%#x mask=%#x repeat=%u step=%u -> %d", p.target, p.pattern,
             p.patternMask, p.repeat, p.stepMs, rc);
      break;
    }
    case kGpioPortRecord: {
      const auto& r = *static_cast<const GpioPortRecord*>(pointer);
      // Port example: group 0 at 0x1f with word 0 = 0x3 and word 2 = 0x1 becomes (0x1f & ~0x3) |
      // (0x1 & 0x3) = 0x1d.
      if (ok) {
        // Words 0 and 2 change the lines of ports 0..4, words 1 and 3 those of ports 5 on.
        for (int group = 0; group < 2; ++group)
          portLines_[group] =
              (portLines_[group] & ~r.word[group]) | (r.word[group + 2] & r.word[group]);
        // A zero LED bank word leaves the last bank unchanged.
        if (r.word[5] != 0) ledBank_ = r.word[5];
      }
      record("port %#x %#x %#x %#x %#x %#x %#x %#x %#x -> %d", r.word[0], r.word[1], r.word[2],
             r.word[3], r.word[4], r.word[5], r.word[6], r.word[7], r.word[8], rc);
      break;
    }
    case kGpioDisplay: {
      const auto& p = *static_cast<const GpioPattern*>(pointer);
      // Only the text word is kept; the pattern fields appear only in the log line.
      if (ok) display_ = p.target;
      record("display \"%s\" %#x value=%#x mask=%#x repeat=%u step=%u -> %d",
             displayChars(p.target).c_str(), p.target, p.pattern, p.patternMask, p.repeat, p.stepMs,
             rc);
      break;
    }
    case kGpioSupply: {
      uint32_t word = 0;
      // supplyWord is not called when the request already failed.
      const bool have = ok && supplyWord(&word);
      if (have) {
        *static_cast<uint32_t*>(pointer) = word;
        record("supply %#x -> 0", word);
      } else {
        record("supply -> -1");
        // This returns before the common errno step below, so it sets errno itself: EIO for a
        // known request whose failure point or supply file failed, ENOTTY otherwise.
        errno = known ? EIO : ENOTTY;
        return -1;
      }
      break;
    }
    case kGpioCounter:
      if (ok) {
        // Ticks of 10 ms from the monotonic clock, so a test can compare them with the log
        // timestamps.
        const uint64_t ticks = static_cast<uint64_t>(monotonicMs() / 10);
        // memcpy copies the eight bytes without requiring the caller's buffer to be aligned for
        // uint64_t.
        memcpy(pointer, &ticks, sizeof ticks);
        record("counter %llu -> 0", static_cast<unsigned long long>(ticks));
      } else {
        record("counter -> -1");
      }
      break;
    default:
      // An unlisted request code fails with ENOTTY whatever the driver generation.
      record("request %#lx -> -1", request);
      errno = ENOTTY;
      return -1;
  }
  // A failed request still reaches here with its log line written and its state untouched; errno
  // is EIO for an armed failure point and ENOTTY for a request of the other driver generation.
  if (!ok) errno = known ? EIO : ENOTTY;
  return rc;
}

}  // namespace platform
