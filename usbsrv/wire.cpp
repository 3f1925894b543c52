/*
 * Defines the byte layout of the frames a USB server and its clients exchange, and the checks
 * applied when reading them. Headers, device references, URB and setup fields, list entries and
 * version data travel big-endian, while isochronous packet descriptors travel little-endian. The
 * kCommands table decides, for each request number, whether it is served, ignored or ends the
 * session, and how a reply echoes the request's first word. Replies are built from their request
 * by replyTo or completionHeader, and a client classifies an incoming frame from its first eight
 * bytes before decoding it as a reply header or a notice. Decoders check exact or bounded lengths
 * and return false or -1 on a mismatch, while encoders assume the caller's buffer is large enough.
 */
#include "usbsrv/wire.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <cstring>

#include "runtime/password.h"

namespace usbwire {

namespace {

// Each port entry takes a port byte, at most kTagSize tag bytes and a zero, and one more zero
// closes the list, matching encodeTagEntry and decodeTagList.
constexpr uint32_t kTagListMax = kMaxPorts * (1 + kTagSize + 1) + 1;
// A list head followed by at most kMaxRecords entries.
constexpr uint32_t kListMax = kListHeadSize + kListEntrySize * kMaxRecords;
// Four flag bytes plus the largest owner block that encodePortInfo can write.
constexpr uint32_t kPortInfoMax = 4 + kOwnerAddrSize + kOwnerNameSize;

using D = Disposition;
using P = PayloadKind;
using S = OnShort;
using E = Echo;

// Indexed by command number; row 0 stands for every number outside 1..29.
constexpr CommandSpec kCommands[kLastCommand + 1] = {
    {0, nullptr, D::kEndSession, P::kNone, 0, S::kNotApplicable, E::kWhole, false, 0},
    {CMD_VERSION, "CMD_VERSION", D::kServe, P::kNone, 0, S::kNotApplicable, E::kLowByte, false, 6},
    {CMD_LIST_SHORT, "CMD_LIST_SHORT", D::kServe, P::kNone, 0, S::kNotApplicable, E::kWhole, false,
     0},
    {3, nullptr, D::kIgnore, P::kNone, 0, S::kNotApplicable, E::kWhole, false, 0},
    {CMD_CLAIM_IF, "CMD_CLAIM_IF", D::kServe, P::kFixed, kDeviceArgSize, S::kMalformed, E::kWhole,
     true, 0},
    {CMD_RELEASE_IF, "CMD_RELEASE_IF", D::kServe, P::kFixed, kDeviceArgSize, S::kEndSession,
     E::kWhole, true, 0},
    {CMD_DETACH, "CMD_DETACH", D::kServe, P::kFixed, kDeviceRefSize, S::kMalformed, E::kWhole, true,
     0},
    {7, nullptr, D::kIgnore, P::kNone, 0, S::kNotApplicable, E::kWhole, false, 0},
    {CMD_SUBMIT_URB, "CMD_SUBMIT_URB", D::kServe, P::kSubmitUrb, kUrbHeaderSize, S::kMalformed,
     E::kLowByte, true, kReplyDataFromRequest},
    {CMD_CANCEL_URB, "CMD_CANCEL_URB", D::kServe, P::kFixed, 4, S::kMalformed, E::kWhole, false, 0},
    {10, nullptr, D::kEndSession, P::kNone, 0, S::kNotApplicable, E::kWhole, false, 0},
    {CMD_DISCARD_EP, "CMD_DISCARD_EP", D::kServe, P::kFixed, kDeviceArgSize, S::kEndSession,
     E::kWhole, true, 0},
    {CMD_CLEAR_HALT, "CMD_CLEAR_HALT", D::kServe, P::kFixed, kDeviceArgSize, S::kEndSession,
     E::kWhole, true, 0},
    {CMD_RESET, "CMD_RESET", D::kServe, P::kFixed, kDeviceRefSize, S::kEndSession, E::kWhole, true,
     0},
    {14, nullptr, D::kEndSession, P::kNone, 0, S::kNotApplicable, E::kWhole, false, 0},
    {15, nullptr, D::kEndSession, P::kNone, 0, S::kNotApplicable, E::kWhole, false, 0},
    {CMD_KEEP_ALIVE, "CMD_KEEP_ALIVE", D::kServe, P::kFixed, 4, S::kEndSession, E::kWhole, false, 4},
    {CMD_DEVICE_GONE, "CMD_DEVICE_GONE", D::kEndSession, P::kNone, 0, S::kNotApplicable, E::kWhole,
     false, 0},
    {18, nullptr, D::kIgnore, P::kNone, 0, S::kNotApplicable, E::kWhole, false, 0},
    {CMD_PORT_DISCONNECTED, "CMD_PORT_DISCONNECTED", D::kEndSession, P::kNone, 0,
     S::kNotApplicable, E::kWhole, false, 0},
    {20, nullptr, D::kIgnore, P::kNone, 0, S::kNotApplicable, E::kWhole, false, 0},
    {CMD_SET_CONFIG, "CMD_SET_CONFIG", D::kServe, P::kSetConfig, kSetConfigHeadSize,
     S::kEndSession, E::kWhole, true, 0},
    {CMD_TAG_LIST, "CMD_TAG_LIST", D::kServe, P::kNone, 0, S::kNotApplicable, E::kWhole, false,
     kTagListMax},
    {CMD_ATTACHED_MAP, "CMD_ATTACHED_MAP", D::kServe, P::kNone, 0, S::kNotApplicable, E::kWhole,
     false, 4},
    {CMD_DEVICE_NAME, "CMD_DEVICE_NAME", D::kServe, P::kNone, 0, S::kNotApplicable, E::kWhole,
     false, kDeviceNameSize},
    {CMD_ATTACH, "CMD_ATTACH", D::kServe, P::kFixed, kAttachSize, S::kNoDevice, E::kWhole, true, 0},
    {CMD_PORT_INFO, "CMD_PORT_INFO", D::kServe, P::kFixed, kDeviceRefSize, S::kEndSession,
     E::kWhole, true, kPortInfoMax},
    {CMD_VERSION_PORTS, "CMD_VERSION_PORTS", D::kServe, P::kNone, 0, S::kNotApplicable,
     E::kLowByte, false, 8},
    {CMD_URB_PARTIAL, "CMD_URB_PARTIAL", D::kEndSession, P::kNone, 0, S::kNotApplicable,
     E::kLowByte, false, 0},
    {CMD_LIST, "CMD_LIST", D::kServe, P::kProofList, 0, S::kNotApplicable, E::kWhole, false,
     kListMax},
};

// These asserts catch a row that was dropped or added out of order, since lookups index the table
// by command number and never search it.
static_assert(kCommands[CMD_LIST].command == CMD_LIST);
static_assert(kCommands[CMD_VERSION_PORTS].command == CMD_VERSION_PORTS);

// A reply number is kReplyBase plus the request number. It is accepted only if the request's row
// is kServe. For example, kReplyBase + 3 maps to the kIgnore row 3 and is refused. kReplyBase
// itself maps to row 0 and is excluded by the <= test. kReplyUrbPartial is accepted before the
// range test, so its value need not map to a kServe row.
bool isReplyCommand(uint32_t command) {
  if (command == kReplyUrbPartial) return true;
  if (command <= kReplyBase || command > kReplyBase + kLastCommand) return false;
  return kCommands[command - kReplyBase].disposition == Disposition::kServe;
}

// In a USB endpoint address, bit 7 set means IN, so a clear bit means OUT.
bool isOut(const UrbHeader& urb) { return (urb.endpoint & 0x80) == 0; }

}  // namespace

// Command 0 and every number above kLastCommand resolve to row 0, which has no name and ends the
// session.
const CommandSpec& commandSpec(uint32_t command) {
  return command <= kLastCommand ? kCommands[command] : kCommands[0];
}

// The four words go out in the order word0, command, tag, length, at byte offsets 0, 4, 8 and 12.
void encodeRequestHeader(const RequestHeader& header, uint8_t out[kRequestHeaderSize]) {
  putBe32(out, header.word0);
  putBe32(out + 4, header.command);
  putBe32(out + 8, header.tag);
  putBe32(out + 12, header.length);
}

// Only an input of exactly the header size is accepted, and out is left untouched otherwise.
bool decodeRequestHeader(std::span<const uint8_t> in, RequestHeader* out) {
  if (in.size() != kRequestHeaderSize) return false;
  out->word0 = getBe32(in.data());
  out->command = getBe32(in.data() + 4);
  out->tag = getBe32(in.data() + 8);
  out->length = getBe32(in.data() + 12);
  return true;
}

// Same four words as a request header, followed by status at offset 16 and code at offset 20.
void encodeReplyHeader(const ReplyHeader& header, uint8_t out[kReplyHeaderSize]) {
  putBe32(out, header.word0);
  putBe32(out + 4, header.command);
  putBe32(out + 8, header.tag);
  putBe32(out + 12, header.length);
  putBe32(out + 16, header.status);
  putBe32(out + 20, header.code);
}

// The command is checked before any field is stored, so a refused frame leaves out unchanged.
bool decodeReplyHeader(std::span<const uint8_t> in, ReplyHeader* out) {
  if (in.size() != kReplyHeaderSize) return false;
  const uint32_t command = getBe32(in.data() + 4);
  if (!isReplyCommand(command)) return false;
  out->word0 = getBe32(in.data());
  out->command = command;
  out->tag = getBe32(in.data() + 8);
  out->length = getBe32(in.data() + 12);
  out->status = getBe32(in.data() + 16);
  out->code = getBe32(in.data() + 20);
  return true;
}

// The tag is copied so the client can pair the reply with its request. For a row marked kLowByte,
// only the low byte of word0 is echoed. For example, word0 0x12345678 on CMD_VERSION comes back as
// 0x78.
ReplyHeader replyTo(const RequestHeader& request, uint32_t length, uint32_t status, uint32_t code) {
  ReplyHeader reply;
  const bool lowByte = commandSpec(request.command).echo == Echo::kLowByte;
  reply.word0 = lowByte ? request.word0 & 0xFF : request.word0;
  reply.command = kReplyBase + request.command;
  reply.tag = request.tag;
  reply.length = length;
  reply.status = status;
  reply.code = code;
  return reply;
}

// The low byte of the request's word0 is kept and the iso packet count is placed from bit 8 up.
// For example, requestWord0 0x1234 with 3 packets gives 0x334. The final flag picks the done or
// the partial reply number.
ReplyHeader completionHeader(uint32_t requestWord0, uint32_t tag, bool final, uint32_t isoPackets,
                             uint32_t length, uint32_t status, uint32_t code) {
  ReplyHeader reply;
  reply.word0 = (requestWord0 & 0xFF) | (isoPackets << 8);
  reply.command = final ? kReplyUrbDone : kReplyUrbPartial;
  reply.tag = tag;
  reply.length = length;
  reply.status = status;
  reply.code = code;
  return reply;
}

// A notice reuses the request header shape with word0 1, tag 0 and length kDeviceRefSize, followed
// by the device reference. decodeNotice insists on exactly these values.
void encodeNotice(const Notice& notice, uint8_t out[kNoticeSize]) {
  encodeRequestHeader({1, notice.command, 0, kDeviceRefSize}, out);
  encodeDeviceRef(notice.ref, out + kRequestHeaderSize);
}

// Only the two notice commands are accepted. out->command is stored before the reference is
// decoded.
bool decodeNotice(std::span<const uint8_t> in, Notice* out) {
  RequestHeader header;
  if (in.size() != kNoticeSize || !decodeRequestHeader(in.first(kRequestHeaderSize), &header))
    return false;
  if (header.word0 != 1 || header.tag != 0 || header.length != kDeviceRefSize) return false;
  if (header.command != CMD_DEVICE_GONE && header.command != CMD_PORT_DISCONNECTED) return false;
  out->command = header.command;
  return decodeDeviceRef(in.subspan(kRequestHeaderSize), &out->ref);
}

// Reads only the command word at bytes 4..7, so a reader can classify a frame before it has the
// rest. Notices carry plain request numbers, while replies carry kReplyBase-offset numbers.
FrameKind serverFrameKind(std::span<const uint8_t, 8> start) {
  const uint32_t command = getBe32(start.data() + 4);
  if (command == CMD_DEVICE_GONE || command == CMD_PORT_DISCONNECTED) return FrameKind::kNotice;
  if (isReplyCommand(command)) return FrameKind::kReply;
  return FrameKind::kInvalid;
}

// Two bytes, index then port.
void encodeDeviceRef(const DeviceRef& ref, uint8_t out[kDeviceRefSize]) {
  out[0] = ref.index;
  out[1] = ref.port;
}

bool decodeDeviceRef(std::span<const uint8_t> in, DeviceRef* out) {
  if (in.size() != kDeviceRefSize) return false;
  out->index = in[0];
  out->port = in[1];
  return true;
}

// A device reference followed by one argument byte.
void encodeDeviceArg(const DeviceArg& arg, uint8_t out[kDeviceArgSize]) {
  encodeDeviceRef(arg.ref, out);
  out[2] = arg.arg;
}

bool decodeDeviceArg(std::span<const uint8_t> in, DeviceArg* out) {
  if (in.size() != kDeviceArgSize) return false;
  out->ref = {in[0], in[1]};
  out->arg = in[2];
  return true;
}

void encodeU32(uint32_t value, uint8_t out[4]) { putBe32(out, value); }

bool decodeU32(std::span<const uint8_t> in, uint32_t* out) {
  if (in.size() != 4) return false;
  *out = getBe32(in.data());
  return true;
}

// The name field is zero-filled first. A null hostName therefore sends all zeros, and a name of
// kHostNameSize bytes or longer is cut with no terminating zero.
void encodeAttach(const DeviceRef& ref, const char* hostName, uint8_t out[kAttachSize]) {
  encodeDeviceRef(ref, out);
  memset(out + kDeviceRefSize, 0, kHostNameSize);
  if (hostName) memcpy(out + kDeviceRefSize, hostName, strnlen(hostName, kHostNameSize));
}

// Copying stops at the first zero or after kHostNameSize bytes, so out->hostName must hold
// kHostNameSize + 1 chars. Control bytes and 0x7F become '?', and bytes of 0x80 and above are kept
// as they are.
bool decodeAttach(std::span<const uint8_t> in, AttachRequest* out) {
  if (in.size() != kAttachSize) return false;
  out->ref = {in[0], in[1]};
  size_t n = 0;
  for (; n < kHostNameSize; ++n) {
    const uint8_t c = in[kDeviceRefSize + n];
    if (c == 0) break;
    out->hostName[n] = (c < 0x20 || c == 0x7F) ? '?' : static_cast<char>(c);
  }
  out->hostName[n] = '\0';
  return true;
}

// Four bytes: device reference, configuration value, pair count.
void encodeSetConfigHead(const SetConfigHead& head, uint8_t out[kSetConfigHeadSize]) {
  encodeDeviceRef(head.ref, out);
  out[2] = head.value;
  out[3] = head.pairCount;
}

bool decodeSetConfigHead(std::span<const uint8_t> in, SetConfigHead* out) {
  if (in.size() != kSetConfigHeadSize) return false;
  out->ref = {in[0], in[1]};
  out->value = in[2];
  out->pairCount = in[3];
  return true;
}

// A value of 0 means no pairs follow, whatever pairCount says. Otherwise each pair takes two
// bytes. For example, value 1 with pairCount 3 gives 6 bytes.
size_t setConfigPairsLength(const SetConfigHead& head) {
  return head.value == 0 ? 0 : size_t{2} * head.pairCount;
}

// When value is nonzero, out must have room for pairCount entries. Each pair is taken as two
// consecutive bytes in order.
bool decodeSetConfigPairs(std::span<const uint8_t> in, const SetConfigHead& head,
                          InterfaceSetting* out) {
  const size_t n = setConfigPairsLength(head);
  if (in.size() != n) return false;
  for (size_t i = 0; i < n / 2; ++i) out[i] = {in[2 * i], in[2 * i + 1]};
  return true;
}

// Reference, endpoint and type take one byte each, then inLength at offset 4 and outLength at
// offset 8.
void encodeUrbHeader(const UrbHeader& urb, uint8_t out[kUrbHeaderSize]) {
  out[0] = urb.ref.index;
  out[1] = urb.ref.port;
  out[2] = urb.endpoint;
  out[3] = urb.type;
  putBe32(out + 4, urb.inLength);
  putBe32(out + 8, urb.outLength);
}

bool decodeUrbHeader(std::span<const uint8_t> in, UrbHeader* out) {
  if (in.size() != kUrbHeaderSize) return false;
  out->ref = {in[0], in[1]};
  out->endpoint = in[2];
  out->type = in[3];
  out->inLength = getBe32(in.data() + 4);
  out->outLength = getBe32(in.data() + 8);
  return true;
}

// out is reset first, so a refused URB leaves it zeroed. Iso URBs take their packet count from
// word0 and need 1..kMaxIsoPackets packets, with descriptorBytes = packets * kIsoPacketSize.
// Interrupt and bulk URBs pass with no length check, and any other type is refused.
bool urbPayload(uint32_t word0, const UrbHeader& urb, UrbPayload* out) {
  *out = {};
  switch (urb.type) {
    case kUrbIso: {
      const uint32_t packets = isoPacketCount(word0);
      if (packets == 0 || packets > kMaxIsoPackets) return false;
      out->packets = packets;
      out->descriptorBytes = size_t{packets} * kIsoPacketSize;
      break;
    }
    case kUrbControl:
      // Testing this first keeps the subtraction on the next check from wrapping below zero.
      if (urb.outLength < kSetupPacketSize) return false;
      // Any IN length: the reply carries at most wLength bytes of it.
      if (urb.outLength - kSetupPacketSize > kMaxControlData) return false;
      break;
    case kUrbInterrupt:
    case kUrbBulk:
      break;
    default:
      return false;
  }
  out->outBytes = urb.outLength;
  return true;
}

// Each descriptor uses 16 little-endian bytes: status at 0, length at 8, and zeros at 4 and 12.
// out must hold n * kIsoPacketSize bytes.
void encodeIsoPackets(const IsoPacket* packets, uint32_t n, uint8_t* out) {
  for (uint32_t i = 0; i < n; ++i) {
    uint8_t* p = out + size_t{i} * kIsoPacketSize;
    putLe32(p, packets[i].status);
    putLe32(p + 4, 0);
    putLe32(p + 8, packets[i].length);
    putLe32(p + 12, 0);
  }
}

// The packet lengths must not add up to more than the URB's data length in its direction:
// outLength for OUT, inLength for IN. The sum is kept in 64 bits so it cannot wrap. For example,
// an OUT URB with outLength 100 and packets of 40, 40 and 30 totals 110 and is refused. out is
// written only after the sum passes.
bool decodeIsoPackets(std::span<const uint8_t> in, uint32_t n, const UrbHeader& urb,
                      IsoPacket* out) {
  if (n == 0 || n > kMaxIsoPackets || in.size() != size_t{n} * kIsoPacketSize) return false;
  const uint64_t total = isOut(urb) ? urb.outLength : urb.inLength;
  uint64_t sum = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t* p = in.data() + size_t{i} * kIsoPacketSize;
    sum += getLe32(p + 8);
  }
  if (sum > total) return false;
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t* p = in.data() + size_t{i} * kIsoPacketSize;
    out[i] = {getLe32(p), getLe32(p + 8)};
  }
  return true;
}

