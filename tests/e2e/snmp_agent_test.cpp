// The daemon's SNMP agent asked with the net-snmp tools from the peer namespace: the uptime of
// the daemon's tick clock, the orderly stop, no agent with both SNMP versions off, and the
// binding to the management VLAN.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>

#include "testbed.h"

namespace {

using testbed::Daemon;
using testbed::Testbed;

constexpr const char* kDutIp = "198.51.100.1";
constexpr const char* kSysUpTime = ".1.3.6.1.2.1.1.3.0";

class SnmpAgentDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testbed::available()) GTEST_SKIP() << "needs root and network namespaces";
    ASSERT_TRUE(bed_.ok());
  }

  // Starts the daemon with the extra parameters and waits until its agent serves.
  void startWithAgent(const std::map<std::string, std::string>& params = {}) {
    bed_.writeParams(params);
    started_ = std::chrono::steady_clock::now();
    ASSERT_GT(daemon_.start(), 0);
    ASSERT_TRUE(daemon_.waitForError("NET-SNMP version", 20000))
        << daemon_.errorText() << daemon_.outputText();
  }

  // Runs a net-snmp tool in the peer namespace with its files in the test's directory; its exit
  // status, the standard output in *output.
  int tool(const std::string& arguments, std::string* output = nullptr) {
    const std::string dir = bed_.path("/tools-snmp");
    return bed_.run("peer", "mkdir -p " + dir + " && env MIBS= SNMP_PERSISTENT_DIR=" + dir +
                                " SNMPCONFPATH=" + dir + " " + arguments + " 2>/dev/null",
                    output);
  }

  // sysUpTime.0 in ticks read with the community; -1 when the agent did not answer.
  long upTime(const std::string& community = "public") {
    std::string out;
    if (tool("snmpget -v2c -c " + community + " -t 1 -r 1 -Oqvt " + kDutIp + " " + kSysUpTime,
             &out) != 0)
      return -1;
    return std::stol(out);
  }

  Testbed bed_{"dyr-6004"};
  Daemon daemon_{bed_};
  std::chrono::steady_clock::time_point started_;
};

// Seconds since the moment before the daemon was started.
double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The agent's uptime is the daemon's age on its tick clock, not the agent's: the agent starts
// 2 s late here (start-up waits for the cable). SIGTERM shuts the library down and ends the
// daemon cleanly, with the library's state under the root only.
TEST_F(SnmpAgentDaemon, UptimeIsTheDaemonsAgeAndTermShutsTheAgentDown) {
  struct stat machineBefore {};
  const bool machineFile = stat("/var/lib/snmp/snmpd.conf", &machineBefore) == 0;
  ASSERT_EQ(bed_.run("peer", "ip link set peer0 down"), 0);
  started_ = std::chrono::steady_clock::now();
  ASSERT_GT(daemon_.start(), 0);
  // Ethernet is up and start-up waits for the link: the agent's start is held back.
  ASSERT_TRUE(testbed::eventually(
      [&] {
        std::string link;
        bed_.run("dut", "ip -o link show eth0", &link);
        return link.find(",UP") != std::string::npos || link.find("<UP") != std::string::npos;
      },
      20000));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  ASSERT_EQ(bed_.run("peer", "ip link set peer0 up"), 0);
  ASSERT_TRUE(daemon_.waitForError("NET-SNMP version", 20000))
      << daemon_.errorText() << daemon_.outputText();
  EXPECT_NE(daemon_.outputText().find("snmpUDPDomain netsnmp_udp_transport force2face("),
            std::string::npos)
      << daemon_.outputText();
  EXPECT_EQ(daemon_.outputText().find(") rc:-"), std::string::npos) << daemon_.outputText();

  const double before = secondsSince(started_);
  const long ticks = upTime();
  const double after = secondsSince(started_);
  ASSERT_GE(ticks, 200) << daemon_.errorText();
  EXPECT_LE(ticks, after * 100 + 1);
  EXPECT_GE(ticks, (before - 1) * 100);

  daemon_.signal(SIGTERM);
  EXPECT_EQ(daemon_.waitExit(10000), 0) << daemon_.errorText();
  EXPECT_NE(daemon_.errorText().find("Received TERM or STOP signal...  shutting down..."),
            std::string::npos)
      << daemon_.errorText();
  EXPECT_FALSE(testbed::readFile(bed_.path("/var/lib/snmp/snmpd.conf")).empty())
      << "the library's persistent state under the root";
  struct stat machineAfter {};
  EXPECT_EQ(stat("/var/lib/snmp/snmpd.conf", &machineAfter) == 0, machineFile);
  if (machineFile) {
    EXPECT_EQ(machineAfter.st_mtime, machineBefore.st_mtime);
  }
}

// With both SNMP versions off there is no agent: start-up runs to its end (the usbfs memory
// limit is its last step) without a NET-SNMPD thread or a socket on UDP port 161.
TEST_F(SnmpAgentDaemon, NoAgentWithBothVersionsOff) {
  bed_.writeParams({{"snmpv1", "off"}, {"snmpv3", "off"}});
  const pid_t pid = daemon_.start();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(testbed::eventually(
      [&] {
        return testbed::readFile(bed_.path("/sys/module/usbcore/parameters/usbfs_memory_mb"))
                   .find("128") == 0;
      },
      20000))
      << daemon_.errorText();
  std::string sockets, threads;
  bed_.run("dut", "ss -Huln", &sockets);
  EXPECT_EQ(sockets.find(":161 "), std::string::npos) << sockets;
  bed_.run("dut", "cat /proc/" + std::to_string(pid) + "/task/*/comm", &threads);
  EXPECT_EQ(threads.find("NET-SNMPD"), std::string::npos) << threads;
  EXPECT_EQ(daemon_.errorText().find("NET-SNMP version"), std::string::npos);
  daemon_.signal(SIGTERM);
  EXPECT_EQ(daemon_.waitExit(10000), 0) << daemon_.errorText();
}

// With the management VLAN on (id 5) the agent's sockets are bound to eth0.5: the peer gets an
// answer through the VLAN interface's MAC address and none through the untagged interface's,
// though both carry the device's address.
TEST_F(SnmpAgentDaemon, AnswersOnTheManagementVlanOnly) {
  startWithAgent({{"ip4vlan_mgmt", "on"}, {"ip4vlan_mgmt_id", "5"}});
  std::string sockets;
  bed_.run("dut", "ss -Huln", &sockets);
  EXPECT_NE(sockets.find("%eth0.5:161 "), std::string::npos) << sockets;
  EXPECT_EQ(daemon_.outputText().find(") rc:-"), std::string::npos) << daemon_.outputText();

  auto macOf = [&](const std::string& device) {
    std::string mac;
    bed_.run("dut", "cat /sys/class/net/" + device + "/address", &mac);
    return mac.substr(0, mac.find('\n'));
  };
  auto throughMac = [&](const std::string& mac) {
    return bed_.run("peer", std::string("ip neigh replace ") + kDutIp + " lladdr " + mac +
                                " dev peer0 nud permanent") == 0;
  };
  ASSERT_TRUE(throughMac(macOf("eth0.5")));
  EXPECT_GE(upTime(), 0) << "through eth0.5";
  ASSERT_TRUE(throughMac(macOf("eth0")));
  EXPECT_EQ(upTime(), -1) << "through the untagged eth0";
}

}  // namespace
