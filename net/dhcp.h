// The DHCP/BOOTP client: the task "Bootp" obtains the IPv4 address by DHCP or plain BOOTP and
// falls back to a ZeroConf link-local address when a lease from either is lost. Requests go out
// as hand-built IPv4/UDP frames on a packet socket (the interface may have no usable address yet);
// replies come in on a UDP socket bound to port 68.
//
// Building the messages and frames, accepting and parsing replies and the timer arithmetic are
// pure functions over bytes (net/dhcpwire.cpp); the task (net/dhcp.cpp) only sends, waits and
// applies. IPv4 addresses in the records below are in network byte order, 0 meaning unset.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "net/netif.h"
#include "runtime/task.h"
#include "runtime/udp.h"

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

// --- Wire format -----------------------------------------------------------------------------

inline constexpr int kDhcpMessageSize = 548;    // the message as sent
inline constexpr int kDhcpOptionsOffset = 240;  // first option byte, after the magic cookie
inline constexpr int kDhcpOptionsSize = kDhcpMessageSize - kDhcpOptionsOffset;
inline constexpr int kDhcpFrameSize = 576;  // IPv4 header, UDP header and the message
inline constexpr uint32_t kDhcpCookie = 0x63825363;
inline constexpr uint16_t kDhcpBroadcastFlag = 0x8000;

// DHCP message types (option 53).
enum : int {
  kDhcpDiscover = 1,
  kDhcpOffer = 2,
  kDhcpRequest = 3,
  kDhcpAck = 5,
  kDhcpNak = 6,
};

// The BOOTP/DHCP message that is sent.
struct DhcpPacket {
  uint8_t bytes[kDhcpMessageSize];

  // Zeroes the whole message and sets op 1, htype 1, hlen 6, flags 0x8000, chaddr = mac and the
  // cookie.
  void init(const uint8_t mac[6]);
  // The MAC in chaddr.
  const uint8_t* mac() const { return bytes + 28; }
  // The xid, flags and secs fields (host order in, network order in the message).
  void setXid(uint32_t xid);
  uint32_t xid() const;
  void setFlags(uint16_t flags);
  void setSecs(uint16_t secs);
};

// What a DISCOVER or REQUEST carries besides the fixed fields.
struct DhcpRequestFields {
  uint32_t xid = 0;
  uint32_t requested = 0;     // option 50; 0: none
  uint32_t ciaddr = 0;        // REQUEST only
  uint32_t serverId = 0;      // option 54 of a REQUEST; 0: none
  const char* hostName = "";  // option 12, sent with its NUL (at most 63 characters)
};

// Writes a DISCOVER: options area zeroed; 53 = 1; 55 = [50 when requested] 1, 3, 12, 44; 12; 50
// when requested; 61 (type 1 and the MAC); 255. ciaddr stays as it is.
void writeDhcpDiscover(DhcpPacket& packet, const DhcpRequestFields& fields);
// Writes a REQUEST: options area zeroed, ciaddr := fields.ciaddr; 53 = 3; 55 with 14 codes; 54
// when a server id is given; 50 = requested; 12; 61; 255.
void writeDhcpRequest(DhcpPacket& packet, const DhcpRequestFields& fields);
// Writes a plain BOOTP request: ciaddr := 0 and the whole options area zeroed (nothing of an
// earlier DHCP message is sent along).
void writeBootpRequest(DhcpPacket& packet, uint32_t xid);

// The RFC 1071 sum of length bytes added to sum, not yet complemented or folded.
uint32_t onesComplementSum(const uint8_t* data, size_t length, uint32_t sum);
// The complemented, folded Internet checksum of data (with the running sum added first).
uint16_t internetChecksum(const uint8_t* data, size_t length, uint32_t sum = 0);

// Builds the 576-byte frame payload of a raw broadcast: IPv4 header (TTL 64, UDP, 0.0.0.0 to
// 255.255.255.255, header checksum), UDP header (68 to 67, checksum over the pseudo-header) and
// the message.
void buildDhcpFrame(const DhcpPacket& packet, uint8_t frame[kDhcpFrameSize]);

// Whether a received datagram answers our request: at least 240 bytes, the cookie, op 2, the
// first 6 bytes of chaddr equal mac and the xid equals xid.
bool acceptDhcpReply(const uint8_t* data, size_t length, uint32_t xid, const uint8_t mac[6]);

// The value of option 53 of the message of length bytes, 0 when it is absent, empty or does not
// fit (a plain BOOTP reply).
int dhcpMessageType(const uint8_t* message, size_t length);

// What a reply carries. Addresses 0 when absent; the has* members tell which texts came.
struct DhcpReply {
  uint32_t yiaddr = 0;        // offered address
  uint32_t siaddr = 0;        // next server
  uint32_t mask = 0;          // option 1
  uint32_t gateway = 0;       // option 3, the first router
  uint32_t dnsPrimary = 0;    // option 6, first address
  uint32_t dnsSecondary = 0;  // option 6, second address (only from 8 data bytes)
  bool hasDns = false;
  uint32_t ntpServer = 0;  // option 42, first address
  uint32_t serverId = 0;   // option 54
  int messageType = 0;     // option 53, 0 for BOOTP
  uint32_t lease = 0;      // option 51 in seconds, 0 infinite (or absent)
  uint32_t t1 = 0;         // option 58, or lease/2 when option 51 came first
  uint32_t t2 = 0;         // option 59, or lease*7/8 when option 51 came first
  bool hasLease = false;
  char hostName[64] = {};  // option 12, at most 63 characters
  bool hasHostName = false;
  char domainName[256] = {};  // option 15
  bool hasDomainName = false;
};

