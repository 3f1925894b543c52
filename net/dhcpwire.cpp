// The client's messages, frames, reply checks and timers: pure functions over bytes.
#include <algorithm>
#include <cstring>

#include "net/dhcp.h"
#include "runtime/byteorder.h"

namespace {

// Byte offsets into the fixed BOOTP header. The four-byte cookie at 236 ends where the options
// begin.
constexpr int kOffsetXid = 4;
constexpr int kOffsetSecs = 8;
constexpr int kOffsetFlags = 10;
constexpr int kOffsetCiaddr = 12;
constexpr int kOffsetYiaddr = 16;
constexpr int kOffsetSiaddr = 20;
constexpr int kOffsetChaddr = 28;
constexpr int kOffsetCookie = 236;
constexpr int kIpHeader = 20;
constexpr int kUdpHeader = 8;
constexpr int kUdpLength = kUdpHeader + kDhcpMessageSize;  // 556
// These are the upper bounds that parseDhcpReply clamps the lease and the T1 and T2 times to.
constexpr uint32_t kLeaseLimit = 0x2000000;
constexpr uint32_t kTimerLimit = 0x1000000;
// This is the longest host name sent; one more byte carries the NUL.
constexpr size_t kHostNameMax = 63;

// An address in network order, as its bytes stand in the message.
uint32_t getAddress(const uint8_t* at) {
  uint32_t value;
  memcpy(&value, at, 4);
  return value;
}

void putAddress(uint8_t* at, uint32_t address) { memcpy(at, &address, 4); }

// Appends options to the options area of a message; every append is bounded by the area.
struct OptionWriter {
  uint8_t* area;
  // Counts the bytes written so far, from the start of the options area.
  size_t used = 0;

  void add(uint8_t code, const uint8_t* data, size_t length) {
    // The last byte of the area stays free for end(). An option that does not fit is dropped
    // whole, while later, shorter ones may still go in. Callers pass lengths of at most 64, so the
    // one-byte length cast holds.
    if (used + 2 + length > static_cast<size_t>(kDhcpOptionsSize) - 1) return;  // 255 must fit
    area[used++] = code;
    area[used++] = static_cast<uint8_t>(length);
    memcpy(area + used, data, length);
    used += length;
  }
  void addByte(uint8_t code, uint8_t value) { add(code, &value, 1); }
  void addAddress(uint8_t code, uint32_t address) {
    add(code, reinterpret_cast<const uint8_t*>(&address), 4);
  }
  // Option 12 with the terminating NUL counted and sent.
  void addHostName(const char* name) {
    // A null name is treated as empty, which still sends option 12 with length 1 and a single NUL.
    // A 70-character name is cut to 63 characters plus the NUL, giving length 64.
    const size_t length = strnlen(name ? name : "", kHostNameMax);
    uint8_t data[kHostNameMax + 1] = {};
    if (length) memcpy(data, name, length);
    add(12, data, length + 1);
  }
  // Option 61: type 1 (Ethernet) and the MAC.
  void addClientId(const uint8_t* mac) {
    uint8_t data[7] = {1};
    memcpy(data + 1, mac, 6);
    add(61, data, sizeof data);
  }
  // Relies on add() having left the last byte of the area free.
  void end() { area[used++] = 255; }
};

// Zeroes the whole options area, so nothing of an earlier message survives past the new end
// option. Returns a writer at the area's start.
OptionWriter clearedOptions(DhcpPacket& packet) {
  memset(packet.bytes + kDhcpOptionsOffset, 0, kDhcpOptionsSize);
  return OptionWriter{packet.bytes + kDhcpOptionsOffset};
}

// Copies an option's text up to its first NUL, cut to size - 1 characters.
void copyText(char* out, size_t size, const uint8_t* data, size_t length) {
  // Stops at the first NUL or at length, whichever comes first, and copies at most size - 1 bytes,
  // so out is always terminated. For example, "box\0xx" with length 6 and size 32 gives "box".
  const size_t n = std::min(strnlen(reinterpret_cast<const char*>(data), length), size - 1);
  memcpy(out, data, n);
  out[n] = '\0';
}

// Visits each option that fits the data, from byte 240 until 255 or the end.
template <typename F>
void walkOptions(const uint8_t* message, size_t length, F&& visit) {
  // A message no longer than the fixed part has no options to visit.
  if (!message || length <= static_cast<size_t>(kDhcpOptionsOffset)) return;
  size_t at = kDhcpOptionsOffset;
  while (at < length) {
    const uint8_t code = message[at];
    // Pad bytes (code 0) have no length byte.
    if (code == 0) {
      ++at;
      continue;
    }
    // Stops at the end option, or when a code has no room left for its length byte.
    if (code == 255 || at + 2 > length) return;
    const size_t size = message[at + 1];
    // An option whose declared size runs past length ends the walk and is not visited. For
    // example, an option at 300 with size 10 and length 305 stops everything.
    if (at + 2 + size > length) return;
    visit(code, message + at + 2, size);
    at += 2 + size;
  }
}

}  // namespace

