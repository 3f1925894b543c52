// The daemon's SLP responder asked by a client in the peer namespace: discovery by unicast and
// multicast, and the address change that only a link-local device takes.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "testbed.h"
#include "tests/discovery/slp_client.h"

namespace {

using slptest::deviceUrl;
using slptest::srvRply;
using slptest::srvRqst;
using testbed::Daemon;
using testbed::Testbed;

constexpr const char* kDutIp = "198.51.100.1";
constexpr const char* kSlpGroup = "224.0.1.22";
constexpr const char* kChange =
    "service:x-zavps:/DEFAULT/X-ZAV-NAME ==ZAV109608,X-ZAV-IP ==198.51.100.7,"
    "X-ZAV-IPMASK ==255.255.255.0/";

// The value of a parameter line in params.dat text ("" when absent).
std::string savedValue(const std::string& file, const std::string& name) {
  const std::string text = testbed::readFile(file);
  size_t at = 0;
  while ((at = text.find(name, at)) != std::string::npos) {
    // When no newline precedes the hit, rfind gives npos and adding one wraps to 0, so a name on
    // the first line starts the line at offset 0.
    const size_t lineStart = text.rfind('\n', at) + 1;
    const size_t equals = text.find('=', at);
    const size_t end = text.find('\n', at);
    if (text.find_first_not_of(' ', lineStart) == at && equals < end &&
        text.find_first_not_of(' ', at + name.size()) == equals) {
      const size_t value = text.find_first_not_of(' ', equals + 1);
      // On a last line without a newline, end is npos, so substr takes the rest of the text.
      return text.substr(value, end - value);
    }
    // Resumes the search past this hit, so a name that also appears inside another line's value or
    // name is passed over.
    at += name.size();
  }
  return "";
}

class SlpDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testbed::available()) GTEST_SKIP() << "needs root and network namespaces";
    ASSERT_TRUE(bed_.ok());
  }
  // Starts the daemon with ip_addr the address (ArpPing, DHCP and BOOTP off) and waits until
  // it has set the address on eth0.
  void start(const std::string& address, const std::string& prefix) {
    bed_.writeParams({{"ip_addr", address}});
    ASSERT_GT(daemon_.start(), 0);
    ASSERT_TRUE(testbed::eventually(
        [&] {
          std::string out;
          bed_.run("dut", "ip -o -4 addr show dev eth0", &out);
          return out.find(address + "/" + prefix) != std::string::npos;
        },
        20000))
        << daemon_.errorText();
  }

  Testbed bed_{"dyr-6004"};
  Daemon daemon_{bed_};
};