// Request type and request take one byte each, and value, index and length are sent big-endian at
// offsets 2, 4 and 6.
void encodeSetupPacket(const SetupPacket& setup, uint8_t out[kSetupPacketSize]) {
  out[0] = setup.requestType;
  out[1] = setup.request;
  putBe16(out + 2, setup.value);
  putBe16(out + 4, setup.index);
  putBe16(out + 6, setup.length);
}

bool decodeSetupPacket(std::span<const uint8_t> in, SetupPacket* out) {
  if (in.size() != kSetupPacketSize) return false;
  out->requestType = in[0];
  out->request = in[1];
  out->value = getBe16(in.data() + 2);
  out->index = getBe16(in.data() + 4);
  out->length = getBe16(in.data() + 6);
  return true;
}

// For an OUT request, setup.length must fit in the bytes after the setup packet. For example, with
// outLength = kSetupPacketSize + 4, a setup.length of 6 fails.
bool controlFits(const UrbHeader& urb, const SetupPacket& setup) {
  if (urb.outLength < kSetupPacketSize) return false;
  if (setup.requestType & 0x80) return true;  // IN: the reply is cut to the IN length
  return setup.length <= urb.outLength - kSetupPacketSize;
}

// Cases are tested in ascending order, so a length within kMaxProofList is read as proofs rather
// than drained.
ListPayload classifyListPayload(uint32_t length) {
  if (length == 0) return ListPayload::kNone;
  if (length <= kMaxProofList) return ListPayload::kProofs;
  if (length <= kMaxDrainedList) return ListPayload::kDrain;
  return ListPayload::kEndSession;
}

