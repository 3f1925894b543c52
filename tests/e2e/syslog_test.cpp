// The daemon announces itself to a syslog server in the peer namespace when params.dat configures
// one, and says goodbye at the orderly stop.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "testbed.h"

namespace {

using testbed::Daemon;
using testbed::Testbed;

constexpr int kSyslogPort = 5514;

// A UDP socket bound to the syslog port in the namespace; -1 on failure.
int udpReceiverIn(const std::string& ns) {
  int fd = -1;
  std::thread creator([&] {
    const int nsFd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (nsFd >= 0 && setns(nsFd, CLONE_NEWNET) == 0) {
      fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(kSyslogPort);
      if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        fd = -1;
      }
    }
    if (nsFd >= 0) close(nsFd);
  });
  creator.join();
  return fd;
}

std::string nextDatagram(int fd, int milliseconds) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, milliseconds) != 1) return "";
  char buffer[2048];
  const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(SysLogDaemon, AliveLineAtStartAndStoppedLineAtOrderlyExit) {
  if (!testbed::available()) GTEST_SKIP() << "needs root and network namespaces";
  Testbed bed("dyr-6004");
  ASSERT_TRUE(bed.ok());
  // Absent on every model, the three syslog parameters are still read from the file.
  bed.writeParams({{"syslog", "on"},
                   {"syslog_ipa", "198.51.100.2"},
                   {"syslog_upo", std::to_string(kSyslogPort)}});
  const int receiver = udpReceiverIn(bed.name() + "-peer");
  ASSERT_GE(receiver, 0);

  Daemon daemon(bed);
  ASSERT_GT(daemon.start({{"KickOff", "3"}}), 0);
  const std::string alive = nextDatagram(receiver, 10000);
  const std::regex aliveLine(
      R"(<133>[A-Z][a-z]{2} [ 123]\d \d\d:\d\d:\d\d 198\.51\.100\.1            udp\.cpp\[ 564\]:  0: +\d+\.\d\d\| )"
      R"(I'm ZAV109608@198\.51\.100\.1 alive:3,1 \(0\)  \[4\.2\.17 \]\.\.\.\n)");
  EXPECT_TRUE(std::regex_match(alive, aliveLine)) << alive << daemon.errorText();

  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.waitExit(), 0) << daemon.errorText();
  const std::string stopped = nextDatagram(receiver, 2000);
  const std::regex stoppedLine(
      R"(<133>[A-Z][a-z]{2} [ 123]\d \d\d:\d\d:\d\d 198\.51\.100\.1            udp\.cpp\[ 529\]:  0: +\d+\.\d\d\| I'm ZAV109608 stopped)");
  EXPECT_TRUE(std::regex_match(stopped, stoppedLine)) << stopped << daemon.errorText();
  close(receiver);

  // The start saved the parameters; the absent ones dropped out of the file.
  const std::string saved = readFile(bed.path("/etc/params.dat"));
  EXPECT_NE(saved.find("198.51.100.1"), std::string::npos) << saved;
  EXPECT_EQ(saved.find("syslog"), std::string::npos) << saved;
}

}  // namespace