TEST_F(SlpDaemon, AnswersByUnicastAndMulticastAndRefusesAChange) {
  start(kDutIp, "24");
  slptest::Client client(bed_.name() + "-peer");
  ASSERT_TRUE(client.ok());
  // Capturing starts before the first request, so the saved pcap holds every reply that the end of
  // the test decodes.
  testbed::Capture capture(bed_.name() + "-peer");

  const std::string first = srvRqst("service:x-zavps:/DEFAULT//", 1);
  ASSERT_EQ(client.ask(first, kDutIp, 20), srvRply(first, deviceUrl(kDutIp)))
      << daemon_.errorText();
  const std::string multicast = srvRqst("service:x-zavps:/DEFAULT//", 2);
  // The same request sent to the multicast group gets the same URL as the unicast one.
  EXPECT_EQ(client.ask(multicast, kSlpGroup), srvRply(multicast, deviceUrl(kDutIp)));

  // Unanswered: the reply of the valid request behind it comes first.
  ASSERT_TRUE(client.send(srvRqst("service:printer:/DEFAULT//", 3), kSlpGroup));
  ASSERT_TRUE(client.send(srvRqst("service:x-zavps:/DEFAULT/X-ZAV-NAME ==ZAV/", 4), kDutIp));
  const std::string valid = srvRqst("service:x-zavps:/DEFAULT//", 5);
  ASSERT_TRUE(client.send(valid, kDutIp));
  // Had request 3 or 4 been answered, receive would have returned that reply first instead of the
  // one for xid 5.
  EXPECT_EQ(client.receive(2000), srvRply(valid, deviceUrl(kDutIp)));

  const std::string refused = srvRqst(kChange, 6);
  // The device is not link-local, so the change is refused: the reply still comes, with
  // ";x-limited-access" after the URL.
  EXPECT_EQ(client.ask(refused, kSlpGroup),
            srvRply(refused, deviceUrl(kDutIp) + ";x-limited-access"));
  // An address that is no valid IPv4 address is answered with the plain URL, without the suffix.
  const std::string badAddress = slptest::addressRequest("300.1.1.1", 7);
  EXPECT_EQ(client.ask(badAddress, kDutIp), srvRply(badAddress, deviceUrl(kDutIp)));
  // No further reply within 300 ms shows that each request above was answered at most once.
  EXPECT_EQ(client.receive(300), "");

  // The refused change and the bad address left the saved address as it was.
  EXPECT_EQ(savedValue(bed_.path("/etc/params.dat"), "ip_addr"), kDutIp);
  daemon_.signal(SIGTERM);
  EXPECT_EQ(daemon_.waitExit(), 0);

  const std::string pcap = bed_.root() + "/slp.pcap";
  ASSERT_TRUE(capture.save(pcap));
  std::string malformed;
  const std::string decoded = slptest::tsharkReplies(pcap, &malformed);
  EXPECT_EQ(malformed, "");
  const std::string url = " 0 10800 " + deviceUrl(kDutIp);
  // The decoded replies carry xids 1, 2, 5, 6 and 7 in that order, so requests 3 and 4 never got
  // an answer on the wire.
  EXPECT_EQ(decoded, "1" + url + "\n2" + url + "\n5" + url + "\n6" + url + ";x-limited-access\n7" +
                         url + "\n");
}

TEST_F(SlpDaemon, LinkLocalDeviceTakesTheAddressAndRestarts) {
  // A 169.254 address makes the device link-local, so it takes the change.
  start("169.254.7.8", "16");
  slptest::Client client(bed_.name() + "-peer");
  ASSERT_TRUE(client.ok());
  const std::string discover = srvRqst("service:x-zavps:/DEFAULT//", 1);
  EXPECT_EQ(client.ask(discover, kSlpGroup, 20), srvRply(discover, deviceUrl("169.254.7.8")));

  // Addresses that are no unicast host, and an item without the blank before "==", are ignored:
  // the device answers and keeps its address.
  uint16_t xid = 10;
  for (const char* ignored : slptest::kNoHostAddresses) {
    const std::string request = slptest::addressRequest(ignored, xid++);
    EXPECT_EQ(client.ask(request, kSlpGroup), srvRply(request, deviceUrl("169.254.7.8")))
        << ignored;
  }
  const std::string noBlank =
      srvRqst("service:x-zavps:/DEFAULT/X-ZAV-NAME ==ZAV109608,X-ZAV-IP==198.51.100.7/", xid++);
  EXPECT_EQ(client.ask(noBlank, kSlpGroup), srvRply(noBlank, deviceUrl("169.254.7.8")));

  const std::string change = srvRqst(std::string(kChange), 2);
  ASSERT_TRUE(client.send(change, kSlpGroup));
  // The reply still names the old address, and after it the daemon ends by itself with status 0.
  EXPECT_EQ(client.receive(5000), srvRply(change, deviceUrl("169.254.7.8")));
  EXPECT_EQ(daemon_.waitExit(), 0);
  const std::string file = bed_.path("/etc/params.dat");
  // All three values come from kChange, and ip_setby records that SLP set them.
  EXPECT_EQ(savedValue(file, "ip_addr"), "198.51.100.7") << testbed::readFile(file);
  EXPECT_EQ(savedValue(file, "ip_setby"), "slp") << testbed::readFile(file);
  EXPECT_EQ(savedValue(file, "ip_mask"), "255.255.255.0") << testbed::readFile(file);
}

}  // namespace
