// The netfilter rule records of the packet filter, built as the bytes handed to libiptc's append
// calls: an entry header (ipt_entry or ip6t_entry), at most one match ("mac" or "multiport"
// revision 1) and a standard target named "ACCEPT" or "DROP". In each record the target offset
// is the header size plus the match size and the next offset the total size.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <vector>

// What the DROP rule covers: TCP to the USB server's two ports, all TCP, or everything.
enum class ProtectionLevel { Dyr, Tcp, All };

// The level of a protection_level key ("protec_dyr", "protec_tcp", "protec_all"); false for any
// other text.
bool protectionLevelOf(const char* key, ProtectionLevel* level);

// IPv4 ACCEPT of the source address under the mask (both host order), any protocol: 152 bytes.
std::vector<uint8_t> ipv4AcceptAddressRule(uint32_t address, uint32_t mask);
// IPv6 ACCEPT of the single source address (/128), any protocol: 208 bytes.
std::vector<uint8_t> ipv6AcceptAddressRule(const in6_addr& address);
// IPv4 ACCEPT by source MAC ("mac" match, not inverted), any protocol: 200 bytes.
std::vector<uint8_t> ipv4AcceptMacRule(const uint8_t mac[6]);
// IPv6 ACCEPT by source MAC, any protocol: 256 bytes.
std::vector<uint8_t> ipv6AcceptMacRule(const uint8_t mac[6]);
// IPv4 DROP of the level: TCP (protocol 6) to the destination ports port and sslPort (host order)
// through "multiport" for Dyr (232 bytes), all TCP for Tcp and any protocol for All (152 bytes).
std::vector<uint8_t> ipv4DropRule(ProtectionLevel level, uint16_t port, uint16_t sslPort);
// The IPv6 twin (288 or 208 bytes); the TCP levels set the protocol-match flag IP6T_F_PROTO.
std::vector<uint8_t> ipv6DropRule(ProtectionLevel level, uint16_t port, uint16_t sslPort);
