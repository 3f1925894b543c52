// The DHCP/BOOTP client's wire functions without sockets: message and frame layout with both
// checksums, the reply check, the option walk over hostile replies, and the lease timers.
#include "net/dhcp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kMac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

uint32_t ip(const char* text) { return inet_addr(text); }

// The options of a message as code -> data, walked independently of the client's parser.
std::map<int, Bytes> optionsOf(const uint8_t* message, size_t length) {
  std::map<int, Bytes> out;
  for (size_t at = 240; at < length && message[at] != 255;) {
    if (message[at] == 0) {
      ++at;
      continue;
    }
    const size_t size = message[at + 1];
    out[message[at]] = Bytes(message + at + 2, message + at + 2 + size);
    at += 2 + size;
  }
  return out;
}

uint16_t be16(const uint8_t* at) { return static_cast<uint16_t>(at[0] << 8 | at[1]); }

// The 16-bit one's complement sum of words, folded; a correct checksum makes it 0xFFFF.
uint16_t foldedSum(const Bytes& data) {
  uint64_t sum = 0;
  for (size_t i = 0; i < data.size(); i += 2)
    sum += (uint32_t{data[i]} << 8) + (i + 1 < data.size() ? data[i + 1] : 0);
  while (sum > 0xFFFF) sum = (sum >> 16) + (sum & 0xFFFF);
  return static_cast<uint16_t>(sum);
}

Bytes frameOf(const DhcpPacket& packet) {
  Bytes frame(kDhcpFrameSize);
  buildDhcpFrame(packet, frame.data());
  return frame;
}

TEST(DhcpFrame, DiscoverFrameHasBothChecksumsAndTheOptions) {
  DhcpPacket packet;
  packet.init(kMac);
  packet.setSecs(7);
  DhcpRequestFields fields;
  fields.xid = 0x01020304;
  fields.hostName = "kvd-lab";
  for (const uint32_t requested : {0u, ip("198.51.100.50")}) {
    fields.requested = requested;
    writeDhcpDiscover(packet, fields);
    const Bytes frame = frameOf(packet);
    // IPv4 header.
    EXPECT_EQ(frame[0], 0x45);
    EXPECT_EQ(be16(&frame[2]), 576);
    EXPECT_EQ(be16(&frame[6]), 0) << "no fragmentation";
    EXPECT_EQ(frame[8], 64);
    EXPECT_EQ(frame[9], 17);
    EXPECT_EQ(Bytes(frame.begin() + 12, frame.begin() + 20),
              (Bytes{0, 0, 0, 0, 255, 255, 255, 255}));
    EXPECT_EQ(foldedSum(Bytes(frame.begin(), frame.begin() + 20)), 0xFFFF) << "IP checksum";
    // UDP header and checksum over the pseudo-header.
    EXPECT_EQ(be16(&frame[20]), 68);
    EXPECT_EQ(be16(&frame[22]), 67);
    EXPECT_EQ(be16(&frame[24]), 556);
    EXPECT_NE(be16(&frame[26]), 0);
    Bytes pseudo(frame.begin() + 12, frame.begin() + 20);
    pseudo.insert(pseudo.end(), {0, 17, 0x02, 0x2C});
    pseudo.insert(pseudo.end(), frame.begin() + 20, frame.end());
    EXPECT_EQ(foldedSum(pseudo), 0xFFFF) << "UDP checksum";
    // The message.
    const uint8_t* m = frame.data() + 28;
    EXPECT_EQ(Bytes(m, m + 12), (Bytes{1, 1, 6, 0, 1, 2, 3, 4, 0, 7, 0x80, 0}));
    EXPECT_EQ(memcmp(m + 28, kMac, 6), 0);
    EXPECT_EQ(Bytes(m + 236, m + 240), (Bytes{0x63, 0x82, 0x53, 0x63}));
    auto options = optionsOf(m, kDhcpMessageSize);
    EXPECT_EQ(options[53], Bytes{1});
    EXPECT_EQ(options[12], (Bytes{'k', 'v', 'd', '-', 'l', 'a', 'b', 0})) << "sent with its NUL";
    EXPECT_EQ(options[61], (Bytes{1, 0x02, 0x11, 0x22, 0x33, 0x44, 0x55}));
    if (requested) {
      EXPECT_EQ(options[55], (Bytes{50, 1, 3, 12, 44}));
      EXPECT_EQ(options[50], (Bytes{198, 51, 100, 50}));
    } else {
      EXPECT_EQ(options[55], (Bytes{1, 3, 12, 44}));
      EXPECT_EQ(options.count(50), 0u);
    }
  }
}

