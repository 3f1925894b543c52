#include "runtime/netaddress.h"

#include <arpa/inet.h>

#include <cstring>

void NetAddress::clear(bool ipv6) {
  memset(this, 0, sizeof *this);
  sa.sa_family = ipv6 ? AF_INET6 : AF_INET;
}

void NetAddress::setIpv4(uint32_t networkOrder) {
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = networkOrder;
}

void NetAddress::setOctets(int a, int b, int c, int d) {
  const uint32_t host = (uint32_t(a & 0xff) << 24) | (uint32_t(b & 0xff) << 16) |
                        (uint32_t(c & 0xff) << 8) | uint32_t(d & 0xff);
  setIpv4(htonl(host));
}

bool NetAddress::fromText(const char* text) {
  const bool v6 = text && strchr(text, ':');
  clear(v6);
  if (!text) return false;
  const int ok = v6 ? inet_pton(AF_INET6, text, &in6.sin6_addr) : inet_pton(AF_INET, text, &in.sin_addr);
  if (ok != 1) {
    clear(v6);
    return false;
  }
  return true;
}

void NetAddress::assign(const NetAddress& source) {
  if (this == &source) return;
  memcpy(this, &source, source.isV6() ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
}

bool NetAddress::equals(const NetAddress& other) const {
  if (sa.sa_family != other.sa.sa_family) return false;
  if (isV6()) return memcmp(&in6.sin6_addr, &other.in6.sin6_addr, sizeof in6.sin6_addr) == 0;
  return in.sin_addr.s_addr == other.in.sin_addr.s_addr;
}

bool NetAddress::isSet() const {
  if (!isV6()) return in.sin_addr.s_addr != 0;
  static const in6_addr zero{};
  return memcmp(&in6.sin6_addr, &zero, sizeof zero) != 0;
}

bool NetAddress::isLinkLocal() const {
  if (isV6()) return false;
  const uint32_t host = ntohl(in.sin_addr.s_addr);
  return (host >> 16) == 0xA9FE;
}

uint32_t NetAddress::ipv4Value() const {
  if (!isV6()) return in.sin_addr.s_addr;
  const uint8_t* b = in6.sin6_addr.s6_addr;
  static const uint8_t mappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (memcmp(b, mappedPrefix, sizeof mappedPrefix) != 0) return 0;
  uint32_t word;
  memcpy(&word, b + 12, 4);
  return word;
}

int NetAddress::toText(char* destination, size_t size) const {
  if (!destination || size == 0) return 0;
  char text[INET6_ADDRSTRLEN] = {};
  const char* result = nullptr;
  if (sa.sa_family == AF_INET) result = inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
  else if (sa.sa_family == AF_INET6) result = inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
  if (!result) strcpy(text, "-error-");
  const size_t length = strlen(text);
  if (length >= size) {
    destination[0] = '\0';
    return 0;
  }
  memcpy(destination, text, length + 1);
  return static_cast<int>(length);
}

int parseMac(uint8_t mac[6], const char* text) {
  if (!text) return 0;
  unsigned f[6] = {};
  const char* format = strchr(text, '-') ? "%x-%x-%x-%x-%x-%x" : "%x:%x:%x:%x:%x:%x";
  const int n = sscanf(text, format, &f[0], &f[1], &f[2], &f[3], &f[4], &f[5]);
  uint8_t next[6];
  if (n == 6) {
    for (int i = 0; i < 6; ++i) next[i] = static_cast<uint8_t>(f[i]);
  } else if (n == 3) {
    memcpy(next, kMakerOui, 3);
    for (int i = 0; i < 3; ++i) next[3 + i] = static_cast<uint8_t>(f[i]);
  } else {
    return 0;
  }
  const int changed = macDiffers(mac, next);
  memcpy(mac, next, 6);
  return changed;
}

void formatMac(const uint8_t mac[6], char destination[18]) {
  snprintf(destination, 18, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4],
           mac[5]);
}

int macDiffers(const uint8_t a[6], const uint8_t b[6]) { return memcmp(a, b, 6) != 0; }
