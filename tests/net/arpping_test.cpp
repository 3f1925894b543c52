// The packet check of the address assignment by ping over hand-built IPv4 packets, and the class
// mask's complaint about IPv6.
#include <gtest/gtest.h>
#include <linux/if_packet.h>

#include <string>
#include <vector>

#include "net/arpping.h"
#include "net/ipsetup.h"

namespace {

NetAddress addr(const char* text) {
  NetAddress a;
  a.fromText(text);
  return a;
}

// An IPv4 packet from 203.0.113.9 to the destination: protocol, then an ICMP header of the type
// behind `options` bytes of IP options, and a payload of `payload` bytes.
std::vector<uint8_t> packet(const char* destination, uint8_t protocol = 1, uint8_t type = 8,
                            int options = 0, int payload = 4) {
  const int header = 20 + options;
  std::vector<uint8_t> bytes(static_cast<size_t>(header + 8 + payload), 0);
  bytes[0] = static_cast<uint8_t>(0x40 | (header / 4));
  bytes[8] = 64;
  bytes[9] = protocol;
  const uint8_t source[4] = {203, 0, 113, 9};
  std::copy(source, source + 4, bytes.begin() + 12);
  const uint32_t to = addr(destination).ipv4Value();
  memcpy(bytes.data() + 16, &to, 4);
  for (int i = 20; i < header; ++i) bytes[static_cast<size_t>(i)] = 1;  // NOP options
  bytes[static_cast<size_t>(header)] = type;
  return bytes;
}

std::string target(const std::vector<uint8_t>& bytes, int packetType = PACKET_HOST,
                   const char* current = "169.254.7.8", size_t length = 0) {
  return arpPingTarget(bytes.data(), length ? length : bytes.size(), packetType, addr(current))
      .str();
}

TEST(ArpPingTarget, TakesUnicastHostDestinationsOfEchoRequestsToTheDevice) {
  for (const char* destination : {"203.0.113.50", "198.51.100.7", "1.2.3.4", "126.255.255.254",
                                  "128.0.0.1", "223.255.255.254", "169.253.1.1", "169.255.1.1"})
    EXPECT_EQ(target(packet(destination)), destination);
  // The ICMP type sits behind the options the header length names.
  EXPECT_EQ(target(packet("203.0.113.50", 1, 8, 8)), "203.0.113.50");
  EXPECT_EQ(target(packet("203.0.113.50", 1, 8, 40, 1)), "203.0.113.50");
}

TEST(ArpPingTarget, IgnoresDestinationsThatAreNoUsableHost) {
  for (const char* destination :
       {"224.0.0.1", "239.255.255.250", "240.0.0.1", "254.1.2.3", "255.255.255.255",
        "203.0.113.255", "203.0.113.0", "169.254.3.3", "169.254.255.1", "0.1.2.3", "0.0.0.0",
        "127.0.0.1", "127.1.2.3"})
    EXPECT_EQ(target(packet(destination)), "0.0.0.0") << destination;
}

TEST(ArpPingTarget, IgnoresOtherPacketsAndOtherReceivers) {
  const struct {
    const char* what;
    std::vector<uint8_t> bytes;
    int packetType;
    const char* current;
  } cases[] = {
      {"a ping to another host's MAC", packet("203.0.113.50"), PACKET_OTHERHOST, "169.254.7.8"},
      {"a broadcast frame", packet("203.0.113.50"), PACKET_BROADCAST, "169.254.7.8"},
      {"a multicast frame", packet("203.0.113.50"), PACKET_MULTICAST, "169.254.7.8"},
      {"the device's own frame", packet("203.0.113.50"), PACKET_OUTGOING, "169.254.7.8"},
      {"a routable address held", packet("203.0.113.60"), PACKET_HOST, "198.51.100.1"},
      {"an echo reply", packet("203.0.113.50", 1, 0), PACKET_HOST, "169.254.7.8"},
      {"another ICMP type", packet("203.0.113.50", 1, 3), PACKET_HOST, "169.254.7.8"},
      {"UDP", packet("203.0.113.50", 17), PACKET_HOST, "169.254.7.8"},
      {"TCP", packet("203.0.113.50", 6), PACKET_HOST, "169.254.7.8"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(target(c.bytes, c.packetType, c.current), "0.0.0.0") << c.what;

  // An echo reply behind IP options whose first byte is 8: offset 20 is no ICMP type there.
  std::vector<uint8_t> shadowed = packet("203.0.113.50", 1, 0, 4);
  shadowed[20] = 8;
  EXPECT_EQ(target(shadowed), "0.0.0.0");
}

TEST(ArpPingTarget, IgnoresMalformedAndShortPackets) {
  const std::vector<uint8_t> ping = packet("203.0.113.50");
  EXPECT_EQ(target(ping, PACKET_HOST, "169.254.7.8", 28), "0.0.0.0") << "no payload";
  EXPECT_EQ(target(ping, PACKET_HOST, "169.254.7.8", 29), "203.0.113.50");
  EXPECT_EQ(target(ping, PACKET_HOST, "169.254.7.8", 19), "0.0.0.0");
  // One header byte changed: at 0 version and header length, at 6 and 7 flags and fragment
  // offset (a later fragment carries data, not an ICMP header, at the header length).
  const struct {
    const char* what;
    size_t at;
    uint8_t value;
    const char* expected;
  } cases[] = {
      {"options beyond the packet", 0, 0x4f, "0.0.0.0"},
      {"a header shorter than 20 bytes", 0, 0x44, "0.0.0.0"},
      {"version 6", 0, 0x65, "0.0.0.0"},
      {"a later fragment", 7, 0x10, "0.0.0.0"},
      {"the first fragment", 6, 0x20, "203.0.113.50"},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> changed = ping;
    changed[c.at] = c.value;
    EXPECT_EQ(target(changed), c.expected) << c.what;
  }
}

TEST(ClassfulNetmask, ComplainsAboutIpv6) {
  testing::internal::CaptureStderr();
  const NetAddress mask = classfulNetmask(addr("fd42:6b76:64::1"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "! ERROR, mask() no valid call for IPv6 !\n");
  EXPECT_FALSE(mask.isSet());
  testing::internal::CaptureStderr();
  classfulNetmask(addr("203.0.113.50"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
