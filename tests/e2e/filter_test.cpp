// The packet filter of the daemon: the rules a start writes into the INPUT chains of the device
// namespace, the connections from the peer namespace they let through or drop, the test run
// across starts, and the chains the exit and a start after a killed run leave.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testbed.h"

namespace {

using testbed::Daemon;
using testbed::eventually;
using testbed::Testbed;

using Params = std::map<std::string, std::string>;
using Rules = std::vector<std::string>;

constexpr const char* kPeer = "198.51.100.2";
// A second address on the peer's interface: a host the filter does not list.
constexpr const char* kStranger = "198.51.100.3";
// The address of a macvlan on the peer's interface, with a MAC of its own.
constexpr const char* kMacHost = "198.51.100.4";
constexpr const char* kMacHostMac = "02:42:00:00:00:0a";
// A listener of the test's own in the device namespace: a port the USB server does not use.
constexpr int kOtherPort = 9300;

// The rules of the USB server's ports and of a listed peer, as iptables-legacy -S prints them.
constexpr const char* kAcceptPeer = "-A INPUT -s 198.51.100.2/32 -j ACCEPT";
constexpr const char* kAcceptPeer6 = "-A INPUT -s fd42:6b76:64::2/128 -j ACCEPT";
constexpr const char* kAcceptMac = "-A INPUT -m mac --mac-source 02:42:00:00:00:0a -j ACCEPT";
constexpr const char* kDropDyr = "-A INPUT -p tcp -m multiport --dports 9200,9443 -j DROP";

// One connection attempt from the peer namespace: source address, the peer's interface it
// leaves by ("" for the route's choice) and the device's port.
struct Attempt {
  const char* source;
  const char* device;
  int port;
};

// Tries the connections at once from this thread's network namespace to the device; for each
// "connected", "refused", "timed out" (a dropped SYN) or the failure's errno. A second and a half
// is long enough for the SYN-ACK on the bed's link.
std::vector<std::string> connectAll(const std::vector<Attempt>& attempts) {
  std::vector<std::string> results(attempts.size(), "timed out");
  std::vector<pollfd> fds;
  for (size_t i = 0; i < attempts.size(); ++i) {
    const Attempt& a = attempts[i];
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in source{}, target{};
    source.sin_family = target.sin_family = AF_INET;
    inet_pton(AF_INET, a.source, &source.sin_addr);
    inet_pton(AF_INET, "198.51.100.1", &target.sin_addr);
    target.sin_port = htons(a.port);
    if (*a.device) setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, a.device, strlen(a.device));
    if (bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
        (connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0 &&
         errno != EINPROGRESS)) {
      results[i] = "errno " + std::to_string(errno);
      close(fd);
      fds.push_back({-1, 0, 0});
      continue;
    }
    fds.push_back({fd, POLLOUT, 0});
  }
  const auto pending = [&] {
    for (const pollfd& p : fds)
      if (p.fd >= 0) return true;
    return false;
  };
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  while (pending()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || poll(fds.data(), fds.size(), left.count()) <= 0) break;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      int error = 0;
      socklen_t size = sizeof error;
      getsockopt(fds[i].fd, SOL_SOCKET, SO_ERROR, &error, &size);
      results[i] = error == 0              ? "connected"
                   : error == ECONNREFUSED ? "refused"
                                           : "errno " + std::to_string(error);
      close(fds[i].fd);
      fds[i] = {-1, 0, 0};
    }
  }
  for (const pollfd& p : fds)
    if (p.fd >= 0) close(p.fd);
  return results;
}

// Protection on for the peer's address, level "protec_dyr", confirmed (no test run).
Params protectPeer() {
  return {{"protection", "on"},     {"protection_level", "protec_dyr"},
          {"protection_test", "off"}, {"ipv6", "on"},
          {"ip_filter_1", kPeer},   {"ip_filter_on_1", "on"}};
}

Params with(Params params, const Params& extra) {
  for (const auto& [name, value] : extra) params[name] = value;
  return params;
}

