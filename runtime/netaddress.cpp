/*
 * Implements the socket-address value type, its address constants, a host resolver, MAC byte
 * helpers, the ZeroConf address pick and one raw gratuitous ARP send. NetAddress keeps both
 * families in one 28-byte union, so clear, assign and the compare helpers switch on sa_family.
 * resolveHost and sendGratuitousArp fill or read these records. The ZeroConf pick keeps one
 * process-wide state, the last (x, y), so consecutive picks for one MAC step through a fixed
 * sequence until resetZeroConfPick returns it to the start.
 */
#include "runtime/netaddress.h"

#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/if_ether.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/netdev.h"
#include "runtime/netsettings.h"
#include "runtime/task.h"

// --- NetAddress ---------------------------------------------------------------------------------

void NetAddress::clear(bool ipv6) {
  // Zeroes the whole union, including the port and the IPv6 flow info and scope, before the family
  // is set, so no bytes of an earlier family remain.
  memset(static_cast<void*>(this), 0, sizeof *this);
  sa.sa_family = ipv6 ? AF_INET6 : AF_INET;
}

void NetAddress::setIpv4(uint32_t address) {
  v4.sin_family = AF_INET;
  v4.sin_addr.s_addr = address;
}

void NetAddress::setOctets(int a, int b, int c, int d) {
  const uint8_t bytes[4] = {static_cast<uint8_t>(a), static_cast<uint8_t>(b),
                            static_cast<uint8_t>(c), static_cast<uint8_t>(d)};
  uint32_t address;
  memcpy(&address, bytes, 4);
  setIpv4(address);
}

bool NetAddress::fromText(const char* text) {
  // A NULL text counts as IPv4, so it leaves the zero IPv4 address.
  const bool ipv6 = text && strchr(text, ':');
  clear(ipv6);
  if (!text) return false;
  void* field = ipv6 ? static_cast<void*>(&v6.sin6_addr) : static_cast<void*>(&v4.sin_addr);
  if (inet_pton(ipv6 ? AF_INET6 : AF_INET, text, field) == 1) return true;
  // Clearing again on failure ensures the zero address, whatever inet_pton left in the field.
  clear(ipv6);
  return false;
}

void NetAddress::assign(const NetAddress& source) {
  sa.sa_family = source.sa.sa_family;
  // Copies source.length() bytes: 28 for an IPv6 source, 16 for any other, so bytes 16..27 of this
  // record stay as they were for an IPv4 source.
  memcpy(static_cast<void*>(this), &source, source.length());
}

NetAddress& NetAddress::copy(const NetAddress& source) {
  assign(source);
  return *this;
}

bool NetAddress::equals(const NetAddress& other) const {
  if (sa.sa_family != other.sa.sa_family) return false;
  // The port is not compared, and for IPv6 neither are the flow info and scope id.
  if (isV6()) return memcmp(&v6.sin6_addr, &other.v6.sin6_addr, 16) == 0;
  return v4.sin_addr.s_addr == other.v4.sin_addr.s_addr;
}

bool NetAddress::isSet() const {
  if (!isV6()) return v4.sin_addr.s_addr != 0;
  static const in6_addr zero{};
  return memcmp(&v6.sin6_addr, &zero, 16) != 0;
}

bool NetAddress::isLinkLocal() const {
  if (isV6()) return false;
  const auto* b = reinterpret_cast<const uint8_t*>(&v4.sin_addr);
  // The bytes of the network-order word are the octets in written order, so this is the test for
  // 169.254.x.y.
  return b[0] == 169 && b[1] == 254;
}

bool NetAddress::isHostAddress() const {
  if (sa.sa_family != AF_INET) return true;
  const uint8_t last = reinterpret_cast<const uint8_t*>(&v4.sin_addr)[3];
  return last >= 1 && last <= 254;
}

bool NetAddress::isPlausibleMask() const {
  if (isV6()) return false;
  return (reinterpret_cast<const uint8_t*>(&v4.sin_addr)[3] & 1) == 0;
}

uint32_t NetAddress::ipv4Value() const {
  if (!isV6()) return v4.sin_addr.s_addr;
  // An IPv4-mapped address ::ffff:a.b.c.d carries the IPv4 word in its last 4 bytes, already in
  // network order.
  if (!IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) return 0;
  uint32_t address;
  memcpy(&address, reinterpret_cast<const uint8_t*>(&v6.sin6_addr) + 12, 4);
  return address;
}

