// The daemon's NTP client against servers in the peer namespace: chronyd sets the (simulated)
// clock; a server whose replies the client must refuse sets nothing and is asked again 15 s later.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ntp_chrony.h"
#include "testbed.h"

namespace {

using testbed::Daemon;
using testbed::Testbed;

// The seconds of every settimeofday line of the simulated clock's log.
std::vector<long long> clockSettings(const Testbed& bed) {
  std::vector<long long> seconds;
  std::istringstream lines(testbed::readFile(bed.path("/sim/clock.log")));
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("settimeofday ", 0) == 0) seconds.push_back(std::atoll(line.c_str() + 13));
  return seconds;
}

TEST(NtpDaemon, ChronyInThePeerSetsTheClock) {
  if (!testbed::available()) GTEST_SKIP() << "needs root and network namespaces";
  Testbed bed("dyr-6004");
  ASSERT_TRUE(bed.ok());
  bed.writeParams({{"ntp", "on"}, {"ntp_server", "198.51.100.2"}, {"ntp_tzone", "MART"}});
  ASSERT_GT(testbed::startChronyServer(bed), 0)
      << testbed::readFile(bed.path("/chrony/chronyd.log"));

  Daemon daemon(bed);
  daemon.setResolvConf("nameserver 198.51.100.2\n");
  ASSERT_GT(daemon.start(), 0);
  ASSERT_TRUE(testbed::eventually([&] { return !clockSettings(bed).empty(); }, 20000))
      << daemon.errorText() << testbed::readFile(bed.path("/chrony/chronyd.log"));
  const long long set = clockSettings(bed).front();
  EXPECT_LE(std::llabs(set - static_cast<long long>(time(nullptr))), 2);
  EXPECT_EQ(daemon.errorText().find("setenv(TZ"), std::string::npos);
}

// The SNTP server of the peer: answers the n-th request with the n-th reply of its list (none
// past its end) and logs "request <n> <seconds since the previous one>" for each.
constexpr const char* kScriptedServer = R"(
import socket, struct, sys, time
def reply(first, stratum, transmit, size=48):
    packet = bytearray(48)
    packet[0] = first
    packet[1] = stratum
    packet[40:44] = struct.pack('>I', transmit)
    return bytes(packet[:size]) + bytes(max(0, size - 48))
now = int(time.time()) + 2208988800
replies = [reply(0x24, 2, now, 47), reply(0x24, 0, now)]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(('198.51.100.2', 123))
print('ready', flush=True)
previous = None
for n in range(len(replies) + 1):
    data, peer = s.recvfrom(512)
    at = time.monotonic()
    print('request %d %.1f' % (n, at - previous if previous else 0), flush=True)
    previous = at
    if n < len(replies):
        s.sendto(replies[n], peer)
)";

TEST(NtpDaemon, RefusedRepliesSetNothingAndTheNextRequestComes15sLater) {
  if (!testbed::available()) GTEST_SKIP() << "needs root and network namespaces";
  Testbed bed("dyr-6004");
  ASSERT_TRUE(bed.ok());
  bed.writeParams({{"ntp", "on"}, {"ntp_server", "198.51.100.2"}});
  const std::string script = bed.path("/sntp_server.py");
  std::ofstream(script) << kScriptedServer;
  const std::string log = bed.path("/sntp_server.log");
  ASSERT_GT(bed.spawn("peer", "exec /usr/bin/python3 " + script, log), 0);
  ASSERT_TRUE(testbed::eventually(
      [&] { return testbed::readFile(log).find("ready") != std::string::npos; }, 10000))
      << testbed::readFile(log);

  Daemon daemon(bed);
  daemon.setResolvConf("nameserver 198.51.100.2\n");
  ASSERT_GT(daemon.start(), 0);
  // 47 bytes, then stratum 0, 15 s apart, then the third request (the client's check of every
  // refused kind has its in-process test); loose bounds, as CI runs this under the sanitizers on
  // two cores.
  ASSERT_TRUE(testbed::eventually(
      [&] { return testbed::readFile(log).find("request 2 ") != std::string::npos; }, 90000))
      << testbed::readFile(log) << daemon.errorText();
  std::istringstream lines(testbed::readFile(log));
  int requests = 0;
  for (std::string line; std::getline(lines, line);) {
    int n = -1;
    double gap = 0;
    if (sscanf(line.c_str(), "request %d %lf", &n, &gap) != 2) continue;
    ++requests;
    if (n == 0) continue;
    EXPECT_GE(gap, 14.0) << line;
    EXPECT_LE(gap, 25.0) << line;
  }
  EXPECT_EQ(requests, 3);
  EXPECT_TRUE(clockSettings(bed).empty()) << testbed::readFile(bed.path("/sim/clock.log"));
}

}  // namespace