TEST(DhcpFrame, RequestAndTheBootpRequestAfterIt) {
  DhcpPacket packet;
  packet.init(kMac);
  DhcpRequestFields fields;
  fields.xid = 99;
  fields.requested = ip("198.51.100.50");
  fields.ciaddr = ip("198.51.100.50");
  fields.serverId = ip("198.51.100.2");
  const std::string name(40, 'n');
  fields.hostName = name.c_str();
  writeDhcpRequest(packet, fields);
  auto options = optionsOf(packet.bytes, kDhcpMessageSize);
  EXPECT_EQ(options[53], Bytes{3});
  EXPECT_EQ(options[55], (Bytes{1, 3, 6, 15, 7, 44, 51, 54, 58, 59, 12, 69, 42, 2}));
  EXPECT_EQ(options[54], (Bytes{198, 51, 100, 2}));
  EXPECT_EQ(options[50], (Bytes{198, 51, 100, 50}));
  EXPECT_EQ(options[12].size(), 41u);
  EXPECT_EQ(options[61].size(), 7u);
  EXPECT_EQ(Bytes(packet.bytes + 12, packet.bytes + 16), (Bytes{198, 51, 100, 50}));

  // Without a server id there is no option 54; a host name longer than one option is cut.
  fields.serverId = 0;
  const std::string longName(300, 'x');
  fields.hostName = longName.c_str();
  writeDhcpRequest(packet, fields);
  options = optionsOf(packet.bytes, kDhcpMessageSize);
  EXPECT_EQ(options.count(54), 0u);
  EXPECT_EQ(options[12].size(), 64u);
  EXPECT_EQ(options[12].back(), 0);

  // The BOOTP request carries nothing of the REQUEST before it.
  writeDhcpRequest(packet, DhcpRequestFields{7, fields.requested, fields.ciaddr, 1, name.c_str()});
  writeBootpRequest(packet, 1234);
  EXPECT_EQ(packet.xid(), 1234u);
  EXPECT_EQ(Bytes(packet.bytes + 12, packet.bytes + 16), Bytes(4, 0));
  EXPECT_EQ(Bytes(packet.bytes + 240, packet.bytes + kDhcpMessageSize), Bytes(308, 0));
  EXPECT_EQ(Bytes(packet.bytes + 236, packet.bytes + 240), (Bytes{0x63, 0x82, 0x53, 0x63}));
}

// A reply to xid 0x0A0B0C0D for kMac with the options given (without the end option).
Bytes reply(const Bytes& options, size_t padTo = 0) {
  Bytes m(240);
  m[0] = 2;
  m[1] = 1;
  m[2] = 6;
  m[4] = 0x0A, m[5] = 0x0B, m[6] = 0x0C, m[7] = 0x0D;
  memcpy(&m[16], "\xC6\x33\x64\x32", 4);  // yiaddr 198.51.100.50
  memcpy(&m[28], kMac, 6);
  m[236] = 0x63, m[237] = 0x82, m[238] = 0x53, m[239] = 0x63;
  m.insert(m.end(), options.begin(), options.end());
  if (m.size() < padTo) m.resize(padTo);
  return m;
}