int NetAddress::port() const { return ntohs(isV6() ? v6.sin6_port : v4.sin_port); }

void NetAddress::setPort(int port) {
  // sin_port and sin6_port share their place.
  v4.sin_port = htons(static_cast<uint16_t>(port));
}

int NetAddress::toText(char* destination) const {
  const char* text = nullptr;
  if (sa.sa_family == AF_INET)
    text = inet_ntop(AF_INET, &v4.sin_addr, destination, kTextSize);
  else if (sa.sa_family == AF_INET6)
    text = inet_ntop(AF_INET6, &v6.sin6_addr, destination, kTextSize);
  // A failed inet_ntop, or a family other than AF_INET and AF_INET6, leaves the error text.
  if (!text) strcpy(destination, "-error-");
  return static_cast<int>(strlen(destination));
}

void NetAddress::print(FILE* file) const {
  char text[kTextSize];
  toText(text);
  fprintf(file, "%s", text);
}

const char* NetAddress::str() const {
  static char buffers[16][kTextSize];
  static std::atomic<unsigned> next{0};
  // The relaxed counter gives each call its own slot out of 16; the 17th call reuses the first
  // buffer.
  char* buffer = buffers[next.fetch_add(1, std::memory_order_relaxed) % 16];
  toText(buffer);
  return buffer;
}

namespace {
NetAddress octets(int a, int b, int c, int d) {
  NetAddress address;
  address.setOctets(a, b, c, d);
  return address;
}
}  // namespace

// Each constant is built byte by byte, so its octets are in network order whatever the host byte
// order.
NetAddress allHostsGroup() { return octets(224, 0, 0, 1); }
NetAddress slpGroup() { return octets(224, 0, 1, 22); }
NetAddress mdnsGroup() { return octets(224, 0, 0, 251); }
NetAddress ipv4Zero() { return octets(0, 0, 0, 0); }
NetAddress ipv4Broadcast() { return octets(255, 255, 255, 255); }

// --- resolver -----------------------------------------------------------------------------------

namespace {
std::mutex resolverLock;

void lockResolver() {
  // Polls the mutex instead of blocking. A thread with a task calls that task's wait between
  // tries; a thread without one sleeps 5 ms.
  while (!resolverLock.try_lock()) {
    if (Task* task = currentTask())
      task->wait(50, -1);
    else
      usleep(5000);
  }
}
}  // namespace

int resolveHost(NetAddress& out, const char* name) {
  if (!name || !*name) return 0;
  NetAddress literal;
  if (literal.fromText(name)) {
    if (!literal.isHostAddress()) return 0;
    out.assign(literal);
    return 1;
  }
  // Text with ':' is no host name; it is an address that did not parse.
  if (strchr(name, ':')) return 0;
  // The settings are read again on each call, so a change of the dns or ipv6 parameter applies to
  // the next lookup.
  const NetSettings settings = netSettings();
  if (!settings.dns) return 0;

  // The mutex is held until the result is copied out, because gethostbyname returns static storage
  // that the next call overwrites.
  lockResolver();
  hostent* host = gethostbyname2(name, settings.ipv6 ? AF_INET6 : AF_INET);
  // When the preferred family gives no address, gethostbyname is tried next.
  if (!host || !host->h_addr_list[0]) host = gethostbyname(name);
  if (!host || !host->h_addr_list[0] ||
      (host->h_addrtype != AF_INET && host->h_addrtype != AF_INET6)) {
    // On failure out keeps its family, and the 14 bytes after it (the whole rest of a sockaddr_in)
    // are zeroed.
    memset(reinterpret_cast<char*>(&out) + 2, 0, 14);
    resolverLock.unlock();
    return 0;
  }
  if (host->h_addrtype == AF_INET6) {
    // The record is cleared to the family of the result, so its port becomes 0.
    out.clear(true);
    memcpy(&out.v6.sin6_addr, host->h_addr_list[0], 16);
  } else {
    out.clear(false);
    memcpy(&out.v4.sin_addr, host->h_addr_list[0], 4);
  }
  resolverLock.unlock();
  return 1;
}

// --- MAC values ---------------------------------------------------------------------------------

void copyMac(uint8_t* destination, const uint8_t* source) { memcpy(destination, source, 6); }
void setMac(uint8_t* destination, const uint8_t* source) { memcpy(destination, source, 6); }
void assignMac(uint8_t* destination, const uint8_t* source) { memcpy(destination, source, 6); }