// The first two bytes must be fixed, the third picks the item form and size, and the fourth is the
// item count. The length must equal exactly 4 + count * itemSize. out->items is a view into in, so
// in's bytes must outlive it.
bool decodeKeyProofList(std::span<const uint8_t> in, KeyProofList* out) {
  if (in.size() < 4 || in.size() > kMaxProofList) return false;
  if (in[0] != 'Z' || in[1] != 'A') return false;
  size_t itemSize;
  if (in[2] == 'V') {
    out->form = ProofForm::kCrypt;
    itemSize = kCryptItemSize;
  } else if (in[2] == 'v') {
    out->form = ProofForm::kSha1;
    itemSize = kSha1ItemSize;
  } else {
    return false;
  }
  const size_t n = in[3];
  if (in.size() != 4 + n * itemSize) return false;
  out->count = static_cast<int>(n);
  out->items = in.subspan(4);
  return true;
}

// Returns the bytes written, or 0 when count is outside 0..255 or the list would exceed room or
// kMaxProofList. A count of 0 yields a 4-byte list. Crypt items store the port in one byte,
// keeping only its low byte. SHA-1 items store the port as 16 bits big-endian.
size_t encodeKeyProofList(ProofForm form, const KeyProofItem* items, int count, uint8_t* out,
                          size_t room) {
  const bool crypt = form == ProofForm::kCrypt;
  const size_t itemSize = crypt ? kCryptItemSize : kSha1ItemSize;
  if (count < 0 || count > 255) return 0;
  const size_t length = 4 + size_t(count) * itemSize;
  if (length > room || length > kMaxProofList) return 0;
  out[0] = 'Z';
  out[1] = 'A';
  out[2] = crypt ? 'V' : 'v';
  out[3] = static_cast<uint8_t>(count);
  uint8_t* p = out + 4;
  for (int i = 0; i < count; ++i, p += itemSize) {
    if (crypt) {
      p[0] = static_cast<uint8_t>(items[i].port);
      memcpy(p + 1, items[i].proof, kCryptProofSize);
    } else {
      putBe16(p, items[i].port);
      memcpy(p + 2, items[i].proof, kSha1ProofSize);
    }
  }
  return length;
}

