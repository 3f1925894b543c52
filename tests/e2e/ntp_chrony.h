// chronyd as the NTP server of an end-to-end test: run in the foreground in the peer namespace of
// a test bed, serving its own clock at stratum 8 to anybody, never touching the machine's clock
// (-x), with every file it writes in a directory under the test's root.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "testbed.h"

namespace testbed {

// Starts chronyd in the peer namespace with its configuration, pid, drift and log files under
// <root>/chrony; its output goes to <root>/chrony/chronyd.log. Returns its pid once it listens
// on UDP port 123 (within 10 s), else -1 (what was started is ended by the bed).
inline pid_t startChronyServer(Testbed& bed) {
  const std::string dir = bed.path("/chrony");
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/chrony.conf", std::ios::trunc)
      << "local stratum 8\n"
      << "allow\n"
      << "cmdport 0\n"
      << "pidfile " << dir << "/chronyd.pid\n"
      << "driftfile " << dir << "/chrony.drift\n"
      << "dumpdir " << dir << "\n"
      << "logdir " << dir << "\n";
  const pid_t pid = bed.spawn("peer", "exec chronyd -x -d -u root -f " + dir + "/chrony.conf",
                              dir + "/chronyd.log");
  if (pid < 0) return -1;
  const bool listening = eventually(
      [&] {
        std::string sockets;
        bed.run("peer", "ss -Hlun 'sport = :123'", &sockets);
        return !sockets.empty();
      },
      10000);
  return listening ? pid : -1;
}

}  // namespace testbed
