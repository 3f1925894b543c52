#include "net/ipv6.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <net/route.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "net/ipsetup.h"
#include "params/table.h"
#include "platform/netdev.h"
#include "platform/system.h"

namespace {

// What setupIpv6 installed last: the address with its prefix length and the route target, as the
// texts of their parameters. Under their own lock, which holds nothing else: the exit removes
// from them without waiting for ipSetupMutex, which a task that did not quit may hold.
struct Installed {
  std::string address = "::";
  int prefixLength = 64;
  std::string routeTarget = "::";
};

std::mutex installedMutex;
Installed installed;

Installed installedCopy() {
  std::lock_guard lock(installedMutex);
  return installed;
}

// The address of an IPv6 text; false for a text that does not resolve and for ::.
bool usableAddress(const std::string& text, in6_addr& out) {
  return resolveIpv6(text.c_str(), out) == 0 && !IN6_IS_ADDR_UNSPECIFIED(&out);
}

// The address or route request (the platform's call) on a fresh AF_INET6 datagram socket, with
// the interface's index filled in; nothing when the socket or the index cannot be had.
template <typename Request>
void requestOnInterface(const NetInterface& iface, Request& request,
                        int (*call)(int, const Request&)) {
  const int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  request.ifindex = platform::ifGetIndex(fd, iface.name());
  if (request.ifindex > 0) call(fd, request);
  close(fd);
}

// The values an add takes from the parameters, a removal from the copies.
Installed valuesFor(bool add) {
  if (!add) return installedCopy();
  return {paramTable().textOf("ipv6_addr"), paramTable().intOr("ipv6_plen", 64),
          paramTable().textOf("ipv6_gate")};
}

std::string confPath(const NetInterface& iface, const char* tunable) {
  return std::string("/proc/sys/net/ipv6/conf/") + iface.name() + "/" + tunable;
}

// 32 hex digits as the 8 groups of colon notation, in canonical text form into out (at least
// INET6_ADDRSTRLEN bytes); false when the text is no such address.
bool canonicalFromHex(const char* hex, char* out) {
  if (strlen(hex) != 32) return false;
  char colons[40];
  char* to = colons;
  for (int i = 0; i < 32; ++i) {
    if (i > 0 && i % 4 == 0) *to++ = ':';
    *to++ = hex[i];
  }
  *to = '\0';
  in6_addr address;
  return inet_pton(AF_INET6, colons, &address) == 1 &&
         inet_ntop(AF_INET6, &address, out, INET6_ADDRSTRLEN) != nullptr;
}

}  // namespace

void setIpv6Enabled(NetInterface&, bool on) {
  platform::writeProcValue("/proc/sys/net/ipv6/conf/all/disable_ipv6", on ? "0" : "1");
}

void setIpv6Autoconf(NetInterface& iface) {
  const char* value = paramTable().isOn("ipv6_auto") ? "1" : "0";
  if (platform::writeProcValueSilently(confPath(iface, "autoconf").c_str(), value).opened)
    platform::writeProcValueSilently(confPath(iface, "accept_ra").c_str(), value);
}

void setupIpv6(NetInterface& iface) {
  std::lock_guard setup(ipSetupMutex());
  setIpv6Autoconf(iface);
  const Installed current = valuesFor(true);
  {
    std::lock_guard lock(installedMutex);
    installed = current;
  }
  setIpv6Address(iface, true);
  setIpv6GatewayRoute(iface, true);
}

void setIpv6Address(NetInterface& iface, bool add) {
  const Installed values = valuesFor(add);
  platform::Ipv6Address request;
  if (!usableAddress(values.address, request.address)) return;
  request.prefixLength = values.prefixLength;
  requestOnInterface(iface, request, add ? platform::ipv6AddressAdd : platform::ipv6AddressDelete);
}

void setIpv6GatewayRoute(NetInterface& iface, bool add) {
  const Installed values = valuesFor(add);
  platform::Ipv6Route route;
  if (!usableAddress(values.routeTarget, route.destination)) return;
  route.destinationLength = values.prefixLength;
  route.metric = 1;
  route.flags = route.destinationLength == 128 ? RTF_UP | RTF_HOST : RTF_UP;
  requestOnInterface(iface, route, add ? platform::ipv6RouteAdd : platform::ipv6RouteDelete);
}

int resolveIpv6(const char* text, struct in6_addr& out) {
  addrinfo hints{};
  hints.ai_family = AF_INET6;
  addrinfo* result = nullptr;
  if (getaddrinfo(text, nullptr, &hints, &result) != 0 || !result) return -1;
  const bool found = result->ai_family == AF_INET6 && result->ai_addrlen >= sizeof(sockaddr_in6);
  if (found) {
    sockaddr_in6 address;
    memcpy(&address, result->ai_addr, sizeof address);
    out = address.sin6_addr;
  }
  freeaddrinfo(result);
  return found ? 0 : -1;
}

int listIpv6Routes(const NetInterface& iface, const char* routeFile, const PageVarSetter& setVar) {
  FILE* file = fopen(routeFile, "re");
  if (!file) return -1;
  int kept = 0;
  char* line = nullptr;
  size_t capacity = 0;
  while (getline(&line, &capacity, file) > 0) {
    char destinationHex[33], nextHopHex[33], device[IFNAMSIZ];
    unsigned destinationLength, sourceLength, metric, references, uses, flags;
    int deviceEnd = 0;
    if (sscanf(line, "%32s%x%*s%x%32s%x%x%x%x%15s%n", destinationHex, &destinationLength,
               &sourceLength, nextHopHex, &metric, &references, &uses, &flags, device,
               &deviceEnd) != 9)
      break;
    char destination[INET6_ADDRSTRLEN], nextHop[INET6_ADDRSTRLEN];
    if (strlen(destinationHex) < 32) break;
    // A device name longer than any interface's is none of ours.
    const char after = line[deviceEnd];
    if (after != '\0' && after != '\n' && after != ' ' && after != '\t') continue;
    if (!(flags & RTF_UP) || strcmp(device, iface.name()) != 0) continue;
    if (!canonicalFromHex(destinationHex, destination) || !canonicalFromHex(nextHopHex, nextHop))
      continue;
    char name[32], value[2 * INET6_ADDRSTRLEN + 32];
    snprintf(name, sizeof name, "ipv6_gatelist_%d", kept++);
    snprintf(value, sizeof value, "%s/%d </td><td> %s", destination,
             static_cast<int>(destinationLength), nextHop);
    setVar(name, value);
  }
  free(line);
  fclose(file);
  setVar("ipv6_gatelist_#", std::to_string(kept).c_str());
  return 0;
}