// The count and span size are checked again because a list may reach here without passing
// decodeKeyProofList. The first item whose port matches decides the result, and later items for
// that port are ignored. CRYPTO_memcmp compares in time independent of where the bytes differ.
bool matchKeyProof(const KeyProofList& list, int port, const uint8_t* expected) {
  if (list.count > kMaxProofItems) return false;
  const bool crypt = list.form == ProofForm::kCrypt;
  const size_t itemSize = crypt ? kCryptItemSize : kSha1ItemSize;
  const size_t proofSize = crypt ? kCryptProofSize : kSha1ProofSize;
  if (list.items.size() < size_t(list.count) * itemSize) return false;
  for (int i = 0; i < list.count; ++i) {
    const uint8_t* item = list.items.data() + size_t(i) * itemSize;
    const int itemPort = crypt ? item[0] : getBe16(item);
    if (itemPort != port) continue;
    const uint8_t* proof = item + (crypt ? 1 : 2);
    return CRYPTO_memcmp(proof, expected, proofSize) == 0;
  }
  return false;
}

// Each salt char is a 6-bit index into kProofAlphabet. The first uses byte 0 XOR byte 3 of the
// challenge, the second byte 2 XOR byte 1. For example, 0x01020304 gives indices 5 and 1.
void cryptProofSalt(uint32_t challenge, char salt[2]) {
  salt[0] = kProofAlphabet[(challenge ^ (challenge >> 24)) & 63];
  salt[1] = kProofAlphabet[((challenge >> 16) ^ (challenge >> 8)) & 63];
}

