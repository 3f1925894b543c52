// The USB server's wire protocol, the one definition of it for the server's dispatcher and the
// client: the 16-byte request header, the 24-byte reply header, the command numbers with a table
// of what each command reads and answers, the payload records, the server's notices and the key
// proofs.
//
// Every header word and payload field is big-endian, except the isochronous packet descriptors,
// which are little-endian in both directions. Records are host-order values; the encoders write
// the wire bytes and the decoders read them. A decoder takes exactly the bytes that were
// received for its record and refuses any other length before it copies anything, so lengths
// are always checked against what arrived, never against what the peer announced.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "runtime/byteorder.h"

namespace usbwire {

// Command numbers of the request header's command word.
enum Command : uint32_t {
  CMD_VERSION = 1,             // protocol version; the tag becomes the session's key challenge
  CMD_LIST_SHORT = 2,          // the old device list: answered 3/3 without data
  CMD_CLAIM_IF = 4,            // whether an interface of a device can be claimed
  CMD_RELEASE_IF = 5,          // releases an interface of an attached device
  CMD_DETACH = 6,              // ends a port's attachment (any session may)
  CMD_SUBMIT_URB = 8,          // one transfer request; its completions answer it
  CMD_CANCEL_URB = 9,          // withdraws a transfer named by its tag, without completion
  CMD_DISCARD_EP = 11,         // aborts every transfer of an endpoint
  CMD_CLEAR_HALT = 12,         // clears an endpoint halt
  CMD_RESET = 13,              // resets a device
  CMD_KEEP_ALIVE = 16,         // renews the session's idle time; the value is echoed
  CMD_DEVICE_GONE = 17,        // notice: the attached device vanished or was taken over
  CMD_PORT_DISCONNECTED = 19,  // notice: the administrator disconnected the port
  CMD_SET_CONFIG = 21,         // sets a configuration and alternate settings
  CMD_TAG_LIST = 22,           // the ports' tag texts
  CMD_ATTACHED_MAP = 23,       // bitmap of the attached records
  CMD_DEVICE_NAME = 24,        // the appliance's name
  CMD_ATTACH = 25,             // attaches a device to the session
  CMD_PORT_INFO = 26,          // a port's flags and owner
  CMD_VERSION_PORTS = 27,      // protocol version and record count; sets the key challenge
  CMD_URB_PARTIAL = 28,        // reply command 0x101C: one completed piece of a longer IN transfer
  CMD_LIST = 29,               // the device list, filtered by key proofs and VLAN binding
};

// The highest command number of the protocol.
inline constexpr uint32_t kLastCommand = 29;
// Reply commands are this plus the request's command number.
inline constexpr uint32_t kReplyBase = 0x1000;
// Reply command of a finished transfer (and of every immediate answer to CMD_SUBMIT_URB).
inline constexpr uint32_t kReplyUrbDone = kReplyBase + CMD_SUBMIT_URB;
// Reply command of one completed piece of a longer IN transfer.
inline constexpr uint32_t kReplyUrbPartial = kReplyBase + CMD_URB_PARTIAL;

// Reply status words.
enum Status : uint32_t {
  kStatusOk = 0,       // success
  kStatusGone = 2,     // device gone or transfer aborted
  kStatusError = 3,    // error; the code is a code below or an errno
  kStatusRefused = 5,  // refused
};

// Reply codes of the server itself; any other non-zero code is an errno (transfers: the negative
// errno of usbfs as a 32-bit two's-complement value).
enum Code : uint32_t {
  kCodeNone = 0,              // with success
  kCodeNotAttached = 0x0C,    // port not attached by this session, or memory ran out
  kCodeNeedsTls = 0x0D,       // the port requires a TLS session
  kCodeAccessRefused = 0x0E,  // refused by the port's access rules
  kCodeNoDevice = 0x13,       // bad record index, port mismatch, device not present or not open
  kCodeAborted = 0x20,        // transfer aborted
  kCodeNotPossible = 0x35,    // control request or configuration value rejected
  kCodeMalformed = 0x47,      // malformed or short payload, or a buffer could not be allocated
};

// Fixed sizes of the records, in bytes.
inline constexpr size_t kRequestHeaderSize = 16;  // request header
inline constexpr size_t kReplyHeaderSize = 24;    // reply header
inline constexpr size_t kNoticeSize = 18;         // notice header and its device reference
inline constexpr size_t kDeviceRefSize = 2;       // {record index, port number}
inline constexpr size_t kDeviceArgSize = 3;       // {record index, port number, one byte}
inline constexpr size_t kAttachSize = 34;         // CMD_ATTACH payload
inline constexpr size_t kHostNameSize = 32;       // host name field of CMD_ATTACH
inline constexpr size_t kSetConfigHeadSize = 4;   // fixed part of CMD_SET_CONFIG
inline constexpr size_t kUrbHeaderSize = 12;      // fixed part of CMD_SUBMIT_URB
inline constexpr size_t kIsoPacketSize = 16;      // one isochronous packet descriptor
inline constexpr size_t kSetupPacketSize = 8;     // setup packet of a control transfer
inline constexpr size_t kDeviceDescriptorSize = 18;  // USB device descriptor
inline constexpr size_t kListEntrySize = 22;      // one device of the CMD_LIST reply
inline constexpr size_t kListHeadSize = 3;        // u8 count, u16 bytes before the entries
inline constexpr size_t kTagSize = 32;            // longest tag text of the tag list
inline constexpr size_t kDeviceNameSize = 64;     // longest CMD_DEVICE_NAME text
inline constexpr size_t kOwnerAddrSize = 9;       // owner address record of CMD_PORT_INFO
inline constexpr size_t kOwnerNameSize = 128 - kOwnerAddrSize;  // longest owner name there

// Limits of the protocol and of the appliance.
inline constexpr int kMaxRecords = 40;                // device records
inline constexpr int kMaxPorts = 20;                  // USB ports (numbers 1..20)
inline constexpr size_t kMaxProofList = 444;          // longest key-proof list used as such
inline constexpr size_t kMaxDrainedList = 65536;      // longest CMD_LIST payload read and dropped
inline constexpr int kMaxProofItems = 20;             // a proof list with more items proves nothing
inline constexpr uint32_t kMaxIsoPackets = 128;       // packets of one isochronous transfer (usbfs)
inline constexpr uint32_t kMaxControlData = 65535;    // data of one control transfer (wLength)
inline constexpr size_t kCryptProofSize = 11;         // crypt hash characters after the salt
inline constexpr size_t kSha1ProofSize = 20;          // SHA-1 digest bytes
inline constexpr size_t kCryptItemSize = 1 + kCryptProofSize;  // "ZAV" item: u8 port, 11 chars
inline constexpr size_t kSha1ItemSize = 2 + kSha1ProofSize;    // "ZAv" item: u16 port, digest

// The data words of the version replies: protocol version, 0, revision.
inline constexpr uint16_t kProtocolVersion = 0x006B;
inline constexpr uint16_t kProtocolRevision = 242;
// Filler of the fourth word of an isochronous completion's packet descriptor.
inline constexpr uint32_t kIsoFiller = 0x12345678;

// ---- Command table -------------------------------------------------------------------------

// What a session does with a request of a command.
enum class Disposition : uint8_t {
  kServe,       // reads the payload and runs the command's handler
  kIgnore,      // accepted without reading any payload and without reply (3, 7, 18, 20)
  kEndSession,  // reserved, server-to-client or unknown: the session ends without reply
};

// How the length of a request's payload is found.
enum class PayloadKind : uint8_t {
  kNone,       // no payload is read
  kFixed,      // exactly fixedLength bytes
  kSubmitUrb,  // URB header, packet descriptors, OUT data (urbPayload below)
  kSetConfig,  // 4 bytes, then 2 per pair when the value and the pair count are not 0
  kProofList,  // the header's payload length, classified by classifyListPayload
};

// What a payload shorter than its fixed part brings.
enum class OnShort : uint8_t {
  kNotApplicable,  // no fixed payload
  kEndSession,     // the session ends without reply
  kMalformed,      // reply 3/0x47
  kNoDevice,       // reply 3/0x13 (CMD_ATTACH)
};

// How a reply's word 0 echoes the request's.
enum class Echo : uint8_t {
  kWhole,    // the request's word 0 unchanged
  kLowByte,  // only its low byte, other bytes 0 (versions and transfers)
};

// One row of the command table.
struct CommandSpec {
  uint32_t command;         // command number (0 for the row of numbers outside the protocol)
  const char* name;         // "CMD_..." or nullptr for a number without a name
  Disposition disposition;  // what the session does with it
  PayloadKind payload;      // how its payload length is found
  uint8_t fixedLength;      // bytes of the fixed payload part (0 for none)
  OnShort onShort;          // what a short fixed part brings
  Echo echo;                // word-0 echo of its replies
  bool hasDeviceRef;        // the payload begins with {record index, port number}
  uint32_t maxReplyData;    // longest reply data; kReplyDataFromRequest for transfers
};

// maxReplyData of CMD_SUBMIT_URB: its completions carry at most what the request asked for.
inline constexpr uint32_t kReplyDataFromRequest = 0xFFFFFFFF;

// The table row of a command number; numbers outside 1..29 get a row that ends the session.
const CommandSpec& commandSpec(uint32_t command);

// ---- Headers and notices -------------------------------------------------------------------

// The request header as sent by the client.
struct RequestHeader {
  uint32_t word0 = 0;    // low byte echoed; CMD_SUBMIT_URB: packet count in the upper 24 bits
  uint32_t command = 0;  // command number
  uint32_t tag = 0;      // echoed in every reply; the key challenge of the version commands
  uint32_t length = 0;   // payload length; only CMD_LIST reads it
};

// The reply header as sent by the server.
struct ReplyHeader {
  uint32_t word0 = 0;    // the request's word 0 or its low byte (Echo)
  uint32_t command = 0;  // 0x1000 + request command; 0x1008 or 0x101C for transfers
  uint32_t tag = 0;      // the request's tag
  uint32_t length = 0;   // data bytes after the header
  uint32_t status = 0;   // Status
  uint32_t code = 0;     // Code or errno
};

// A device reference {record index, port number}.
struct DeviceRef {
  uint8_t index = 0;  // device record index
  uint8_t port = 0;   // front-panel port number
};

// A notice from the server: CMD_DEVICE_GONE or CMD_PORT_DISCONNECTED for a device.
struct Notice {
  uint32_t command = 0;  // CMD_DEVICE_GONE or CMD_PORT_DISCONNECTED
  DeviceRef ref;         // the device it concerns
};

// Writes the 16 header bytes.
void encodeRequestHeader(const RequestHeader& header, uint8_t out[kRequestHeaderSize]);
// Reads a request header from exactly 16 bytes; false for any other length.
[[nodiscard]] bool decodeRequestHeader(std::span<const uint8_t> in, RequestHeader* out);
// Writes the 24 header bytes.
void encodeReplyHeader(const ReplyHeader& header, uint8_t out[kReplyHeaderSize]);
// Reads a reply header from exactly 24 bytes; false for another length or a command word that is
// no reply of the protocol (0x1000 + a served command, or 0x101C).
[[nodiscard]] bool decodeReplyHeader(std::span<const uint8_t> in, ReplyHeader* out);

// The reply header to a request: command 0x1000 + the request's, word 0 echoed as the command's
// table row says, the tag unchanged, and the given length, status and code.
ReplyHeader replyTo(const RequestHeader& request, uint32_t length, uint32_t status, uint32_t code);
// The header of a transfer completion: word 0 = the request's low byte, with the packet count of
// an isochronous transfer in the upper 24 bits (0 otherwise); 0x1008 when final, else 0x101C.
ReplyHeader completionHeader(uint32_t requestWord0, uint32_t tag, bool final, uint32_t isoPackets,
                             uint32_t length, uint32_t status, uint32_t code);

// Writes a notice: header {1, command, 0, 2} and the device reference.
void encodeNotice(const Notice& notice, uint8_t out[kNoticeSize]);
// Reads a notice from exactly 18 bytes: word 0 = 1, command 17 or 19, tag 0, length 2.
[[nodiscard]] bool decodeNotice(std::span<const uint8_t> in, Notice* out);

// What a frame from the server is, told by its first 8 bytes.
enum class FrameKind : uint8_t {
  kInvalid,  // neither a reply nor a notice: the stream cannot be followed
  kReply,    // a 24-byte reply header, then its data
  kNotice,   // an 18-byte notice
};

// The kind of the server frame whose first 8 bytes (word 0 and command) are given.
FrameKind serverFrameKind(std::span<const uint8_t, 8> start);

// ---- Request payloads ----------------------------------------------------------------------

// A device reference with one more byte: the interface of CMD_CLAIM_IF and CMD_RELEASE_IF, the
// endpoint address of CMD_DISCARD_EP and CMD_CLEAR_HALT.
struct DeviceArg {
  DeviceRef ref;    // the device
  uint8_t arg = 0;  // interface number or endpoint address
};

// The payload of CMD_ATTACH.
struct AttachRequest {
  DeviceRef ref;                      // the device
  char hostName[kHostNameSize + 1];  // client host name, control characters replaced by '?'
};

// The fixed part of CMD_SET_CONFIG.
struct SetConfigHead {
  DeviceRef ref;          // the device
  uint8_t value = 0;      // bConfigurationValue, 0 to unconfigure
  uint8_t pairCount = 0;  // number of {interface, alternate setting} pairs
};

// One {interface, alternate setting} pair of CMD_SET_CONFIG.
struct InterfaceSetting {
  uint8_t interface = 0;  // bInterfaceNumber
  uint8_t alternate = 0;  // bAlternateSetting
};

// Transfer types of the URB header (the usbfs values).
enum UrbType : uint8_t {
  kUrbIso = 0,        // isochronous
  kUrbInterrupt = 1,  // interrupt
  kUrbControl = 2,    // control
  kUrbBulk = 3,       // bulk
};

// The URB header that starts CMD_SUBMIT_URB.
struct UrbHeader {
  DeviceRef ref;           // the device
  uint8_t endpoint = 0;    // endpoint address, bit 7 set for IN
  uint8_t type = 0;        // UrbType
  uint32_t inLength = 0;   // bytes wanted from the device
  uint32_t outLength = 0;  // bytes that follow for the device (control: setup packet included)
};

// One isochronous packet descriptor of a request (little-endian {status, -, length, -}).
struct IsoPacket {
  uint32_t status = 0;  // initial status word
  uint32_t length = 0;  // packet length
};

// The setup packet of a control transfer (wValue, wIndex and wLength big-endian on the wire).
struct SetupPacket {
  uint8_t requestType = 0;  // bmRequestType
  uint8_t request = 0;      // bRequest
  uint16_t value = 0;       // wValue
  uint16_t index = 0;       // wIndex
  uint16_t length = 0;      // wLength
};

// Writes a device reference (2 bytes).
void encodeDeviceRef(const DeviceRef& ref, uint8_t out[kDeviceRefSize]);
// Reads a device reference from exactly 2 bytes.
[[nodiscard]] bool decodeDeviceRef(std::span<const uint8_t> in, DeviceRef* out);
// Writes a device reference and its byte (3 bytes).
void encodeDeviceArg(const DeviceArg& arg, uint8_t out[kDeviceArgSize]);
// Reads a device reference and its byte from exactly 3 bytes.
[[nodiscard]] bool decodeDeviceArg(std::span<const uint8_t> in, DeviceArg* out);
// Writes a 4-byte value (CMD_KEEP_ALIVE value, CMD_CANCEL_URB tag).
void encodeU32(uint32_t value, uint8_t out[4]);
// Reads a 4-byte value from exactly 4 bytes.
[[nodiscard]] bool decodeU32(std::span<const uint8_t> in, uint32_t* out);

// Writes the 34-byte CMD_ATTACH payload; the host name (nullptr or "" for none) is cut at 32
// bytes and NUL-padded.
void encodeAttach(const DeviceRef& ref, const char* hostName, uint8_t out[kAttachSize]);
// Reads a CMD_ATTACH payload from exactly 34 bytes. The host name ends at its first NUL or after
// 32 bytes; control characters become '?'; an empty name means none was given.
[[nodiscard]] bool decodeAttach(std::span<const uint8_t> in, AttachRequest* out);

// Writes the fixed part of CMD_SET_CONFIG.
void encodeSetConfigHead(const SetConfigHead& head, uint8_t out[kSetConfigHeadSize]);
// Reads the fixed part of CMD_SET_CONFIG from exactly 4 bytes.
[[nodiscard]] bool decodeSetConfigHead(std::span<const uint8_t> in, SetConfigHead* out);
// Bytes of pairs that follow the fixed part: 2 per pair, 0 when the value or the count is 0.
size_t setConfigPairsLength(const SetConfigHead& head);
// Reads exactly setConfigPairsLength(head) bytes of pairs into out (room for head.pairCount).
[[nodiscard]] bool decodeSetConfigPairs(std::span<const uint8_t> in, const SetConfigHead& head,
                                        InterfaceSetting* out);

// The packet count of a CMD_SUBMIT_URB request: word 0 >> 8.
inline uint32_t isoPacketCount(uint32_t word0) { return word0 >> 8; }
// Writes the 12-byte URB header.
void encodeUrbHeader(const UrbHeader& urb, uint8_t out[kUrbHeaderSize]);
// Reads a URB header from exactly 12 bytes.
[[nodiscard]] bool decodeUrbHeader(std::span<const uint8_t> in, UrbHeader* out);

// The byte layout of a CMD_SUBMIT_URB payload after its URB header.
struct UrbPayload {
  uint32_t packets = 0;        // isochronous packet descriptors that follow (0 for other types)
  size_t descriptorBytes = 0;  // 16 per packet descriptor
  uint32_t outBytes = 0;       // OUT data (control: setup packet and data)
};

// Checks a URB header against its request's word 0 before anything more is read, and gives the
// byte layout of the rest. Refused (false): an unknown transfer type; an isochronous transfer
// with 0 or more than 128 packets; a control transfer whose OUT part cannot hold the setup
// packet, or whose OUT data exceed the 65535 bytes of a control transfer (its IN length may be
// anything: the reply is cut to the setup packet's wLength).
[[nodiscard]] bool urbPayload(uint32_t word0, const UrbHeader& urb, UrbPayload* out);
// Writes n packet descriptors (little-endian {status, 0, length, 0}).
void encodeIsoPackets(const IsoPacket* packets, uint32_t n, uint8_t* out);
// Reads exactly 16 * n bytes of packet descriptors into out (room for n) and checks that the
// packet lengths add up to no more than the transfer's length (IN length for an IN endpoint,
// else OUT length): the buffer usbfs fills or reads is that large.
[[nodiscard]] bool decodeIsoPackets(std::span<const uint8_t> in, uint32_t n, const UrbHeader& urb,
                                    IsoPacket* out);
// Writes a setup packet (8 bytes).
void encodeSetupPacket(const SetupPacket& setup, uint8_t out[kSetupPacketSize]);
// Reads a setup packet from exactly 8 bytes.
[[nodiscard]] bool decodeSetupPacket(std::span<const uint8_t> in, SetupPacket* out);
// Whether a control transfer's setup packet fits the buffers its URB header brings: a
// host-to-device request must bring wLength bytes of data after the setup packet.
[[nodiscard]] bool controlFits(const UrbHeader& urb, const SetupPacket& setup);

// ---- Key proofs ----------------------------------------------------------------------------

// The form of a key-proof list.
enum class ProofForm : uint8_t {
  kCrypt,  // "ZAV": DES crypt of the key with a salt from the challenge
  kSha1,   // "ZAv": SHA-1 of four characters from the challenge and the key
};

// What a session does with a CMD_LIST payload of a given length.
enum class ListPayload : uint8_t {
  kNone,        // length 0: empty list, challenge 0
  kProofs,      // 1..444: read and decoded as a key-proof list (a bad one ends the session)
  kDrain,       // 445..65536: read and dropped; listed as without proofs
  kEndSession,  // longer: the session ends
};

// A decoded key-proof list; items points into the received payload.
struct KeyProofList {
  ProofForm form = ProofForm::kSha1;  // the list's form
  int count = 0;                      // number of items
  std::span<const uint8_t> items;     // count items of 12 ("ZAV") or 22 ("ZAv") bytes
};

// One item to encode: a port and its proof (11 crypt characters, or 20 digest bytes).
struct KeyProofItem {
  uint16_t port = 0;                  // port number
  uint8_t proof[kSha1ProofSize] = {};  // proof bytes; the crypt form uses the first 11
};

// The 64 characters a 6-bit value selects: A-Z, a-z, 0-9, '+', '/'.
inline constexpr char kProofAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// What to do with a CMD_LIST payload of length bytes.
ListPayload classifyListPayload(uint32_t length);
// Reads a key-proof list from the whole received payload (1..444 bytes): "ZAV" and 4 + 12n
// bytes, or "ZAv" and 4 + 22n, n being byte 3. False for anything else (the session ends).
[[nodiscard]] bool decodeKeyProofList(std::span<const uint8_t> in, KeyProofList* out);
// Writes a key-proof list of count items; returns its length, or 0 when it would not fit into
// room or exceed 444 bytes.
size_t encodeKeyProofList(ProofForm form, const KeyProofItem* items, int count, uint8_t* out,
                          size_t room);
// The list's verdict for port given the expected proof of that port (11 or 20 bytes by form):
// false for a list of more than 20 items; else the first item for the port decides (true when
// its proof equals expected); false when no item names the port. Compares in constant time.
[[nodiscard]] bool matchKeyProof(const KeyProofList& list, int port, const uint8_t* expected);

// The two salt characters of the crypt form: alphabet[(c ^ c >> 24) & 63] and
// alphabet[(c >> 16 ^ c >> 8) & 63].
void cryptProofSalt(uint32_t challenge, char salt[2]);
// The crypt-form proof: the DES crypt of key with the challenge's salt, 13 characters and a NUL
// (compare the 11 after the salt). Returns 1, or 0 when the crypt failed.
int cryptProof(const char* key, uint32_t challenge, char out[14]);
// The four characters that precede the key in the SHA-1 form: alphabet[c >> 24 & 63],
// alphabet[c >> 16 & 63], alphabet[c >> 8 & 63], alphabet[c & 63].
void sha1ProofPrefix(uint32_t challenge, char prefix[4]);
// The SHA-1-form proof: SHA-1 of the four prefix characters and the key (at most 67 characters).
void sha1Proof(const char* key, uint32_t challenge, uint8_t out[kSha1ProofSize]);

// ---- Reply data ----------------------------------------------------------------------------

// The data of CMD_VERSION (6 bytes) and CMD_VERSION_PORTS (8 bytes).
struct VersionInfo {
  uint16_t version = 0;   // protocol version, 0x006B
  uint16_t reserved = 0;  // 0
  uint16_t revision = 0;  // 242
  bool hasRecords = false;  // CMD_VERSION_PORTS: the record count is given
  uint16_t records = 0;   // device record count
};

// A USB device descriptor in host order.
struct DeviceDescriptor {
  uint8_t length = 0;             // bLength
  uint8_t descriptorType = 0;     // bDescriptorType
  uint16_t usbVersion = 0;        // bcdUSB
  uint8_t deviceClass = 0;        // bDeviceClass
  uint8_t deviceSubClass = 0;     // bDeviceSubClass
  uint8_t deviceProtocol = 0;     // bDeviceProtocol
  uint8_t maxPacketSize0 = 0;     // bMaxPacketSize0
  uint16_t vendor = 0;            // idVendor
  uint16_t product = 0;           // idProduct
  uint16_t deviceVersion = 0;     // bcdDevice
  uint8_t manufacturerIndex = 0;  // iManufacturer
  uint8_t productIndex = 0;       // iProduct
  uint8_t serialIndex = 0;        // iSerialNumber
  uint8_t configurations = 0;     // bNumConfigurations
};

// Speed codes of a list entry.
enum Speed : uint8_t { kSpeedLow = 1, kSpeedFull = 2, kSpeedHigh = 3, kSpeedSuper = 5 };

// One device of the CMD_LIST reply.
struct ListEntry {
  DeviceRef ref;                // record index and port number
  uint8_t speed = 0;            // Speed
  DeviceDescriptor descriptor;  // the device descriptor
};

// CMD_PORT_INFO flag bits.
enum PortFlags : uint32_t {
  kPortBusy = 0x1,           // attached by a session, or access refused
  kPortNeedsTls = 0x2,       // the port requires TLS
  kPortDeviceRefused = 0x4,  // the port's access rules refuse this device
};

// The data of CMD_PORT_INFO.
struct PortInfo {
  uint32_t flags = 0;                   // PortFlags
  bool hasOwner = false;                // an IPv4 owner address follows the flags
  uint8_t ownerAddr[4] = {};            // its four address bytes
  char ownerName[kOwnerNameSize + 1] = {};  // the owner's host name as sent (NUL-terminated)
};

// One entry of the CMD_TAG_LIST reply.
struct TagEntry {
  uint8_t port = 0;              // port number 1..20
  char tag[kTagSize + 1] = {};  // tag text
};

// Writes the version reply data (6 bytes, or 8 with the record count); returns its length.
size_t encodeVersionData(bool withRecords, uint16_t records, uint8_t out[8]);
// Reads version reply data: 6 bytes, or 8 with the record count.
[[nodiscard]] bool decodeVersionData(std::span<const uint8_t> in, VersionInfo* out);

// Writes one list entry from the device descriptor as read from the device (USB byte order):
// bcdUSB, idVendor, idProduct and bcdDevice become big-endian.
void encodeListEntry(const DeviceRef& ref, uint8_t speed,
                     const uint8_t usbDescriptor[kDeviceDescriptorSize],
                     uint8_t out[kListEntrySize]);
// Reads one list entry from exactly 22 bytes.
[[nodiscard]] bool decodeListEntry(std::span<const uint8_t> in, ListEntry* out);
// Writes the 3 bytes before k list entries: u8 k, u16 22k.
void encodeListHead(uint8_t k, uint8_t out[kListHeadSize]);
// Reads a whole CMD_LIST reply (3 + 22k bytes whose head says k and 22k) into out (room for
// capacity entries); returns k, or -1 when malformed or longer than capacity.
int decodeList(std::span<const uint8_t> in, ListEntry* out, int capacity);

// Writes the CMD_PORT_INFO data; returns its length (4, or 13 + the name's length, the name cut
// at 119 bytes).
size_t encodePortInfo(const PortInfo& info, uint8_t out[kOwnerAddrSize + 4 + kOwnerNameSize]);
// Reads CMD_PORT_INFO data: the flags alone, or the flags, an owner record {3, 4, 0, 0, 0, a, b,
// c, d} and a name of at most 119 bytes.
[[nodiscard]] bool decodePortInfo(std::span<const uint8_t> in, PortInfo* out);

// Appends one tag entry {port, text, NUL} at out with room bytes left; returns the bytes
// written, 0 when it does not fit (the last byte of the list, the terminating 0, must still fit
// after it) or the text exceeds 32 characters.
size_t encodeTagEntry(uint8_t port, const char* tag, uint8_t* out, size_t room);
// Reads a whole CMD_TAG_LIST reply: entries with ports 1..20 and texts of at most 32 characters,
// closed by one 0 byte that is the last byte. Returns the entry count, -1 when malformed or more
// than capacity.
int decodeTagList(std::span<const uint8_t> in, TagEntry* out, int capacity);

// The CMD_ATTACHED_MAP bit of a record: 1 << index below 32, else 0 (records 32..39 have none).
uint32_t attachedMapBit(int index);

// One packet of an isochronous IN completion.
struct IsoResult {
  uint32_t status = 0;  // usbfs status of the packet
  uint32_t actual = 0;  // bytes received
  size_t offset = 0;    // where its bytes start, counted from the end of the descriptors
};

// Reads the data of an isochronous IN completion of n packets: n descriptors (little-endian
// {status, 0, actual, 0x12345678}), then the packets' bytes packed. The actual lengths must add
// up to the rest exactly. Fills out (room for n) and returns true.
[[nodiscard]] bool decodeIsoCompletion(std::span<const uint8_t> in, uint32_t n, IsoResult* out);
// Writes one descriptor of an isochronous IN completion (16 bytes, little-endian).
void encodeIsoResult(uint32_t status, uint32_t actual, uint8_t out[kIsoPacketSize]);

}  // namespace usbwire
