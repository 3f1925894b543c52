// Feeds arbitrary datagrams to the reply check, the message-type walk and the reply parse, and
// checks what the parse gives against the bounds the client relies on.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "net/dhcp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so that any read past the datagram is caught.
  std::vector<uint8_t> datagram(data, data + size);
  const uint8_t* message = datagram.data();
  const uint8_t mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  const bool accepted = acceptDhcpReply(message, size, 0x0A0B0C0D, mac);
  if (accepted && size < static_cast<size_t>(kDhcpOptionsOffset)) abort();
  const int type = dhcpMessageType(message, size);
  DhcpReply reply;
  parseDhcpReply(message, size, reply);
  if (reply.messageType != type || type < 0 || type > 255) abort();
  if (strlen(reply.hostName) >= sizeof reply.hostName) abort();
  if (strlen(reply.domainName) >= sizeof reply.domainName) abort();
  // T2 derived from a limited lease reaches 7/8 of it; given timers are limited to 0x1000000.
  if (reply.lease > 0x2000000 || reply.t1 > 0x1000000 || reply.t2 > 0x1C00000) abort();
  if (size < static_cast<size_t>(kDhcpOptionsOffset) && (reply.yiaddr || reply.hasLease)) abort();
  const DhcpWaits waits = dhcpWaits(reply.lease, reply.t1, reply.t2);
  if (reply.lease == 0 ? waits.renew != -1
                       : (waits.renew < 100 || waits.rebind < 100 || waits.expire < 100))
    abort();
  return 0;
}
