/*
 * Keeps a mutex-guarded list of armed failure points, each with the failures left and the passes
 * to let through first. failPoint consumes an entry by name, armFailPoint replaces any entry of
 * that name, and the file loader arms one entry per parsed line. An atomic flag mirrors whether
 * the list is non-empty, so a check while nothing is armed never takes the lock.
 */
#include "platform/failpoint.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace platform {
namespace {

struct Armed {
  std::string name;
  int count = 0;  // failures left; < 0 fails for ever
  int skip = 0;   // passes that succeed first
};

std::mutex lock;
std::vector<Armed> armed;  // guarded by lock
std::atomic<bool> anyArmed{false};

}  // namespace

bool failPoint(const char* name) {
  if (!anyArmed.load(std::memory_order_acquire)) return false;
  std::lock_guard guard(lock);
  for (auto it = armed.begin(); it != armed.end(); ++it) {
    if (it->name != name) continue;
    if (it->skip > 0) {
      --it->skip;
      return false;
    }
    // A positive count is spent one failure per pass, and the entry is removed at zero; a negative
    // count never reaches zero and keeps failing.
    if (it->count > 0 && --it->count == 0) {
      armed.erase(it);
      anyArmed.store(!armed.empty(), std::memory_order_release);
    }
    return true;
  }
  return false;
}

void armFailPoint(const char* name, int count, int skip) {
  std::lock_guard guard(lock);
  std::erase_if(armed, [name](const Armed& a) { return a.name == name; });
  // A count of 0 only disarms the name; a negative skip is treated as none.
  if (count != 0) armed.push_back({name, count, skip < 0 ? 0 : skip});
  anyArmed.store(!armed.empty(), std::memory_order_release);
}

void disarmFailPoints() {
  std::lock_guard guard(lock);
  armed.clear();
  anyArmed.store(false, std::memory_order_release);
}

int armFailPointsFromFile(const char* path) {
  FILE* file = fopen(path, "re");
  if (!file) return -errno;
  char line[160];
  int points = 0;
  while (fgets(line, sizeof line, file)) {
    line[strcspn(line, "#\r\n")] = '\0';
    char name[64];
    int count = 1;
    int skip = 0;
    if (sscanf(line, "%63s %d %d", name, &count, &skip) < 1) continue;
    armFailPoint(name, count, skip);
    ++points;
  }
  fclose(file);
  return points;
}

}  // namespace platform