// out must hold 14 chars, and the result of desCrypt is passed through unchanged.
int cryptProof(const char* key, uint32_t challenge, char out[14]) {
  char salt[2];
  cryptProofSalt(challenge, salt);
  return desCrypt(key, salt, out);
}

// One char per challenge byte, high byte first, each from that byte's low 6 bits. For example,
// 0x01020304 gives indices 1, 2, 3, 4.
void sha1ProofPrefix(uint32_t challenge, char prefix[4]) {
  prefix[0] = kProofAlphabet[(challenge >> 24) & 63];
  prefix[1] = kProofAlphabet[(challenge >> 16) & 63];
  prefix[2] = kProofAlphabet[(challenge >> 8) & 63];
  prefix[3] = kProofAlphabet[challenge & 63];
}

// The hash covers the four prefix chars followed by at most 67 key bytes, with no terminator.
// Longer keys are cut. The buffer is wiped afterwards because it holds key bytes.
void sha1Proof(const char* key, uint32_t challenge, uint8_t out[kSha1ProofSize]) {
  constexpr size_t kMaxKey = 67;
  unsigned char text[4 + kMaxKey];
  sha1ProofPrefix(challenge, reinterpret_cast<char*>(text));
  const size_t n = strnlen(key, kMaxKey);
  memcpy(text + 4, key, n);
  SHA1(text, 4 + n, out);
  OPENSSL_cleanse(text, sizeof text);
}

