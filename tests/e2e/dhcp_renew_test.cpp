// A lease from ISC dhcpd (30 s, T1 10 s, T2 20 s) whose server goes away after the ACK: the unicast
// renewal at T1, the broadcast rebinding at T2 and the ZeroConf fall-back at the lease's end. The
// bounds are loose: only the order of the steps and their rough spacing count.
#include <chrono>

#include "dhcp_fixture.h"

namespace {

using namespace dhcptest;

class DhcpRenew : public DhcpBed {};

double now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

TEST_F(DhcpRenew, RenewAtT1RebindAtT2ZeroConfAtTheEnd) {
  const std::string dir = bed_.root();
  std::ofstream(dir + "/dhcpd.conf") << "ddns-update-style none;\n"
                                        "authoritative;\n"
                                        "ping-check false;\n"
                                        "default-lease-time 30;\n"
                                        "max-lease-time 30;\n"
                                        "min-lease-time 30;\n"
                                        "subnet 198.51.100.0 netmask 255.255.255.0 {\n"
                                        "  range 198.51.100.50 198.51.100.50;\n"
                                        "  option routers 198.51.100.2;\n"
                                        "  option dhcp-renewal-time 10;\n"
                                        "  option dhcp-rebinding-time 20;\n"
                                        "}\n";
  std::ofstream(dir + "/dhcpd.leases");
  startCapture("renew.pcap");
  startServer("exec dhcpd -f -d -4 -cf " + dir + "/dhcpd.conf -lf " + dir + "/dhcpd.leases -pf " +
                  dir + "/dhcpd.pid peer0",
              "dhcpd.log", "Server starting service");
  startDaemon({});
  ASSERT_TRUE(waitSaved("ip_setby", "dhcp", 10000))
      << params() << daemon_.errorText() << serverLog("dhcpd.log");
  bed_.stop(server_);
  EXPECT_EQ(saved("ip_addr"), kLeased);

  ASSERT_TRUE(daemon_.waitForError(kZeroConfLine, 60000)) << daemon_.errorText();
  const double zeroConfAt = now();
  EXPECT_TRUE(hasZeroConfLine(daemon_.errorText())) << daemon_.errorText();
  EXPECT_TRUE(waitSaved("ip_setby", "zconf", 10000)) << params();

  const std::vector<Frame> frames = captured("dhcp && !icmp");
  double ackAt = 0;
  std::vector<Frame> after;  // what the device sent after the last ACK
  for (const Frame& frame : frames) {
    if (frame.type == 5) {
      ackAt = frame.time;
      after.clear();
    } else if (ackAt > 0 && frame.source != kPeerIp) {
      after.push_back(frame);
    }
  }
  ASSERT_GT(ackAt, 0) << serverLog("dhcpd.log");
  ASSERT_GE(after.size(), 2u);
  const Frame& renew = after[0];
  EXPECT_EQ(renew.type, 3);
  EXPECT_EQ(renew.source, kLeased);
  EXPECT_EQ(renew.destination, kPeerIp);
  EXPECT_EQ(renew.flags, "0x0000");
  EXPECT_EQ(renew.ciaddr, kLeased);
  EXPECT_NEAR(renew.time - ackAt, 10, 4);
  const Frame& rebind = after[1];
  EXPECT_EQ(rebind.type, 3);
  EXPECT_EQ(rebind.destination, "255.255.255.255");
  EXPECT_EQ(rebind.flags, "0x8000");
  EXPECT_EQ(rebind.ciaddr, kLeased);
  EXPECT_NEAR(rebind.time - ackAt, 20, 5);
  EXPECT_NEAR(zeroConfAt - ackAt, 30, 8);
}

}  // namespace
