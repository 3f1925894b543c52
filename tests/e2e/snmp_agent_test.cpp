// The daemon's SNMP agent asked with the net-snmp tools from the peer namespace: the uptime of
// the daemon's tick clock, the orderly stop, no agent with both SNMP versions off, and the
// binding to the management VLAN. The agent task alone, in a child of the network test bed (the
// agent library keeps process-wide state: one agent per child): the messages of its pipe and a
// binding that fails.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "net/ipsetup.h"
#include "netbed.h"
#include "params/table.h"
#include "runtime/netsettings.h"
#include "runtime/task.h"
#include "snmp/config.h"
#include "snmp/snmp.h"
#include "testbed.h"
#include "tests/support/param_testing.h"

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
  // The community is "public" unless the parameters name another.
  void startWithAgent(std::map<std::string, std::string> params = {}) {
    params.try_emplace("snmpv1_community", "public");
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
  bed_.writeParams({{"snmpv1_community", "public"}});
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
  // The daemon brought eth0 up, so it was running by now: its age is at least the time since.
  const auto linkSeen = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  ASSERT_EQ(bed_.run("peer", "ip link set peer0 up"), 0);
  ASSERT_TRUE(daemon_.waitForError("NET-SNMP version", 20000))
      << daemon_.errorText() << daemon_.outputText();
  EXPECT_NE(daemon_.outputText().find("snmpUDPDomain netsnmp_udp_transport force2face("),
            std::string::npos)
      << daemon_.outputText();
  EXPECT_EQ(daemon_.outputText().find(") rc:-"), std::string::npos) << daemon_.outputText();

  const double before = secondsSince(linkSeen);
  const long ticks = upTime();
  const double after = secondsSince(started_);
  ASSERT_GE(ticks, 200) << daemon_.errorText();
  EXPECT_LE(ticks, after * 100 + 1);
  EXPECT_GE(ticks, before * 100 - 1);

  daemon_.signal(SIGTERM);
  EXPECT_EQ(daemon_.waitExit(), 0) << daemon_.errorText();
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
  EXPECT_EQ(daemon_.waitExit(), 0) << daemon_.errorText();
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

// --- The agent task in a test bed child -----------------------------------------------------

// The child's standard output and error go into one file (the agent's lines in the order they
// were written); on a failure the file is shown on the test's own standard error.
class ChildAgent {
 public:
  explicit ChildAgent(const std::string& peer) : peer_(peer) {
    setenv("MIBS", "", 1);
    kvdtest::buildForModel(paramTable(), root_, "dyr-6004");
    setNetSettingsSource(netSettingsFromParams);
    savedErr_ = dup(2);
    const int log = open(root_("/agent.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    fflush(stdout);
    dup2(log, 1);
    dup2(log, 2);
    close(log);
  }
  ~ChildAgent() {
    if (::testing::Test::HasFailure()) {
      const std::string text = "--- agent log ---\n" + log();
      (void)!write(savedErr_, text.data(), text.size());
    }
    setNetSettingsSource(nullptr);
  }
  ChildAgent(const ChildAgent&) = delete;
  ChildAgent& operator=(const ChildAgent&) = delete;

  void set(const char* name, const char* value) { paramTable().find(name)->set(value, -1); }
  std::string log() const { return kvdtest::readFile(root_("/agent.log")); }
  std::string conf() const { return kvdtest::readFile(root_("/var/snmpd.conf")); }
  const kvdtest::TempRoot& root() const { return root_; }
  // Waits until the log holds the text after the offset; its position, npos after 20 s.
  size_t waitInLog(const std::string& text, size_t from = 0) const {
    size_t at = std::string::npos;
    testbed::eventually([&] { return (at = log().find(text, from)) != std::string::npos; },
                        20000);
    return at;
  }
  // Whether the agent answers a get of sysUpTime.0 with the community from the peer namespace.
  bool answers(const std::string& community) const {
    const std::string dir = root_("/tools-snmp");
    return NetBed::shell("mkdir -p " + dir + " && ip netns exec " + peer_ + " env MIBS= " +
                         "SNMP_PERSISTENT_DIR=" + dir + " SNMPCONFPATH=" + dir +
                         " snmpget -v2c -c " + community + " -t 1 -r 1 " + NetBed::kDutIp +
                         " .1.3.6.1.2.1.1.3.0 >/dev/null 2>&1") == 0;
  }

 private:
  std::string peer_;
  kvdtest::TempRoot root_;
  int savedErr_ = -1;
};

// Posts a message to the agent task; whether it was written.
bool postToAgent(uint32_t flags, uint32_t param2 = 0) {
  TaskMessage message{};
  message.flags = flags;
  message.param2 = param2;
  return sendToTaskByName("NET-SNMPD", message) == 1;
}

// The read end of the agent task's pipe, -1 without the task.
int agentPipe() {
  int fd = -1;
  forEachTask([&](Task& task) {
    if (strcmp(task.name(), "NET-SNMPD") == 0) fd = task.pipeReadFd();
  });
  return fd;
}

class SnmpAgentTask : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testbed::available()) GTEST_SKIP() << "needs root and network namespaces";
    ASSERT_TRUE(bed_.ready());
  }
  NetBed bed_;
};