// Sets op 1 (request), hardware type 1 (Ethernet) and address length 6. Everything else is zero
// except the broadcast flag, the MAC in chaddr and the magic cookie.
void DhcpPacket::init(const uint8_t mac[6]) {
  memset(bytes, 0, sizeof bytes);
  bytes[0] = 1;
  bytes[1] = 1;
  bytes[2] = 6;
  setFlags(kDhcpBroadcastFlag);
  memcpy(bytes + kOffsetChaddr, mac, 6);
  putBe32(bytes + kOffsetCookie, kDhcpCookie);
}

void DhcpPacket::setXid(uint32_t xid) { putBe32(bytes + kOffsetXid, xid); }

uint32_t DhcpPacket::xid() const { return getBe32(bytes + kOffsetXid); }

void DhcpPacket::setFlags(uint16_t flags) { putBe16(bytes + kOffsetFlags, flags); }

void DhcpPacket::setSecs(uint16_t secs) { putBe16(bytes + kOffsetSecs, secs); }

// Option 53 comes first. The parameter request list asks for mask, router, host name and NetBIOS
// name server (1, 3, 12, 44), with 50 in front when an address is requested, so count is 4 or 5
// and fits in wanted.
void writeDhcpDiscover(DhcpPacket& packet, const DhcpRequestFields& fields) {
  packet.setXid(fields.xid);
  OptionWriter options = clearedOptions(packet);
  options.addByte(53, kDhcpDiscover);
  uint8_t wanted[5];
  size_t count = 0;
  if (fields.requested) wanted[count++] = 50;
  for (uint8_t code : {1, 3, 12, 44}) wanted[count++] = code;
  options.add(55, wanted, count);
  options.addHostName(fields.hostName);
  if (fields.requested) options.addAddress(50, fields.requested);
  options.addClientId(packet.mac());
  options.end();
}

// Unlike the discover, this writes ciaddr and always sends option 50, even when requested is 0.
// Option 54 goes out only when a server id is known.
void writeDhcpRequest(DhcpPacket& packet, const DhcpRequestFields& fields) {
  packet.setXid(fields.xid);
  putAddress(packet.bytes + kOffsetCiaddr, fields.ciaddr);
  OptionWriter options = clearedOptions(packet);
  options.addByte(53, kDhcpRequest);
  static constexpr uint8_t kWanted[] = {1, 3, 6, 15, 7, 44, 51, 54, 58, 59, 12, 69, 42, 2};
  options.add(55, kWanted, sizeof kWanted);
  if (fields.serverId) options.addAddress(54, fields.serverId);
  options.addAddress(50, fields.requested);
  options.addHostName(fields.hostName);
  options.addClientId(packet.mac());
  options.end();
}

