/*
 * Tests NetAddress parsing, text output and predicates, host resolution with DNS switched off, MAC
 * parsing and formatting, multicast MAC mapping and the zero-configuration address pick. The
 * zero-configuration tests check pickZeroConfAddress against referencePick, a local
 * reimplementation of the derivation in signed 32-bit wrap-around arithmetic. A differing result
 * is accepted only where the reference lands on an octet outside 1 to 254.
 */
#include "runtime/netaddress.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <string>

#include "runtime/netsettings.h"

namespace {

// The result of fromText is ignored, so bad text gives an unset address.
NetAddress parse(const char* text) {
  NetAddress a;
  a.fromText(text);
  return a;
}

TEST(NetAddress, TextFormsRoundTrip) {
  for (const char* text : {"192.168.1.10", "0.0.0.0", "fe80::1", "fd42:6b76:64::2", "::"}) {
    NetAddress a;
    EXPECT_TRUE(a.fromText(text)) << text;
    EXPECT_STREQ(a.str(), text);
  }
  NetAddress bad;
  // Rejected IPv4 text leaves the address unset and not IPv6, while text with a colon is taken as
  // IPv6 and is still rejected.
  EXPECT_FALSE(bad.fromText("300.1.1.1"));
  EXPECT_FALSE(bad.isSet());
  EXPECT_FALSE(bad.isV6());
  EXPECT_FALSE(bad.fromText("host:25"));
  EXPECT_TRUE(bad.isV6());
  EXPECT_FALSE(bad.isSet());

  NetAddress weird;
  // An address with family 0 formats as -error-.
  weird.sa.sa_family = 0;
  char text[NetAddress::kTextSize];
  weird.toText(text);
  EXPECT_STREQ(text, "-error-");
}

TEST(NetAddress, Predicates) {
  struct Case {
    const char* text;
    bool host, linkLocal, mask;
  } cases[] = {
      {"192.168.1.0", false, false, true},  {"192.168.1.255", false, false, false},
      {"10.0.0.1", true, false, false},     {"127.0.0.1", true, false, false},
      {"1.0.0.124", true, false, true},     {"169.254.3.4", true, true, true},
      {"255.255.255.0", false, false, true}, {"fe80::1", true, false, false},
      {"::", true, false, false},
  };
  for (const Case& c : cases) {
    const NetAddress a = parse(c.text);
    EXPECT_EQ(a.isHostAddress(), c.host) << c.text;
    EXPECT_EQ(a.isLinkLocal(), c.linkLocal) << c.text;
    EXPECT_EQ(a.isPlausibleMask(), c.mask) << c.text;
  }
}

TEST(NetAddress, EqualityIgnoresPortAndIpv4MappedValue) {
  NetAddress a = parse("10.1.2.3"), b = parse("10.1.2.3");
  a.setPort(80);
  // The port is ignored by equals.
  EXPECT_TRUE(a.equals(b));
  EXPECT_TRUE(a.differs(parse("10.1.2.4")));
  // A mapped address differs from the plain IPv4 one by family, yet both give the same ipv4Value.
  EXPECT_TRUE(parse("::ffff:10.1.2.3").differs(b));  // other family
  EXPECT_EQ(parse("::ffff:10.1.2.3").ipv4Value(), b.ipv4Value());
  EXPECT_EQ(parse("fe80::1").ipv4Value(), 0u);

  NetAddress copy;
  copy.copy(parse("fd42::7"));
  EXPECT_TRUE(copy.equals(parse("fd42::7")));
  // A copied IPv6 address reports the length of sockaddr_in6.
  EXPECT_EQ(copy.length(), sizeof(sockaddr_in6));
}

TEST(NetAddress, RotatingTextBuffersStayDistinct) {
  const NetAddress a = parse("10.0.0.1"), b = parse("10.0.0.2");
  // str returns rotating buffers, so the first pointer still holds its text after the second call.
  const char* first = a.str();
  const char* second = b.str();
  EXPECT_STREQ(first, "10.0.0.1");
  EXPECT_STREQ(second, "10.0.0.2");
}

TEST(Resolver, LiteralsNeedNoDnsAndBrokenTextFails) {
  setNetSettingsSource([](NetSettings& s) { s.dns = false; });
  NetAddress out;
  EXPECT_EQ(resolveHost(out, "192.168.1.10"), 1);
  EXPECT_STREQ(out.str(), "192.168.1.10");
  EXPECT_EQ(resolveHost(out, "fd42::1"), 1);
  EXPECT_TRUE(out.isV6());
  EXPECT_EQ(resolveHost(out, "some.host.example"), 0);
  // The broadcast-like literal parses but is refused; the Predicates table also marks it as no
  // host address.
  EXPECT_EQ(resolveHost(out, "192.168.1.255"), 0);
  EXPECT_EQ(resolveHost(out, ""), 0);
  EXPECT_EQ(resolveHost(out, nullptr), 0);
  // Used to be copied as the IPv6 literal "::" and reported as success.
  setNetSettingsSource([](NetSettings& s) { s.dns = true; });
  // With DNS on, the host:25 text still fails.
  EXPECT_EQ(resolveHost(out, "host:25"), 0);
  // A null source restores the default settings for later tests.
  setNetSettingsSource(nullptr);
}

TEST(Mac, ParseFormsAndChangeReport) {
  uint8_t mac[6] = {};
  // parseMac returns 1 when the bytes change and 0 when the same MAC is parsed again.
  EXPECT_EQ(parseMac(mac, "00-11-22-33-44-55"), 1);
  EXPECT_STREQ(macText(mac), "00:11:22:33:44:55");
  EXPECT_EQ(parseMac(mac, "00-11-22-33-44-55"), 0);
  // Three fields fill the last three bytes, and the first three become 02:4B:7D.
  EXPECT_EQ(parseMac(mac, "a:b:c"), 1);
  EXPECT_STREQ(macText(mac), "02:4B:7D:0A:0B:0C");
  EXPECT_EQ(parseMac(mac, "1:2:3:4"), 0);  // four fields change nothing
  EXPECT_STREQ(macText(mac), "02:4B:7D:0A:0B:0C");
  EXPECT_EQ(parseMac(mac, "1ff:2:3:4:5:6"), 1);  // low 8 bits of each field
  char text[18];
  // formatMac writes lowercase hex, while macText writes uppercase.
  formatMac(mac, text);
  EXPECT_STREQ(text, "ff:02:03:04:05:06");
  EXPECT_EQ(parseMac(mac, "zz"), 0);
  EXPECT_EQ(parseMac(mac, nullptr), 0);
}

TEST(Mac, MulticastMapping) {
  uint8_t mac[6];
  multicastMac(mac, parse("224.0.0.251"));
  EXPECT_STREQ(macText(mac), "01:00:5E:00:00:FB");
  // The second octet 129 loses its top bit and becomes 01, while the last two octets pass through.
  multicastMac(mac, parse("239.129.1.1"));
  EXPECT_STREQ(macText(mac), "01:00:5E:01:01:01");
}

// The derivation exactly as the appliance has always done it (signed 32-bit arithmetic with
// wrap-around, remainder of the signed value), without the range repair.
void referencePick(const uint8_t mac[6], int& x, int& y, int prevX, int prevY) {
  int64_t m[6];
  // Bytes are sign-extended as int8_t; for example, 0xFF becomes -1.
  for (int i = 0; i < 6; ++i) m[i] = static_cast<int8_t>(mac[i]);
  auto wrap = [](int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); };
  int32_t a = prevX;
  // With both previous values 0, b starts as ~0 ^ 0, which is -1.
  int32_t b = wrap(~static_cast<int64_t>(a) ^ prevY);
  // b walks bytes 1 to 5 forward and a walks bytes 5 to 1 backward. Each step xors the byte with
  // twice the wrapped sum.
  for (int i = 1; i <= 5; ++i) {
    b = wrap(m[i] ^ (static_cast<int64_t>(wrap(b + m[i])) * 2));
    a = wrap(m[6 - i] ^ (static_cast<int64_t>(wrap(a + m[6 - i])) * 2));
  }
  // The remainder of a negative value is negative, so b % 253 + 1 ranges from -251 to 253. A
  // remainder of -2 gives -1, which the cast turns into 255, and a remainder of -1 gives 0.
  x = static_cast<uint8_t>(b % 253 + 1);
  y = static_cast<uint8_t>(a % 253 + 1);
}

