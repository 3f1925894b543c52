// The daemon as a process in the test bed: start banner, crash bookkeeping, the address
// announcement at start, the cable watch, orderly stop and what it leaves of the interface.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "testbed.h"

namespace {

using testbed::Daemon;
using testbed::Testbed;

class DaemonLife : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testbed::available()) GTEST_SKIP() << "needs root and network namespaces";
    bed_ = std::make_unique<Testbed>();
    ASSERT_TRUE(bed_->ok());
    bed_->writeParams();
  }

  bool exists(const std::string& path) { return access(bed_->path(path).c_str(), F_OK) == 0; }

  void writeFile(const std::string& path, const std::string& text) {
    std::ofstream(bed_->path(path)) << text;
  }

  // Starts the daemon and waits for its banner line.
  void startAndWaitForBanner(Daemon& daemon, const std::map<std::string, std::string>& env,
                             const std::string& expected) {
    ASSERT_GT(daemon.start(env), 0);
    ASSERT_TRUE(daemon.waitForError("Master running on eth0")) << daemon.errorText();
    EXPECT_TRUE(daemon.waitForError(expected, 20000)) << daemon.errorText();
  }

  // Output of a shell command in the device or peer namespace.
  std::string capture(const std::string& side, const std::string& command) {
    std::string out;
    bed_->run(side, command, &out);
    return out;
  }

  std::unique_ptr<Testbed> bed_;
};

TEST_F(DaemonLife, StopsInOrderOnSigterm) {
  Daemon daemon(*bed_);
  startAndWaitForBanner(daemon, {{"KickOff", "0"}}, "KickOff:0 ShutDownOk:1 Crashes:0 ####");
  EXPECT_TRUE(exists("/var/alive"));
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.waitExit(), 0) << daemon.errorText();
  EXPECT_FALSE(exists("/var/alive")) << "the orderly exit removes the run marker";
  EXPECT_NE(daemon.errorText().find("sigXXX(15) <"), std::string::npos);

  Daemon again(*bed_);
  startAndWaitForBanner(again, {}, "KickOff:-1 ShutDownOk:1 Crashes:0 ####");
  again.signal(SIGINT);
  EXPECT_EQ(again.waitExit(), 0);
}

TEST_F(DaemonLife, KilledRunCountsAsCrashAtTheNextStart) {
  Daemon first(*bed_);
  startAndWaitForBanner(first, {}, "ShutDownOk:1 Crashes:0");
  first.signal(SIGKILL);
  EXPECT_EQ(first.waitExit(), 128 + SIGKILL);
  EXPECT_TRUE(exists("/var/alive"));

  Daemon second(*bed_);
  startAndWaitForBanner(second, {}, "ShutDownOk:0 Crashes:1");
  second.signal(SIGTERM);
  EXPECT_EQ(second.waitExit(), 0);
}

TEST_F(DaemonLife, CrashReportsAndCounts) {
  struct Case {
    const char* name;
    const char* fault;  // written to sim/fault, or "" to send SIGSEGV
    const char* signalLine;
    const char* banner;
  } cases[] = {
      {"segmentation fault signal", "", "Signal 11,", "ShutDownOk:0 Crashes:1"},
      {"real division by zero", "fpe", "Signal 8, errno 0, code 1,", "ShutDownOk:0 Crashes:2"},
      {"real invalid access", "segv", "Signal 11, errno 0, code 1,", "ShutDownOk:0 Crashes:3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Daemon daemon(*bed_);
    ASSERT_GT(daemon.start(), 0);
    ASSERT_TRUE(daemon.waitForError("Master running on eth0 "));
    if (*c.fault)
      writeFile("/sim/fault", c.fault);
    else
      daemon.signal(SIGSEGV);
    EXPECT_EQ(daemon.waitExit(), 0) << "a crash report ends with status 0, not a hang";
    const std::string report = daemon.outputText();
    EXPECT_NE(report.find(c.signalLine), std::string::npos) << report.substr(0, 200);
    EXPECT_NE(report.find("\nStack: \n"), std::string::npos);
    EXPECT_NE(report.find("[stack]"), std::string::npos);

    Daemon next(*bed_);
    startAndWaitForBanner(next, {}, c.banner);
    next.signal(SIGKILL);
    next.waitExit();
    // The killed run leaves its marker: the next case's start counts it as well.
    writeFile("/var/crashes", std::to_string(&c - cases + 1));
    unlink(bed_->path("/var/alive").c_str());
  }
}

TEST_F(DaemonLife, AnnouncesItsAddressToTheNeighboursAtStart) {
  // The peer takes the gratuitous ARP into its neighbour table.
  ASSERT_EQ(bed_->run("peer", "sysctl -qw net.ipv4.conf.peer0.arp_accept=1"), 0);
  const std::string mac = capture("dut", "cat /sys/class/net/eth0/address");
  ASSERT_EQ(mac.size(), 18u) << mac;
  Daemon daemon(*bed_);
  startAndWaitForBanner(daemon, {}, "ip:198.51.100.1/");
  EXPECT_TRUE(testbed::eventually(
      [&] {
        return capture("peer", "ip neigh show 198.51.100.1 dev peer0").find(mac.substr(0, 17)) !=
               std::string::npos;
      },
      20000))
      << capture("peer", "ip neigh show");
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.waitExit(), 0) << daemon.errorText();
}