// Only xid and ciaddr change here. The options area is left all zero, with no message type or end
// option, while the cookie from init stays in place.
void writeBootpRequest(DhcpPacket& packet, uint32_t xid) {
  packet.setXid(xid);
  putAddress(packet.bytes + kOffsetCiaddr, 0);
  clearedOptions(packet);
}

// Adds the data as big-endian 16-bit words without folding carries. An odd last byte counts as the
// high half of a word, so {0x12, 0x34, 0x56} adds 0x1234 + 0x5600.
uint32_t onesComplementSum(const uint8_t* data, size_t length, uint32_t sum) {
  for (size_t i = 0; i + 1 < length; i += 2)
    sum += static_cast<uint32_t>(data[i]) << 8 | data[i + 1];
  if (length & 1) sum += static_cast<uint32_t>(data[length - 1]) << 8;
  return sum;
}

// Folds carries back in until the total fits in 16 bits, then returns its complement. For example,
// a total of 0x2FFFD folds to 0xFFFD + 2 = 0xFFFF, giving 0.
uint16_t internetChecksum(const uint8_t* data, size_t length, uint32_t sum) {
  uint64_t total = onesComplementSum(data, length, 0);
  total += sum;
  while (total >> 16) total = (total & 0xFFFF) + (total >> 16);
  return static_cast<uint16_t>(~total);
}

void buildDhcpFrame(const DhcpPacket& packet, uint8_t frame[kDhcpFrameSize]) {
  memset(frame, 0, kIpHeader + kUdpHeader);
  uint8_t* ip = frame;
  uint8_t* udp = frame + kIpHeader;
  memcpy(udp + kUdpHeader, packet.bytes, kDhcpMessageSize);
  // Version 4 with a five-word (20-byte) header. Identification, fragment fields and both checksum
  // fields stay zero from the memset until they are summed.
  ip[0] = 0x45;
  putBe16(ip + 2, kDhcpFrameSize);
  // Byte 8 is the TTL (64) and byte 9 the protocol (17, UDP).
  ip[8] = 64;
  ip[9] = 17;
  putBe32(ip + 12, 0);           // 0.0.0.0
  putBe32(ip + 16, 0xFFFFFFFF);  // 255.255.255.255
  putBe16(udp, 68);
  putBe16(udp + 2, 67);
  putBe16(udp + 4, kUdpLength);
  // Pseudo-header: source, destination, protocol and the UDP length.
  uint32_t pseudo = onesComplementSum(ip + 12, 8, 0);
  // Protocol and UDP length are the pseudo-header's last two words, added as plain numbers: 17 +
  // 556 = 573.
  pseudo += 17 + kUdpLength;
  // The UDP sum covers the UDP header and the message while the UDP checksum field is still zero.
  uint16_t udpSum = internetChecksum(udp, kUdpLength, pseudo);
  if (udpSum == 0) udpSum = 0xFFFF;  // 0 would mean "no checksum"
  putBe16(udp + 6, udpSum);
  // The IP header sum comes last, taken over a header whose checksum field is still zero.
  putBe16(ip + 10, internetChecksum(ip, kIpHeader));
}

bool acceptDhcpReply(const uint8_t* data, size_t length, uint32_t xid, const uint8_t mac[6]) {
  // The fixed part must be present, which also covers the cookie at 236..239. Then the cookie, op
  // 2 (reply), the MAC in chaddr and the transaction id must all match.
  if (!data || length < static_cast<size_t>(kDhcpOptionsOffset)) return false;
  return getBe32(data + kOffsetCookie) == kDhcpCookie && data[0] == 2 &&
         memcmp(data + kOffsetChaddr, mac, 6) == 0 && getBe32(data + kOffsetXid) == xid;
}

// Returns 0 when the message carries no option 53; if it appears twice, the last one wins.
int dhcpMessageType(const uint8_t* message, size_t length) {
  int type = 0;
  walkOptions(message, length, [&](uint8_t code, const uint8_t* data, size_t size) {
    if (code == 53 && size >= 1) type = data[0];
  });
  return type;
}

