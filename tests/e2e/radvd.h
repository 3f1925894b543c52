// radvd as the IPv6 router of an end-to-end test: run in the foreground in the peer namespace of a
// test bed, advertising fd42:6b76:64::/64 on peer0 several times a second, with its configuration,
// pid file and log under the test's root.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "testbed.h"

namespace testbed {

// The prefix radvd advertises, as the kernel's addresses in it begin.
inline constexpr const char* kAdvertisedPrefix = "fd42:6b76:64:";

// Starts radvd in the peer namespace (which forwards IPv6 for it) with its files under
// <root>/radvd; its log is <root>/radvd/radvd.log. The home-agent flag allows intervals below
// radvd's usual minimum of 3 s, so a device hears an advertisement within 0.2 s of its link
// coming up; hosts ignore that flag. Returns the pid once radvd has written its pid file (within
// 10 s), else -1 (what was started is ended by the bed).
inline pid_t startRadvd(Testbed& bed) {
  const std::string dir = bed.path("/radvd");
  std::filesystem::create_directories(dir);
  if (bed.run("peer", "sysctl -qw net.ipv6.conf.all.forwarding=1") != 0) return -1;
  std::ofstream(dir + "/radvd.conf", std::ios::trunc)
      << "interface peer0 {\n"
      << "  AdvSendAdvert on;\n"
      << "  MinRtrAdvInterval 0.1;\n"
      << "  MaxRtrAdvInterval 0.2;\n"
      << "  AdvHomeAgentFlag on;\n"
      << "  prefix fd42:6b76:64::/64 { AdvOnLink on; AdvAutonomous on; };\n"
      << "};\n";
  const std::string log = dir + "/radvd.log";
  const pid_t pid = bed.spawn("peer",
                              "exec radvd -n -m logfile -l " + log + " -C " + dir +
                                  "/radvd.conf -p " + dir + "/radvd.pid",
                              log);
  if (pid < 0) return -1;
  const bool running = eventually([&] { return !readFile(dir + "/radvd.pid").empty(); }, 10000);
  return running ? pid : -1;
}

}  // namespace testbed
