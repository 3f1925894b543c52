// The multicast DNS / DNS-SD responder: the device announces its web interface on the local link
// as two services, _https._tcp.local and _http._tcp.local, each with one instance whose name the
// user can set, pointing at the host <default name>.local with the device's IPv4 address. The
// responder probes its names, announces once, answers queries (multicast, or unicast to legacy
// resolvers), suppresses what the querier already knows, renames a user-given instance name on a
// conflict and says goodbye when it ends.
//
// One responder runs at a time; the instance guard (the running responder's task id) decides.
//
// The naming, the parse of a received message and the building of every message are pure
// functions over an MdnsState and byte buffers (mdnsmessage.cpp); the task (mdns.cpp) adds the
// sockets, the clock and the parameters. One thread: the responder task owns its state; the
// current instance name is published for the web page under a lock of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "net/netif.h"
#include "runtime/udp.h"

inline constexpr int kMdnsPort = 5353;

// Creates the responder "Bonjour" on the interface (full reset) and starts it, unless one already
// runs. The task id, or -1.
int startBonjourResponder(NetInterface* iface);

// Whether a responder holds the instance guard.
bool bonjourRunning();

// The service instance name in use ("" before a responder made one), for the web page.
std::string bonjourCurrentName();

// The ports the services point at (the web listener's; 80 and 443 until set). Read at the start
// of a responder.
void bonjourSetPorts(int httpPort, int httpsPort);

// --- Limits and wire constants -------------------------------------------------------------------

// Size of the current instance name buffer.
inline constexpr size_t kBonjourNameSize = 252;
// The longest DNS label.
inline constexpr size_t kMdnsLabelMax = 63;
// A datagram part is closed once its records exceed this many bytes.
inline constexpr int kMdnsPartLimit = 1200;
// Writing stops before the records of a message would exceed this many bytes.
inline constexpr int kMdnsMessageLimit = 8092;
// At most this many datagrams per message.
inline constexpr int kMdnsMaxParts = 8;
// A received message announcing more records than this in its header is dropped.
inline constexpr int kMdnsMaxRecords = 100;
// Compression pointers followed in one received name at most.
inline constexpr int kMdnsMaxPointers = 16;
inline constexpr int kMdnsHeaderSize = 12;

// Record types and classes.
enum : uint16_t {
  kDnsA = 1,
  kDnsPtr = 12,
  kDnsTxt = 16,
  kDnsAaaa = 28,
  kDnsSrv = 33,
  kDnsAny = 255,
  kDnsClassIn = 1,
  kDnsFlush = 0x8000,  // cache-flush bit of a record's class (QU bit of a question's)
};

// Header flags.
enum : uint16_t { kDnsResponse = 0x8400, kDnsTruncated = 0x0200 };

// Message kinds of bonjourSend.
enum BonjourKind : int {
  kBonjourAnswer = 1,       // multicast answer without the waiting shared answers
  kBonjourLegacy = 2,       // unicast answer to a legacy resolver
  kBonjourAnnounce = 3,
  kBonjourHostProbe = 4,
  kBonjourServiceProbe = 5,
  kBonjourGoodbye = 6,
  kBonjourAnswerAll = 7,    // multicast answer of everything pending
};

// Pending-record bits of a service row.
enum : uint8_t {
  kPendSrv = 1,
  kPendPtr = 2,
  kPendTxt = 4,
  kPendA = 8,        // A asked under the instance name
  kPendProbe = 16,
  kPendHost = 32,    // the host A record (kept in row 0)
  kPendShared = 128, // asked under the service-type name: a shared answer that waits
};

// Record lifetimes in seconds.
inline constexpr uint32_t kMdnsPtrTtl = 7200;
inline constexpr uint32_t kMdnsTtl = 60;

// One advertised service: its label, port and the records pending for it.
struct ServiceEntry {
  const char* label = "";  // "_https", "_http"
  uint16_t port = 0;
  uint8_t pending = 0;
  uint8_t additional = 0;
};

// Everything the responder knows besides its sockets. Times are ticks of 1/100 s.
struct MdnsState {
  char name[kBonjourNameSize] = {};  // the service instance name (one label)
  char host[kMdnsLabelMax + 1] = {}; // the host label: the default name, capped
  int counter = 0;                   // number of the instance-name suffix
  ServiceEntry rows[2];
  int probeState = 0;                // -1 restart, 0..2 probing, 3 announce due, 4 running
  int64_t answerTime = 0;            // when delayed shared answers are due; 0 none
  int delayIndex = 0;                // rotating index into the answer delays 3, 6, 9, 12
  int64_t conflictStamp[2] = {};     // last won tie-break of SRV and of A
  uint32_t address = 0;              // the IPv4 address of the A record, network order
  int64_t conflicts[15] = {};        // times of the latest conflicts (ring), for the throttle
  int conflictNext = 0;
};

// The two rows with their labels and ports (443 and 80 unless given).
void mdnsInitRows(MdnsState& state, int httpsPort, int httpPort);

// --- Names -----------------------------------------------------------------------------------------

// Cuts text to at most limit bytes without splitting a UTF-8 character. The new length.
size_t mdnsCapUtf8(char* text, size_t limit);

// The number N (1 or 2 digits) of a trailing " (N)", 0 when there is none; *base (when given)
// the length of the text before it.
int bonjourTrailingNumber(const char* text, size_t* base);