void parseDhcpReply(const uint8_t* message, size_t length, DhcpReply& out) {
  // Resets first, so a short or null message yields an all-default reply.
  out = DhcpReply{};
  if (!message || length < static_cast<size_t>(kDhcpOptionsOffset)) return;
  out.yiaddr = getAddress(message + kOffsetYiaddr);
  out.siaddr = getAddress(message + kOffsetSiaddr);
  // Options are taken in order, and a repeated option overwrites the earlier one.
  walkOptions(message, length, [&](uint8_t code, const uint8_t* data, size_t size) {
    switch (code) {
      case 1:
      case 3:
      case 6:
      case 42:
      case 51:
      case 54:
      case 58:
      case 59:
        // This return leaves only the lambda, so a too-short option is skipped and the walk goes
        // on.
        if (size < 4) return;  // a value or an address needs four bytes
        break;
      default:
        break;
    }
    switch (code) {
      case 1:
        out.mask = getAddress(data);
        break;
      case 3:
        out.gateway = getAddress(data);
        break;
      case 6:
        out.hasDns = true;
        out.dnsPrimary = getAddress(data);
        // A second DNS server is read only when the option holds eight bytes or more.
        out.dnsSecondary = size >= 8 ? getAddress(data + 4) : 0;
        break;
      case 12:
        copyText(out.hostName, sizeof out.hostName, data, size);
        out.hasHostName = true;
        break;
      case 15:
        copyText(out.domainName, sizeof out.domainName, data, size);
        out.hasDomainName = true;
        break;
      case 42:
        out.ntpServer = getAddress(data);
        break;
      case 51: {
        const uint32_t value = getBe32(data);
        // An infinite lease (all ones) becomes 0, which dhcpWaits treats as having no timers. Any
        // other lease is capped at kLeaseLimit.
        out.lease = value == 0xFFFFFFFF ? 0 : std::min(value, kLeaseLimit);
        out.hasLease = true;
        // Defaults from the lease apply only if 58 or 59 has not been seen yet, and a later 58 or
        // 59 overrides them. A lease of 7200 gives T1 3600 and T2 6300.
        if (out.t1 == 0) out.t1 = out.lease / 2;
        if (out.t2 == 0) out.t2 = static_cast<uint32_t>(uint64_t{out.lease} * 7 / 8);
        break;
      }
      case 53:
        if (size >= 1) out.messageType = data[0];
        break;
      case 54:
        out.serverId = getAddress(data);
        break;
      case 58:
        out.t1 = std::min(getBe32(data), kTimerLimit);
        break;
      case 59:
        out.t2 = std::min(getBe32(data), kTimerLimit);
        break;
      default:
        break;
    }
  });
}

// Turns the lease and renewal times, in seconds, into three waits in ticks of 1/100 s: until T1,
// from T1 to T2, and from T2 to the lease end.
DhcpWaits dhcpWaits(uint32_t lease, uint32_t t1, uint32_t t2) {
  // A zero lease (infinite or missing) gives -1 for all three waits.
  if (lease == 0) return {-1, -1, -1};
  uint64_t first = t1, second = t2;
  const uint64_t whole = lease;
  // T1 and T2 must be non-zero and strictly ordered below the lease. Otherwise both fall back to
  // 1/2 and 7/8 of it, so a lease of 3600 with T1 of 0 gives 1800 and 3150.
  if (first == 0 || first >= second || second >= whole) {
    first = whole / 2;
    second = whole * 7 / 8;
  }
  constexpr int64_t kTicksPerSecond = 100;
  const auto ticks = [](uint64_t fromSeconds, uint64_t toSeconds) {
    const uint64_t seconds = toSeconds > fromSeconds ? toSeconds - fromSeconds : 0;
    // Each wait is at least one second. A lease of 3600 then gives 180000, 135000 and 45000 ticks.
    return static_cast<int64_t>(std::max<uint64_t>(seconds, 1)) * kTicksPerSecond;
  };
  return {ticks(0, first), ticks(first, second), ticks(second, whole)};
}
