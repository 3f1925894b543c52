// IPv4/IPv6 address values laid out like the socket address structures, and MAC value helpers.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdio>

// A 28-byte address value with the layout of sockaddr_in / sockaddr_in6, so that it can be handed
// to the socket calls directly. Family 2 (IPv4) or 10 (IPv6); the zero address counts as unset.
struct NetAddress {
  union {
    sockaddr sa;
    sockaddr_in in;
    sockaddr_in6 in6;
  };

  // Zeroes all 28 bytes and sets the family: IPv6 when ipv6 is true, else IPv4.
  void clear(bool ipv6 = false);
  // Sets family IPv4 and the address word (network order); other bytes stay.
  void setIpv4(uint32_t networkOrder);
  // Sets family IPv4 and the address a.b.c.d.
  void setOctets(int a, int b, int c, int d);
  // Clears the record (IPv6 when the text holds ':', else IPv4) and parses the text into it;
  // returns whether it parsed (a NULL or unparsable text leaves the zero address).
  bool fromText(const char* text);
  // Copies the family and the 16 (IPv4) or 28 (IPv6) bytes of source.
  void assign(const NetAddress& source);
  // Same family and the same address bytes; the port is not compared.
  bool equals(const NetAddress& other) const;
  // The negation of equals.
  bool differs(const NetAddress& other) const { return !equals(other); }
  // The address family (AF_INET, AF_INET6, or whatever the record holds).
  int family() const { return sa.sa_family; }
  // Whether the family is IPv6.
  bool isV6() const { return sa.sa_family == AF_INET6; }
  // Whether the address (of either family) is not all zero.
  bool isSet() const;
  // Whether the record is IPv4 in 169.254.0.0/16; false for IPv6.
  bool isLinkLocal() const;
  // The IPv4 address word (network order); for an IPv4-mapped IPv6 address its last four bytes,
  // for any other IPv6 address 0.
  uint32_t ipv4Value() const;
  // Writes the address text (inet_ntop) into destination; "-error-" for another family or when
  // it does not fit. Returns the text length.
  int toText(char* destination, size_t size) const;
};
static_assert(sizeof(NetAddress) == 28, "NetAddress is laid out like sockaddr_in6");

// The maker's OUI that parseMac puts in front of a three-field MAC text.
inline constexpr uint8_t kMakerOui[3] = {0x02, 0x4B, 0x7D};

// Parses a MAC text ("%x-%x-..." when it holds '-', else "%x:%x:..."): six fields replace all six
// bytes, three fields give the maker OUI followed by them; returns 1 when the stored bytes
// changed, else 0 (also for any other field count, which changes nothing).
int parseMac(uint8_t mac[6], const char* text);
// Writes "%02x:%02x:%02x:%02x:%02x:%02x" (17 characters and a NUL) into destination.
void formatMac(const uint8_t mac[6], char destination[18]);
// 1 when any of the six bytes differs.
int macDiffers(const uint8_t a[6], const uint8_t b[6]);