int macDiffers(const uint8_t* a, const uint8_t* b) { return memcmp(a, b, 6) != 0; }

void multicastMac(uint8_t* out, const NetAddress& group) {
  const uint32_t address = group.ipv4Value();
  const auto* b = reinterpret_cast<const uint8_t*>(&address);
  out[0] = 0x01;
  out[1] = 0x00;
  out[2] = 0x5e;
  out[3] = b[1] & 0x7f;
  out[4] = b[2];
  out[5] = b[3];
}

uint8_t* getOwnMac(uint8_t* out, const char* ifname) {
  memset(out, 0, 6);
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return out;
  // A failed query zeroes the bytes again, so the caller gets either the full address or all
  // zeros.
  if (platform::ifGetHwAddress(fd, ifname ? ifname : "eth0", out) != 0) memset(out, 0, 6);
  close(fd);
  return out;
}

namespace {
// Reads up to six hex fields separated by sep the way scanf's "%x<sep>%x..." would; returns the
// number of fields read.
int scanMacFields(const char* text, char sep, unsigned long fields[6]) {
  int count = 0;
  const char* p = text;
  // Stops at the first field that isn't hex or isn't followed by sep, so "12:34:56" gives 3 and
  // "12:34" gives 2.
  while (count < 6) {
    while (isspace(static_cast<unsigned char>(*p))) ++p;
    char* end = nullptr;
    errno = 0;
    const unsigned long value = strtoul(p, &end, 16);
    if (end == p) break;
    fields[count++] = value;
    p = end;
    if (count < 6) {
      if (*p != sep) break;
      ++p;
    }
  }
  return count;
}
}  // namespace

int parseMac(uint8_t* mac, const char* text) {
  if (!text) return 0;
  unsigned long fields[6] = {};
  // The separator is '-' as soon as the text contains one, else ':'; mixed separators end the scan
  // early.
  const int count = scanMacFields(text, strchr(text, '-') ? '-' : ':', fields);
  uint8_t parsed[6];
  if (count == 6) {
    for (int i = 0; i < 6; ++i) parsed[i] = static_cast<uint8_t>(fields[i]);
  } else if (count == 3) {
    parsed[0] = 0x02;
    parsed[1] = 0x4b;
    parsed[2] = 0x7d;
    for (int i = 0; i < 3; ++i) parsed[3 + i] = static_cast<uint8_t>(fields[i]);
  } else {
    return 0;
  }
  // The change is measured before the copy, so parsing the stored MAC again returns 0.
  const int changed = macDiffers(mac, parsed);
  copyMac(mac, parsed);
  return changed;
}

const char* macText(const uint8_t* mac) {
  // thread_local keeps concurrent callers apart; 17 characters plus the NUL fill the 18 bytes
  // exactly.
  thread_local char text[18];
  snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3],
           mac[4], mac[5]);
  return text;
}

void formatMac(const uint8_t* mac, char* destination) {
  snprintf(destination, 18, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3],
           mac[4], mac[5]);
}

void printMac(const uint8_t* mac, FILE* file) {
  char text[18];
  formatMac(mac, text);
  fprintf(file, "%s", text);
}

// --- ZeroConf -----------------------------------------------------------------------------------

namespace {
std::atomic<uint32_t> lastZeroConfPick{0};  // x << 8 | y of the previous 169.254.x.y

// One derivation step: the next (x, y) from the MAC and the previous pick. The arithmetic wraps
// in 32 bits; the remainder is that of the signed value, as it always was, so that every MAC keeps
// the address it has always been given.
void zeroConfStep(const uint8_t mac[6], uint32_t previous, int& x, int& y) {
  uint32_t m[6];
  // Each byte passes through int8_t, so a byte of 0x80 or above is sign-extended: 0xff becomes
  // 0xffffffff.
  for (int i = 0; i < 6; ++i) m[i] = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(mac[i])));
  // a is the previous x and b starts from ~x ^ y, so the reset state 0 starts with a = 0 and b =
  // 0xffffffff.
  uint32_t a = previous >> 8;
  uint32_t b = ~a ^ (previous & 0xff);
  for (int i = 1; i <= 5; ++i) {
    b = m[i] ^ ((b + m[i]) << 1);
    a = m[6 - i] ^ ((a + m[6 - i]) << 1);
  }
  // The signed remainder lies in -252..252, so before the uint8_t cast the value lies in
  // -251..253. A remainder of -1 gives 0 and one of -2 gives 255; these are the two octets the
  // caller retries.
  x = static_cast<uint8_t>(static_cast<int32_t>(b) % 253 + 1);
  y = static_cast<uint8_t>(static_cast<int32_t>(a) % 253 + 1);
}