class Filter : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testbed::available()) GTEST_SKIP() << "needs root and network namespaces";
    bed_ = std::make_unique<Testbed>("dyr-6004");
    ASSERT_TRUE(bed_->ok());
  }

  void TearDown() override {
    if (daemon_) stop(SIGTERM);
  }

  // Starts the daemon and waits until its web server listens: the rules come before it.
  void start() {
    daemon_ = std::make_unique<Daemon>(*bed_);
    ASSERT_GT(daemon_->start(), 0);
    ASSERT_TRUE(daemon_->waitForError("Master running on eth0", 20000)) << daemon_->errorText();
    ASSERT_TRUE(eventually([&] { return listening(80); }, 20000)) << daemon_->errorText();
  }

  // Waits until the USB server listens (it opens its ports a few seconds after the others).
  void waitForUsbServer() {
    ASSERT_TRUE(eventually([&] { return listening(9200); }, 20000)) << daemon_->errorText();
  }

  // Ends the daemon with the signal and waits for its exit.
  void stop(int signal) {
    daemon_->signal(signal);
    const int status = daemon_->waitExit();
    if (signal == SIGTERM) {
      EXPECT_EQ(status, 0) << daemon_->errorText();
    }
    daemon_.reset();
  }

  bool listening(int port) {
    std::string out;
    bed_->run("dut", "ss -Htln sport = :" + std::to_string(port), &out);
    return !out.empty();
  }

  // The rules of chain INPUT ("iptables-legacy" or "ip6tables-legacy") in the device namespace.
  Rules rules(const std::string& tool) {
    std::string out;
    EXPECT_EQ(bed_->run("dut", tool + " -S INPUT", &out), 0) << tool;
    Rules found;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
      if (line.rfind("-A ", 0) == 0) found.push_back(line);
    return found;
  }

  // A value of the root's params.dat ("" when absent).
  std::string stored(const std::string& name) {
    std::istringstream lines(testbed::readFile(bed_->path("/etc/params.dat")));
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::string key, equals, value;
      if (words >> key >> equals && key == name && equals == "=") {
        std::getline(words >> std::ws, value);
        return value;
      }
    }
    return "";
  }

  // Changes one line of the stored params.dat, as an administrator's edit between two starts.
  void store(const std::string& name, const std::string& value) {
    const std::string path = bed_->path("/etc/params.dat");
    std::istringstream lines(testbed::readFile(path));
    std::string text;
    bool found = false;
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::string key;
      if (words >> key && key == name) {
        line = " " + name + " = " + value;
        found = true;
      }
      text += line + "\n";
    }
    ASSERT_TRUE(found) << name;
    std::ofstream(path, std::ios::trunc) << text;
  }

  // The second address and the macvlan host on the peer's side, and the test's own listener on
  // the device. ARP answers only for an interface's own addresses, so that the device sends to
  // the macvlan host through the macvlan.
  void addHosts() {
    ASSERT_EQ(bed_->run("peer", std::string("sysctl -qw net.ipv4.conf.all.arp_ignore=1 && "
                                            "ip addr add ") + kStranger + "/24 dev peer0 && "
                                "ip link add mv0 link peer0 address " + kMacHostMac +
                                " type macvlan mode bridge && ip addr add " + kMacHost +
                                "/24 dev mv0 && ip link set mv0 up"),
              0);
    ASSERT_GT(bed_->spawn("dut", "socat -u TCP-LISTEN:" + std::to_string(kOtherPort) +
                                     ",reuseaddr,fork /dev/null"),
              0);
    ASSERT_TRUE(eventually([&] { return listening(kOtherPort); }, 10000));
  }

  // Tries the connections at once from the peer namespace (connectAll).
  std::vector<std::string> reach(const std::vector<Attempt>& attempts) {
    std::vector<std::string> results(attempts.size(), "no peer namespace");
    std::thread thread([&] {
      const std::string ns = "/run/netns/" + bed_->name() + "-peer";
      const int fd = open(ns.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0 && setns(fd, CLONE_NEWNET) == 0) results = connectAll(attempts);
      if (fd >= 0) close(fd);
    });
    thread.join();
    return results;
  }

  std::unique_ptr<Testbed> bed_;
  std::unique_ptr<Daemon> daemon_;
};

TEST_F(Filter, DropsTheServerPortsForHostsNotListed) {
  ASSERT_NO_FATAL_FAILURE(addHosts());
  bed_->writeParams(with(protectPeer(), {{"ip_filter_2", "fd42:6b76:64::2"},
                                         {"ip_filter_on_2", "on"},
                                         {"hw_filter_1", kMacHostMac},
                                         {"hw_filter_on_1", "on"}}));
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(waitForUsbServer());

  EXPECT_EQ(rules("iptables-legacy"), (Rules{kAcceptPeer, kAcceptMac, kDropDyr}));
  EXPECT_EQ(rules("ip6tables-legacy"), (Rules{kAcceptPeer6, kAcceptMac, kDropDyr}));
  const std::vector<Attempt> attempts = {
      {kStranger, "", 9200}, {kStranger, "", 9443}, {kStranger, "", kOtherPort},
      {kPeer, "", 9200},     {kMacHost, "mv0", 9200}};
  EXPECT_EQ(reach(attempts), (std::vector<std::string>{"timed out", "timed out", "connected",
                                                       "connected", "connected"}));
}

// One start of the daemon with these settings: the rules it writes, what it stores and whether
// a host not listed still reaches the USB server.
struct Shape {
  const char* name;
  Params params;
  Rules ip4, ip6;
  const char* protection;  // stored after the start
  bool strangerReaches;
};

void PrintTo(const Shape& shape, std::ostream* out) { *out << shape.name; }

