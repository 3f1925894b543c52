/*
 * Simulates numbered button devices as named pipes under the simulation root, answering the
 * daemon's open and request calls and letting tests inject presses. open maps "/dev/button<n>"
 * through kvdPath, checks bit n of the mask, makes the FIFO and keeps a read-write descriptor per
 * button in writeEnd_; press later writes through that descriptor. One mutex guards the mask, the
 * remembered thresholds record, the write ends and the in-memory log, and record and maskLocked
 * expect it held. writeEnd_ is set to -1 only by the first open, so reset and press test
 * writeEndsInit_ before reading it.
 */
#include "platform/sim/buttons.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/paths.h"
#include "platform/sim/log.h"

namespace platform {

namespace {

// Upper bound on button numbers, matching the 32 slots of writeEnd_ and the 32 bits of the mask.
constexpr int kMaxButtons = 32;

// The number n of "/dev/button<n>", or -1 for any other path (the unnumbered node included).
int buttonNumber(const char* path) {
  constexpr const char* kPrefix = "/dev/button";
  const size_t prefix = strlen(kPrefix);
  if (strncmp(path, kPrefix, prefix) != 0) return -1;
  const char* digits = path + prefix;
  // Requires a digit right after the prefix and at most two characters: "/dev/button7" and
  // "/dev/button31" go on, while "/dev/button" and "/dev/button123" return -1 here.
  if (*digits < '0' || *digits > '9' || strlen(digits) > 2) return -1;
  char* end = nullptr;
  const long n = strtol(digits, &end, 10);
  // strtol stops at the first non-digit, so "/dev/button3x" leaves end on 'x' and is refused;
  // "/dev/button40" parses but fails the kMaxButtons bound.
  return *end == '\0' && n < kMaxButtons ? static_cast<int>(n) : -1;
}

}  // namespace

SimButtons& simButtons() {
  // Allocated once and never deleted, so the object stays usable during static destruction.
  static SimButtons* buttons = new SimButtons;
  return *buttons;
}

void SimButtons::reset() {
  std::lock_guard guard(mutex_);
  // Before the first open the array has not been set to -1, so it is only touched after
  // writeEndsInit_.
  if (writeEndsInit_) {
    for (int& fd : writeEnd_) {
      if (fd >= 0) ::close(fd);
      // Marking the slot -1 makes the next open of that button create a new write end on the
      // existing pipe.
      fd = -1;
    }
  }
  // The default mask 1 exposes only /dev/button0.
  mask_ = 1;
  thresholds_ = {};
  log_.clear();
}

void SimButtons::setMask(uint32_t mask) {
  std::lock_guard guard(mutex_);
  mask_ = mask;
}

uint32_t SimButtons::mask() const {
  std::lock_guard guard(mutex_);
  return maskLocked();
}

uint32_t SimButtons::maskLocked() const {
  // Without a root there is no sim directory to read, so the mask set by tests applies.
  if (root().empty()) return mask_;
  FILE* file = fopen(kvdPath("/sim/buttons").c_str(), "re");
  if (!file) return mask_;
  char text[32] = {};
  const bool read = fgets(text, sizeof text, file) != nullptr;
  fclose(file);
  char* end = nullptr;
  // Base 0 accepts "5", "0x5" or "05"; an empty file or text without a leading number leaves end
  // at text, and the next line falls back to mask_.
  const unsigned long value = read ? strtoul(text, &end, 0) : 0;
  return read && end != text ? static_cast<uint32_t>(value) : mask_;
}

ButtonRecord SimButtons::thresholds() const {
  std::lock_guard guard(mutex_);
  return thresholds_;
}

int SimButtons::press(int button, const std::string& characters) {
  std::lock_guard guard(mutex_);
  if (button < 0 || button >= kMaxButtons || !writeEndsInit_ || writeEnd_[button] < 0) return -1;
  // The write end is non-blocking, so a pipe whose buffer is full makes write return -1 instead of
  // waiting.
  return static_cast<int>(::write(writeEnd_[button], characters.data(), characters.size()));
}

std::vector<std::string> SimButtons::logLines() const {
  std::lock_guard guard(mutex_);
  return log_;
}

// Called with mutex_ held.
void SimButtons::record(const char* format, ...) {
  char line[256];
  va_list args;
  va_start(args, format);
  // Lines longer than 255 characters are cut by vsnprintf.
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  // Past 10000 lines the in-memory log stops growing; simLog still writes every line to the file.
  if (log_.size() < 10000) log_.push_back(line);
  simLog("buttons", "%s", line);
}

int SimButtons::open(const char* path, int flags) {
  std::lock_guard guard(mutex_);
  if (!writeEndsInit_) {
    for (int& fd : writeEnd_) fd = -1;
    writeEndsInit_ = true;
  }
  const int n = buttonNumber(path);
  // The mask is read again on every open, so a changed sim/buttons file takes effect at the next
  // open; mask 0x5, for example, allows buttons 0 and 2 only.
  if (n < 0 || !(maskLocked() & (1u << n))) {
    record("open %s -> -1", path);
    errno = ENOENT;
    return -1;
  }
  const std::string mapped = kvdPath(path);
  struct stat st;
  // Anything that is not a FIFO at the mapped path is removed so that mkfifo can create the pipe
  // there.
  if (lstat(mapped.c_str(), &st) == 0 && !S_ISFIFO(st.st_mode)) unlink(mapped.c_str());
  mkdir(kvdPath("/dev").c_str(), 0755);
  // EEXIST means the pipe made by an earlier open is reused.
  if (mkfifo(mapped.c_str(), 0666) != 0 && errno != EEXIST) return -1;
  if (writeEnd_[n] < 0) {
    // O_RDWR on a FIFO never blocks; the end is kept for the life of the simulation.
    writeEnd_[n] = ::open(mapped.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (writeEnd_[n] < 0) return -1;
  }
  const int fd = ::open(mapped.c_str(), flags | O_CLOEXEC);
  record("open %s -> %s", path, fd >= 0 ? "0" : "-1");
  return fd;
}

int SimButtons::request(int fd, unsigned long request, ButtonRecord* record) {
  std::lock_guard guard(mutex_);
  struct stat st;
  // Only descriptors that refer to a FIFO count as button devices; any other descriptor gets
  // ENOTTY.
  if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
    errno = ENOTTY;
    return -1;
  }
  if (request == kButtonInfo) {
    record->word[0] = maskLocked();
    // this-> is needed because the parameter named record hides the member function.
    this->record("info mask=%#x -> 0", record->word[0]);
    return 0;
  }
  if (request == kButtonThresholds) {
    // The whole record is copied, so thresholds() returns every word of the last request.
    thresholds_ = *record;
    this->record("thresholds %#x %u %u %u %u -> 0", record->word[0], record->word[1],
                 record->word[2], record->word[3], record->word[4]);
    return 0;
  }
  this->record("request %#lx -> -1", request);
  errno = ENOTTY;
  return -1;
}

}  // namespace platform
