// The ArpPing task in the device namespace of the network test bed, pinged from the peer: the
// address it takes, and the re-open of its socket after an address change elsewhere.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>

#include "net/arpping.h"
#include "net/ipsetup.h"
#include "net/netif.h"
#include "netbed.h"
#include "params/table.h"
#include "tests/support/param_testing.h"
#include "tests/support/task_helpers.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

NetAddress addr(const char* text) {
  NetAddress a;
  a.fromText(text);
  return a;
}

// The inodes of the calling namespace's packet sockets for IPv4, each followed by a blank ("" when
// there is none), from /proc/net/packet (sk RefCnt Type Proto Iface R Rmem User Inode).
std::string ipv4PacketSocket() {
  std::istringstream lines(NetBed::capture("cat /proc/net/packet"));
  std::string line, inodes;
  std::getline(lines, line);
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string sk, refs, type, proto, index, running, rmem, user, inode;
    fields >> sk >> refs >> type >> proto >> index >> running >> rmem >> user >> inode;
    if (proto == "0800") inodes += inode + " ";
  }
  return inodes;
}

class ArpPingBed : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(bed_.ready()); }
  // From the peer: the address bound to the device's MAC and routed to peer0, then one ping.
  void pingFromPeer(const std::string& mac, const char* address) {
    const std::string in = "ip netns exec " + bed_.peer() + " ";
    NetBed::shell(in + "ip neigh replace " + address + " lladdr " + mac + " dev peer0");
    NetBed::shell(in + "ip route replace " + address + " dev peer0");
    NetBed::shell(in + "ping -c 1 -W 1 " + address + " >/dev/null");
  }
  NetBed bed_;
};

TEST_F(ArpPingBed, ReopensItsSocketAfterASecondAndStillTakesTheAddress) {
  const std::string mac = NetBed::capture("ip -n " + bed_.dut() + " -o link show eth0");
  const size_t at = mac.find("link/ether ");
  ASSERT_NE(at, std::string::npos);
  const std::string deviceMac = mac.substr(at + 11, 17);

  EXPECT_TRUE(bed_.inDut([&] {
    kvdtest::TempRoot root;
    kvdtest::buildForModel(paramTable(), root, "dyr-6004");
    NetInterface& eth0 = eth0Interface();
    ASSERT_EQ(eth0.openSocket(), 1);
    ASSERT_EQ(applyIpAddress(addr("169.254.7.8"), eth0, "zconf", true), 1);
    paramTable().resetModified();

    ASSERT_GT(startArpPing(&eth0), 0);
    std::string first;
    ASSERT_TRUE(eventually([&] { return !(first = ipv4PacketSocket()).empty(); }, 10000));

    // Another source replaced an address: the old socket is replaced by a new one a second
    // later.
    TaskMessage changed;
    changed.flags = kMsgAddressChanged;
    const auto sent = Clock::now();
    broadcastMessage(changed);
    std::string second;
    ASSERT_TRUE(eventually([&] {
      second = ipv4PacketSocket();
      return !second.empty() && second != first;
    }, 10000));
    EXPECT_GE(Clock::now() - sent, 900ms);
    EXPECT_EQ((" " + second).find(" " + first), std::string::npos) << "the old socket is closed";

    pingFromPeer(deviceMac, "203.0.113.50");
    EXPECT_TRUE(waitForNoTasks(10000)) << "the task ends after taking the address";
    EXPECT_EQ(paramTable().textOf("ip_addr"), "203.0.113.50");
    EXPECT_EQ(paramTable().textOf("ip_mask"), "255.255.255.0");
    EXPECT_EQ(paramTable().textOf("ip_setby"), "ping");
    EXPECT_EQ(NetBed::ipv4ByLabel()["eth0"], "203.0.113.50/24");
    EXPECT_EQ(ipv4PacketSocket(), "");
    const std::string saved = kvdtest::readFile(root("/etc/params.dat"));
    EXPECT_NE(saved.find("203.0.113.50"), std::string::npos) << saved;
  }));
}

TEST_F(ArpPingBed, EndsWhenTheInterfaceIsMissing) {
  EXPECT_TRUE(bed_.inDut([&] {
    kvdtest::TempRoot root;
    kvdtest::buildForModel(paramTable(), root, "dyr-6004");
    NetInterface missing("nosuch0");
    ASSERT_GT(startArpPing(&missing), 0);
    EXPECT_TRUE(waitForNoTasks(10000));
    EXPECT_EQ(ipv4PacketSocket(), "");
  }));
}

}  // namespace
