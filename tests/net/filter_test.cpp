// The packet filter's rule records as libiptc receives them: sizes, offsets, match and target
// names, addresses, ports, protocol and flags, checked without the kernel.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/netfilter/x_tables.h>
#include <linux/netfilter/xt_mac.h>
#include <linux/netfilter/xt_multiport.h>
#include <linux/netfilter_ipv4/ip_tables.h>
#include <linux/netfilter_ipv6/ip6_tables.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "net/filterrules.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The source MAC handed to both MAC rule builders; MatchData compares it back byte for byte.
constexpr uint8_t kMac[6] = {0x02, 0x4b, 0x7d, 0x01, 0x02, 0xfe};

// Copies sizeof(T) bytes at offset into a value; memcpy avoids reading a struct through a pointer
// that need not be aligned for T, as parts sit at offsets such as just past the entry header.
template <typename T>
T at(const Bytes& bytes, size_t offset) {
  T value;
  EXPECT_LE(offset + sizeof value, bytes.size());
  memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

// The parts every record shares, read back from its bytes.
struct Shape {
  size_t header;        // entry header size
  // Both count from the record start: target_offset is the header plus any match, next_offset the
  // whole record length.
  uint16_t targetOffset, nextOffset;
  std::string match;    // match name, "" without
  uint8_t revision;
  uint16_t matchSize;
  std::string target;
  uint16_t targetSize;
  uint16_t proto;
  uint8_t flags;        // IPv6 header flags
};

// Every field counts, so a change in any size, name, protocol or flag fails its layout case.
bool operator==(const Shape& a, const Shape& b) {
  return a.header == b.header && a.targetOffset == b.targetOffset && a.nextOffset == b.nextOffset &&
         a.match == b.match && a.revision == b.revision && a.matchSize == b.matchSize &&
         a.target == b.target && a.targetSize == b.targetSize && a.proto == b.proto &&
         a.flags == b.flags;
}

// Lets gtest print both sides of a failed Shape comparison.
std::ostream& operator<<(std::ostream& out, const Shape& s) {
  return out << "{header " << s.header << ", offsets " << s.targetOffset << "/" << s.nextOffset
             << ", match '" << s.match << "' rev " << int(s.revision) << " size " << s.matchSize
             << ", target '" << s.target << "' size " << s.targetSize << ", proto " << s.proto
             << ", flags " << int(s.flags) << "}";
}

// Reads the family's entry header, a match only when target_offset lies past the header (a rule
// without a match puts its target right after it), then the standard target. It also requires a
// verdict of 0, the target name carrying ACCEPT or DROP, and a record length equal to next_offset.
Shape shapeOf(const Bytes& bytes, bool ipv6) {
  Shape s{};
  s.header = ipv6 ? sizeof(ip6t_entry) : sizeof(ipt_entry);
  if (ipv6) {
    const auto entry = at<ip6t_entry>(bytes, 0);
    s.targetOffset = entry.target_offset;
    s.nextOffset = entry.next_offset;
    s.proto = entry.ipv6.proto;
    s.flags = entry.ipv6.flags;
  } else {
    const auto entry = at<ipt_entry>(bytes, 0);
    s.targetOffset = entry.target_offset;
    s.nextOffset = entry.next_offset;
    s.proto = entry.ip.proto;
  }
  if (s.targetOffset > s.header) {
    const auto match = at<xt_entry_match>(bytes, s.header);
    s.match = match.u.user.name;
    s.revision = match.u.user.revision;
    s.matchSize = match.u.user.match_size;
  }
  const auto target = at<xt_standard_target>(bytes, s.targetOffset);
  s.target = target.target.u.user.name;
  s.targetSize = target.target.u.user.target_size;
  EXPECT_EQ(target.verdict, 0);
  EXPECT_EQ(bytes.size(), s.nextOffset);
  return s;
}

// Each row gives target_offset = header + match size and next_offset = target_offset + 40: the
// IPv4 dyr rule has 112 + 80 = 192, then 192 + 40 = 232. TCP levels set proto 6, the IPv6 builder
// adding IP6T_F_PROTO; level all leaves both 0.
TEST(FilterRules, RecordLayouts) {
  in6_addr peer{};
  inet_pton(AF_INET6, "fd42:6b76:64::2", &peer);
  const struct {
    const char* name;
    std::function<Bytes()> build;
    bool ipv6;
    Shape shape;
  } cases[] = {
      {"IPv4 address", [] { return ipv4AcceptAddressRule(0xc6336400, 0xffffff00); }, false,
       {112, 112, 152, "", 0, 0, "ACCEPT", 40, 0, 0}},
      {"IPv6 address", [&] { return ipv6AcceptAddressRule(peer); }, true,
       {168, 168, 208, "", 0, 0, "ACCEPT", 40, 0, 0}},
      {"IPv4 MAC", [] { return ipv4AcceptMacRule(kMac); }, false,
       {112, 160, 200, "mac", 0, 48, "ACCEPT", 40, 0, 0}},
      {"IPv6 MAC", [] { return ipv6AcceptMacRule(kMac); }, true,
       {168, 216, 256, "mac", 0, 48, "ACCEPT", 40, 0, 0}},
      {"IPv4 dyr", [] { return ipv4DropRule(ProtectionLevel::Dyr, 9200, 9443); }, false,
       {112, 192, 232, "multiport", 1, 80, "DROP", 40, 6, 0}},
      {"IPv4 tcp", [] { return ipv4DropRule(ProtectionLevel::Tcp, 9200, 9443); }, false,
       {112, 112, 152, "", 0, 0, "DROP", 40, 6, 0}},
      {"IPv4 all", [] { return ipv4DropRule(ProtectionLevel::All, 9200, 9443); }, false,
       {112, 112, 152, "", 0, 0, "DROP", 40, 0, 0}},
      {"IPv6 dyr", [] { return ipv6DropRule(ProtectionLevel::Dyr, 9200, 9443); }, true,
       {168, 248, 288, "multiport", 1, 80, "DROP", 40, 6, IP6T_F_PROTO}},
      {"IPv6 tcp", [] { return ipv6DropRule(ProtectionLevel::Tcp, 9200, 9443); }, true,
       {168, 168, 208, "", 0, 0, "DROP", 40, 6, IP6T_F_PROTO}},
      {"IPv6 all", [] { return ipv6DropRule(ProtectionLevel::All, 9200, 9443); }, true,
       {168, 168, 208, "", 0, 0, "DROP", 40, 0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(shapeOf(c.build(), c.ipv6), c.shape) << c.name;
}

TEST(FilterRules, AddressesAndMasks) {
  const auto v4 = at<ipt_entry>(ipv4AcceptAddressRule(0xcb007100, 0xffffff00), 0);
  EXPECT_STREQ(inet_ntoa(v4.ip.src), "203.0.113.0");
  EXPECT_STREQ(inet_ntoa(v4.ip.smsk), "255.255.255.0");
  // OR-ing the fields requires all of them zero at once: no destination, no inversion, no flags,
  // no interface names.
  EXPECT_EQ(v4.ip.dst.s_addr | v4.ip.dmsk.s_addr | v4.ip.invflags | v4.ip.flags, 0u);
  EXPECT_EQ(v4.ip.iniface[0] | v4.ip.outiface[0], 0);

  in6_addr peer{};
  inet_pton(AF_INET6, "2001:db8::42", &peer);
  const auto v6 = at<ip6t_entry>(ipv6AcceptAddressRule(peer), 0);
  EXPECT_EQ(memcmp(&v6.ipv6.src, &peer, sizeof peer), 0);
  // An all-ones mask, so the IPv6 accept rule matches only that one source address.
  const in6_addr all = {{{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                          0xff, 0xff, 0xff, 0xff}}};
  EXPECT_EQ(memcmp(&v6.ipv6.smsk, &all, sizeof all), 0);
  EXPECT_EQ(v6.ipv6.flags | v6.ipv6.invflags | v6.ipv6.proto, 0);
}

TEST(FilterRules, MatchData) {
  for (const Bytes& rule : {ipv4AcceptMacRule(kMac), ipv6AcceptMacRule(kMac)}) {
    // The record length tells the families apart: 200 is the IPv4 MAC record's next_offset in
    // RecordLayouts, 256 the IPv6 one.
    const size_t header = rule.size() == 200 ? sizeof(ipt_entry) : sizeof(ip6t_entry);
    // The match data follows the xt_entry_match header that comes right after the entry header.
    const auto mac = at<xt_mac_info>(rule, header + sizeof(xt_entry_match));
    EXPECT_EQ(memcmp(mac.srcaddr, kMac, sizeof kMac), 0);
    EXPECT_EQ(mac.invert, 0);
  }
  for (const Bytes& rule : {ipv4DropRule(ProtectionLevel::Dyr, 9200, 9443),
                            ipv6DropRule(ProtectionLevel::Dyr, 9200, 9443)}) {
    // Likewise 232 marks the IPv4 multiport record.
    const size_t header = rule.size() == 232 ? sizeof(ipt_entry) : sizeof(ip6t_entry);
    const auto ports = at<xt_multiport_v1>(rule, header + sizeof(xt_entry_match));
    EXPECT_EQ(ports.flags, XT_MULTIPORT_DESTINATION);
    EXPECT_EQ(ports.count, 2);
    EXPECT_EQ(ports.ports[0], 9200);  // host order
    EXPECT_EQ(ports.ports[1], 9443);
    // Only the two given ports are set; the third slot, the first per-port flag and the inversion
    // stay zero.
    EXPECT_EQ(ports.ports[2] | ports.pflags[0] | ports.invert, 0);
  }
}

// Only the three exact lower-case keys are recognised; empty, prefix, upper-case, other text and
// null are refused.
TEST(FilterRules, ProtectionLevelKeys) {
  ProtectionLevel level = ProtectionLevel::Tcp;
  EXPECT_TRUE(protectionLevelOf("protec_dyr", &level));
  EXPECT_EQ(level, ProtectionLevel::Dyr);
  EXPECT_TRUE(protectionLevelOf("protec_all", &level));
  EXPECT_EQ(level, ProtectionLevel::All);
  EXPECT_TRUE(protectionLevelOf("protec_tcp", &level));
  EXPECT_EQ(level, ProtectionLevel::Tcp);
  for (const char* other : {"", "protec_", "PROTEC_ALL", "DYR protection"})
    EXPECT_FALSE(protectionLevelOf(other, &level)) << other;
  EXPECT_FALSE(protectionLevelOf(nullptr, &level));
}

}  // namespace
