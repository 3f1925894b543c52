// What the benchmarks that run the daemon in the test bed share: the figure selection from the
// environment, /proc readings, and starting the daemon until it has set its address.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>

#include "testbed.h"

namespace bench {

// The device's address in the test bed (the bed's params.dat gives it).
inline constexpr const char* kDut = "198.51.100.1";

// Whether the group of figures is to run: KVD_BENCH_ONLY names groups, comma-separated, for a
// profile of one of them; unset runs every group.
inline bool wanted(const char* group) {
  const char* only = getenv("KVD_BENCH_ONLY");
  return !only || !*only || strstr(only, group) != nullptr;
}

// Whether the size is to run: KVD_BENCH_KIB keeps the figures to one size in KiB.
inline bool wantedSize(size_t size) {
  const char* kib = getenv("KVD_BENCH_KIB");
  return !kib || !*kib || strtoul(kib, nullptr, 10) == (size >> 10);
}

// A field of /proc/PID/status in KiB ("VmRSS", "VmHWM"; the count for "Threads"); -1 when it
// cannot be read.
inline long statusField(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  const std::string prefix = std::string(field) + ":";
  for (std::string line; std::getline(in, line);)
    if (line.rfind(prefix, 0) == 0) return strtol(line.c_str() + prefix.size(), nullptr, 10);
  return -1;
}

// The daemon's process: the started one when it is kvd itself, else its kvd descendant (should
// the namespace launcher fork rather than exec). -1 when none is found.
inline pid_t daemonProcess(pid_t started) {
  pid_t pid = started;
  for (int depth = 0; depth < 4 && pid > 0; ++depth) {
    if (testbed::readFile("/proc/" + std::to_string(pid) + "/comm") == "kvd\n") return pid;
    std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                           "/children");
    if (!(children >> pid)) return -1;
  }
  return -1;
}

// Starts the daemon with the extra environment and waits until it runs and has set its address
// on eth0; kvd gets its process (-1 when it cannot be found), which is printed for a profiler
// (perf record -g -p PID). False, with the reason printed under the benchmark's name, when the
// daemon did not get that far.
inline bool startDaemon(testbed::Testbed& bed, testbed::Daemon& daemon, const char* name,
                        pid_t& kvd, const std::map<std::string, std::string>& environment = {}) {
  const pid_t started = daemon.start(environment);
  if (started <= 0 || !daemon.waitForError("Master running on eth0", 20000)) {
    fprintf(stderr, "%s: the daemon did not start\n%s", name, daemon.errorText().c_str());
    return false;
  }
  kvd = daemonProcess(started);
  fprintf(stderr, "%s: the daemon's pid is %d\n", name, static_cast<int>(kvd));
  if (!testbed::eventually(
          [&] {
            std::string out;
            bed.run("dut", "ip -o -4 addr show dev eth0", &out);
            return out.find(std::string(kDut) + "/24") != std::string::npos;
          },
          10000)) {
    fprintf(stderr, "%s: the daemon did not set its address\n", name);
    return false;
  }
  return true;
}

}  // namespace bench