// Full reset: conflict counter 0, name empty, host label := defaultName capped to one label;
// probe state and answer time 0 in both cases.
void bonjourReset(MdnsState& state, bool full, const char* defaultName);

// Copies bonjourName into the current name and raises the counter to its trailing number N when
// N is larger.
void bonjourLoadName(MdnsState& state, const char* bonjourName);

// Builds the instance name: "<product>@<default>" for an empty bonjourName, a name containing
// the default name unchanged, else the name without its trailing number and with " (N)" of the
// counter (set to 2 when outside 2..99). Every result is one label of at most 63 bytes, cut on a
// character boundary with room for the suffix.
void bonjourMakeName(MdnsState& state, const char* bonjourName, const char* product,
                     const char* defaultName);

// A conflict on the instance name: only a non-empty bonjourName without the default name is
// renamed (counter + 1). Whether the name changed.
bool bonjourOnConflict(MdnsState& state, const char* bonjourName, const char* product,
                       const char* defaultName);

// --- Received messages -----------------------------------------------------------------------------

// What one received datagram asked for.
enum class MdnsVerdict { kDropped, kConflict, kParsed };

// The questions of a datagram as the legacy answer echoes them: decoded names, type and class.
struct MdnsQuestions {
  static constexpr int kMax = 40;
  int count = 0;
  uint8_t name[kMax][256];
  uint16_t nameLength[kMax];
  uint16_t type[kMax];
  uint16_t klass[kMax];
};

// The result of bonjourParseMsg.
struct MdnsParse {
  MdnsVerdict verdict = MdnsVerdict::kDropped;
  bool truncated = false;  // TC was set: nothing is answered for this datagram
  uint16_t id = 0;
  uint16_t flags = 0;
  MdnsQuestions questions;
};

// Reads a name at *pos of the message into out (uncompressed wire form, at most 255 bytes),
// following only pointers to offsets before the label that holds them, at most kMdnsMaxPointers
// of them; *pos moves past the name as it stands. Whether the name was well formed.
bool mdnsReadName(const uint8_t* message, size_t length, size_t* pos, uint8_t* out,
                  size_t* outLength);

// Parses a whole datagram: the questions note what to answer, the answers and authority records
// suppress known answers and are checked for conflicts (tie-breaks, the 50-tick rule). A
// datagram with more than kMdnsMaxRecords records or one that leaves its bounds is dropped (what
// was noted before stays). now is the tick count.
MdnsParse bonjourParseMsg(MdnsState& state, const uint8_t* message, size_t length, int64_t now,
                          const char* bonjourName, const char* product, const char* defaultName);

// Compares their SRV data with ours (port and target host label): <0 ours greater, 0 the same,
// >0 theirs greater.
int bonjourCompareSrv(const MdnsState& state, int row, const uint8_t* data, size_t length,
                      const uint8_t* message, size_t messageLength, size_t dataOffset);

// Notes a conflict that sends the responder back to probing.
void bonjourNoteConflict(MdnsState& state, int64_t now);

// Ticks between probes: 25, or 500 once 15 conflicts fell within the last 1000 ticks, so that a
// conflict that renaming cannot resolve does not keep the link busy.
int64_t bonjourProbeInterval(const MdnsState& state, int64_t now);

// What a parsed datagram gets (step after the parse): the multicast kind to send now (0 none).
int bonjourMulticastKind(const MdnsState& state, int64_t now);

// --- Outgoing messages -----------------------------------------------------------------------------

// A message split into datagrams: each part is a whole datagram (header and records) in buffer.
struct MdnsMessage {
  uint8_t buffer[kMdnsMessageLimit + kMdnsMaxParts * kMdnsHeaderSize + 1024];
  int partCount = 0;
  int offset[kMdnsMaxParts] = {};
  int length[kMdnsMaxParts] = {};
};

// Builds the message of kind into out and updates the pending bits as the kind says; query is
// the parse of the datagram answered (kind 2: its id, flags and questions are echoed). The
// number of datagrams (0: nothing to send).
int bonjourBuild(MdnsState& state, int kind, const MdnsParse* query, MdnsMessage& out);

// --- The task -------------------------------------------------------------------------------------

// The responder task "Bonjour": port 5353, group 224.0.0.251.
class BonjourResponder : public UdpServerTask {
 public:
  explicit BonjourResponder(NetInterface* iface);
  // The goodbye, when this responder holds the guard; then the guard is freed.
  ~BonjourResponder() override;
  void run() override;
  // The base's socket re-creation; a network change while `bonjour` is off ends the task (the
  // receive loop serves messages without returning, so the end cannot wait for a datagram).
  uint32_t handleMessage(const TaskMessage& message) override;

  MdnsState state;

 private:
  // Sends the message of kind through a new socket on the receiving socket's interface and VLAN
  // (untagged without one). 1 sent, 0 not.
  int send(int kind, UdpSocket* receiving, const MdnsParse* query);
  // Whether source is one of this device's own addresses.
  bool ownAddress(const NetAddress& source) const;
  void saveName();

  NetInterface* iface_;
  bool holdsGuard_ = false;
};

// Resets the responder (full: also the counter, the name and the host label from the product
// information).
void bonjourReset(BonjourResponder& responder, bool full);