// Returns 6 without the record count and 8 with it. These match the reply sizes in the CMD_VERSION
// and CMD_VERSION_PORTS rows.
size_t encodeVersionData(bool withRecords, uint16_t records, uint8_t out[8]) {
  putBe16(out, kProtocolVersion);
  putBe16(out + 2, 0);
  putBe16(out + 4, kProtocolRevision);
  if (!withRecords) return 6;
  putBe16(out + 6, records);
  return 8;
}

// The input length alone tells whether a record count is present.
bool decodeVersionData(std::span<const uint8_t> in, VersionInfo* out) {
  if (in.size() != 6 && in.size() != 8) return false;
  out->version = getBe16(in.data());
  out->reserved = getBe16(in.data() + 2);
  out->revision = getBe16(in.data() + 4);
  out->hasRecords = in.size() == 8;
  out->records = out->hasRecords ? getBe16(in.data() + 6) : 0;
  return true;
}

// Four bytes of index, port, speed and a zero come before the descriptor copy. The swaps read from
// usbDescriptor, so the order of the loop does not matter, but the two buffers must not overlap.
void encodeListEntry(const DeviceRef& ref, uint8_t speed,
                     const uint8_t usbDescriptor[kDeviceDescriptorSize],
                     uint8_t out[kListEntrySize]) {
  out[0] = ref.index;
  out[1] = ref.port;
  out[2] = speed;
  out[3] = 0;
  uint8_t* d = out + 4;
  memcpy(d, usbDescriptor, kDeviceDescriptorSize);
  // bcdUSB, idVendor, idProduct and bcdDevice travel big-endian; USB keeps them little-endian.
  for (size_t offset : {2, 8, 10, 12}) {
    d[offset] = usbDescriptor[offset + 1];
    d[offset + 1] = usbDescriptor[offset];
  }
}

