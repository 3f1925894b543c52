// The daemon on a link-local address with ip_auto on, pinged from the peer namespace: it takes the
// pinged address unless the frame is no echo request to its own MAC for a usable host address.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <sstream>
#include <string>

#include "testbed.h"

namespace {

using testbed::Daemon;
using testbed::Testbed;

constexpr const char* kTaken = "203.0.113.50";

// The value of a line "name = value" of params.dat ("" when absent).
std::string savedValue(const Testbed& bed, const std::string& name) {
  std::istringstream lines(testbed::readFile(bed.path("/etc/params.dat")));
  const auto trim = [](const std::string& s) {
    const size_t first = s.find_first_not_of(' ');
    return first == std::string::npos ? "" : s.substr(first, s.find_last_not_of(' ') - first + 1);
  };
  for (std::string line; std::getline(lines, line);) {
    const size_t equals = line.find('=');
    if (equals != std::string::npos && trim(line.substr(0, equals)) == name)
      return trim(line.substr(equals + 1));
  }
  return "";
}

class ArpPingDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testbed::available()) GTEST_SKIP() << "needs root and network namespaces";
    ASSERT_TRUE(bed_.ok());
  }

  // Starts the daemon with the stored address (ip_auto on) and waits until the ArpPing task
  // listens; fills mac_ with the device's MAC.
  void start(const std::string& address) {
    bed_.writeParams({{"ip_addr", address}, {"ip_mask", "255.255.0.0"}, {"ip_auto", "on"}});
    pid_ = daemon_.start();
    ASSERT_GT(pid_, 0);
    ASSERT_TRUE(testbed::eventually([&] { return hasTask() && listening(); }, 20000))
        << daemon_.errorText();
    ASSERT_EQ(bed_.run("dut", "cat /sys/class/net/eth0/address", &mac_), 0);
    mac_ = mac_.substr(0, 17);
  }
  bool hasTask() {
    std::string threads;
    bed_.run("dut", "cat /proc/" + std::to_string(pid_) + "/task/*/comm", &threads);
    return threads.find("ArpPing") != std::string::npos;
  }
  // Whether the namespace has a packet socket for IPv4 (/proc/net/packet: Proto 0800).
  bool listening() {
    std::string sockets;
    bed_.run("dut", "cat /proc/net/packet", &sockets);
    return sockets.find(" 0800 ") != std::string::npos;
  }
  // From the peer: the address bound to the device's MAC and routed to peer0, then one ping.
  void pingFromPeer(const std::string& address) {
    EXPECT_EQ(bed_.run("peer", "ip neigh replace " + address + " lladdr " + mac_ +
                                   " dev peer0 && ip route replace " + address + " dev peer0"),
              0);
    bed_.run("peer", "ping -c 1 -W 1 " + address + " >/dev/null");
  }
  // Waits until params.dat holds the address taken by ping and the task has ended.
  void expectTaken(const std::string& address, const std::string& mask) {
    EXPECT_TRUE(testbed::eventually([&] { return savedValue(bed_, "ip_addr") == address; }, 10000))
        << testbed::readFile(bed_.path("/etc/params.dat")) << daemon_.errorText();
    EXPECT_EQ(savedValue(bed_, "ip_mask"), mask);
    EXPECT_EQ(savedValue(bed_, "ip_setby"), "ping");
    EXPECT_TRUE(testbed::eventually([&] { return !hasTask(); }, 10000));
    std::string addresses;
    bed_.run("dut", "ip -o -4 addr show dev eth0", &addresses);
    EXPECT_NE(addresses.find(address + "/"), std::string::npos) << addresses;
  }

  Testbed bed_{"dyr-6004"};
  Daemon daemon_{bed_};
  pid_t pid_ = -1;
  std::string mac_;
};

TEST_F(ArpPingDaemon, TakesThePingedAddressAfterIgnoringFramesThatAreNoRequestForIt) {
  start("169.254.7.8");
  // Hand-built frames, all sent before the ping: had the task taken any of them, ip_addr would
  // hold its destination.
  const std::string script = bed_.path("/frames.py");
  std::ofstream(script) << "from scapy.all import Ether, IP, ICMP, UDP, Raw, sendp\n"
                           "me = '" << mac_ << "'\n"
                           "def ip(dst): return IP(src='198.51.100.2', dst=dst)\n"
                           "pad = Raw(b'abcdefgh')\n"
                           "frames = [Ether(dst=me) / ip(d) / ICMP() / pad for d in\n"
                           "          ('224.0.0.1', '203.0.113.255', '169.254.3.3', '0.1.2.3',\n"
                           "           '127.1.2.3', '240.1.2.3')]\n"
                           "frames += [Ether(dst=me) / ip('203.0.113.51') / ICMP(type=0) / pad,\n"
                           "           Ether(dst=me) / ip('203.0.113.52') / UDP(dport=7) / pad,\n"
                           "           Ether(dst='02:00:5e:10:00:99') / ip('203.0.113.53') /\n"
                           "               ICMP() / pad]\n"
                           "sendp(frames, iface='peer0', verbose=0)\n";
  ASSERT_EQ(bed_.run("peer", "/usr/bin/python3 " + script), 0);
  pingFromPeer(kTaken);
  expectTaken(kTaken, "255.255.255.0");

  daemon_.signal(SIGTERM);
  EXPECT_EQ(daemon_.waitExit(), 0) << daemon_.errorText();
}

TEST_F(ArpPingDaemon, DeviceWithoutAddressTakesOneByPing) {
  start("");
  std::string picked;
  bed_.run("dut", "ip -o -4 addr show dev eth0", &picked);
  EXPECT_NE(picked.find(" 169.254."), std::string::npos) << picked;
  pingFromPeer("198.51.100.77");
  expectTaken("198.51.100.77", "255.255.255.0");
  daemon_.signal(SIGTERM);
  EXPECT_EQ(daemon_.waitExit(), 0) << daemon_.errorText();
}

}  // namespace
