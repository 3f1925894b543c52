// Network address values, MAC helpers, the host-name resolver, the ZeroConf address pick and the
// gratuitous ARP.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdio>

// An IPv4 or IPv6 socket address laid out like sockaddr_in / sockaddr_in6, so that it can be
// handed to the socket calls directly. The zero address of either family counts as "not set".
struct NetAddress {
  union {
    sockaddr sa;
    sockaddr_in v4;
    sockaddr_in6 v6;
  };

  NetAddress() { clear(false); }

  // All 28 bytes 0; family AF_INET6 when ipv6 is set, else AF_INET.
  void clear(bool ipv6);
  // Sets the IPv4 address (network order) and family AF_INET; the other bytes stay.
  void setIpv4(uint32_t address);
  // Sets the IPv4 address a.b.c.d and family AF_INET.
  void setOctets(int a, int b, int c, int d);
  // Clears the record and parses the text: IPv6 when it contains ':', else IPv4. Returns whether
  // the text parsed; NULL or unparsable text leaves the zero address of that family.
  bool fromText(const char* text);
  // Copies the family and 16 (IPv4) or 28 (IPv6) bytes of the source.
  void assign(const NetAddress& source);
  // The same as assign; returns this record.
  NetAddress& copy(const NetAddress& source);
  // Same family and address bytes (the port is not compared).
  bool equals(const NetAddress& other) const;
  bool differs(const NetAddress& other) const { return !equals(other); }

  bool isV6() const { return sa.sa_family == AF_INET6; }
  // IPv4: the address is not 0; IPv6: any address byte is not 0.
  bool isSet() const;
  // IPv4 in 169.254/16; false for IPv6.
  bool isLinkLocal() const;
  // True for every IPv6 record; for IPv4 when the last octet is between 1 and 254.
  bool isHostAddress() const;
  // IPv4 whose last octet is even (0.0.0.0 included); false for IPv6.
  bool isPlausibleMask() const;
  // The IPv4 address word (network order); for IPv6 the last 4 bytes of an IPv4-mapped address,
  // else 0.
  uint32_t ipv4Value() const;
  // The port in host order.
  int port() const;
  // Sets the port (host order) of either family.
  void setPort(int port);
  // Length of the socket address: 28 for IPv6, 16 otherwise.
  socklen_t length() const { return isV6() ? sizeof(sockaddr_in6) : sizeof(sockaddr_in); }

  // Writes the text form into destination (at least kTextSize bytes); "-error-" for another
  // family. Returns the text length.
  int toText(char* destination) const;
  // Prints the text form to the file.
  void print(FILE* file) const;
  // The text form in the next of 16 shared buffers; valid until 16 further calls from any thread.
  const char* str() const;

  static constexpr int kTextSize = 1025;
};
static_assert(sizeof(NetAddress) == 28);

// The address constants of the daemon.
NetAddress allHostsGroup();     // 224.0.0.1
NetAddress slpGroup();          // 224.0.1.22
NetAddress mdnsGroup();         // 224.0.0.251
NetAddress ipv4Zero();          // 0.0.0.0
NetAddress ipv4Broadcast();     // 255.255.255.255

// Resolves a literal address or a host name into out; 1 on success, 0 on failure. A literal
// host address needs no DNS; text with ':' that does not parse is refused; names are resolved
// only when DNS is on (NetSettings), IPv6 first when IPv6 is on. The resolver library is
// serialised by one mutex, polled while serving the calling task's messages.
int resolveHost(NetAddress& out, const char* name);

// MAC values: 6 bytes in transmission order.
void copyMac(uint8_t* destination, const uint8_t* source);
void setMac(uint8_t* destination, const uint8_t* source);
void assignMac(uint8_t* destination, const uint8_t* source);
// 1 when any byte differs.
int macDiffers(const uint8_t* a, const uint8_t* b);
// 01:00:5E followed by the low 23 bits of the IPv4 group.
void multicastMac(uint8_t* out, const NetAddress& group);
// The hardware address of the interface ("eth0" for NULL); all zero on failure. Returns out.
uint8_t* getOwnMac(uint8_t* out, const char* ifname);
// Parses "a-b-c-d-e-f" or "a:b:c:d:e:f" (hex fields, low 8 bits each); three fields give the
// maker's OUI 02:4B:7D and the three bytes. Returns 1 when the stored MAC changed, else 0.
int parseMac(uint8_t* mac, const char* text);
// "%02X:%02X:..." in a buffer of the calling thread, valid until its next call.
const char* macText(const uint8_t* mac);
// "%02x:%02x:..." into destination (at least 18 bytes).
void formatMac(const uint8_t* mac, char* destination);
// The same text to the file.
void printMac(const uint8_t* mac, FILE* file);

// Derives a ZeroConf address 169.254.x.y from the MAC, seeded by the previous pick so that a
// repeated call (after a conflict) gives another address; x and y lie in 1..254. out gets family
// AF_INET and the address; the pick is remembered process-wide.
void pickZeroConfAddress(NetAddress& out, const uint8_t mac[6]);
// The same with the MAC of the named interface.
void pickZeroConfAddress(NetAddress& out, const char* ifname);
// Forgets the previous pick (tests).
void resetZeroConfPick();

// Sends one gratuitous ARP reply announcing the IPv4 address on the interface; 1 when it was
// sent, else 0 (after perror).
int sendGratuitousArp(const char* ifname, const NetAddress& address);