// Byte 3 is ignored. The four 16-bit descriptor fields are read big-endian, undoing the swap in
// encodeListEntry.
bool decodeListEntry(std::span<const uint8_t> in, ListEntry* out) {
  if (in.size() != kListEntrySize) return false;
  out->ref = {in[0], in[1]};
  out->speed = in[2];
  const uint8_t* d = in.data() + 4;
  DeviceDescriptor& desc = out->descriptor;
  desc.length = d[0];
  desc.descriptorType = d[1];
  desc.usbVersion = getBe16(d + 2);
  desc.deviceClass = d[4];
  desc.deviceSubClass = d[5];
  desc.deviceProtocol = d[6];
  desc.maxPacketSize0 = d[7];
  desc.vendor = getBe16(d + 8);
  desc.product = getBe16(d + 10);
  desc.deviceVersion = getBe16(d + 12);
  desc.manufacturerIndex = d[14];
  desc.productIndex = d[15];
  desc.serialIndex = d[16];
  desc.configurations = d[17];
  return true;
}

// The head is the entry count, then the entry bytes as 16 bits big-endian. decodeList requires
// these bytes to equal k * kListEntrySize.
void encodeListHead(uint8_t k, uint8_t out[kListHeadSize]) {
  out[0] = k;
  putBe16(out + 1, static_cast<uint16_t>(kListEntrySize * k));
}

// Returns the entry count, or -1 on any mismatch. For example, with k = 2 the input must be
// exactly kListHeadSize + 2 * kListEntrySize bytes. A k above capacity is refused before any entry
// is written.
int decodeList(std::span<const uint8_t> in, ListEntry* out, int capacity) {
  if (in.size() < kListHeadSize) return -1;
  const int k = in[0];
  const size_t bytes = getBe16(in.data() + 1);
  if (bytes != kListEntrySize * size_t(k) || in.size() != kListHeadSize + bytes) return -1;
  if (k > capacity) return -1;
  for (int i = 0; i < k; ++i) {
    if (!decodeListEntry(in.subspan(kListHeadSize + kListEntrySize * size_t(i), kListEntrySize),
                         &out[i]))
      return -1;
  }
  return k;
}

// Without an owner only the four flag bytes are written. With one, a fixed five-byte head, four
// address bytes and the name follow. The name has no terminator, since its length comes from the
// frame length.
size_t encodePortInfo(const PortInfo& info, uint8_t out[kOwnerAddrSize + 4 + kOwnerNameSize]) {
  putBe32(out, info.flags);
  if (!info.hasOwner) return 4;
  const uint8_t head[5] = {3, 4, 0, 0, 0};
  memcpy(out + 4, head, sizeof head);
  memcpy(out + 9, info.ownerAddr, 4);
  const size_t n = strnlen(info.ownerName, kOwnerNameSize);
  memcpy(out + 4 + kOwnerAddrSize, info.ownerName, n);
  return 4 + kOwnerAddrSize + n;
}