TEST(ZeroConf, KeepsTheAddressesOfEveryMacAndAvoidsReservedOctets) {
  std::mt19937 random(7);
  int repaired = 0;
  // The generator is seeded with 7, so the 4000 random MACs are the same on every run.
  for (int round = 0; round < 4000; ++round) {
    uint8_t mac[6];
    for (uint8_t& b : mac) b = static_cast<uint8_t>(random());
    int x, y;
    referencePick(mac, x, y, 0, 0);
    // Reset before each pick so that the pick matches the reference call with previous values 0.
    resetZeroConfPick();
    NetAddress out;
    pickZeroConfAddress(out, mac);
    // sin_addr is in network order, so o[0] is the first octet of the text form.
    const auto* o = reinterpret_cast<const uint8_t*>(&out.v4.sin_addr);
    ASSERT_EQ(o[0], 169);
    ASSERT_EQ(o[1], 254);
    ASSERT_GE(o[2], 1);
    ASSERT_LE(o[2], 254);
    ASSERT_GE(o[3], 1);
    ASSERT_LE(o[3], 254);
    if (x >= 1 && x <= 254 && y >= 1 && y <= 254) {
      ASSERT_EQ(o[2], x);
      ASSERT_EQ(o[3], y);
    } else {
      ++repaired;
    }
  }
  // A count of zero would mean the reserved octets never came up and the repair went untested.
  EXPECT_GT(repaired, 0);  // the reserved octets do occur and were repaired
}

TEST(ZeroConf, RepeatedPickGivesAnotherAddress) {
  const uint8_t mac[6] = {0x02, 0x4b, 0x7d, 0x12, 0x34, 0x56};
  // No reset happens between the picks, so each pick follows from the one before, and five picks
  // must give at least four distinct link-local addresses.
  resetZeroConfPick();
  std::set<std::string> seen;
  for (int i = 0; i < 5; ++i) {
    NetAddress out;
    pickZeroConfAddress(out, mac);
    EXPECT_TRUE(out.isLinkLocal());
    seen.insert(out.str());
  }
  EXPECT_GE(seen.size(), 4u);
}

}  // namespace
