/*
 * Unit tests for the SLP request parser, the name matcher, the reply writer and the service-URL
 * builder. Requests are built as datagrams with srvRqst and go through parse; each check reads the
 * resulting SlpRequest's answerable, hasName, name, address, netmask and gateway fields. Reply
 * bytes are compared with what srvRply builds from the same request. The URL test selects a model
 * in a temporary root before calling slpServiceUrl.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "discovery/slp.h"
#include "tests/discovery/slp_support.h"
#include "tests/support/param_testing.h"

namespace {

using slptest::srvRqst;

// Passes the string's bytes with its exact size, so any length field that points past the end of
// the datagram is caught by the parser.
SlpRequest parse(const std::string& message) {
  return slpParseSrvRqst(reinterpret_cast<const uint8_t*>(message.data()), message.size());
}

// An unset address prints as "-", so each case row can state "no value" and be compared as a
// string.
std::string text(const NetAddress& address) { return address.isSet() ? address.str() : "-"; }

TEST(SlpParse, PredicatesAndWhereClauses) {
  // One row per predicate: "-" means that field stays unset. The name, address, netmask and
  // gateway columns are checked only when the request is answerable.
  struct Case {
    const char* predicate;
    bool answerable;
    const char* name;  // nullptr: no name given
    const char* address;
    const char* netmask;
    const char* gateway;
  } cases[] = {
      {"service:x-zavps:/DEFAULT//", true, nullptr, "-", "-", "-"},
      {"service:x-zavps:/DEFAULT/", true, nullptr, "-", "-", "-"},
      {"(junk) service:x-zavps:/x/X-ZAV-NAME ==ZAV1", true, "ZAV1", "-", "-", "-"},
      {"service:printer:/DEFAULT//", false, nullptr, "-", "-", "-"},
      {"service:x-zavps:/DEFAULT", false, nullptr, "-", "-", "-"},
      {"service:x-zavps:", false, nullptr, "-", "-", "-"},
      {"/a/service:x-zavps:", false, nullptr, "-", "-", "-"},
      {"SERVICE:X-ZAVPS:/DEFAULT//", false, nullptr, "-", "-", "-"},
      {"service:x-zavps:/DEFAULT/X-ZAV-NAME ==ZAV109608,X-ZAV-IP ==198.51.100.7,"
       "X-ZAV-IPMASK ==255.255.255.0,X-ZAV-IPGATE ==198.51.100.254/",
       true, "ZAV109608", "198.51.100.7", "255.255.255.0", "198.51.100.254"},
      // Attribute names in any case; blanks around the words; empty items.
      {"service:x-zavps:/d/,, x-zav-name  ==  zav109608 ,x-Zav-Ip== 198.51.100.7,", true,
       "zav109608", "-", "-", "-"},
      {"service:x-zavps:/d/x-zav-ip == 198.51.100.7\t", true, nullptr, "198.51.100.7", "-", "-"},
      // The attribute is the item's first word: no blank before "==" names no attribute.
      {"service:x-zavps:/d/X-ZAV-IP==198.51.100.7,X-ZAV-NAME==ZAV109608", true, nullptr, "-", "-",
       "-"},
      {"service:x-zavps:/d/X-ZAV-IP 198.51.100.7,X-ZAV-NAME ==", true, nullptr, "-", "-", "-"},
      {"service:x-zavps:/d/X-ZAV-IPX ==198.51.100.7", true, nullptr, "-", "-", "-"},
      // The where-clause ends at the next '/'.
      {"service:x-zavps:/d/X-ZAV-IP ==198.51.100.7/X-ZAV-IPGATE ==198.51.100.254", true, nullptr,
       "198.51.100.7", "-", "-"},
      // An address or gateway must be a unicast host; numbers above 255 do not parse.
      {"service:x-zavps:/d/X-ZAV-IP ==300.1.1.1,X-ZAV-IPGATE ==256.51.100.1", true, nullptr, "-",
       "-", "-"},
      {"service:x-zavps:/d/X-ZAV-IP ==224.1.1.1,X-ZAV-IPGATE ==239.1.1.1", true, nullptr, "-", "-",
       "-"},
      {"service:x-zavps:/d/X-ZAV-IP ==255.255.255.255,X-ZAV-IPGATE ==127.0.0.1", true, nullptr, "-",
       "-", "-"},
      {"service:x-zavps:/d/X-ZAV-IP ==0.1.2.3,X-ZAV-IPGATE ==198.51.100.0", true, nullptr, "-", "-",
       "-"},
      {"service:x-zavps:/d/X-ZAV-IP ==198.51.100.255,X-ZAV-IPGATE ==127.1.2.3", true, nullptr, "-",
       "-", "-"},
      {"service:x-zavps:/d/X-ZAV-IP ==198.51.100,X-ZAV-IPGATE ==198.51.100.1.2", true, nullptr, "-",
       "-", "-"},
      {"service:x-zavps:/d/X-ZAV-IP ==198.51.100.7x,X-ZAV-IPGATE ==-1.51.100.1", true, nullptr, "-",
       "-", "-"},
      {"service:x-zavps:/d/X-ZAV-IP ==223.255.255.254,X-ZAV-IPGATE ==1.0.0.1", true, nullptr,
       "223.255.255.254", "-", "1.0.0.1"},
      // A mask only has to parse.
      {"service:x-zavps:/d/X-ZAV-IPMASK ==255.255.255.255", true, nullptr, "-", "255.255.255.255",
       "-"},
      {"service:x-zavps:/d/X-ZAV-IPMASK ==255.255.256.0", true, nullptr, "-", "-", "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.predicate);
    // Every case uses srvRqst's defaults: XID 0x1234, an empty previous-responder list, version 1
    // and function 1.
    const SlpRequest r = parse(srvRqst(c.predicate));
    EXPECT_EQ(r.answerable, c.answerable);
    if (!c.answerable) continue;
    EXPECT_EQ(r.hasName, c.name != nullptr);
    if (c.name) {
      EXPECT_STREQ(r.name, c.name);
    }
    EXPECT_EQ(text(r.address), c.address);
    EXPECT_EQ(text(r.netmask), c.netmask);
    EXPECT_EQ(text(r.gateway), c.gateway);
  }
}

TEST(SlpParse, LengthsAreCheckedAgainstTheDatagram) {
  // The 12-byte previous-responder list and the 26-byte predicate give 12 + 2 + 12 + 2 + 26 = 54
  // bytes, with the predicate's length at bytes 26–27.
  const std::string valid = srvRqst("service:x-zavps:/DEFAULT//", 1, "198.51.100.9");
  ASSERT_TRUE(parse(valid).answerable);
  // Every cut of a valid request is refused (the predicate's own bytes are missing).
  for (size_t length = 0; length < valid.size(); ++length) {
    // Each prefix of the 54 bytes, from empty up to 53 bytes, is passed with its true length.
    SCOPED_TRACE(length);
    EXPECT_FALSE(
        slpParseSrvRqst(reinterpret_cast<const uint8_t*>(valid.data()), length).answerable);
  }
  // Rewrites the list length at bytes 12–13. The predicate length is written where it would follow
  // the list, capped at the real list's end. For listLength 0xffff, at = 14 + 12 = 26, so the
  // predicate length is still written at bytes 26–27.
  auto withLengths = [&](size_t listLength, size_t predicateLength) {
    std::string m = valid;
    m[12] = static_cast<char>(listLength >> 8);
    m[13] = static_cast<char>(listLength);
    const size_t at = 14 + std::min<size_t>(listLength, 12);
    if (at + 2 <= m.size()) {
      m[at] = static_cast<char>(predicateLength >> 8);
      m[at + 1] = static_cast<char>(predicateLength);
    }
    return parse(m).answerable;
  };
  EXPECT_FALSE(withLengths(0xffff, 26));  // list far past the end
  EXPECT_FALSE(withLengths(12, 0xffff));  // predicate far past the end
  // A 27-byte predicate starting at byte 28 would end at byte 55, one past the 54-byte datagram.
  EXPECT_FALSE(withLengths(12, 27));      // one byte past the end
  // The unchanged lengths, 12 and 26, rebuild the valid request and must still be answerable.
  EXPECT_TRUE(withLengths(12, 26));

  // The longest predicate answered is 1024 bytes; a NUL ends its text.
  const std::string head = "service:x-zavps:/DEFAULT//";
  EXPECT_TRUE(parse(srvRqst(head + std::string(1024 - head.size(), 'a'))).answerable);
  EXPECT_FALSE(parse(srvRqst(head + std::string(1025 - head.size(), 'a'))).answerable);
  // The explicit length of 22 keeps the NUL inside the string. Without it the literal would stop
  // at "service:x-zavps:/a".
  EXPECT_FALSE(parse(srvRqst(std::string("service:x-zavps:/a\0/b/", 22))).answerable);
}

TEST(SlpParse, NameMatchesTheWholeNameInAnyCase) {
  struct Case {
    const char* given;
    bool matches;
  } cases[] = {
      {"ZAV109608", true}, {"zav109608", true},   {"ZaV109608", true},  {"ZAV", false},
      {"ZAV10960", false}, {"ZAV1096080", false}, {"XAV109608", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    // The predicate ends right after the name, with no trailing '/' or ',', so the whole given
    // text is the name.
    const SlpRequest r = parse(srvRqst(std::string("service:x-zavps:/d/X-ZAV-NAME ==") + c.given));
    ASSERT_TRUE(r.hasName);
    EXPECT_EQ(slpNameMatches(r, "ZAV109608"), c.matches);
  }
  // A name longer than 120 characters never matches, not even its first 120.
  const std::string longName(130, 'N');
  // The 130-character name still sets hasName. Only matching fails, whether against its first 120
  // characters or against all 130.
  const SlpRequest r = parse(srvRqst("service:x-zavps:/d/X-ZAV-NAME ==" + longName));
  ASSERT_TRUE(r.hasName);
  EXPECT_FALSE(slpNameMatches(r, longName.substr(0, 120).c_str()));
  EXPECT_FALSE(slpNameMatches(r, longName.c_str()));
}

TEST(SlpReply, HeaderAndUrlOverTheRequestBuffer) {
  const std::string request = srvRqst("service:x-zavps:/DEFAULT//", 0xbeef);
  const std::string url = slptest::deviceUrl("198.51.100.1");
  // The reply is written into the buffer that also holds the request, padded to 400 bytes. This
  // checks that the header fields copied from the request survive writing over it.
  std::vector<uint8_t> buffer(request.begin(), request.end());
  buffer.resize(400);
  const int n = slpWriteReply(buffer.data(), url.data(), url.size(), buffer.data(), buffer.size());
  // 20 header and count bytes plus the URL text, matching the total that srvRply puts in its
  // length field.
  ASSERT_EQ(n, static_cast<int>(20 + url.size()));
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + n), slptest::srvRply(request, url));

  uint8_t small[40];
  // A 40-byte buffer cannot hold 20 bytes plus the URL, so the writer returns 0.
  EXPECT_EQ(slpWriteReply(buffer.data(), url.data(), url.size(), small, sizeof small), 0);
}

TEST(SlpReply, ServiceUrlOfTheModelIsBounded) {
  kvdtest::TempRoot root;
  // The model chosen here supplies the name, version, software id and product fields that
  // deviceUrl expects.
  root.useModel("dyr-6004");
  NetAddress address;
  ASSERT_TRUE(address.fromText("169.254.7.8"));
  char url[640];
  // The false argument gives the plain URL. The true call below appends ";x-limited-access".
  int n = slpServiceUrl(address, false, url, sizeof url);
  EXPECT_EQ(std::string(url, n), slptest::deviceUrl("169.254.7.8"));
  n = slpServiceUrl(address, true, url, sizeof url);
  EXPECT_EQ(std::string(url, n), slptest::deviceUrl("169.254.7.8") + ";x-limited-access");

  char tiny[20];
  memset(tiny, 'x', sizeof tiny);
  // With a size of 10, 9 characters and a NUL are written and 9 is returned. tiny[10] keeping its
  // 'x' shows nothing is written past the given size.
  n = slpServiceUrl(address, true, tiny, 10);
  EXPECT_EQ(n, 9);
  EXPECT_EQ(std::string(tiny, 10), std::string("service:x", 9) + '\0');
  EXPECT_EQ(tiny[10], 'x');
}

}  // namespace
