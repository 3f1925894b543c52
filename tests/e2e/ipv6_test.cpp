// The IPv6 set-up of the daemon on an IPv6 model, with radvd in the peer namespace advertising
// fd42:6b76:64::/64: the kernel's stateless autoconfiguration as ipv6_auto wants it, the kernel's
// IPv6 switch, and the static address with its on-link route from start to the orderly exit.
#include <gtest/gtest.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>

#include "capture.h"
#include "radvd.h"
#include "testbed.h"

namespace {

using testbed::Daemon;
using testbed::Testbed;

constexpr const char* kBanner = "#### kvd Master running";

// The router advertisements that reach the device namespace, read from a raw ICMPv6 socket
// there (the kernel hands them to raw sockets whatever accept_ra says).
class Advertisements {
 public:
  explicit Advertisements(const std::string& ns)
      : fd_(testbed::socketIn(ns, AF_INET6, SOCK_RAW, IPPROTO_ICMPV6)) {
    icmp6_filter filter;
    ICMP6_FILTER_SETBLOCKALL(&filter);
    ICMP6_FILTER_SETPASS(ND_ROUTER_ADVERT, &filter);
    setsockopt(fd_, IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof filter);
  }
  ~Advertisements() {
    if (fd_ >= 0) close(fd_);
  }
  Advertisements(const Advertisements&) = delete;
  Advertisements& operator=(const Advertisements&) = delete;

  bool ok() const { return fd_ >= 0; }
  // Reads what came since the last call; the count of advertisements so far.
  int count() {
    char packet[2048];
    while (recv(fd_, packet, sizeof packet, MSG_DONTWAIT) > 0) ++count_;
    return count_;
  }

 private:
  int fd_;
  int count_ = 0;
};

class Ipv6Daemon : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testbed::available()) GTEST_SKIP() << "needs root and network namespaces";
    bed_ = std::make_unique<Testbed>("dyr-6004");
    ASSERT_TRUE(bed_->ok());
  }

  // Output of a shell command in the device namespace.
  std::string dut(const std::string& command) {
    std::string out;
    bed_->run("dut", command, &out);
    return out;
  }

  // The addresses that the kernel configured from advertisements on eth0.
  std::string autoconfigured() { return dut("ip -6 -o addr show dev eth0 scope global dynamic"); }

  // Starts the daemon with the parameters and waits for its banner.
  void startDaemon(const std::map<std::string, std::string>& params) {
    bed_->writeParams(params);
    daemon_ = std::make_unique<Daemon>(*bed_);
    ASSERT_GT(daemon_->start(), 0);
    ASSERT_TRUE(daemon_->waitForError(kBanner)) << daemon_->errorText();
  }

  // Waits until the web server listens, which start-up creates after the network set-up.
  void waitForServices() {
    ASSERT_TRUE(testbed::eventually([&] { return !dut("ss -Hltn 'sport = :80'").empty(); },
                                    15000))
        << daemon_->errorText();
  }

  std::unique_ptr<Testbed> bed_;
  std::unique_ptr<Daemon> daemon_;
};

// The static address with its prefix length and the on-link route of the gateway's prefix are
// installed at start beside the address from the advertisements, and the exit removes what it
// installed even though the stored parameters name something else by then. eth0 keeps its static
// addresses when it goes down (keep_addr_on_down), so only the daemon's removal takes it away.
TEST_F(Ipv6Daemon, AutoconfAndStaticSetupFromStartToExit) {
  ASSERT_EQ(bed_->run("dut", "sysctl -qw net.ipv6.conf.eth0.keep_addr_on_down=1"), 0);
  ASSERT_GT(testbed::startRadvd(*bed_), 0) << testbed::readFile(bed_->path("/radvd/radvd.log"));
  startDaemon({{"ipv6", "on"},
               {"ipv6_auto", "on"},
               {"ipv6_addr", "fd42:6b76:64::1"},
               {"ipv6_plen", "64"},
               {"ipv6_gate", "2001:db8:5::1"}});

  EXPECT_TRUE(testbed::eventually(
      [&] { return autoconfigured().find(testbed::kAdvertisedPrefix) != std::string::npos; },
      10000))
      << dut("ip -6 addr show dev eth0");
  const auto installed = [&] {
    return dut("ip -6 -o addr show dev eth0 permanent").find("inet6 fd42:6b76:64::1/64 ") !=
               std::string::npos &&
           dut("ip -6 route show 2001:db8:5::/64 dev eth0").find("metric 1 ") != std::string::npos;
  };
  ASSERT_TRUE(testbed::eventually(installed, 10000))
      << dut("ip -6 addr show dev eth0") << dut("ip -6 route show dev eth0")
      << daemon_->errorText();

  bed_->writeParams({{"ipv6", "on"},
                     {"ipv6_auto", "on"},
                     {"ipv6_addr", "fd42:6b76:64::7"},
                     {"ipv6_plen", "80"},
                     {"ipv6_gate", "2001:db8:6::1"}});
  daemon_->signal(SIGTERM);
  EXPECT_EQ(daemon_->waitExit(), 0) << daemon_->errorText();
  const std::string addresses = dut("ip -6 addr show dev eth0");
  EXPECT_EQ(addresses.find("fd42:6b76:64::1/"), std::string::npos) << addresses;
  EXPECT_EQ(dut("ip -6 route show table all | grep 2001:db8:"), "");
}

// With ipv6_auto off the kernel neither configures an address nor takes routes from the
// advertisements: autoconf and accept_ra are 0 before the interface first comes up, as the
// banner shows. With ipv6_addr and ipv6_gate "::" nothing static is installed either: eth0 keeps
// only its link-local address and route.
TEST_F(Ipv6Daemon, AutoOffAndUnsetAddressLeaveOnlyTheLinkLocal) {
  Advertisements adverts(bed_->name() + "-dut");
  ASSERT_TRUE(adverts.ok());
  ASSERT_GT(testbed::startRadvd(*bed_), 0) << testbed::readFile(bed_->path("/radvd/radvd.log"));
  startDaemon({{"ipv6", "on"}, {"ipv6_auto", "off"}, {"ipv6_addr", "::"}, {"ipv6_gate", "::"}});
  EXPECT_EQ(dut("cat /proc/sys/net/ipv6/conf/eth0/autoconf /proc/sys/net/ipv6/conf/eth0/accept_ra"),
            "0\n0\n");

  waitForServices();
  // Two advertisements after the set-up: the first was handled in full before the second came.
  const int before = adverts.count();
  ASSERT_TRUE(testbed::eventually([&] { return adverts.count() >= before + 2; }, 10000))
      << testbed::readFile(bed_->path("/radvd/radvd.log"));
  EXPECT_EQ(dut("ip -6 -o addr show dev eth0 scope global"), "") << dut("ip -6 addr show");
  std::istringstream routes(dut("ip -6 route show dev eth0"));
  for (std::string route; std::getline(routes, route);)
    EXPECT_EQ(route.rfind("fe80::/64 ", 0), 0u) << route;
}

// With ipv6 off the kernel's IPv6 is switched off in the namespace and eth0 has no IPv6 address,
// though a static one is configured.
TEST_F(Ipv6Daemon, Ipv6OffSwitchesTheKernelOff) {
  startDaemon({{"ipv6", "off"}, {"ipv6_addr", "fd42:6b76:64::1"}, {"ipv6_gate", "2001:db8:5::1"}});
  waitForServices();
  EXPECT_EQ(dut("cat /proc/sys/net/ipv6/conf/all/disable_ipv6"), "1\n");
  EXPECT_EQ(dut("ip -6 addr show dev eth0"), "");
}

}  // namespace
