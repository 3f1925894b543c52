// The DHCP/BOOTP client: the task "Bootp" obtains the IPv4 address by DHCP or plain BOOTP and
// falls back to a ZeroConf link-local address when a lease from either is lost. Requests go out
// as hand-built IPv4/UDP frames on a packet socket (the interface may have no usable address yet);
// replies come in on a UDP socket bound to port 68.
#pragma once

#include <atomic>
#include <cstdint>

#include "net/netif.h"

// What the one client knows of its lease: written by the client, read by the web page; the NTP
// client shifts the start when it steps the clock. IPv4 addresses in network byte order, 0 unset.
struct DhcpLease {
  std::atomic<uint32_t> serverId{0};
  std::atomic<uint32_t> offered{0};
  std::atomic<int64_t> start{0};     // tick of the last ACK
  std::atomic<uint32_t> seconds{0};  // lease time of the last reply, 0 infinite
};

// The process-wide lease record.
DhcpLease& dhcpLease();

// Creates and starts the client on the interface. The task id, or -1.
int startBootpClient(NetInterface* iface);
