/*
 * Runs the single remote syslog client. start() reads the settings through an installable source,
 * publishes a new instance by compare-exchange and connects it; stopSysLog and restartSysLog stop
 * it, unpublish it and free it. Each instance's mutex is taken in start and released only by a
 * successful connect. The run information and the settings source live in process-wide atomics
 * that main fills before the first start, and every line reads the settings anew.
 */
#include "runtime/syslog.h"

#include <errno.h>
#include <sched.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "runtime/task.h"
#include "runtime/tick.h"

namespace {

// Written in angle brackets at the head of every datagram as the syslog priority field.
constexpr int kPriority = 133;
// The source position that the announcement lines carry.
constexpr const char* kAnnounceFile = "udp.cpp";
constexpr int kAliveLine = 564;
constexpr int kStoppedLine = 529;

// start publishes by compare-exchange, so when two starts race only one instance stays published
// and the other is deleted.
std::atomic<SysLog*> current{nullptr};
// Remembered so that a start without an interface, as from restartSysLog, uses the one given
// before.
std::atomic<NetInterfaceBase*> startInterface{nullptr};

std::atomic<int> runKickOff{-1};
std::atomic<int> runCrashes{0};
std::atomic<bool> runCleanStop{true};

std::atomic<void (*)(SysLogSettings&)> settingsSource{nullptr};

// Appends to the line at *used, keeping the count within the buffer.
void advance(int printed, size_t size, size_t* used) {
  // snprintf and strftime can report more than was stored, so the count is clamped to the
  // terminator: with size 1024, used 1000 and printed 50, used becomes 1023, not 1050. A negative
  // or zero result leaves it unchanged.
  if (printed > 0) *used = std::min(*used + static_cast<size_t>(printed), size - 1);
}

}  // namespace

void setSysLogRunInfo(const SysLogRunInfo& info) {
  runKickOff.store(info.kickOff);
  runCrashes.store(info.crashes);
  runCleanStop.store(info.cleanStop);
}

SysLogRunInfo sysLogRunInfo() {
  return {runKickOff.load(), runCrashes.load(), runCleanStop.load()};
}

void setSysLogSettingsSource(void (*fill)(SysLogSettings& out)) { settingsSource.store(fill); }

SysLogSettings sysLogSettings() {
  SysLogSettings settings;
  if (auto fill = settingsSource.load()) fill(settings);
  return settings;
}

SysLog* sysLog() { return current.load(); }

SysLog::SysLog(NetInterfaceBase* iface) : connection(nullptr, iface, -1) {
  pthread_mutex_init(&mutex_, nullptr);
  line_[0] = '\0';
}

SysLog::~SysLog() { pthread_mutex_destroy(&mutex_); }

int SysLog::start(NetInterfaceBase* iface) {
  if (iface) startInterface.store(iface);
  // Checked before any instance is built; the compare-exchange below catches a start that slips in
  // between.
  if (SysLog* running = current.load()) {
    fprintf(stderr, "%s is %p alreday running?!\n", "start", static_cast<void*>(running));
    return 0;
  }
  const SysLogSettings settings = sysLogSettings();
  if (!settings.on) return 0;
  const std::string& serverText = settings.server;
  NetAddress server;
  if (!server.fromText(serverText.c_str()) || !server.isSet()) return 0;
  const int port = settings.port;

  auto* instance = new SysLog(startInterface.load());
  // Held until the connect succeeds: nobody writes before the client is alive.
  pthread_mutex_lock(&instance->mutex_);
  fprintf(stderr, "SysLog initial lock task:%s...\n", currentTaskName());
  SysLog* expected = nullptr;
  if (!current.compare_exchange_strong(expected, instance)) {
    // Another thread started a client meanwhile.
    fprintf(stderr, "%s is %p alreday running?!\n", "start", static_cast<void*>(expected));
    pthread_mutex_unlock(&instance->mutex_);
    delete instance;
    return 0;
  }
  fprintf(stderr, "SysLog::%s %p is running...\n", "start", static_cast<void*>(instance));
  if (!instance->connect(server, port)) {
    fprintf(stderr, "Connecting SysLog %s:%d failed?!\n", serverText.c_str(), port);
    // Unpublished first, so that nobody reaches the instance any more; then its lock, still
    // held from above, is released before it goes.
    expected = instance;
    current.compare_exchange_strong(expected, nullptr);
    pthread_mutex_unlock(&instance->mutex_);
    delete instance;
  }
  // Returns 0 whether or not a client came up; callers find the running one through sysLog().
  return 0;
}