// Bytes announced after a message are drained in pieces of 256; a network change rewrites the
// configuration, binds the sockets anew and then re-reads the file, and the new community
// answers; a message with both the quit and the network change only stops the agent.
TEST_F(SnmpAgentTask, PipeMessagesDrainRewriteAndStop) {
  EXPECT_TRUE(bed_.inDut([&] {
    ChildAgent agent(bed_.peer());
    agent.set("snmpv1_community", "public");
    startSnmpAgent(161);
    ASSERT_NE(agent.waitInLog("NET-SNMP version"), std::string::npos);
    EXPECT_TRUE(agent.answers("public"));

    // A message with 300 bytes after it, written through a second opening of the pipe.
    const int pipe = open(("/proc/self/fd/" + std::to_string(agentPipe())).c_str(), O_WRONLY);
    ASSERT_GE(pipe, 0);
    char bytes[sizeof(TaskMessage) + 300] = {};
    TaskMessage extra{};
    extra.param2 = 300;
    memcpy(bytes, &extra, sizeof extra);
    ASSERT_EQ(write(pipe, bytes, sizeof bytes), static_cast<ssize_t>(sizeof bytes));
    close(pipe);
    const size_t first = agent.waitInLog("read extra bytes:256/300\n");
    EXPECT_NE(first, std::string::npos);
    EXPECT_NE(agent.waitInLog("read extra bytes:44/44\n", first), std::string::npos);

    const size_t mark = agent.log().size();
    agent.set("snmpv1_community", "kvd-new-community");
    ASSERT_TRUE(postToAgent(kMsgNetChanged));
    const size_t reread = agent.waitInLog("Reconfiguring daemon", mark);
    ASSERT_NE(reread, std::string::npos);
    const size_t bound = agent.log().find("snmpUDPDomain netsnmp_udp_transport force2face(", mark);
    EXPECT_LT(bound, reread);
    EXPECT_EQ(agent.log().find("rc:-", mark), std::string::npos);
    EXPECT_NE(agent.conf().find("rwcommunity  kvd-new-community\n"), std::string::npos);
    EXPECT_TRUE(testbed::eventually([&] { return agent.answers("kvd-new-community"); }, 10000));
    EXPECT_FALSE(agent.answers("public"));

    const std::string before = agent.conf();
    snmpAgentPort = 1161;
    ASSERT_TRUE(postToAgent(kMsgQuit | kMsgNetChanged));
    EXPECT_TRUE(testbed::eventually([] { return countTaskThreads() == 0; }, 10000));
    EXPECT_EQ(agent.conf(), before) << "not rewritten";
    EXPECT_NE(agent.log().find("Received TERM or STOP signal...  shutting down..."),
              std::string::npos);
    EXPECT_FALSE(kvdtest::readFile(agent.root()("/var/lib/snmp/snmpd.conf")).empty());
  }));
}

// A listening socket that cannot be bound to the management interface (VLAN 9 does not exist)
// is closed: with none left the agent task ends, and nothing listens on UDP port 161.
TEST_F(SnmpAgentTask, NoBoundTransportEndsTheTask) {
  EXPECT_TRUE(bed_.inDut([&] {
    ChildAgent agent(bed_.peer());
    agent.set("ip4vlan_mgmt", "on");
    agent.set("ip4vlan_mgmt_id", "9");
    startSnmpAgent(161);
    EXPECT_NE(agent.waitInLog(") rc:-1 \n"), std::string::npos);
    EXPECT_TRUE(testbed::eventually([] { return countTaskThreads() == 0; }, 10000));
    EXPECT_EQ(NetBed::capture("ss -Huln").find(":161 "), std::string::npos);
    EXPECT_EQ(agent.log().find("NET-SNMP version"), std::string::npos);
  }));
}

}  // namespace
