// The SLP responder task in the device namespace of the network test bed, asked by a client in
// the peer namespace: unicast to the device's address and multicast to both groups.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "discovery/slp.h"
#include "net/netif.h"
#include "netbed.h"
#include "params/product.h"
#include "params/table.h"
#include "runtime/shutdown.h"
#include "testbed.h"
#include "tests/discovery/bed_device.h"
#include "tests/discovery/slp_client.h"
#include "tests/support/param_testing.h"

namespace {

using slptest::deviceUrl;
using slptest::srvRply;
using slptest::srvRqst;

constexpr const char* kSlpGroup = "224.0.1.22";
constexpr const char* kAllHosts = "224.0.0.1";
constexpr const char* kDiscover = "service:x-zavps:/DEFAULT//";
constexpr const char* kChange =
    "service:x-zavps:/DEFAULT/X-ZAV-NAME ==ZAV109608,X-ZAV-IP ==198.51.100.7,"
    "X-ZAV-IPMASK ==255.255.255.0/";

class SlpResponderBed : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(bed_.ready()); }

  // In the device namespace: the DYR-6004 identity, the parameters with ip_addr, eth0 with that
  // address, and the responder on it. The responder's task id.
  int startDevice(const char* ipAddr) {
    return startSlpResponder(&discoverytest::startBedDevice(bed_, ipAddr));
  }

  NetBed bed_;
};

TEST_F(SlpResponderBed, AnswersEachRequestOnceByUnicastAndMulticast) {
  const bool passed = bed_.inDut([&] {
    testbed::Capture capture(bed_.peer());
    ASSERT_TRUE(capture.ok());
    const int id = startDevice(NetBed::kDutIp);
    ASSERT_GT(id, 0);
    slptest::Client client(bed_.peer());
    ASSERT_TRUE(client.ok());

    uint16_t xid = 1;
    auto expectAnswered = [&](const char* to, const char* predicate, const std::string& url) {
      SCOPED_TRACE(std::string(to) + " " + predicate);
      const std::string request = srvRqst(predicate, xid++);
      EXPECT_EQ(client.ask(request, to), srvRply(request, url));
    };
    for (const char* to : {NetBed::kDutIp, kSlpGroup, kAllHosts})
      expectAnswered(to, kDiscover, deviceUrl(NetBed::kDutIp));

    // Requests that get no reply: each is followed by a valid one, whose reply must come first.
    const std::string head = "service:x-zavps:/DEFAULT//";
    std::string listPastEnd = srvRqst(kDiscover, 0);
    listPastEnd[12] = '\x01';
    std::string predicatePastEnd = srvRqst(kDiscover, 0);
    predicatePastEnd[15] = static_cast<char>(predicatePastEnd[15] + 1);
    const std::string unanswered[] = {
        srvRqst(kDiscover, 0, "", 2),
        srvRqst(kDiscover, 0, "", 1, 3),
        srvRqst("service:printer:/DEFAULT//", 0),
        srvRqst("service:x-zavps:/DEFAULT/X-ZAV-NAME ==ZAV109609/", 0),
        srvRqst("service:x-zavps:/DEFAULT/X-ZAV-NAME ==ZAV/", 0),
        srvRqst("service:x-zavps:/DEFAULT/X-ZAV-NAME ==ZAV1096081/", 0),
        srvRqst(head + std::string(1025 - head.size(), 'a'), 0),
        srvRqst("service:x-zavps:/DEFAULT", 0),
        listPastEnd,
        predicatePastEnd,
        srvRqst(kDiscover, 0).substr(0, 13),
    };
    for (const char* to : {NetBed::kDutIp, kSlpGroup}) {
      for (const std::string& request : unanswered) {
        SCOPED_TRACE(std::string(to) + " unanswered request " +
                     std::to_string(&request - unanswered));
        ASSERT_TRUE(client.send(request, to));
        const std::string valid = srvRqst(kDiscover, xid++);
        ASSERT_TRUE(client.send(valid, to));
        EXPECT_EQ(client.receive(2000), srvRply(valid, deviceUrl(NetBed::kDutIp)));
      }
    }

    // An address change by name on a device that has a routable address: refused, said so in
    // the URL. Addresses that are no unicast host, a change without the name and an item without
    // the blank before "==" are ignored.
    const int kLimitedXid = xid;
    expectAnswered(kSlpGroup, kChange, deviceUrl(NetBed::kDutIp) + ";x-limited-access");
    for (const char* ignored :
         {"service:x-zavps:/d/X-ZAV-NAME ==zav109608,X-ZAV-IP ==300.1.1.1/",
          "service:x-zavps:/d/X-ZAV-NAME ==ZAV109608,X-ZAV-IP ==224.1.1.1/",
          "service:x-zavps:/d/X-ZAV-NAME ==ZAV109608,X-ZAV-IP ==255.255.255.255/",
          "service:x-zavps:/d/X-ZAV-NAME ==ZAV109608,X-ZAV-IP ==127.0.0.1/",
          "service:x-zavps:/d/X-ZAV-NAME ==ZAV109608,X-ZAV-IP==198.51.100.7/",
          "service:x-zavps:/d/X-ZAV-IP ==198.51.100.7/",
          "service:x-zavps:/d/X-ZAV-NAME ==ZAV109608,X-ZAV-IP ==198.51.100.1/"})
      expectAnswered(NetBed::kDutIp, ignored, deviceUrl(NetBed::kDutIp));
    EXPECT_EQ(paramTable().textOf("ip_addr"), NetBed::kDutIp);
    EXPECT_FALSE(std::filesystem::exists(bed_.root() + "/etc/params.dat"));

    // Re-created and re-opened sockets still answer with the interface's address.
    for (uint32_t flags : {kMsgNetChanged, kMsgAddressChanged}) {
      TaskMessage message;
      message.flags = flags;
      ASSERT_EQ(sendToTaskById(id, message), 0);
      for (const char* to : {NetBed::kDutIp, kSlpGroup})
        expectAnswered(to, kDiscover, deviceUrl(NetBed::kDutIp));
    }
    EXPECT_EQ(client.receive(300), "");  // exactly one reply each

    const std::string pcap = bed_.root() + "/slp.pcap";
    ASSERT_TRUE(capture.save(pcap));
    std::string malformed;
    const std::string decoded = slptest::tsharkReplies(pcap, &malformed);
    EXPECT_EQ(malformed, "");
    std::string expected;
    for (int n = 1; n < xid; ++n) {
      const bool limited = n == kLimitedXid;
      expected += std::to_string(n) + " 0 10800 " + deviceUrl(NetBed::kDutIp) +
                  (limited ? ";x-limited-access" : "") + "\n";
    }
    EXPECT_EQ(decoded, expected);
  });
  EXPECT_TRUE(passed);
}

