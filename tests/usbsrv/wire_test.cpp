// The wire records: byte layouts, the command table, length checks of every decoder and the key
// proofs against values computed with other implementations.
#include "usbsrv/wire.h"

#include <crypt.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "tests/support/hexbytes.h"

using namespace usbwire;

namespace {

using hexbytes::Bytes;
using hexbytes::hex;
using hexbytes::toHex;

// Copies the first n bytes of a fixed array into Bytes; n defaults to the whole array, and a
// smaller n lets a test compare only the written prefix.
template <size_t N>
Bytes bytes(const uint8_t (&array)[N], size_t n = N) {
  return Bytes(array, array + n);
}

// Gives a read-only span over a Bytes buffer for the decoders, which take spans.
std::span<const uint8_t> span(const Bytes& b) { return {b.data(), b.size()}; }

TEST(WireHeaders, RequestAndReplyHeadersAreBigEndian) {
  uint8_t out[kRequestHeaderSize];
  // The request header is four big-endian 32-bit words: word 0, command, tag and length, 16 bytes
  // in all.
  encodeRequestHeader({0x00000A05, CMD_RESET, 0xDEADBEEF, 2}, out);
  EXPECT_EQ(bytes(out), hex("00000a05 0000000d deadbeef 00000002"));
  RequestHeader request;
  ASSERT_TRUE(decodeRequestHeader({out, 16}, &request));
  EXPECT_EQ(request.word0, 0x00000A05u);
  EXPECT_EQ(request.command, 13u);
  EXPECT_EQ(request.tag, 0xDEADBEEFu);
  EXPECT_EQ(request.length, 2u);
  EXPECT_FALSE(decodeRequestHeader({out, 15}, &request));

  uint8_t reply[kReplyHeaderSize];
  encodeReplyHeader(replyTo(request, 0, kStatusError, kCodeNoDevice), reply);
  // The reply is six big-endian words, 24 bytes: word 0, the command plus 0x1000 (13 gives
  // 0x100D), the echoed tag, the 0 passed to replyTo, then kStatusError and kCodeNoDevice.
  EXPECT_EQ(bytes(reply), hex("00000a05 0000100d deadbeef 00000000 00000003 00000013"));
  ReplyHeader decoded;
  ASSERT_TRUE(decodeReplyHeader({reply, 24}, &decoded));
  EXPECT_EQ(decoded.command, 0x100Du);
  EXPECT_EQ(decoded.code, 0x13u);
  EXPECT_FALSE(decodeReplyHeader({reply, 23}, &decoded));
}

TEST(WireHeaders, WordZeroEchoFollowsTheCommand) {
  struct Case {
    uint32_t command;
    uint32_t echoed;
  } cases[] = {{CMD_VERSION, 0x05},       {CMD_VERSION_PORTS, 0x05}, {CMD_SUBMIT_URB, 0x05},
               {CMD_RESET, 0x00000A05},   {CMD_LIST, 0x00000A05},    {CMD_KEEP_ALIVE, 0x00000A05},
               {CMD_ATTACH, 0x00000A05},  {CMD_LIST_SHORT, 0x00000A05}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    // Each case passes the same word 0 of 0x00000A05, so any difference in the reply's word 0
    // comes only from the command.
    const ReplyHeader reply = replyTo({0x00000A05, c.command, 7, 0}, 0, 0, 0);
    EXPECT_EQ(reply.word0, c.echoed);
    EXPECT_EQ(reply.command, 0x1000 + c.command);
    EXPECT_EQ(reply.tag, 7u);
  }
  // Completions: the low byte, with an isochronous packet count above it.
  const ReplyHeader partial = completionHeader(0x00000305, 9, false, 3, 198, 0, 0);
  EXPECT_EQ(partial.word0, 0x00000305u);
  EXPECT_EQ(partial.command, 0x101Cu);
  // With 0xFFFFFF05 as word 0, this call keeps only the low byte, 0x05, and its reply command is
  // 0x1008 rather than the 0x101C of the call above.
  EXPECT_EQ(completionHeader(0xFFFFFF05, 9, true, 0, 0, 2, 0x20).word0, 0x05u);
  EXPECT_EQ(completionHeader(0xFFFFFF05, 9, true, 0, 0, 2, 0x20).command, 0x1008u);
}

TEST(WireHeaders, ReplyCommandsAreThoseOfServedCommands) {
  uint8_t reply[kReplyHeaderSize];
  ReplyHeader decoded;
  // Refused: 0x1000 plus commands that are unknown, ignored or end a session (0, 3, 7, 10, 17, 19,
  // 30), and values without the 0x1000 offset (0x8, 0x2008, 0xFFFFFFFF).
  for (uint32_t command : {0x1000u, 0x1003u, 0x1007u, 0x100Au, 0x1011u, 0x1013u, 0x101Eu, 0x8u,
                           0x2008u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(command);
    encodeReplyHeader({0, command, 0, 0, 0, 0}, reply);
    EXPECT_FALSE(decodeReplyHeader({reply, 24}, &decoded));
  }
  // 0x101C is accepted even though command 28 ends a session as a request, because completion
  // headers carry 0x101C.
  for (uint32_t command : {0x1001u, 0x1008u, 0x101Cu, 0x101Du, 0x1019u}) {
    encodeReplyHeader({0, command, 0, 0, 0, 0}, reply);
    EXPECT_TRUE(decodeReplyHeader({reply, 24}, &decoded)) << command;
  }
}

TEST(WireHeaders, NoticesAndFrameKinds) {
  uint8_t out[kNoticeSize];
  encodeNotice({CMD_DEVICE_GONE, {3, 2}}, out);
  // A notice is 18 bytes: word 0 of 1, the command, tag 0, length 2, then the device reference as
  // two bytes, index then port.
  EXPECT_EQ(bytes(out), hex("00000001 00000011 00000000 00000002 0302"));
  Notice notice;
  ASSERT_TRUE(decodeNotice({out, kNoticeSize}, &notice));
  EXPECT_EQ(notice.command, CMD_DEVICE_GONE);
  EXPECT_EQ(notice.ref.index, 3);
  EXPECT_EQ(notice.ref.port, 2);
  // Only the first 8 bytes, word 0 and the command, decide the frame kind.
  EXPECT_EQ(serverFrameKind(std::span<const uint8_t, 8>(out, 8)), FrameKind::kNotice);

  encodeNotice({CMD_PORT_DISCONNECTED, {0, 20}}, out);
  EXPECT_EQ(bytes(out), hex("00000001 00000013 00000000 00000002 0014"));
  EXPECT_TRUE(decodeNotice({out, kNoticeSize}, &notice));
  EXPECT_FALSE(decodeNotice({out, kNoticeSize - 1}, &notice));
  // Each bad frame changes one fixed field of the valid PORT_DISCONNECTED notice above, so each
  // check is shown to be enforced on its own.
  for (const char* bad : {"00000002 00000013 00000000 00000002 0014",   // word 0
                          "00000001 00000013 00000001 00000002 0014",   // tag
                          "00000001 00000013 00000000 00000003 0014",   // length
                          "00000001 00000012 00000000 00000002 0014"}) {  // command
    EXPECT_FALSE(decodeNotice(span(hex(bad)), &notice)) << bad;
  }

  // Word 0 of 0 with a reply command is a reply; the next frame, word 0 of 1 with command 8,
  // matches neither a notice nor a reply.
  const Bytes reply = hex("00000000 0000101c");
  EXPECT_EQ(serverFrameKind(std::span<const uint8_t, 8>(reply.data(), 8)), FrameKind::kReply);
  const Bytes other = hex("00000001 00000008");
  EXPECT_EQ(serverFrameKind(std::span<const uint8_t, 8>(other.data(), 8)), FrameKind::kInvalid);
}

TEST(WireCommands, TableMatchesTheProtocol) {
  struct Row {
    uint32_t command;
    Disposition disposition;
    PayloadKind payload;
    uint8_t fixed;
    OnShort onShort;
    Echo echo;
    uint32_t maxReply;
  };
  // Rows list commands 1 to 29 in order; fixed is the exact payload length in bytes, and maxReply
  // is the largest reply data the spec allows for that command.
  const Row rows[] = {
      {1, Disposition::kServe, PayloadKind::kNone, 0, OnShort::kNotApplicable, Echo::kLowByte, 6},
      {2, Disposition::kServe, PayloadKind::kNone, 0, OnShort::kNotApplicable, Echo::kWhole, 0},
      {3, Disposition::kIgnore, PayloadKind::kNone, 0, OnShort::kNotApplicable, Echo::kWhole, 0},
      {4, Disposition::kServe, PayloadKind::kFixed, 3, OnShort::kMalformed, Echo::kWhole, 0},
      {5, Disposition::kServe, PayloadKind::kFixed, 3, OnShort::kEndSession, Echo::kWhole, 0},
      {6, Disposition::kServe, PayloadKind::kFixed, 2, OnShort::kMalformed, Echo::kWhole, 0},
      {7, Disposition::kIgnore, PayloadKind::kNone, 0, OnShort::kNotApplicable, Echo::kWhole, 0},
      {8, Disposition::kServe, PayloadKind::kSubmitUrb, 12, OnShort::kMalformed, Echo::kLowByte,
       kReplyDataFromRequest},
      {9, Disposition::kServe, PayloadKind::kFixed, 4, OnShort::kMalformed, Echo::kWhole, 0},
      {10, Disposition::kEndSession, PayloadKind::kNone, 0, OnShort::kNotApplicable, Echo::kWhole,
       0},
      {11, Disposition::kServe, PayloadKind::kFixed, 3, OnShort::kEndSession, Echo::kWhole, 0},
      {12, Disposition::kServe, PayloadKind::kFixed, 3, OnShort::kEndSession, Echo::kWhole, 0},
      {13, Disposition::kServe, PayloadKind::kFixed, 2, OnShort::kEndSession, Echo::kWhole, 0},
      {14, Disposition::kEndSession, PayloadKind::kNone, 0, OnShort::kNotApplicable, Echo::kWhole,
       0},
      {15, Disposition::kEndSession, PayloadKind::kNone, 0, OnShort::kNotApplicable, Echo::kWhole,
       0},
      {16, Disposition::kServe, PayloadKind::kFixed, 4, OnShort::kEndSession, Echo::kWhole, 4},
      {17, Disposition::kEndSession, PayloadKind::kNone, 0, OnShort::kNotApplicable, Echo::kWhole,
       0},
      {18, Disposition::kIgnore, PayloadKind::kNone, 0, OnShort::kNotApplicable, Echo::kWhole, 0},
      {19, Disposition::kEndSession, PayloadKind::kNone, 0, OnShort::kNotApplicable, Echo::kWhole,
       0},
      {20, Disposition::kIgnore, PayloadKind::kNone, 0, OnShort::kNotApplicable, Echo::kWhole, 0},
      {21, Disposition::kServe, PayloadKind::kSetConfig, 4, OnShort::kEndSession, Echo::kWhole, 0},
      {22, Disposition::kServe, PayloadKind::kNone, 0, OnShort::kNotApplicable, Echo::kWhole, 681},
      {23, Disposition::kServe, PayloadKind::kNone, 0, OnShort::kNotApplicable, Echo::kWhole, 4},
      {24, Disposition::kServe, PayloadKind::kNone, 0, OnShort::kNotApplicable, Echo::kWhole, 64},
      {25, Disposition::kServe, PayloadKind::kFixed, 34, OnShort::kNoDevice, Echo::kWhole, 0},
      {26, Disposition::kServe, PayloadKind::kFixed, 2, OnShort::kEndSession, Echo::kWhole, 132},
      {27, Disposition::kServe, PayloadKind::kNone, 0, OnShort::kNotApplicable, Echo::kLowByte, 8},
      {28, Disposition::kEndSession, PayloadKind::kNone, 0, OnShort::kNotApplicable,
       Echo::kLowByte, 0},
      {29, Disposition::kServe, PayloadKind::kProofList, 0, OnShort::kNotApplicable, Echo::kWhole,
       3 + 22 * 40},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.command);
    const CommandSpec& spec = commandSpec(row.command);
    EXPECT_EQ(spec.command, row.command);
    EXPECT_EQ(spec.disposition, row.disposition);
    EXPECT_EQ(spec.payload, row.payload);
    EXPECT_EQ(spec.fixedLength, row.fixed);
    EXPECT_EQ(spec.onShort, row.onShort);
    EXPECT_EQ(spec.echo, row.echo);
    EXPECT_EQ(spec.maxReplyData, row.maxReply);
  }
  // Values outside 1 to 29, including a reply-range value, end the session instead of being served
  // or ignored.
  for (uint32_t outside : {0u, 30u, 0x1001u, 0xFFFFFFFFu})
    EXPECT_EQ(commandSpec(outside).disposition, Disposition::kEndSession) << outside;
  EXPECT_STREQ(commandSpec(CMD_VERSION_PORTS).name, "CMD_VERSION_PORTS");
  // These are the commands whose fixed payload starts with a device reference; 9 and 16 also have
  // 4-byte fixed payloads, but no reference.
  const std::set<uint32_t> withRef = {4, 5, 6, 8, 11, 12, 13, 21, 25, 26};
  for (uint32_t command = 0; command <= kLastCommand; ++command)
    EXPECT_EQ(commandSpec(command).hasDeviceRef, withRef.count(command) == 1) << command;
}

TEST(WirePayloads, FixedPayloadsRefuseEveryOtherLength) {
  // 35 bytes is one more than the longest fixed payload, the 34-byte attach request, so the loop
  // below also tries a length above every decoder's.
  const Bytes long35(35, 1);
  uint8_t ref[2], arg[3], value[4], attach[kAttachSize], head[4], urb[12], setup[8];
  encodeDeviceRef({4, 2}, ref);
  EXPECT_EQ(bytes(ref), hex("0402"));
  encodeDeviceArg({{4, 2}, 0x81}, arg);
  EXPECT_EQ(bytes(arg), hex("040281"));
  encodeU32(0x01020304, value);
  EXPECT_EQ(bytes(value), hex("01020304"));
  encodeSetConfigHead({{4, 2}, 1, 2}, head);
  EXPECT_EQ(bytes(head), hex("04020102"));
  // inLength 200000 is big-endian 0x00030d40 in the middle word; the last word carries the
  // outbound length of 0.
  encodeUrbHeader({{4, 2}, 0x81, kUrbBulk, 200000, 0}, urb);
  EXPECT_EQ(bytes(urb), hex("04028103 00030d40 00000000"));
  encodeSetupPacket({0x80, 6, 0x0100, 0x0409, 18}, setup);
  EXPECT_EQ(bytes(setup), hex("8006 0100 0409 0012"));
  // The host name follows the 2-byte reference and is padded with zero bytes up to kAttachSize.
  encodeAttach({4, 2}, "pc-lab", attach);
  Bytes expectedAttach = hex("0402 70632d6c6162");
  expectedAttach.resize(kAttachSize, 0);
  EXPECT_EQ(bytes(attach), expectedAttach);

  DeviceRef r;
  DeviceArg a;
  uint32_t u;
  SetConfigHead h;
  UrbHeader uh;
  SetupPacket sp;
  AttachRequest at;
  // The bytes are all 1 and only the length varies, so each decoder must accept exactly one length
  // from 0 to 35.
  for (size_t n = 0; n <= long35.size(); ++n) {
    const std::span<const uint8_t> in(long35.data(), n);
    EXPECT_EQ(decodeDeviceRef(in, &r), n == 2) << n;
    EXPECT_EQ(decodeDeviceArg(in, &a), n == 3) << n;
    EXPECT_EQ(decodeU32(in, &u), n == 4) << n;
    EXPECT_EQ(decodeSetConfigHead(in, &h), n == 4) << n;
    EXPECT_EQ(decodeUrbHeader(in, &uh), n == 12) << n;
    EXPECT_EQ(decodeSetupPacket(in, &sp), n == 8) << n;
    EXPECT_EQ(decodeAttach(in, &at), n == 34) << n;
  }
  ASSERT_TRUE(decodeUrbHeader({urb, 12}, &uh));
  EXPECT_EQ(uh.inLength, 200000u);
  EXPECT_EQ(uh.endpoint, 0x81);
  ASSERT_TRUE(decodeSetupPacket({setup, 8}, &sp));
  EXPECT_EQ(sp.value, 0x0100);
  EXPECT_EQ(sp.index, 0x0409);
  EXPECT_EQ(sp.length, 18);
}

TEST(WirePayloads, AttachHostNameIsBoundedAndCleaned) {
  uint8_t payload[kAttachSize];
  AttachRequest request;
  // A null host name encodes as zero bytes, which decode as an empty string.
  encodeAttach({1, 1}, nullptr, payload);
  ASSERT_TRUE(decodeAttach({payload, kAttachSize}, &request));
  EXPECT_STREQ(request.hostName, "");

  // 32 bytes without terminator, with CR, LF and DEL inside.
  std::string name = "ab\r\ncd";
  name += '\x7f';
  name += std::string(32 - name.size(), 'x');
  memcpy(payload + 2, name.data(), 32);
  ASSERT_TRUE(decodeAttach({payload, kAttachSize}, &request));
  // CR, LF and DEL each become '?', so the 32-character length is kept.
  EXPECT_EQ(std::string(request.hostName), "ab??cd?" + std::string(25, 'x'));
  // A 32-byte field with no terminator still yields all 32 characters, so hostName holds at least
  // 33 bytes.
  EXPECT_EQ(strlen(request.hostName), 32u);

  // A 40-character name is cut to the 32-byte field when encoded.
  encodeAttach({1, 1}, std::string(40, 'y').c_str(), payload);
  ASSERT_TRUE(decodeAttach({payload, kAttachSize}, &request));
  EXPECT_EQ(std::string(request.hostName), std::string(32, 'y'));
}

TEST(WirePayloads, SetConfigPairs) {
  const SetConfigHead unconfigure{{0, 1}, 0, 3};
  // With 0 as its first number the head carries no pairs, even though its count is 3.
  EXPECT_EQ(setConfigPairsLength(unconfigure), 0u);
  const SetConfigHead head{{0, 1}, 2, 2};
  // Two pairs of one byte each for interface and alternate give 4 bytes.
  ASSERT_EQ(setConfigPairsLength(head), 4u);
  InterfaceSetting pairs[2];
  const Bytes data = hex("00010301");
  ASSERT_TRUE(decodeSetConfigPairs(span(data), head, pairs));
  EXPECT_EQ(pairs[1].interface, 3);
  EXPECT_EQ(pairs[1].alternate, 1);
  // Both a 3-byte and a 5-byte pair block are refused; the length must be exactly 4.
  EXPECT_FALSE(decodeSetConfigPairs({data.data(), 3}, head, pairs));
  EXPECT_FALSE(decodeSetConfigPairs(span(hex("0001030100")), head, pairs));
}

TEST(WirePayloads, UrbLayoutRefusesUnboundedRequests) {
  struct Case {
    uint32_t word0;
    UrbHeader urb;
    bool ok;
    uint32_t packets;
    uint32_t out;
  } cases[] = {
      {0x01, {{0, 1}, 0x81, kUrbBulk, 200000, 0}, true, 0, 0},
      {0xFFFFFF01, {{0, 1}, 0x02, kUrbBulk, 0, 65537}, true, 0, 65537},  // count ignored
      {0x01, {{0, 1}, 0x81, kUrbInterrupt, 8, 0}, true, 0, 0},
      {0x301, {{0, 1}, 0x83, kUrbIso, 300, 0}, true, 3, 0},
      {0x001, {{0, 1}, 0x83, kUrbIso, 300, 0}, false, 0, 0},       // no packet
      {128 << 8, {{0, 1}, 0x83, kUrbIso, 300, 0}, true, 128, 0},
      {129 << 8, {{0, 1}, 0x83, kUrbIso, 300, 0}, false, 0, 0},    // more than usbfs takes
      {0xFFFFFF00, {{0, 1}, 0x83, kUrbIso, 300, 0}, false, 0, 0},
      {0x01, {{0, 1}, 0x80, kUrbControl, 18, 8}, true, 0, 8},
      {0x01, {{0, 1}, 0x80, kUrbControl, 18, 7}, false, 0, 0},     // no setup packet
      {0x01, {{0, 1}, 0x00, kUrbControl, 0, 8 + 65535}, true, 0, 8 + 65535},
      {0x01, {{0, 1}, 0x00, kUrbControl, 0, 8 + 65536}, false, 0, 0},
      {0x01, {{0, 1}, 0x80, kUrbControl, 65536, 8}, true, 0, 8},   // cut to wLength later
      {0x01, {{0, 1}, 0x80, kUrbControl, 0xFFFFFFFF, 8}, true, 0, 8},
      {0x01, {{0, 1}, 0x81, 4, 8, 0}, false, 0, 0},                // unknown type
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.word0 << " type " << int(c.urb.type));
    UrbPayload layout;
    // The isochronous packet count comes from the bits of word 0 above its low byte: 0x301 gives
    // 3, 128 << 8 gives 128, 129 or 0 is refused, and other types ignore those bits.
    ASSERT_EQ(urbPayload(c.word0, c.urb, &layout), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(layout.packets, c.packets);
    // Every packet adds a 16-byte descriptor: 3 packets give 48.
    EXPECT_EQ(layout.descriptorBytes, 16u * c.packets);
    EXPECT_EQ(layout.outBytes, c.out);
  }
}

TEST(WirePayloads, IsoPacketsAreLittleEndianAndFitTheBuffer) {
  // Packets are {status, length}; lengths 100, 0 and 50 sum to 150.
  const IsoPacket packets[3] = {{0, 100}, {0, 0}, {7, 50}};
  uint8_t out[3 * kIsoPacketSize];
  encodeIsoPackets(packets, 3, out);
  // Each packet is 16 bytes: status little-endian at offset 0, length little-endian at offset 8,
  // the remaining bytes zero.
  EXPECT_EQ(bytes(out), hex("00000000 00000000 64000000 00000000"
                            "00000000 00000000 00000000 00000000"
                            "07000000 00000000 32000000 00000000"));
  IsoPacket decoded[3];
  const UrbHeader in150{{0, 1}, 0x83, kUrbIso, 150, 0};
  const UrbHeader in149{{0, 1}, 0x83, kUrbIso, 149, 0};
  const UrbHeader out150{{0, 1}, 0x03, kUrbIso, 9999, 150};
  EXPECT_TRUE(decodeIsoPackets({out, sizeof out}, 3, in150, decoded));
  EXPECT_EQ(decoded[2].status, 7u);
  EXPECT_EQ(decoded[2].length, 50u);
  // For the IN endpoint 0x83 the packet lengths, 150 in total, must fit inLength; 149 is one byte
  // short.
  EXPECT_FALSE(decodeIsoPackets({out, sizeof out}, 3, in149, decoded));  // overflow of usbfs
  // For the OUT endpoint 0x03 the 150 bytes are checked against the outbound length of 150, and
  // the inLength of 9999 plays no part.
  EXPECT_TRUE(decodeIsoPackets({out, sizeof out}, 3, out150, decoded));
  EXPECT_FALSE(decodeIsoPackets({out, sizeof out - 1}, 3, in150, decoded));
  // The span must be exactly 16 bytes per packet: a 48-byte span with a count of 2 is refused, as
  // is 47 bytes with a count of 3.
  EXPECT_FALSE(decodeIsoPackets({out, sizeof out}, 2, in150, decoded));
}

TEST(WirePayloads, ControlSetupMustFitItsData) {
  const UrbHeader outReq{{0, 1}, 0x00, kUrbControl, 0, 8 + 4};
  // An outbound length of 8 + 4 leaves 4 data bytes after the setup packet, so a setup length of 4
  // or less fits and 5 does not.
  EXPECT_TRUE(controlFits(outReq, {0x40, 1, 0, 0, 4}));
  EXPECT_TRUE(controlFits(outReq, {0x40, 1, 0, 0, 2}));
  EXPECT_FALSE(controlFits(outReq, {0x40, 1, 0, 0, 5}));
  const UrbHeader inReq{{0, 1}, 0x80, kUrbControl, 4, 8};
  // For an IN request the setup length of 255 is accepted although inLength is 4.
  EXPECT_TRUE(controlFits(inReq, {0x80, 6, 0x0100, 0, 255}));
}

TEST(WireProofLists, ClassifiedByLength) {
  // Lengths 1 to 444 are read as proofs, 445 to 65536 are drained, and anything larger ends the
  // session.
  EXPECT_EQ(classifyListPayload(0), ListPayload::kNone);
  EXPECT_EQ(classifyListPayload(1), ListPayload::kProofs);
  EXPECT_EQ(classifyListPayload(444), ListPayload::kProofs);
  EXPECT_EQ(classifyListPayload(445), ListPayload::kDrain);
  EXPECT_EQ(classifyListPayload(65536), ListPayload::kDrain);
  EXPECT_EQ(classifyListPayload(65537), ListPayload::kEndSession);
  EXPECT_EQ(classifyListPayload(0xFFFFFFFF), ListPayload::kEndSession);
}

TEST(WireProofLists, DecodeChecksMagicAndItemCount) {
  KeyProofItem item;
  item.port = 2;
  for (size_t i = 0; i < kSha1ProofSize; ++i) item.proof[i] = static_cast<uint8_t>(i + 1);
  uint8_t list[kMaxProofList + 1];
  // A SHA-1 list is a 4-byte header ending in the item count, then per item a 2-byte port and the
  // 20-byte proof: 4 + 22 = 26.
  ASSERT_EQ(encodeKeyProofList(ProofForm::kSha1, &item, 1, list, sizeof list), 26u);
  EXPECT_EQ(Bytes(list, list + 26), hex("5a417601 0002 0102030405060708090a0b0c0d0e0f1011121314"));
  KeyProofList decoded;
  ASSERT_TRUE(decodeKeyProofList({list, 26}, &decoded));
  EXPECT_EQ(decoded.form, ProofForm::kSha1);
  EXPECT_EQ(decoded.count, 1);
  EXPECT_TRUE(matchKeyProof(decoded, 2, item.proof));
  EXPECT_FALSE(matchKeyProof(decoded, 1, item.proof));
  // The length must equal the header plus the count's items exactly, so both 25 and 27 are
  // refused.
  EXPECT_FALSE(decodeKeyProofList({list, 25}, &decoded));  // L = 25 ends the session
  EXPECT_FALSE(decodeKeyProofList({list, 27}, &decoded));

  // A crypt item is a 1-byte port and an 11-byte proof: 4 + 12 = 16 for one item.
  ASSERT_EQ(encodeKeyProofList(ProofForm::kCrypt, &item, 1, list, sizeof list), 16u);
  EXPECT_EQ(Bytes(list, list + 16), hex("5a415601 02 0102030405060708090a0b"));
  ASSERT_TRUE(decodeKeyProofList({list, 16}, &decoded));
  EXPECT_EQ(decoded.form, ProofForm::kCrypt);

  // Refused: one or three bytes, a header with a changed byte, and a header announcing one item
  // with only one byte after it.
  for (const char* bad : {"5a", "5a4156", "5a415800", "5b415600", "5a415601 02"}) {
    EXPECT_FALSE(decodeKeyProofList(span(hex(bad)), &decoded)) << bad;
  }
  // A 4-byte header with a count of 0 is a valid empty list.
  EXPECT_TRUE(decodeKeyProofList(span(hex("5a415600")), &decoded));
  EXPECT_EQ(decoded.count, 0);

  // 20 SHA-1 items are exactly the longest list; a 21st does not fit.
  KeyProofItem items[21];
  // 20 SHA-1 items take 4 + 20 × 22 = 444 bytes, the longest list; 21 would need 466 and encode as
  // 0.
  EXPECT_EQ(encodeKeyProofList(ProofForm::kSha1, items, 20, list, sizeof list), 444u);
  EXPECT_EQ(encodeKeyProofList(ProofForm::kSha1, items, 21, list, sizeof list), 0u);
  // One item needs 26 bytes, so a 25-byte buffer yields 0.
  EXPECT_EQ(encodeKeyProofList(ProofForm::kSha1, items, 1, list, 25), 0u);
}

TEST(WireProofLists, MatchRules) {
  uint8_t expected[kCryptProofSize];
  memcpy(expected, "0123456789a", kCryptProofSize);
  KeyProofItem items[22];
  for (int i = 0; i < 22; ++i) {
    items[i].port = 3;
    memcpy(items[i].proof, "wrong-proof", kCryptProofSize);
  }
  memcpy(items[1].proof, expected, kCryptProofSize);
  uint8_t list[kMaxProofList];
  KeyProofList decoded;
  // The first item for the port decides, even when a later one would match.
  size_t n = encodeKeyProofList(ProofForm::kCrypt, items, 2, list, sizeof list);
  ASSERT_TRUE(decodeKeyProofList({list, n}, &decoded));
  EXPECT_FALSE(matchKeyProof(decoded, 3, expected));
  items[0].port = 4;
  n = encodeKeyProofList(ProofForm::kCrypt, items, 2, list, sizeof list);
  ASSERT_TRUE(decodeKeyProofList({list, n}, &decoded));
  EXPECT_TRUE(matchKeyProof(decoded, 3, expected));
  EXPECT_FALSE(matchKeyProof(decoded, 5, expected));
  // 21 items prove nothing.
  n = encodeKeyProofList(ProofForm::kCrypt, items, 21, list, sizeof list);
  ASSERT_TRUE(decodeKeyProofList({list, n}, &decoded));
  EXPECT_FALSE(matchKeyProof(decoded, 3, expected));
}

TEST(WireKeyProofs, Sha1FormMatchesIndependentDigests) {
  // Digests computed with Python's hashlib over the prefix and the key.
  struct Case {
    uint32_t challenge;
    std::string key;
    const char* prefix;
    const char* digest;
  } cases[] = {
      {0, "secret", "AAAA", "194a41a58b460ed7e8ab32638cfa0268e53ca971"},
      {0x12345678, "Geheim-123", "S0W4", "cd718347572f8e73cec7076ba317d051d8101c6d"},
      {0xFFFFFFFF, std::string(67, 'x'), "////", "af33e2deab2c6f88595876107e0aa479cea9b7d0"},
      {0xFFFFFFFF, std::string(70, 'x'), "////", "af33e2deab2c6f88595876107e0aa479cea9b7d0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    char prefix[4];
    // The 4-character prefix depends only on the challenge and is checked against each case's
    // expected text.
    sha1ProofPrefix(c.challenge, prefix);
    EXPECT_EQ(std::string(prefix, 4), c.prefix);
    uint8_t digest[kSha1ProofSize];
    sha1Proof(c.key.c_str(), c.challenge, digest);
    EXPECT_EQ(toHex(digest, sizeof digest), c.digest);
    // And with OpenSSL's SHA-1 directly.
    const std::string text = std::string(c.prefix) + c.key.substr(0, 67);
    uint8_t direct[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), direct);
    EXPECT_EQ(memcmp(digest, direct, sizeof direct), 0);
  }
}

TEST(WireKeyProofs, CryptFormSaltsAndHashes) {
  struct Case {
    uint32_t challenge;
    const char* salt;
  } salts[] = {{0, "AA"}, {0x12345678, "qi"}, {62, "+A"}, {63, "/A"}, {0x3E3E, "++"},
               {0x3E00003E, "AA"}};
  for (const auto& c : salts) {
    char salt[2];
    // Each salt is two characters taken from the challenge; the table fixes the expected pairs.
    cryptProofSalt(c.challenge, salt);
    EXPECT_EQ(std::string(salt, 2), c.salt) << c.challenge;
  }
  // Salts of the C library's alphabet agree with its crypt.
  for (uint32_t challenge : {0u, 0x12345678u, 63u, 0xCAFEBABEu}) {
    SCOPED_TRACE(challenge);
    char proof[14];
    // The proof is 13 characters plus a terminating NUL, hence the 14-byte buffers.
    ASSERT_EQ(cryptProof("secret", challenge, proof), 1);
    char salt[3] = {proof[0], proof[1], 0};
    // Salts containing '+' are skipped here because crypt_r refuses them; they are checked against
    // fixed values below.
    if (strchr(salt, '+')) continue;
    crypt_data data{};
    EXPECT_STREQ(proof, crypt_r("secret", salt, &data));
  }
  // '+' is refused by the C library ("*0") but taken by OpenSSL's DES crypt; these values were
  // computed with DES_fcrypt when the test was written.
  char proof[14];
  ASSERT_EQ(cryptProof("secret", 62, proof), 1);
  EXPECT_STREQ(proof, "+AX/eXT29FYs6");
  ASSERT_EQ(cryptProof("secret", 0x3E3E, proof), 1);
  EXPECT_STREQ(proof, "++WAum7tHdIUw");
  // Only the first 8 characters of the key count.
  char longer[14];
  ASSERT_EQ(cryptProof("secret99-and-more", 0, longer), 1);
  ASSERT_EQ(cryptProof("secret99", 0, proof), 1);
  EXPECT_STREQ(proof, longer);
}

TEST(WireReplies, VersionData) {
  uint8_t out[8];
  // Without records the version data is 6 bytes; with records a 2-byte count is appended, giving
  // 8.
  ASSERT_EQ(encodeVersionData(false, 0, out), 6u);
  EXPECT_EQ(bytes(out, 6), hex("006b 0000 00f2"));
  ASSERT_EQ(encodeVersionData(true, 12, out), 8u);
  EXPECT_EQ(bytes(out), hex("006b 0000 00f2 000c"));
  VersionInfo info;
  ASSERT_TRUE(decodeVersionData({out, 8}, &info));
  EXPECT_EQ(info.version, 0x6B);
  EXPECT_EQ(info.revision, 242);
  EXPECT_TRUE(info.hasRecords);
  EXPECT_EQ(info.records, 12);
  ASSERT_TRUE(decodeVersionData({out, 6}, &info));
  EXPECT_FALSE(info.hasRecords);
  // Only 6 and 8 bytes decode; 7 and 5 are refused.
  EXPECT_FALSE(decodeVersionData({out, 7}, &info));
  EXPECT_FALSE(decodeVersionData({out, 5}, &info));
}

TEST(WireReplies, ListEntriesSwapTheDescriptorWords) {
  // A device descriptor as the device sends it: bcdUSB 2.00, 04f9:0042, bcdDevice 1.23.
  const Bytes usb = hex("1201 0002 000000 40 f904 4200 2301 010203 01");
  uint8_t entry[kListEntrySize];
  encodeListEntry({1, 2}, kSpeedHigh, usb.data(), entry);
  // The entry starts with index, port, speed and a zero byte, then the 18-byte descriptor with
  // each 16-bit field turned from little-endian to big-endian.
  EXPECT_EQ(bytes(entry), hex("01020300 1201 0200 000000 40 04f9 0042 0123 010203 01"));
  uint8_t list[kListHeadSize + 2 * kListEntrySize];
  encodeListHead(2, list);
  // The 3-byte list head is the entry count, then the byte count 0x2c = 44 = 2 × 22.
  EXPECT_EQ(bytes(list, 3), hex("02 002c"));
  memcpy(list + 3, entry, kListEntrySize);
  encodeListEntry({5, 7}, kSpeedFull, usb.data(), list + 3 + kListEntrySize);
  ListEntry entries[2];
  ASSERT_EQ(decodeList({list, sizeof list}, entries, 2), 2);
  EXPECT_EQ(entries[0].ref.port, 2);
  EXPECT_EQ(entries[0].speed, kSpeedHigh);
  EXPECT_EQ(entries[0].descriptor.vendor, 0x04F9);
  EXPECT_EQ(entries[0].descriptor.product, 0x0042);
  EXPECT_EQ(entries[0].descriptor.usbVersion, 0x0200);
  EXPECT_EQ(entries[0].descriptor.deviceVersion, 0x0123);
  EXPECT_EQ(entries[0].descriptor.configurations, 1);
  EXPECT_EQ(entries[1].ref.index, 5);
  // decodeList returns the entry count, or -1 when the entries exceed the given room, the span is
  // short, or the byte count disagrees.
  EXPECT_EQ(decodeList({list, sizeof list}, entries, 1), -1);      // more than room
  EXPECT_EQ(decodeList({list, sizeof list - 1}, entries, 2), -1);  // short
  list[2] = 43;                                                   // byte count disagrees
  EXPECT_EQ(decodeList({list, sizeof list}, entries, 2), -1);
  // An empty list needs the full 3-byte head; 2 bytes are refused.
  EXPECT_EQ(decodeList(span(hex("00 0000")), entries, 2), 0);
  EXPECT_EQ(decodeList(span(hex("00 00")), entries, 2), -1);
}

TEST(WireReplies, PortInfo) {
  PortInfo info;
  info.flags = kPortBusy | kPortNeedsTls;
  uint8_t out[4 + kOwnerAddrSize + kOwnerNameSize];
  // With no owner only the 4-byte big-endian flags word is written.
  ASSERT_EQ(encodePortInfo(info, out), 4u);
  EXPECT_EQ(bytes(out, 4), hex("00000003"));
  info.hasOwner = true;
  const uint8_t addr[4] = {198, 51, 100, 2};
  memcpy(info.ownerAddr, addr, 4);
  strcpy(info.ownerName, "pc-lab ");
  const size_t n = encodePortInfo(info, out);
  // Flags 4 + a 5-byte block + 4 address bytes + 7 name characters = 20.
  ASSERT_EQ(n, 20u);
  EXPECT_EQ(bytes(out, n), hex("00000003 0304000000 c6336402 70632d6c616220"));
  PortInfo decoded;
  ASSERT_TRUE(decodePortInfo({out, n}, &decoded));
  EXPECT_TRUE(decoded.hasOwner);
  EXPECT_EQ(decoded.ownerAddr[3], 2);
  EXPECT_STREQ(decoded.ownerName, "pc-lab ");
  // 13 bytes, the record without name characters, decode with an empty owner name.
  ASSERT_TRUE(decodePortInfo({out, 13}, &decoded));
  EXPECT_STREQ(decoded.ownerName, "");

  strcpy(info.ownerName, std::string(kOwnerNameSize, 'n').c_str());
  // A name of kOwnerNameSize characters makes 13 + kOwnerNameSize = 132 bytes, the longest record;
  // one byte more is refused.
  EXPECT_EQ(encodePortInfo(info, out), 132u);
  EXPECT_TRUE(decodePortInfo({out, 132}, &decoded));
  Bytes longer(out, out + 132);
  longer.push_back('n');
  EXPECT_FALSE(decodePortInfo(span(longer), &decoded));
  EXPECT_FALSE(decodePortInfo({out, 3}, &decoded));
  EXPECT_FALSE(decodePortInfo({out, 12}, &decoded));
  EXPECT_FALSE(decodePortInfo(span(hex("00000001 0306000000 c6336402")), &decoded));
}

TEST(WireReplies, TagList) {
  uint8_t out[128];
  // An entry is the port byte plus the tag with its NUL: 1 + 8 = 9.
  size_t n = encodeTagEntry(1, "printer", out, sizeof out);
  ASSERT_EQ(n, 9u);
  // The empty tag still takes its NUL, so port 20 adds 2 bytes; the single 0 after it closes the
  // list.
  n += encodeTagEntry(20, "", out + n, sizeof out - n);
  out[n++] = 0;
  EXPECT_EQ(Bytes(out, out + n), hex("01 7072696e74657200 14 00 00"));
  TagEntry tags[2];
  ASSERT_EQ(decodeTagList({out, n}, tags, 2), 2);
  EXPECT_EQ(tags[0].port, 1);
  EXPECT_STREQ(tags[0].tag, "printer");
  EXPECT_EQ(tags[1].port, 20);
  EXPECT_STREQ(tags[1].tag, "");
  EXPECT_EQ(decodeTagList({out, n}, tags, 1), -1);
  EXPECT_EQ(decodeTagList({out, n - 1}, tags, 2), -1);    // no closing 0
  EXPECT_EQ(decodeTagList(span(hex("00")), tags, 2), 0);
  EXPECT_EQ(decodeTagList(span(hex("0000")), tags, 2), -1);  // bytes after the end
  // Port 21 is refused, while port 20 above is accepted.
  EXPECT_EQ(decodeTagList(span(hex("15 41 00 00")), tags, 2), -1);  // port 21
  EXPECT_EQ(decodeTagList(span(hex("01 4141")), tags, 2), -1);      // text without NUL
  EXPECT_EQ(decodeTagList({}, tags, 2), -1);

  const std::string tag32(32, 't');
  // A 32-character tag makes a 34-byte entry; 33 characters encode as 0, and the list with a
  // 33-character tag is refused below.
  EXPECT_EQ(encodeTagEntry(3, tag32.c_str(), out, sizeof out), 34u);
  EXPECT_EQ(encodeTagEntry(3, (tag32 + "t").c_str(), out, sizeof out), 0u);
  // "ab" needs 4 bytes and the closing 0 of the list one more, so a 4-byte buffer gives 0.
  EXPECT_EQ(encodeTagEntry(3, "ab", out, 4), 0u);  // no room left for the closing 0
  Bytes over = {3};
  over.insert(over.end(), 33, 't');
  over.push_back(0);
  over.push_back(0);
  EXPECT_EQ(decodeTagList(span(over), tags, 2), -1);
}

TEST(WireReplies, AttachedMapHasNoBitsAbove31) {
  EXPECT_EQ(attachedMapBit(0), 1u);
  EXPECT_EQ(attachedMapBit(31), 0x80000000u);
  // Ports 32 and up and negative ports give no bit, so they never set a bit of the 32-bit map.
  EXPECT_EQ(attachedMapBit(32), 0u);
  EXPECT_EQ(attachedMapBit(39), 0u);
  EXPECT_EQ(attachedMapBit(-1), 0u);
}

TEST(WireReplies, IsoCompletionPacksPackets) {
  // Three packets with 100, 0 and 50 bytes: length 16 * 3 + 150.
  Bytes data(3 * kIsoPacketSize);
  encodeIsoResult(0, 100, data.data());
  encodeIsoResult(0, 0, data.data() + 16);
  encodeIsoResult(static_cast<uint32_t>(-18), 50, data.data() + 32);
  // A result is 16 bytes with status and actual length little-endian, like the isochronous packets
  // above.
  EXPECT_EQ(Bytes(data.begin(), data.begin() + 16), hex("00000000 00000000 64000000 78563412"));
  data.insert(data.end(), 150, 0xAB);
  ASSERT_EQ(data.size(), 16u * 3 + 150);
  IsoResult packets[3];
  // The data must be exactly 16 bytes per packet plus the sum of the actual lengths: 48 + 150 =
  // 198.
  ASSERT_TRUE(decodeIsoCompletion(span(data), 3, packets));
  EXPECT_EQ(packets[0].offset, 0u);
  // Offsets are running sums of earlier actual lengths: 0, then 100, then 100 again after the
  // empty packet.
  EXPECT_EQ(packets[1].offset, 100u);
  EXPECT_EQ(packets[2].offset, 100u);
  EXPECT_EQ(packets[2].actual, 50u);
  EXPECT_EQ(packets[2].status, static_cast<uint32_t>(-18));
  data.push_back(0);
  // One byte more, fewer bytes, only 47 bytes, or a packet count of 0 are all refused.
  EXPECT_FALSE(decodeIsoCompletion(span(data), 3, packets));
  data.resize(data.size() - 2);
  EXPECT_FALSE(decodeIsoCompletion(span(data), 3, packets));
  EXPECT_FALSE(decodeIsoCompletion({data.data(), 47}, 3, packets));
  EXPECT_FALSE(decodeIsoCompletion(span(data), 0, packets));
}

}  // namespace