TEST_F(DaemonLife, OrderlyExitTakesTheInterfaceDownWithoutItsAddress) {
  Daemon daemon(*bed_);
  startAndWaitForBanner(daemon, {}, "ShutDownOk:1");
  ASSERT_TRUE(testbed::eventually(
      [&] { return capture("dut", "ip -o -4 addr show dev eth0").find("198.51.100.1/24") !=
                   std::string::npos; },
      20000));
  const std::regex up("<([A-Z_]+,)*UP[,>]");
  ASSERT_TRUE(std::regex_search(capture("dut", "ip -o link show eth0"), up));
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.waitExit(), 0) << daemon.errorText();
  const std::string link = capture("dut", "ip -o link show eth0");
  EXPECT_FALSE(std::regex_search(link, up)) << link;
  EXPECT_EQ(capture("dut", "ip -o -4 addr show dev eth0"), "");
}

// The demo model's IPv4 set-up at start: the address, mask and gateway of params.dat on eth0, a
// VLAN set and the management VLAN on their VLAN interfaces; the exit removes them all.
TEST(DaemonIpv4, StaticAddressAndVlansAtStartNoneAfterTheExit) {
  if (!testbed::available()) GTEST_SKIP() << "needs root and network namespaces";
  Testbed bed("dyr-6004");
  ASSERT_TRUE(bed.ok());
  bed.writeParams({{"ip_gate", "198.51.100.2"},
                   {"ip4vlan_on_1", "on"},
                   {"ip4vlan_addr_1", "203.0.113.1"},
                   {"ip4vlan_id_1", "5"},
                   {"ip4vlan_mgmt", "on"},
                   {"ip4vlan_mgmt_id", "7"}});
  auto dut = [&](const std::string& command) {
    std::string out;
    bed.run("dut", command, &out);
    return out;
  };
  // "<address>/<length> <label>" lines, the loopback left out.
  auto addresses = [&] {
    return dut(R"(ip -o -4 addr show | sed -E 's/.* inet ([0-9./]+) .* ([^ ]+)\\ .*/\1 \2/')"
               " | grep -v ' lo$'");
  };
  Daemon daemon(bed);
  ASSERT_GT(daemon.start(), 0);
  EXPECT_TRUE(
      daemon.waitForError("### Non Zeronf IP:198.51.100.1 setup default Gate:198.51.100.2 ###"))
      << daemon.errorText();
  EXPECT_TRUE(testbed::eventually(
      [&] {
        const std::string now = addresses();
        return now.find("198.51.100.1/24 eth0\n") != std::string::npos &&
               now.find("203.0.113.1/24 eth0.5\n") != std::string::npos &&
               now.find("198.51.100.1/24 eth0.7\n") != std::string::npos;
      },
      20000))
      << addresses();
  EXPECT_NE(dut("ip route show default").find("default via 198.51.100.2 dev eth0 "),
            std::string::npos);

  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.waitExit(), 0) << daemon.errorText();
  EXPECT_EQ(addresses(), "");
  EXPECT_EQ(dut("ip -o link show | grep -c 'eth0\\.'"), "0\n");
  EXPECT_FALSE(std::regex_search(dut("ip -o link show eth0"), std::regex("<([A-Z_]+,)*UP[,>]")));
}

// Without ip_addr the daemon picks a ZeroConf address: class mask, no gateway, a device route.
TEST(DaemonIpv4, ZeroConfAddressWithoutAStoredOne) {
  if (!testbed::available()) GTEST_SKIP() << "needs root and network namespaces";
  Testbed bed("dyr-6004");
  ASSERT_TRUE(bed.ok());
  bed.writeParams({{"ip_addr", "0.0.0.0"}, {"ip_gate", "198.51.100.2"}});
  Daemon daemon(bed);
  ASSERT_GT(daemon.start(), 0);
  ASSERT_TRUE(daemon.waitForError(" setup linklocal configuration ###")) << daemon.errorText();
  std::smatch picked;
  const std::string text = daemon.errorText();
  const std::regex line(R"(### ZeroConf IP:(169\.254\.\d+\.\d+) setup linklocal configuration ###)");
  ASSERT_TRUE(std::regex_search(text, picked, line))
      << text;
  std::string out;
  bed.run("dut", "ip -o -4 addr show dev eth0", &out);
  EXPECT_NE(out.find(picked[1].str() + "/16"), std::string::npos) << out;
  bed.run("dut", "ip route show default", &out);
  EXPECT_EQ(out.rfind("default dev eth0", 0), 0u) << out;
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.waitExit(), 0) << daemon.errorText();
}

// A WLAN model with wifi on that found the cable at start works wired; when the cable goes,
// the cable watch stops the daemon so that the device starts again on WLAN.
TEST(DaemonCableWatch, WlanModelRestartsWhenTheCableGoes) {
  if (!testbed::available()) GTEST_SKIP() << "needs root and network namespaces";
  Testbed bed("dyr-6004w");
  ASSERT_TRUE(bed.ok());
  Daemon daemon(bed);
  ASSERT_GT(daemon.start(), 0);
  ASSERT_TRUE(daemon.waitForError("Master running on eth0", 20000)) << daemon.errorText();
  EXPECT_EQ(daemon.waitExit(0), -1) << "linked and wired: no restart";
  ASSERT_EQ(bed.run("peer", "ip link set peer0 down"), 0);
  EXPECT_EQ(daemon.waitExit(), 0) << daemon.errorText();
}

}  // namespace