TEST_F(SlpResponderBed, LinkLocalDeviceTakesTheAddressItIsGiven) {
  const bool passed = bed_.inDut([&] {
    // The ShutDown task ends its stop with SIGTERM to every task: the daemon's handler is not here.
    signal(SIGTERM, SIG_IGN);
    ASSERT_GT(startDevice("169.254.7.8"), 0);
    slptest::Client client(bed_.peer());
    uint16_t xid = 10;
    for (const char* ignored : slptest::kNoHostAddresses) {
      const std::string request = slptest::addressRequest(ignored, xid++);
      EXPECT_EQ(client.ask(request, kSlpGroup), srvRply(request, deviceUrl("169.254.7.8")))
          << ignored;
      EXPECT_EQ(paramTable().textOf("ip_addr"), "169.254.7.8");
    }
    const std::string request = srvRqst(
        "service:x-zavps:/DEFAULT/X-ZAV-NAME ==zav109608,X-ZAV-IP ==198.51.100.7,"
        "X-ZAV-IPMASK ==255.255.255.0,X-ZAV-IPGATE ==198.51.100.254/",
        77);
    EXPECT_EQ(client.ask(request, kSlpGroup), srvRply(request, deviceUrl("169.254.7.8")));

    EXPECT_EQ(paramTable().textOf("ip_addr"), "198.51.100.7");
    EXPECT_EQ(paramTable().textOf("ip_setby"), "slp");
    EXPECT_EQ(paramTable().textOf("ip_mask"), "255.255.255.0");
    EXPECT_EQ(paramTable().textOf("ip_gate"), "198.51.100.254");
    const std::string saved = kvdtest::readFile(bed_.root() + "/etc/params.dat");
    EXPECT_NE(saved.find("ip_addr"), std::string::npos);
    EXPECT_NE(saved.find("198.51.100.7"), std::string::npos) << saved;
    NetAddress now;
    ASSERT_EQ(eth0Interface().getAddress(now), 1);
    EXPECT_STREQ(now.str(), "198.51.100.7");
    // The restart: a ShutDown task was started.
    EXPECT_TRUE(testbed::eventually([] { return !stopState.stopGuard.load(); }, 5000));
  });
  EXPECT_TRUE(passed);
}

}  // namespace
