/*
 * Builds netfilter rule entries as byte vectors ready for libiptc's append calls. matchRecord
 * wraps match data in an xt_entry_match header padded with XT_ALIGN. entryRecord places an entry
 * header, the optional match and a standard target one after another, and fills target_offset and
 * next_offset from their sizes. The public builders only choose header fields and the match: a
 * source address and mask, a mac match, or TCP with a multiport match for the DROP rule.
 * protectionLevelOf turns the stored level key into the enum that picks the DROP rule's shape.
 */
#include "net/filterrules.h"

#include <arpa/inet.h>
#include <linux/netfilter/x_tables.h>
#include <linux/netfilter/xt_mac.h>
#include <linux/netfilter/xt_multiport.h>
#include <linux/netfilter_ipv4/ip_tables.h>
#include <linux/netfilter_ipv6/ip6_tables.h>

#include <cstring>

namespace {

constexpr size_t kTargetSize = XT_ALIGN(sizeof(xt_standard_target));
// These sizes fix the byte counts stated for each rule. An entry with no match is 112 + 40 = 152
// bytes for IPv4 and 168 + 40 = 208 bytes for IPv6.
static_assert(kTargetSize == 40);
static_assert(sizeof(ipt_entry) == 112 && sizeof(ip6t_entry) == 168);

// A match record: the header with its size, name and revision, then the data, padded.
std::vector<uint8_t> matchRecord(const char* name, uint8_t revision, const void* data, size_t size) {
  // match_size includes the padding, so the next record starts aligned. strncpy leaves the last
  // name byte zero from the initialiser.
  std::vector<uint8_t> bytes(XT_ALIGN(sizeof(xt_entry_match) + size), 0);
  xt_entry_match match{};
  match.u.user.match_size = static_cast<uint16_t>(bytes.size());
  strncpy(match.u.user.name, name, sizeof match.u.user.name - 1);
  match.u.user.revision = revision;
  memcpy(bytes.data(), &match, sizeof match);
  memcpy(bytes.data() + sizeof match, data, size);
  return bytes;
}

std::vector<uint8_t> macMatch(const uint8_t mac[6]) {
  xt_mac_info info{};
  memcpy(info.srcaddr, mac, sizeof info.srcaddr);
  return matchRecord("mac", 0, &info, sizeof info);
}

std::vector<uint8_t> portsMatch(uint16_t port, uint16_t sslPort) {
  xt_multiport_v1 info{};
  info.flags = XT_MULTIPORT_DESTINATION;
  info.count = 2;
  info.ports[0] = port;
  info.ports[1] = sslPort;
  return matchRecord("multiport", 1, &info, sizeof info);
}

// header (with its offsets set here), match, then the standard target named verdict.
template <typename Entry>
std::vector<uint8_t> entryRecord(Entry header, const std::vector<uint8_t>& match, const char* verdict) {
  // target_offset and next_offset are counted from the entry's start.
  header.target_offset = static_cast<uint16_t>(sizeof header + match.size());
  header.next_offset = static_cast<uint16_t>(header.target_offset + kTargetSize);
  std::vector<uint8_t> bytes(header.next_offset, 0);
  memcpy(bytes.data(), &header, sizeof header);
  if (!match.empty()) memcpy(bytes.data() + sizeof header, match.data(), match.size());
  xt_standard_target target{};
  target.target.u.user.target_size = kTargetSize;
  strncpy(target.target.u.user.name, verdict, sizeof target.target.u.user.name - 1);
  memcpy(bytes.data() + header.target_offset, &target, sizeof target);
  return bytes;
}

}  // namespace

bool protectionLevelOf(const char* key, ProtectionLevel* level) {
  static constexpr struct {
    const char* key;
    ProtectionLevel level;
  } kLevels[] = {{"protec_dyr", ProtectionLevel::Dyr},
                 {"protec_tcp", ProtectionLevel::Tcp},
                 {"protec_all", ProtectionLevel::All}};
  for (const auto& row : kLevels) {
    // A null or unknown key returns false and leaves *level as it was.
    if (key && strcmp(key, row.key) == 0) {
      *level = row.level;
      return true;
    }
  }
  return false;
}

std::vector<uint8_t> ipv4AcceptAddressRule(uint32_t address, uint32_t mask) {
  ipt_entry header{};
  // The kernel compares addresses in network order, hence the conversion of the host-order inputs.
  header.ip.src.s_addr = htonl(address);
  header.ip.smsk.s_addr = htonl(mask);
  return entryRecord(header, {}, "ACCEPT");
}

std::vector<uint8_t> ipv6AcceptAddressRule(const in6_addr& address) {
  ip6t_entry header{};
  header.ipv6.src = address;
  // An all-ones mask makes the rule match exactly this address.
  memset(&header.ipv6.smsk, 0xff, sizeof header.ipv6.smsk);
  return entryRecord(header, {}, "ACCEPT");
}

std::vector<uint8_t> ipv4AcceptMacRule(const uint8_t mac[6]) {
  return entryRecord(ipt_entry{}, macMatch(mac), "ACCEPT");
}

std::vector<uint8_t> ipv6AcceptMacRule(const uint8_t mac[6]) {
  return entryRecord(ip6t_entry{}, macMatch(mac), "ACCEPT");
}

std::vector<uint8_t> ipv4DropRule(ProtectionLevel level, uint16_t port, uint16_t sslPort) {
  ipt_entry header{};
  if (level != ProtectionLevel::All) header.ip.proto = IPPROTO_TCP;
  return entryRecord(header, level == ProtectionLevel::Dyr ? portsMatch(port, sslPort) : std::vector<uint8_t>{},
                     "DROP");
}

std::vector<uint8_t> ipv6DropRule(ProtectionLevel level, uint16_t port, uint16_t sslPort) {
  ip6t_entry header{};
  if (level != ProtectionLevel::All) {
    header.ipv6.proto = IPPROTO_TCP;
    // ip6tables compares the protocol only when IP6T_F_PROTO is set, whereas in the IPv4 entry a
    // non-zero proto suffices.
    header.ipv6.flags = IP6T_F_PROTO;
  }
  return entryRecord(header, level == ProtectionLevel::Dyr ? portsMatch(port, sslPort) : std::vector<uint8_t>{},
                     "DROP");
}