TEST(DhcpReply, AcceptedOnlyWhenWholeAndOurs) {
  const Bytes good = reply({53, 1, 2, 255});
  EXPECT_TRUE(acceptDhcpReply(good.data(), good.size(), 0x0A0B0C0D, kMac));
  EXPECT_TRUE(acceptDhcpReply(good.data(), 240, 0x0A0B0C0D, kMac));
  EXPECT_FALSE(acceptDhcpReply(good.data(), 239, 0x0A0B0C0D, kMac)) << "shorter than 240";
  EXPECT_FALSE(acceptDhcpReply(good.data(), 100, 0x0A0B0C0D, kMac));
  EXPECT_FALSE(acceptDhcpReply(good.data(), good.size(), 0x0A0B0C0E, kMac)) << "xid";
  const struct {
    size_t at;
    uint8_t value;
  } spoiled[] = {{0, 1}, {236, 0x64}, {239, 0x64}, {28, 0x03}, {33, 0x56}};
  for (const auto& s : spoiled) {
    Bytes bad = good;
    bad[s.at] = s.value;
    EXPECT_FALSE(acceptDhcpReply(bad.data(), bad.size(), 0x0A0B0C0D, kMac)) << s.at;
  }
}

TEST(DhcpReply, ParsesTheLeaseAndItsSettings) {
  const Bytes m = reply({0,   0,  53,   1,    5,   1,   4, 255, 255, 255, 0,   3,   8,   198, 51,
                         100, 2,  198,  51,   100, 3,   6, 8,   198, 51,  100, 7,   198, 51,  100,
                         8,   12, 4,    'l',  'a', 'b', 0, 15,  7,   'e', 'x', '.', 't', 'e', 's',
                         't', 42, 4,    198,  51,  100, 2, 54,  4,   198, 51,  100, 2,   51,  4,
                         0,   0,  0x0E, 0x10, 255, 1,   4, 1,   2,   3,   4});
  DhcpReply r;
  parseDhcpReply(m.data(), m.size(), r);
  EXPECT_EQ(r.messageType, kDhcpAck);
  EXPECT_EQ(r.yiaddr, ip("198.51.100.50"));
  EXPECT_EQ(r.mask, ip("255.255.255.0")) << "an option after 255 is not read";
  EXPECT_EQ(r.gateway, ip("198.51.100.2"));
  EXPECT_TRUE(r.hasDns);
  EXPECT_EQ(r.dnsPrimary, ip("198.51.100.7"));
  EXPECT_EQ(r.dnsSecondary, ip("198.51.100.8"));
  EXPECT_STREQ(r.hostName, "lab");
  EXPECT_STREQ(r.domainName, "ex.test");
  EXPECT_EQ(r.ntpServer, ip("198.51.100.2"));
  EXPECT_EQ(r.serverId, ip("198.51.100.2"));
  EXPECT_EQ(r.lease, 3600u);
  EXPECT_EQ(r.t1, 1800u);
  EXPECT_EQ(r.t2, 3150u);
  EXPECT_EQ(dhcpMessageType(m.data(), m.size()), kDhcpAck);
}

TEST(DhcpReply, OptionWalkStaysInsideTheDatagram) {
  DhcpReply r;
  // Option 6 of 5 bytes: the first address only; the next option is still read.
  Bytes m = reply({6, 5, 198, 51, 100, 7, 9, 1, 4, 255, 255, 0, 0, 255});
  parseDhcpReply(m.data(), m.size(), r);
  EXPECT_EQ(r.dnsPrimary, ip("198.51.100.7"));
  EXPECT_EQ(r.dnsSecondary, 0u);
  EXPECT_EQ(r.mask, ip("255.255.0.0"));

  // Address and time options shorter than 4 bytes are skipped.
  for (const uint8_t code : {1, 3, 6, 42, 51, 54, 58, 59}) {
    m = reply({code, 3, 198, 51, 100, 53, 1, 5, 255});
    parseDhcpReply(m.data(), m.size(), r);
    EXPECT_EQ(r.mask | r.gateway | r.dnsPrimary | r.ntpServer | r.serverId | r.lease | r.t1 | r.t2,
              0u)
        << int{code};
    EXPECT_FALSE(r.hasDns || r.hasLease) << int{code};
    EXPECT_EQ(r.messageType, kDhcpAck) << "the walk goes on after option " << int{code};
  }

  // An option running past the received length is not read, although the buffer goes on; the
  // same for option 53 and for a code byte without its length.
  Bytes big = reply({53, 1, 2}, 3990);
  big[3986] = 51, big[3987] = 4;
  big.resize(4000, 0x7F);
  parseDhcpReply(big.data(), 3990, r);
  EXPECT_FALSE(r.hasLease);
  EXPECT_EQ(r.messageType, kDhcpOffer);
  Bytes cut = reply({1, 4, 255, 255, 255, 0, 53, 1});
  cut.push_back(5);
  EXPECT_EQ(dhcpMessageType(cut.data(), cut.size() - 1), 0);
  EXPECT_EQ(dhcpMessageType(cut.data(), cut.size()), kDhcpAck);
  cut.push_back(12);
  parseDhcpReply(cut.data(), cut.size(), r);
  EXPECT_FALSE(r.hasHostName);

  // Fixed fields of a datagram shorter than 240 bytes are not read at all.
  parseDhcpReply(m.data(), 100, r);
  EXPECT_EQ(r.yiaddr, 0u);

  // Texts are bounded by their copies; a newline is kept for the store to refuse.
  Bytes longName = reply({12, 200});
  longName.resize(longName.size() + 200, 'h');
  longName[244] = '\n';
  parseDhcpReply(longName.data(), longName.size(), r);
  EXPECT_EQ(strlen(r.hostName), 63u);
  EXPECT_EQ(r.hostName[2], '\n');
}