// out is cleared first, so a 4-byte frame yields hasOwner false. The five head bytes must match
// exactly. The name is whatever follows, so ownerName must hold kOwnerNameSize + 1 chars.
bool decodePortInfo(std::span<const uint8_t> in, PortInfo* out) {
  if (in.size() < 4) return false;
  *out = {};
  out->flags = getBe32(in.data());
  if (in.size() == 4) return true;
  if (in.size() < 4 + kOwnerAddrSize || in.size() > 4 + kOwnerAddrSize + kOwnerNameSize)
    return false;
  const uint8_t* owner = in.data() + 4;
  if (owner[0] != 3 || owner[1] != 4 || owner[2] || owner[3] || owner[4]) return false;
  out->hasOwner = true;
  memcpy(out->ownerAddr, owner + 5, 4);
  const size_t n = in.size() - 4 - kOwnerAddrSize;
  memcpy(out->ownerName, owner + kOwnerAddrSize, n);
  out->ownerName[n] = '\0';
  return true;
}

// Port 0 is refused because a zero port byte ends the list. Using strnlen with kTagSize + 1
// detects an over-long tag without reading further. Room must exceed the returned n + 2 by one
// byte, keeping space for the list's closing zero.
size_t encodeTagEntry(uint8_t port, const char* tag, uint8_t* out, size_t room) {
  const size_t n = strnlen(tag, kTagSize + 1);
  if (n > kTagSize || port == 0 || room < n + 3) return 0;
  out[0] = port;
  memcpy(out + 1, tag, n);
  out[1 + n] = 0;
  return n + 2;
}

// Returns the entry count, or -1 for an empty input, a port above kMaxPorts, more entries than
// capacity, an unterminated or over-long tag, or bytes after the closing zero. For example,
// {2,'a','b',0,0} gives one entry, port 2 with tag "ab". Entries before an error are already
// written to out.
int decodeTagList(std::span<const uint8_t> in, TagEntry* out, int capacity) {
  size_t at = 0;
  int count = 0;
  while (at < in.size()) {
    const uint8_t port = in[at];
    if (port == 0) return at + 1 == in.size() ? count : -1;
    if (port > kMaxPorts || count >= capacity) return -1;
    const size_t start = at + 1;
    size_t end = start;
    while (end < in.size() && in[end] != 0) ++end;
    if (end >= in.size() || end - start > kTagSize) return -1;
    out[count].port = port;
    memcpy(out[count].tag, in.data() + start, end - start);
    out[count].tag[end - start] = '\0';
    ++count;
    at = end + 1;
  }
  return -1;  // no closing 0
}

// Index 5 gives 0x20. An index outside 0..31 gives 0 instead of an out-of-range shift.
uint32_t attachedMapBit(int index) {
  return index >= 0 && index < 32 ? uint32_t{1} << index : 0;
}

// The descriptors come first and the data follows. The actual lengths must add up to exactly the
// data bytes. Each result records where its data starts. For example, lengths 10 and 20 need 30
// data bytes and get offsets 0 and 10.
bool decodeIsoCompletion(std::span<const uint8_t> in, uint32_t n, IsoResult* out) {
  if (n == 0 || n > kMaxIsoPackets) return false;
  const size_t descriptors = size_t{n} * kIsoPacketSize;
  if (in.size() < descriptors) return false;
  uint64_t sum = 0;
  for (uint32_t i = 0; i < n; ++i) sum += getLe32(in.data() + size_t{i} * kIsoPacketSize + 8);
  if (sum != in.size() - descriptors) return false;
  size_t offset = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t* p = in.data() + size_t{i} * kIsoPacketSize;
    out[i] = {getLe32(p), getLe32(p + 8), offset};
    offset += out[i].actual;
  }
  return true;
}

// Same layout as encodeIsoPackets, except the last word carries kIsoFiller instead of zero.
void encodeIsoResult(uint32_t status, uint32_t actual, uint8_t out[kIsoPacketSize]) {
  putLe32(out, status);
  putLe32(out + 4, 0);
  putLe32(out + 8, actual);
  putLe32(out + 12, kIsoFiller);
}

}  // namespace usbwire