class FilterShape : public Filter, public ::testing::WithParamInterface<Shape> {};

TEST_P(FilterShape, WritesTheRulesOfTheSettings) {
  const Shape& shape = GetParam();
  if (shape.strangerReaches) {
    ASSERT_NO_FATAL_FAILURE(addHosts());
  }
  bed_->writeParams(shape.params);
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(rules("iptables-legacy"), shape.ip4);
  EXPECT_EQ(rules("ip6tables-legacy"), shape.ip6);
  EXPECT_EQ(stored("protection"), shape.protection);
  if (shape.strangerReaches) {
    ASSERT_NO_FATAL_FAILURE(waitForUsbServer());
    EXPECT_EQ(reach({{kStranger, "", 9200}}), std::vector<std::string>{"connected"});
  }
}

const Shape kShapes[] = {
    {"tcp_level_by_pattern",
     with(protectPeer(), {{"protection_level", "protec_tcp"}, {"ip_filter_1", "203.0.113.*"}}),
     {"-A INPUT -s 203.0.113.0/24 -j ACCEPT", "-A INPUT -p tcp -j DROP"},
     {"-A INPUT -p tcp -j DROP"},
     "on",
     false},
    {"all_level_by_mac",
     with(protectPeer(), {{"protection_level", "protec_all"},
                          {"ip_filter_on_1", "off"},
                          {"hw_filter_1", kMacHostMac},
                          {"hw_filter_on_1", "on"}}),
     {kAcceptMac, "-A INPUT -j DROP"},
     {kAcceptMac, "-A INPUT -j DROP"},
     "on",
     false},
    // With IPv6 off an IPv6 entry is no IPv4 pattern, and the IPv6 chain stays empty.
    {"ipv6_off",
     with(protectPeer(), {{"ipv6", "off"},
                          {"ip_filter_2", "fd42:6b76:64::2"},
                          {"ip_filter_on_2", "on"},
                          {"hw_filter_1", kMacHostMac},
                          {"hw_filter_on_1", "on"}}),
     {kAcceptPeer, kAcceptMac, kDropDyr},
     {},
     "on",
     false},
    {"no_entry_switched_on",
     with(protectPeer(),
          {{"ip_filter_on_1", "off"}, {"hw_filter_1", kMacHostMac}, {"hw_filter_on_1", "off"}}),
     {},
     {},
     "on",
     true},
    // A device without a configured address must not lock its users out.
    {"link_local_device",
     with(protectPeer(), {{"ip_addr", "169.254.7.9"}, {"ip_mask", "255.255.0.0"}}),
     {},
     {},
     "off",
     false},
};

INSTANTIATE_TEST_SUITE_P(Settings, FilterShape, ::testing::ValuesIn(kShapes),
                         [](const auto& info) { return std::string(info.param.name); });

// A test run that nobody confirms: the next start switches protection off; the exit empties both
// chains.
TEST_F(Filter, UnconfirmedTestRunEndsAtTheNextStart) {
  bed_->writeParams(with(protectPeer(), {{"protection_test", "on"}}));
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(stored("protection_test"), "test");
  EXPECT_EQ(rules("iptables-legacy"), (Rules{kAcceptPeer, kDropDyr}));
  EXPECT_EQ(rules("ip6tables-legacy"), (Rules{kDropDyr}));
  stop(SIGTERM);
  EXPECT_EQ(rules("iptables-legacy"), Rules{});
  EXPECT_EQ(rules("ip6tables-legacy"), Rules{});

  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(stored("protection"), "off");
  EXPECT_EQ(stored("protection_test"), "on");
  EXPECT_EQ(rules("iptables-legacy"), Rules{});
  EXPECT_EQ(rules("ip6tables-legacy"), Rules{});
}

// A confirmed test run keeps the rules; a start after a killed run writes them once again,
// not on top of the ones the killed run left.
TEST_F(Filter, ConfirmedTestRunKeepsTheRulesAcrossAKill) {
  bed_->writeParams(with(protectPeer(), {{"protection_test", "on"}}));
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(stored("protection_test"), "test");
  stop(SIGTERM);
  ASSERT_NO_FATAL_FAILURE(store("protection_test", "off"));

  const Rules ip4 = {kAcceptPeer, kDropDyr}, ip6 = {kDropDyr};
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(stored("protection"), "on");
  EXPECT_EQ(stored("protection_test"), "off");
  EXPECT_EQ(rules("iptables-legacy"), ip4);
  stop(SIGKILL);
  EXPECT_EQ(rules("iptables-legacy"), ip4) << "a killed run leaves its rules";

  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(rules("iptables-legacy"), ip4);
  EXPECT_EQ(rules("ip6tables-legacy"), ip6);
  stop(SIGTERM);
  EXPECT_EQ(rules("iptables-legacy"), Rules{});
  EXPECT_EQ(rules("ip6tables-legacy"), Rules{});
}

}  // namespace