bool usableOctet(int value) { return value >= 1 && value <= 254; }
}  // namespace

void pickZeroConfAddress(NetAddress& out, const uint8_t mac[6]) {
  // A negative remainder can give the octets 0 and 255, which are no host addresses: derive
  // again from that result, a bounded number of times.
  uint32_t previous = lastZeroConfPick.load(std::memory_order_relaxed);
  int x = 0, y = 0;
  for (int attempt = 0; attempt < 32; ++attempt) {
    zeroConfStep(mac, previous, x, y);
    // An unusable pick seeds the next step, so every retry still depends only on the MAC and the
    // starting state.
    previous = static_cast<uint32_t>(x << 8 | y);
    if (usableOctet(x) && usableOctet(y)) break;
  }
  // After 32 unusable steps the octet is forced into range: 0 becomes 1 and 255 becomes 254.
  if (!usableOctet(x)) x = x == 0 ? 1 : 254;
  if (!usableOctet(y)) y = y == 0 ? 1 : 254;
  // The final pick is stored, so the next call, after a conflict, starts from the address just
  // returned.
  lastZeroConfPick.store(static_cast<uint32_t>(x << 8 | y), std::memory_order_relaxed);
  out.setOctets(169, 254, x, y);
}

void pickZeroConfAddress(NetAddress& out, const char* ifname) {
  uint8_t mac[6];
  getOwnMac(mac, ifname);
  pickZeroConfAddress(out, mac);
}

void resetZeroConfPick() { lastZeroConfPick.store(0); }

// --- gratuitous ARP -----------------------------------------------------------------------------

int sendGratuitousArp(const char* ifname, const NetAddress& address) {
  // A SOCK_PACKET socket with ETH_P_ALL sends whole Ethernet frames built here, header included.
  const int fd = socket(AF_INET, SOCK_PACKET | SOCK_CLOEXEC, htons(ETH_P_ALL));
  if (fd < 0) {
    perror("Raw Socket");
    return 0;
  }
  sockaddr device{};
  device.sa_family = AF_INET;
  // The interface name goes into sa_data, cut to 13 characters plus the NUL; this names the device
  // for the SOCK_PACKET socket.
  snprintf(device.sa_data, sizeof device.sa_data, "%s", ifname);
  if (bind(fd, &device, sizeof device) < 0) {
    perror("bind");
    close(fd);
    return 0;
  }

  uint8_t mac[6];
  getOwnMac(mac, ifname);
  const uint32_t ip = address.ipv4Value();
  static const uint8_t broadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  // 42 bytes: 14 of Ethernet header and 28 of ARP payload for IPv4 over Ethernet.
  uint8_t frame[42];
  uint8_t* p = frame;
  auto put = [&p](const void* data, size_t length) {
    memcpy(p, data, length);
    p += length;
  };
  auto put16 = [&put](uint16_t value) {
    const uint16_t wire = htons(value);
    put(&wire, 2);
  };
  // Ethernet header: broadcast destination, our own MAC as the source, then the ARP type.
  put(broadcast, 6);
  put(mac, 6);
  put16(ETH_P_ARP);
  // ARP payload: hardware type, protocol type, the lengths 6 and 4, the reply opcode, the sender
  // MAC and IP, then the broadcast MAC and the same IP as the target.
  put16(ARPHRD_ETHER);
  put16(ETH_P_IP);
  *p++ = 6;
  *p++ = 4;
  put16(ARPOP_REPLY);
  put(mac, 6);
  // ipv4Value is already in network order, so it is copied as is; an IPv6 address that is not
  // IPv4-mapped gives 0.0.0.0.
  put(&ip, 4);
  put(broadcast, 6);
  put(&ip, 4);
  // A SOCK_PACKET socket sends only to an address given with the frame: a plain send() fails.
  const bool sent = sendto(fd, frame, sizeof frame, 0, &device, sizeof device) == sizeof frame;
  if (!sent) perror("sendto");
  close(fd);
  return sent ? 1 : 0;
}