int SysLog::connect(const NetAddress& server, int port) {
  int ok = connection.open(AF_INET, SOCK_DGRAM);
  if (ok) {
    connection.setNonBlocking();
    connection.setReuseAddr();
    connection.peer.assign(server);
    const int family = server.sa.sa_family;
    // Only an IPv4 or IPv6 peer gets the port and a connect; any other family fails like a failed
    // open.
    if (family == AF_INET || family == AF_INET6) {
      connection.peer.setPort(port);
      ok = connection.connect(-1);
    } else {
      ok = 0;
    }
  }
  if (!ok) {
    fprintf(stderr, "Connecting SysLog -> %s:%d fd:%d failed?!\n", server.str(), port,
            connection.fd);
    connection.close();
    return 0;
  }
  // The holder is cleared and the lock from start released before alive_ is set, so a writer that
  // sees alive never finds the lock still held by start.
  holder_.store(0);
  pthread_mutex_unlock(&mutex_);
  alive_.store(true);
  fprintf(stderr, "Connecting SysLog -> %s:%d fd:%d done\n", server.str(), port, connection.fd);

  const SysLogSettings settings = sysLogSettings();
  char text[512];
  snprintf(text, sizeof text, "I'm %s@%s alive:%d,%d (%d)%c [%d.%d.%d %s]...\n",
           settings.productName.c_str(), settings.deviceAddress.c_str(), runKickOff.load(),
           settings.life, runCrashes.load(), runCleanStop.load() ? ' ' : '!',
           static_cast<int>(settings.version), static_cast<int>(settings.release),
           static_cast<int>(settings.subrelease), "");
  // Goes through the normal write path, which takes the lock released just above.
  write(kAnnounceFile, kAliveLine, text);
  return 1;
}

int SysLog::lock() {
  for (;;) {
    const int result = pthread_mutex_trylock(&mutex_);
    if (result == 0) {
      holder_.store(getpid());
      return 1;
    }
    if (result != EBUSY) return 0;
    const int holder = holder_.load();
    // holder_ stays 0 while start holds the lock before connecting, so callers in that window keep
    // retrying rather than report a deadlock.
    if (holder != 0 && holder == getpid()) {
      fprintf(stderr, "ERROR SysLog alive:%d recursive deadlock task:%s pid:%d!?\n",
              alive_.load() ? 1 : 0, currentTaskName(), holder);
      return 0;
    }
    // Without an owner task the thread only yields before the next try.
    if (connection.owner)
      connection.owner->wait(10, -1);
    else
      sched_yield();
  }
}

int SysLog::skip(const char* file, int line) const {
  fprintf(stderr, "SysLog::%s not alive:%d or locked by me, skip %s:%d\n", "write",
          alive_.load() ? 1 : 0, file, line);
  return 0;
}

int SysLog::write(const char* file, int line, const char* text) {
  // Everything that takes other locks is read before the line lock: no lock is taken while it
  // is held.
  if (!alive_.load()) return skip(file, line);
  const std::string address = sysLogSettings().deviceAddress;
  const time_t now = time(nullptr);
  tm local;
  localtime_r(&now, &local);
  const int64_t ticks = tickCount();
  // Threads outside any task get -1 from currentTaskId; the line shows 0 for them.
  const int taskId = std::max(currentTaskId(), 0);
  if (!lock()) return skip(file, line);

  size_t used = 0;
  advance(snprintf(line_, sizeof line_, "<%d>", kPriority), sizeof line_, &used);
  advance(static_cast<int>(strftime(line_ + used, sizeof line_ - used, "%h %e %T ", &local)),
          sizeof line_, &used);
  // The uptime splits into whole and hundredths: 12345 ticks print as "    123.45".
  advance(snprintf(line_ + used, sizeof line_ - used, "%s %18s[%4d]:%3d:%7u.%02u| %s",
                   address.c_str(), file, line, taskId, static_cast<unsigned>(ticks / 100),
                   static_cast<unsigned>(ticks % 100), text),
          sizeof line_, &used);

  // used counts the text without its terminator, so the datagram carries no trailing NUL.
  const int result = connection.send(line_, static_cast<int>(used), false);
  if (result > 0) ++sent_;
  holder_.store(0);
  pthread_mutex_unlock(&mutex_);
  return result;
}

int SysLog::stop() {
  fprintf(stderr, "%s syslog:%p alive:%d\n", "stop", static_cast<void*>(this),
          alive_.load() ? 1 : 0);
  if (!alive_.load()) {
    fprintf(stderr, "%s syslog:%p not alive:?!\n", "stop", static_cast<void*>(this));
    return 0;
  }
  char text[256];
  snprintf(text, sizeof text, "I'm %s stopped", sysLogSettings().productName.c_str());
  write(kAnnounceFile, kStoppedLine, text);
  // Cleared only after the stopped line, because write drops lines once alive_ is false.
  alive_.store(false);
  return 1;
}

void stopSysLog() {
  SysLog* instance = current.load();
  // Only a stop that returns 1 frees the instance, and only the caller whose compare-exchange
  // removes it deletes it.
  if (instance && instance->stop() == 1) {
    SysLog* expected = instance;
    if (current.compare_exchange_strong(expected, nullptr)) delete instance;
  }
  current.store(nullptr);
}

void restartSysLog(const char* paramName) {
  SysLog* instance = current.load();
  fprintf(stderr, "%s syslogd:%p doRestart by %s\n", "resetModified",
          static_cast<void*>(instance), paramName ? paramName : "");
  if (instance && instance->stop() == 1) {
    SysLog* expected = instance;
    if (current.compare_exchange_strong(expected, nullptr)) delete instance;
  }
  // Starts anew even when no client ran or the stop failed, on the interface remembered from the
  // last start.
  SysLog::start();
}
