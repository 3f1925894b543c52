// Feeds arbitrary datagrams to the responder's parse and builds every message kind afterwards;
// every datagram built must stay within its limits and hold labels of at most 63 bytes.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "discovery/mdns.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte picks the probe state and the instance name; the rest is the datagram.
  const uint8_t control = data[0];
  std::vector<uint8_t> datagram(data + 1, data + size);
  static MdnsState state;
  const char* bonjourName = (control & 8) ? "Office" : "";
  bonjourReset(state, true, (control & 16) ? "ZAV109608" : "ZAV10960812345678901234567890123456789012345678901234567890123456789");
  mdnsInitRows(state, 443, 80);
  bonjourLoadName(state, bonjourName);
  bonjourMakeName(state, bonjourName, "DYR-6004", state.host);
  state.address = inet_addr("198.51.100.1");
  state.probeState = (control & 7) % 6 - 1;
  auto parse = std::make_unique<MdnsParse>();
  *parse = bonjourParseMsg(state, datagram.data(), datagram.size(), 1000, bonjourName,
                           "DYR-6004", state.host);
  if (strlen(state.name) > kMdnsLabelMax) abort();
  auto out = std::make_unique<MdnsMessage>();
  for (int kind = kBonjourAnswer; kind <= kBonjourAnswerAll; ++kind) {
    const int parts = bonjourBuild(state, kind, parse.get(), *out);
    if (parts < 0 || parts > kMdnsMaxParts) abort();
    size_t total = 0;
    for (int part = 0; part < parts; ++part) {
      const size_t length = static_cast<size_t>(out->length[part]);
      if (length < static_cast<size_t>(kMdnsHeaderSize)) abort();
      total += length - kMdnsHeaderSize;
      // What we send must read back as a well-formed message (labels of 63 bytes at most).
      MdnsState reader;
      bonjourReset(reader, true, "x");
      mdnsInitRows(reader, 1, 1);
      auto again = std::make_unique<MdnsParse>();
      *again = bonjourParseMsg(reader, out->buffer + out->offset[part], length, 0, "", "p", "x");
      if (again->verdict == MdnsVerdict::kDropped) abort();
    }
    if (total > static_cast<size_t>(kMdnsMessageLimit)) abort();
  }
  return 0;
}
