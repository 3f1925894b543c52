// The daemon's DNS-SD services found by real peers: python3-zeroconf browses and resolves them,
// dig asks as a legacy unicast resolver (answered only from the device's own subnet), and a
// default name longer than a DNS label still gives valid names.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mdns_e2e.h"

namespace {

using namespace mdnstest;

// dig's line for the host's A record (blanks collapsed).
constexpr const char* kHostAnswer = "ZAV109608.local. 60 IN A 198.51.100.1";
constexpr const char* kBothTypes = "_http._tcp.local. _https._tcp.local.";

class MdnsBrowse : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testbed::available()) GTEST_SKIP() << "needs root and network namespaces";
  }
  // zeroconf's browse of both service types from the peer: its lines, sorted by type.
  static std::string browse(MdnsBed& m) {
    std::string out;
    m.runPeer(std::string("browse ") + kPeerIp + " 60 " + kBothTypes, &out);
    std::vector<std::string> lines = split(out, '\n');
    std::sort(lines.begin(), lines.end());
    std::string sorted;
    for (const std::string& line : lines)
      if (!line.empty()) sorted += line + "\n";
    return sorted;
  }
  // dig's comments and answer section for the A record of the host by legacy unicast, asked
  // from the source address with the query id 0x1234 (one try of the given seconds); every run
  // of blanks and tabs written as one blank.
  static std::string dig(MdnsBed& m, const std::string& host, const std::string& source,
                         int seconds) {
    std::string out;
    m.bed.run("peer",
              "dig -b " + source + " -p 5353 @" + kDutIp + " " + host +
                  " A +qid=4660 +tries=1 +timeout=" + std::to_string(seconds) +
                  " +noall +answer +comments",
              &out);
    std::string collapsed;
    for (const char c : out) {
      const char put = c == '\t' ? ' ' : c;
      if (put != ' ' || collapsed.empty() || collapsed.back() != ' ') collapsed += put;
    }
    return collapsed;
  }
};

TEST_F(MdnsBrowse, ZeroconfFindsBothServicesAndDigGetsTheHostFromTheSubnetOnly) {
  MdnsBed m;
  ASSERT_TRUE(m.bed.ok());
  ASSERT_TRUE(m.start()) << m.daemon.errorText();
  EXPECT_EQ(browse(m),
            "_http._tcp.local.|DYR-6004@ZAV109608|ZAV109608.local.|80|198.51.100.1\n"
            "_https._tcp.local.|DYR-6004@ZAV109608|ZAV109608.local.|443|198.51.100.1\n")
      << m.daemon.errorText();

  // Legacy unicast: the id and the question come back with the A record (no cache-flush bit),
  // and the same record goes to the group.
  std::string answer;
  ASSERT_TRUE(testbed::eventually(
      [&] {
        answer = dig(m, kHost, kPeerIp, 2);
        return answer.find(kHostAnswer) != std::string::npos;
      },
      20000))
      << answer;
  EXPECT_EQ(answer.find("Got bad packet"), std::string::npos) << answer;
  std::vector<Frame> frames;
  ASSERT_TRUE(m.waitForFrame(
      [](const Frame& f) {
        return f.fromDevice() && f.destination == "224.0.0.251" && f.section(0).size() == 1 &&
               f.section(0)[0] == std::string(kHost) + " 1 60";
      },
      10000, &frames));
  bool unicastReply = false;
  for (const Frame& f : frames) {
    if (!f.fromDevice() || f.destination != kPeerIp || f.destinationPort == 5353) continue;
    unicastReply = true;
    EXPECT_EQ(f.id, 0x1234);
    EXPECT_EQ(f.flags & 0x8400, 0x8400);
    EXPECT_EQ(f.questionNames, std::vector<std::string>{kHost});
    EXPECT_EQ(f.questionTypes, std::vector<std::string>{"1"});
    EXPECT_EQ(f.section(0), std::vector<std::string>{std::string(kHost) + " 1 60"});
    EXPECT_EQ(f.flushes, std::vector<std::string>{"0"});
  }
  EXPECT_TRUE(unicastReply);

  // From 203.0.113.9, outside the device's subnet (the device routes back through the peer):
  // no answer. The answer to the next query from the subnet shows the first was handled.
  ASSERT_EQ(m.bed.run("peer", "ip addr add 203.0.113.9/24 dev peer0"), 0);
  ASSERT_EQ(m.bed.run("dut", "ip route replace 203.0.113.0/24 via 198.51.100.2"), 0);
  const std::string offSubnet = dig(m, kHost, "203.0.113.9", 2);
  EXPECT_EQ(offSubnet.find(" IN A "), std::string::npos) << offSubnet;
  EXPECT_NE(dig(m, kHost, kPeerIp, 5).find(kHostAnswer), std::string::npos);
  for (const Frame& f : m.frames()) {
    EXPECT_NE(f.destination, "203.0.113.9") << "answered off the subnet";
    if (f.source == "203.0.113.9") {
      EXPECT_EQ(f.questionNames, std::vector<std::string>{kHost});
    }
  }
  EXPECT_EQ(malformedFrames(m.pcap()), "");
}

// Every label of a name in dotted form at most 63 bytes.
bool labelsFit(const std::string& name) {
  for (const std::string& label : split(name, '.'))
    if (label.size() > 63) return false;
  return true;
}

TEST_F(MdnsBrowse, DefaultNameLongerThanALabelGivesValidNames) {
  MdnsBed m("dyr-6004-longname");
  ASSERT_TRUE(m.bed.ok());
  const std::string defaultName = ([&] {
    const std::string text = testbed::readFile(m.bed.path("/conf.d/product_params"));
    const size_t at = text.find("default_name=") + 13;
    return text.substr(at, text.find('\n', at) - at);
  })();
  ASSERT_EQ(defaultName.size(), 100u);
  ASSERT_TRUE(m.start()) << m.daemon.errorText();

  // The host label is the default name cut to 63 bytes; the instance name fits one label too.
  const std::string host = defaultName.substr(0, 63) + ".local.";
  const std::string found = browse(m);
  int resolved = 0;
  for (const std::string& line : split(found, '\n')) {
    if (line.empty()) continue;
    ++resolved;
    const std::vector<std::string> fields = split(line, '|');
    ASSERT_EQ(fields.size(), 5u) << line;
    EXPECT_EQ(fields[1].rfind("DYR-6004@ZAV", 0), 0u) << line;
    EXPECT_LE(fields[1].size(), 63u) << line;
    EXPECT_EQ(fields[2], host);
    EXPECT_EQ(fields[4], kDutIp);
  }
  EXPECT_EQ(resolved, 2) << found << m.daemon.errorText();
  const std::string answer = dig(m, host, kPeerIp, 5);
  EXPECT_NE(answer.find(host + " 60 IN A 198.51.100.1"), std::string::npos) << answer;

  for (const Frame& f : m.frames()) {
    if (!f.fromDevice()) continue;
    for (const auto* names : {&f.questionNames, &f.names, &f.srvTargets, &f.ptrTargets})
      for (const std::string& name : *names) EXPECT_TRUE(labelsFit(name)) << name;
  }
  EXPECT_EQ(malformedFrames(m.pcap()), "");
}

}  // namespace