// Parses a reply of length bytes (fixed fields and the options from byte 240). The walk stops at
// 255, at the end of the data and at an option that does not fit; options 1, 3, 6, 42, 51, 54, 58
// and 59 with fewer than 4 data bytes are skipped. Lease 0xFFFFFFFF is kept as 0 (infinite),
// other leases are limited to 0x2000000 s, T1 and T2 to 0x1000000 s.
void parseDhcpReply(const uint8_t* message, size_t length, DhcpReply& out);

// The waits of a bound lease in ticks: until renewing, renewing until rebinding and rebinding
// until the lease ends; -1 for all three when the lease is infinite (0).
struct DhcpWaits {
  int64_t renew;
  int64_t rebind;
  int64_t expire;
};

// The waits of lease, t1 and t2 (seconds): computed in 64 bits; with t1 of 0, t1 >= t2 or t2 >=
// lease the defaults lease/2 and lease*7/8 apply; every wait lasts at least 1 s.
DhcpWaits dhcpWaits(uint32_t lease, uint32_t t1, uint32_t t2);

// --- The task ------------------------------------------------------------------------------------

// The client task "Bootp". Main creates it once the interface runs, when ip_dhcp or ip_bootp is
// on; it lives until both are off or a BOOTP reply was applied.
class BootpClient : public Task {
 public:
  // DHCP states: 0 init-reboot request next, 1 waiting for its ACK, 2 init (DISCOVER next), 3
  // waiting for an OFFER, 4 waiting for the ACK of the selecting request, 5 bound, 6 renewing, 7
  // rebinding, 8 failed.
  enum State : int {
    kReboot,
    kRebootWait,
    kInit,
    kSelecting,
    kRequesting,
    kBound,
    kRenewing,
    kRebinding,
    kFailed
  };

  // A client on the interface in state 2 with the packet initialised from the interface's MAC.
  explicit BootpClient(NetInterface* iface);
  // Closes both sockets.
  ~BootpClient() override;

  // The client loop, then the task's exit.
  void run() override;
  // Flag 0x8000 restarts at DISCOVER (and ends a bound wait); returns the flags without 0x1000.
  uint32_t handleMessage(const TaskMessage& message) override;

  // The current state (any thread).
  int state() const { return state_.load(std::memory_order_relaxed); }

 private:
  // Runs DHCP rounds and BOOTP requests until both protocols are off or BOOTP was applied.
  void clientLoop();
  // One transition of the DHCP state table, then a yield.
  void step();
  // The UDP socket bound to 0.0.0.0:68 for the current interface address; -1 when it cannot be
  // opened, else 0 (also when there is no address yet).
  int openUdpSocket();
  // Waits up to ticks for an accepted reply into reply_; its length, or -1.
  int waitReply(int64_t ticks);
  // Parses reply_ into the lease and the parameters.
  void parseReply();
  // Puts the offered address, mask and gateway on the interface with the origin and saves.
  void applyLease(const char* origin);
  // Falls back to a ZeroConf address when ip_setby is "dhcp" or "bootp"; 1 when it did.
  int resetToZeroConf();
  // DISCOVER as a raw broadcast.
  void sendDiscover();
  // REQUEST for the offered address (source 1) or the stored lease; mode 2 as a raw broadcast,
  // mode 1 by UDP to the server.
  void sendRequest(int mode, int source);
  // Plain BOOTP request as a raw broadcast.
  void sendBootpRequest();
  // The message by UDP to the server id, port 67 (broadcast flag for mode 2); -1 without socket.
  int sendToServer(int mode);
  // The message as a 576-byte frame on a packet socket opened for this send.
  void sendRawBroadcast(int mode);
  // Option 12: sys_name, or the device's default name.
  void hostNameForRequest(char* out, size_t size) const;
  // The secs field: seconds since the exchange began.
  uint16_t secondsSinceStart() const;
  // Saves changed parameters; broadcasts 0x4000 when the file was written.
  void saveChanges();

  std::atomic<int> state_{kInit};
  std::atomic<bool> restart_{false};
  int replyType_ = 0;
  DhcpPacket packet_{};
  uint8_t reply_[4000] = {};
  int replyLength_ = 0;
  uint32_t lease_ = 0, t1_ = 0, t2_ = 0;
  NetAddress offeredMask_;
  NetAddress offeredGateway_;
  NetAddress lastAddress_;
  char hostName_[64] = {};
  char domainName_[256] = {};
  UdpSocket* udpSocket_ = nullptr;
  int64_t startTick_ = 0;
  NetInterface* interface_;
};
