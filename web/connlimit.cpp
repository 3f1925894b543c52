/*
 * Keeps a registry of connection tasks behind one mutex, each entry holding its request progress
 * and the tick its current wait began. Admission counts the entries that are neither leaving nor
 * closing. At the limit it marks the longest-waiting idle entry as leaving, else the
 * longest-waiting in-header one, and posts the give-way message only after the lock is released.
 * Register, hand-over and progress keep the entries current, and unregister wakes any admissions
 * waiting at the task bound.
 */
#include "web/connlimit.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "runtime/task.h"
#include "runtime/tick.h"
#include "web/httpconn.h"

namespace {

struct Entry {
  HttpConn* connection;
  HttpProgress progress;
  int64_t since;   // tick when the current request's wait began
  bool leaving;    // told to quit: no longer counted
};

std::mutex registryLock;
std::condition_variable registryShrank;  // an entry left the registry
int roomWaiters = 0;                      // admissions waiting at the task bound (guarded)
int roomWaitMs = kHttpTaskRoomWaitMs;     // guarded
// A function-local static, built on its first use.
std::vector<Entry>& registry() {
  static std::vector<Entry> entries;
  return entries;
}

// Linear search; the pointer is good only under the lock, since a push_back or erase may move the
// entries.
Entry* find(HttpConn* connection) {
  for (Entry& entry : registry())
    if (entry.connection == connection) return &entry;
  return nullptr;
}

// Whether the entry counts against the connection limit.
bool counts(const Entry& entry) { return !entry.leaving && entry.progress != kHttpClosing; }

// The entry that has waited longest at the progress, among those not leaving.
Entry* oldestAt(HttpProgress progress) {
  // Only entries whose task id is positive can be picked, because that id is where the message
  // goes; on equal ticks the earlier registry entry wins.
  Entry* oldest = nullptr;
  for (Entry& entry : registry())
    if (!entry.leaving && entry.progress == progress && entry.connection->id() > 0 &&
        (!oldest || entry.since < oldest->since))
      oldest = &entry;
  return oldest;
}

}  // namespace

bool httpAdmitConnection() {
  int leaving = -1;
  {
    std::unique_lock guard(registryLock);
    // At the task bound the tasks that gave way or are closing end in a moment: wait for one.
    if (registry().size() >= static_cast<size_t>(kHttpMaxTasks)) {
      ++roomWaiters;
      // The predicate is checked again on every wakeup, so a spurious wakeup does not admit.
      const bool room = registryShrank.wait_for(guard, std::chrono::milliseconds(roomWaitMs), [] {
        return registry().size() < static_cast<size_t>(kHttpMaxTasks);
      });
      --roomWaiters;
      if (!room) return false;
    }
    // With the limit at 16, 15 counted entries admit at once, while 16 need a victim.
    const auto staying = std::count_if(registry().begin(), registry().end(), counts);
    if (staying < kHttpMaxConnections) return true;
    Entry* victim = oldestAt(kHttpIdle);
    if (!victim) victim = oldestAt(kHttpInHeader);
    if (!victim) return false;
    // Marking the entry drops it from counts at once, so the next admission does not pick it
    // again.
    victim->leaving = true;
    leaving = victim->connection->id();
  }
  TaskMessage giveWay;
  giveWay.flags = kMsgHttpGiveWay;
  sendToTaskById(leaving, giveWay);
  return true;
}

void setHttpTaskRoomWait(int milliseconds) {
  std::lock_guard guard(registryLock);
  roomWaitMs = milliseconds;
}

int httpTaskRoomWaiters() {
  std::lock_guard guard(registryLock);
  return roomWaiters;
}

bool httpConnGiveWay(HttpConn* connection) {
  std::lock_guard guard(registryLock);
  Entry* entry = find(connection);
  if (!entry) return true;
  // Only a task past its header stays; an idle or in-header task must end.
  if (entry->progress != kHttpPastHeader) return true;
  entry->leaving = false;
  return false;
}

void httpConnRegister(HttpConn* connection) {
  std::lock_guard guard(registryLock);
  if (!find(connection)) registry().push_back({connection, kHttpIdle, tickCount(), false});
}

void httpConnHandOver(HttpConn* previous, HttpConn* successor) {
  std::lock_guard guard(registryLock);
  if (Entry* entry = find(previous)) {
    entry->connection = successor;
    entry->progress = kHttpIdle;
    entry->since = tickCount();
  } else if (!find(successor)) {
    registry().push_back({successor, kHttpIdle, tickCount(), false});
  }
}

void httpConnUnregister(HttpConn* connection) {
  {
    std::lock_guard guard(registryLock);
    // Removes every matching entry, and nothing when there is none.
    std::erase_if(registry(), [connection](const Entry& e) { return e.connection == connection; });
  }
  registryShrank.notify_all();
}

void httpConnProgress(HttpConn* connection, HttpProgress progress) {
  std::lock_guard guard(registryLock);
  Entry* entry = find(connection);
  if (!entry || entry->progress == progress) return;
  entry->progress = progress;
  // Only kHttpIdle restarts the tick, so an in-header entry is ranked by when it became idle.
  if (progress == kHttpIdle) entry->since = tickCount();
}

int httpConnCount() {
  std::lock_guard guard(registryLock);
  return static_cast<int>(std::count_if(registry().begin(), registry().end(), counts));
}

int httpConnCountAt(HttpProgress progress) {
  std::lock_guard guard(registryLock);
  return static_cast<int>(std::count_if(
      registry().begin(), registry().end(),
      [progress](const Entry& entry) { return !entry.leaving && entry.progress == progress; }));
}
