// snmptrapd in the peer namespace of a test bed, its files (snmptrapd.conf, traps.log with one
// entry per trap, -On -Ot) in a directory of the test's root.
#pragma once

#include <string>

#include "testbed.h"

namespace traprx {

// Starts snmptrapd on address:162 of the peer namespace with its files in dir and waits until it
// listens; whether it does.
inline bool start(testbed::Testbed& bed, const std::string& dir, const std::string& address) {
  if (bed.run("peer", "mkdir -p " + dir + " && echo 'disableAuthorization yes' > " + dir +
                          "/snmptrapd.conf") != 0)
    return false;
  if (bed.spawn("peer",
                "exec env MIBS= SNMP_PERSISTENT_DIR=" + dir + " snmptrapd -f -Lf " + dir +
                    "/traps.log -C -c " + dir + "/snmptrapd.conf -On -Ot udp:" + address + ":162",
                dir + "/snmptrapd.out") <= 0)
    return false;
  return testbed::eventually(
      [&] {
        std::string sockets;
        bed.run("peer", "ss -Huln", &sockets);
        return sockets.find(address + ":162 ") != std::string::npos;
      },
      10000);
}

}  // namespace traprx
