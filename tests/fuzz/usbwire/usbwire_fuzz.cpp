// Fuzz target of the USB server's wire records. The first byte picks a side: even values feed the
// rest to the request decoders as a session would (header, command table, payloads), odd values
// read it as the server's stream of replies and notices as the client does. Decoded records are
// re-encoded where that must give back the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "usbsrv/wire.h"

using namespace usbwire;

namespace {

// Aborting makes libFuzzer report the input that broke a rule.
void check(bool condition) {
  if (!condition) abort();
}

using Bytes = std::span<const uint8_t>;

// Decodes one fixed payload by command. The payload may be shorter than the command's fixed
// length, so a decoder must refuse it; what it accepts must encode back to the same leading bytes,
// and an attach host name must be printable.
void fuzzFixedPayload(uint32_t command, Bytes payload) {
  DeviceRef ref;
  DeviceArg arg;
  uint32_t value;
  AttachRequest attach;
  switch (command) {
    case CMD_DETACH:
    case CMD_RESET:
    case CMD_PORT_INFO:
      if (decodeDeviceRef(payload, &ref)) {
        uint8_t out[kDeviceRefSize];
        encodeDeviceRef(ref, out);
        // Reads kDeviceRefSize bytes of the payload, which is within it only because decoding
        // succeeded.
        check(memcmp(out, payload.data(), sizeof out) == 0);
      }
      break;
    case CMD_CLAIM_IF:
    case CMD_RELEASE_IF:
    case CMD_DISCARD_EP:
    case CMD_CLEAR_HALT:
      if (decodeDeviceArg(payload, &arg)) {
        uint8_t out[kDeviceArgSize];
        encodeDeviceArg(arg, out);
        check(memcmp(out, payload.data(), sizeof out) == 0);
      }
      break;
    case CMD_CANCEL_URB:
    case CMD_KEEP_ALIVE:
      (void)decodeU32(payload, &value);
      break;
    case CMD_ATTACH:
      if (decodeAttach(payload, &attach)) {
        const size_t n = strlen(attach.hostName);
        check(n <= kHostNameSize);
        for (size_t i = 0; i < n; ++i) {
          const auto c = static_cast<unsigned char>(attach.hostName[i]);
          check(c >= 0x20 && c != 0x7F);
        }
      }
      break;
    default:
      break;
  }
}

// Walks one SUBMIT_URB payload in order: URB header, layout, ISO packet descriptors, then for
// control transfers the setup packet. It returns at the first part the input is too short for or
// the decoder refuses.
void fuzzSubmit(uint32_t word0, Bytes rest) {
  UrbHeader urb;
  if (rest.size() < kUrbHeaderSize || !decodeUrbHeader(rest.first(kUrbHeaderSize), &urb)) return;
  UrbPayload layout;
  if (!urbPayload(word0, urb, &layout)) return;
  if (urb.type == kUrbControl) {
    // The IN length of a control transfer never decides its layout: the reply is cut to wLength.
    UrbHeader other = urb;
    // Flipping every bit gives an IN length as far from the first as possible, for example 0
    // becomes 0xFFFFFFFF, yet the OUT byte count must stay the same.
    other.inLength = ~urb.inLength;
    UrbPayload again;
    check(urbPayload(word0, other, &again) && again.outBytes == layout.outBytes);
  }
  rest = rest.subspan(kUrbHeaderSize);
  check(layout.descriptorBytes == size_t{layout.packets} * kIsoPacketSize);
  check(layout.packets <= kMaxIsoPackets);
  if (layout.packets) {
    IsoPacket packets[kMaxIsoPackets];
    if (rest.size() < layout.descriptorBytes) return;
    if (decodeIsoPackets(rest.first(layout.descriptorBytes), layout.packets, urb, packets)) {
      uint64_t sum = 0;
      for (uint32_t i = 0; i < layout.packets; ++i) sum += packets[i].length;
      // The sum is 64-bit so packet lengths cannot wrap; endpoint bit 0x80 marks an IN endpoint,
      // whose packets must fit inLength, otherwise outLength.
      check(sum <= ((urb.endpoint & 0x80) ? urb.inLength : urb.outLength));
    }
    rest = rest.subspan(layout.descriptorBytes);
  }
  if (urb.type == kUrbControl) {
    // A control layout always includes room for its setup packet.
    check(layout.outBytes >= kSetupPacketSize);
    SetupPacket setup;
    // For an OUT control request (bit 7 of the request type clear), the data stage that
    // controlFits accepted must fit in the OUT bytes after the setup packet.
    if (rest.size() >= kSetupPacketSize && decodeSetupPacket(rest.first(kSetupPacketSize), &setup) &&
        controlFits(urb, setup) && !(setup.requestType & 0x80))
      check(setup.length <= layout.outBytes - kSetupPacketSize);
  }
}

// Checks that the request header encodes back to its own bytes and that a reply echoes its tag.
// Only commands the server serves go on to their payload decoder, chosen by the command table's
// payload kind.
void fuzzRequest(Bytes in) {
  RequestHeader header;
  if (in.size() < kRequestHeaderSize || !decodeRequestHeader(in.first(kRequestHeaderSize), &header))
    return;
  uint8_t again[kRequestHeaderSize];
  encodeRequestHeader(header, again);
  check(memcmp(again, in.data(), sizeof again) == 0);
  const Bytes rest = in.subspan(kRequestHeaderSize);
  const CommandSpec& spec = commandSpec(header.command);
  const ReplyHeader reply = replyTo(header, 0, kStatusOk, kCodeNone);
  check(reply.tag == header.tag);
  if (spec.disposition != Disposition::kServe) return;
  switch (spec.payload) {
    case PayloadKind::kNone:
      break;
    case PayloadKind::kFixed:
      // Passes the fixed length, or fewer bytes when the input is short: with 3 bytes left and a
      // fixed length of 8, the decoder sees 3.
      fuzzFixedPayload(header.command, rest.first(rest.size() < spec.fixedLength ? rest.size()
                                                                                 : spec.fixedLength));
      break;
    case PayloadKind::kSubmitUrb:
      fuzzSubmit(header.word0, rest);
      break;
    case PayloadKind::kSetConfig: {
      SetConfigHead head;
      if (rest.size() < kSetConfigHeadSize || !decodeSetConfigHead(rest.first(4), &head)) break;
      InterfaceSetting pairs[255];
      const size_t n = setConfigPairsLength(head);
      // Each pair takes at most 2 bytes and the array holds 255 pairs, so at most 510 bytes.
      check(n <= 2 * 255);
      if (rest.size() - 4 >= n) (void)decodeSetConfigPairs(rest.subspan(4, n), head, pairs);
      break;
    }
    case PayloadKind::kProofList: {
      if (classifyListPayload(header.length) != ListPayload::kProofs) break;
      // The proof list is cut to the bytes actually present.
      const size_t n = rest.size() < header.length ? rest.size() : header.length;
      KeyProofList list;
      if (!decodeKeyProofList(rest.first(n), &list)) break;
      check(n <= kMaxProofList);
      uint8_t expected[kSha1ProofSize] = {};
      // Ports 0 through kMaxPorts + 1 include values outside the port range.
      for (int port = 0; port <= kMaxPorts + 1; ++port) (void)matchKeyProof(list, port, expected);
      break;
    }
  }
}

// The reply command minus kReplyBase gives the request command. Each decoder must either refuse
// the data or account for all of it.
void fuzzReplyData(const ReplyHeader& reply, Bytes data) {
  const uint32_t command = reply.command - kReplyBase;
  switch (command) {
    case CMD_VERSION:
    case CMD_VERSION_PORTS: {
      VersionInfo info;
      uint8_t out[8];
      if (decodeVersionData(data, &info))
        check(encodeVersionData(info.hasRecords, info.records, out) == data.size());
      break;
    }
    case CMD_LIST: {
      ListEntry entries[kMaxRecords];
      const int k = decodeList(data, entries, kMaxRecords);
      // A decoded count k must explain every byte, for example k = 2 needs kListHeadSize + 2 *
      // kListEntrySize bytes.
      check(k < 0 || data.size() == kListHeadSize + kListEntrySize * size_t(k));
      break;
    }
    case CMD_PORT_INFO: {
      PortInfo info;
      if (decodePortInfo(data, &info)) {
        uint8_t out[4 + kOwnerAddrSize + kOwnerNameSize];
        const size_t n = encodePortInfo(info, out);
        const size_t nameAt = 4 + kOwnerAddrSize;
        // A NUL inside the name part lets the encoder stop at it, so the exact round trip is
        // required only when there is none.
        const bool nameHasNul =
            data.size() > nameAt && memchr(data.data() + nameAt, 0, data.size() - nameAt);
        if (!nameHasNul) check(n == data.size() && memcmp(out, data.data(), n) == 0);
      }
      break;
    }
    case CMD_TAG_LIST: {
      TagEntry tags[kMaxPorts];
      const int n = decodeTagList(data, tags, kMaxPorts);
      if (n >= 0) {
        uint8_t out[kMaxPorts * (kTagSize + 2) + 1];
        size_t at = 0;
        for (int i = 0; i < n; ++i) {
          const size_t w = encodeTagEntry(tags[i].port, tags[i].tag, out + at, sizeof out - at);
          check(w > 0);
          at += w;
        }
        // The tag list ends in one zero byte, and the encoded entries plus that byte must give
        // exactly the input.
        out[at++] = 0;
        check(at == data.size() && memcmp(out, data.data(), at) == 0);
      }
      break;
    }
    case CMD_SUBMIT_URB:
    case CMD_URB_PARTIAL: {
      const uint32_t packets = isoPacketCount(reply.word0);
      if (packets) {
        IsoResult results[kMaxIsoPackets];
        if (packets <= kMaxIsoPackets && decodeIsoCompletion(data, packets, results)) {
          for (uint32_t i = 0; i < packets; ++i)
            check(results[i].offset + results[i].actual <= data.size() - packets * kIsoPacketSize);
        }
      }
      break;
    }
    default: {
      uint32_t value;
      (void)decodeU32(data, &value);
      break;
    }
  }
}

// Reads frames the way the client does: each needs 8 bytes to classify, a notice has a fixed size,
// and a reply is a header followed by its data. The walk ends at the first invalid, short or
// oversized frame.
void fuzzServerStream(Bytes in) {
  while (in.size() >= 8) {
    const FrameKind kind = serverFrameKind(std::span<const uint8_t, 8>(in.data(), 8));
    if (kind == FrameKind::kInvalid) return;
    if (kind == FrameKind::kNotice) {
      Notice notice;
      if (in.size() < kNoticeSize || !decodeNotice(in.first(kNoticeSize), &notice)) return;
      uint8_t out[kNoticeSize];
      encodeNotice(notice, out);
      check(memcmp(out, in.data(), kNoticeSize) == 0);
      in = in.subspan(kNoticeSize);
      continue;
    }
    ReplyHeader reply;
    if (in.size() < kReplyHeaderSize || !decodeReplyHeader(in.first(kReplyHeaderSize), &reply))
      return;
    uint8_t out[kReplyHeaderSize];
    encodeReplyHeader(reply, out);
    check(memcmp(out, in.data(), kReplyHeaderSize) == 0);
    in = in.subspan(kReplyHeaderSize);
    // A partial URB reply has its bound in the request; any other reply uses its command's maximum
    // reply data.
    const uint32_t bound = reply.command == kReplyUrbPartial
                               ? kReplyDataFromRequest
                               : commandSpec(reply.command - kReplyBase).maxReplyData;
    if (reply.length > bound || reply.length > in.size()) return;
    fuzzReplyData(reply, in.first(reply.length));
    in = in.subspan(reply.length);
  }
}

}  // namespace

// Byte 0 is taken only for its parity; the rest goes to one side, with no length check beyond
// being nonempty.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const Bytes rest(data + 1, size - 1);
  if (data[0] & 1) {
    fuzzServerStream(rest);
  } else {
    fuzzRequest(rest);
  }
  return 0;
}
