// Feeds arbitrary datagrams to the SrvRqst parse and writes the reply of every answerable one.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "discovery/slp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so that any read past the datagram is caught.
  std::vector<uint8_t> datagram(data, data + size);
  const SlpRequest request = slpParseSrvRqst(datagram.data(), datagram.size());
  if (!request.answerable) return 0;
  if (size < static_cast<size_t>(kSlpHeaderSize) + 4) abort();
  if (strlen(request.name) >= sizeof request.name) abort();
  if (request.hasName != (request.name[0] != '\0')) abort();
  for (const NetAddress* address : {&request.address, &request.gateway}) {
    if (!address->isSet()) continue;
    const uint32_t first = ntohl(address->ipv4Value()) >> 24;
    if (first == 0 || first == 127 || first >= 224 || !address->isHostAddress()) abort();
  }
  slpNameMatches(request, "ZAV109608");
  const char url[] = "service:x-zavps://198.51.100.1";
  uint8_t reply[kSlpReplyHeaderSize + sizeof url];
  if (slpWriteReply(datagram.data(), url, strlen(url), reply, sizeof reply) !=
      static_cast<int>(kSlpReplyHeaderSize + strlen(url)))
    abort();
  return 0;
}