TEST(DhcpTimers, LeaseOptionsAndTheWaits) {
  // Parsed lease, T1 and T2: option order, infinite lease and clamps.
  const struct {
    Bytes options;
    uint32_t lease, t1, t2;
  } parsed[] = {
      {{51, 4, 0, 0, 0x0E, 0x10}, 3600, 1800, 3150},
      {{58, 4, 0, 0, 0, 100, 51, 4, 0, 0, 0x0E, 0x10}, 3600, 100, 3150},  // 58 before 51 kept
      {{51, 4, 0, 0, 0x0E, 0x10, 58, 4, 0, 0, 0, 100}, 3600, 100, 3150},  // 58 after overrides
      {{51, 4, 0xFF, 0xFF, 0xFF, 0xFF}, 0, 0, 0},                         // infinite
      {{51, 4, 0x30, 0, 0, 0}, 0x2000000, 0x1000000, 0x1C00000},
      {{51, 4, 0, 0, 0, 60, 58, 4, 0xFF, 0xFF, 0xFF, 0xF0, 59, 4, 0x01, 0, 0, 1},
       60,
       0x1000000,
       0x1000000},
  };
  for (const auto& c : parsed) {
    const Bytes m = reply(c.options);
    DhcpReply r;
    parseDhcpReply(m.data(), m.size(), r);
    EXPECT_EQ(r.lease, c.lease);
    EXPECT_EQ(r.t1, c.t1);
    EXPECT_EQ(r.t2, c.t2);
  }

  const struct {
    uint32_t lease, t1, t2;
    int64_t renew, rebind, expire;
  } waits[] = {
      {3600, 1800, 3150, 180000, 135000, 45000},
      {3600, 3000, 2000, 180000, 135000, 45000},  // T1 > T2: the defaults
      {3600, 1800, 1800, 180000, 135000, 45000},  // T1 = T2
      {100, 50, 200, 5000, 3700, 1300},           // T2 > lease
      {30, 10, 20, 1000, 1000, 1000},
      {1, 0, 0, 100, 100, 100},  // 1 s lease: every wait at least 1 s
      {2, 1, 1, 100, 100, 100},
      {0, 0, 0, -1, -1, -1},  // infinite: no renewal
      {0x2000000, 0x1000000, 0x1000000, 1677721600, 1258291200, 419430400},
  };
  for (const auto& c : waits) {
    const DhcpWaits w = dhcpWaits(c.lease, c.t1, c.t2);
    EXPECT_EQ(w.renew, c.renew) << c.lease << " " << c.t1 << " " << c.t2;
    EXPECT_EQ(w.rebind, c.rebind) << c.lease << " " << c.t1 << " " << c.t2;
    EXPECT_EQ(w.expire, c.expire) << c.lease << " " << c.t1 << " " << c.t2;
  }
}

}  // namespace
