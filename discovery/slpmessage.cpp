// The SLPv1 SrvRqst parse and the SrvRply layout.
#include <arpa/inet.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "discovery/slp.h"
#include "params/product.h"
#include "runtime/byteorder.h"

namespace {


bool isBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::string_view skipBlanks(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  return text;
}

// The leading word of text (up to a blank).
std::string_view firstWord(std::string_view text) {
  size_t end = 0;
  while (end < text.size() && !isBlank(text[end])) ++end;
  return text.substr(0, end);
}

// "a.b.c.d" with four decimal numbers of 0..255, nothing else. Whether it parsed.
bool parseDottedQuad(std::string_view text, NetAddress& out) {
  int octets[4];
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (text.empty() || text.front() != '.') return false;
      text.remove_prefix(1);
    }
    int value = 0;
    size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
      value = value * 10 + (text[digits] - '0');
      if (value > 255) return false;
      ++digits;
    }
    if (digits == 0) return false;
    octets[i] = value;
    text.remove_prefix(digits);
  }
  if (!text.empty()) return false;
  out.setOctets(octets[0], octets[1], octets[2], octets[3]);
  return true;
}

// An address a device can take as its own or as its gateway: not 0.x, 127.x, multicast or
// above, and a host number (last octet 1..254).
bool isUnicastHost(const NetAddress& address) {
  const uint32_t first = ntohl(address.ipv4Value()) >> 24;
  return first != 0 && first != 127 && first < 224 && address.isHostAddress();
}

enum class Attribute { kNone, kName, kAddress, kNetmask, kGateway };

Attribute attributeOf(std::string_view word) {
  static constexpr struct {
    const char* name;
    Attribute attribute;
  } kAttributes[] = {
      {"X-ZAV-NAME", Attribute::kName},
      {"X-ZAV-IP", Attribute::kAddress},
      {"X-ZAV-IPMASK", Attribute::kNetmask},
      {"X-ZAV-IPGATE", Attribute::kGateway},
  };
  if (word.size() > static_cast<size_t>(kSlpMaxAttribute)) return Attribute::kNone;
  for (const auto& entry : kAttributes) {
    if (word.size() == strlen(entry.name) && strncasecmp(word.data(), entry.name, word.size()) == 0)
      return entry.attribute;
  }
  return Attribute::kNone;
}

// One where-clause item: its first blank-separated word names the attribute, then "==" and the
// value. Items that do not parse leave the request unchanged.
void parseItem(std::string_view item, SlpRequest& request) {
  item = skipBlanks(item);
  const std::string_view word = firstWord(item);
  const Attribute attribute = attributeOf(word);
  if (attribute == Attribute::kNone) return;
  std::string_view rest = skipBlanks(item.substr(word.size()));
  if (rest.substr(0, 2) != "==") return;
  const std::string_view value = firstWord(skipBlanks(rest.substr(2)));

  if (attribute == Attribute::kName) {
    if (value.empty()) return;  // no name given
    const size_t kept = std::min(value.size(), sizeof request.name - 1);
    memcpy(request.name, value.data(), kept);
    request.name[kept] = '\0';
    request.hasName = true;
    return;
  }
  NetAddress parsed;
  if (!parseDottedQuad(value, parsed)) return;
  if (attribute == Attribute::kNetmask) {
    request.netmask = parsed;
  } else if (isUnicastHost(parsed)) {
    (attribute == Attribute::kAddress ? request.address : request.gateway) = parsed;
  }
}

}  // namespace

SlpRequest slpParseSrvRqst(const uint8_t* bytes, size_t length) {
  SlpRequest request;
  // Header, then the previous-responder list and the predicate, each after its 2-byte length;
  // every length is checked against what arrived.
  if (length < static_cast<size_t>(kSlpHeaderSize) + 2) return request;
  const size_t listLength = getBe16(bytes + kSlpHeaderSize);
  const size_t predicateAt = kSlpHeaderSize + 2 + listLength + 2;
  if (predicateAt > length) return request;
  const size_t predicateLength = getBe16(bytes + predicateAt - 2);
  if (predicateLength > static_cast<size_t>(kSlpMaxPredicate)) return request;
  if (predicateAt + predicateLength > length) return request;

  std::string_view predicate(reinterpret_cast<const char*>(bytes + predicateAt), predicateLength);
  predicate = predicate.substr(0, predicate.find('\0'));  // the text ends at a NUL

  // service-type/scope/where-clause/
  const size_t type = predicate.find(kSlpServiceType);
  if (type == std::string_view::npos) return request;
  const size_t firstSlash = predicate.find('/', type + strlen(kSlpServiceType));
  if (firstSlash == std::string_view::npos) return request;
  const size_t secondSlash = predicate.find('/', firstSlash + 1);
  if (secondSlash == std::string_view::npos) return request;
  std::string_view where = predicate.substr(secondSlash + 1);
  where = where.substr(0, where.find('/'));
  request.answerable = true;

  while (!where.empty()) {
    const size_t comma = where.find(',');
    parseItem(where.substr(0, comma), request);
    if (comma == std::string_view::npos) break;
    where.remove_prefix(comma + 1);
  }
  return request;
}

bool slpNameMatches(const SlpRequest& request, const char* deviceName) {
  const size_t length = strlen(request.name);
  return length <= static_cast<size_t>(kSlpMaxName) && strcasecmp(request.name, deviceName) == 0;
}

int slpWriteReply(const uint8_t* requestHeader, const char* url, size_t urlLength, uint8_t* out,
                  size_t size) {
  const size_t total = kSlpReplyHeaderSize + urlLength;
  if (urlLength > 0xffff - kSlpReplyHeaderSize || total > size) return 0;
  uint8_t header[kSlpReplyHeaderSize];
  header[0] = 1;  // version
  header[1] = 2;  // SrvRply
  putBe16(header + 2, static_cast<uint16_t>(total));
  header[4] = 0;                             // flags
  memcpy(header + 5, requestHeader + 5, 7);  // dialect, language, encoding, XID
  putBe16(header + 12, 0);  // error code
  putBe16(header + 14, 1);  // URL entries
  putBe16(header + 16, kSlpUrlLifetime);
  putBe16(header + 18, static_cast<uint16_t>(urlLength));
  // out may be the request's own buffer: the header is read before it is overwritten.
  memmove(out + kSlpReplyHeaderSize, url, urlLength);
  memcpy(out, header, sizeof header);
  return static_cast<int>(total);
}

int slpServiceUrl(const NetAddress& address, bool limited, char* out, size_t size) {
  if (size == 0) return 0;
  char addressText[NetAddress::kTextSize];
  address.toText(addressText);
  const ProductInfo& product = productInfo();
  const SoftwareInfo& software = softwareInfo();
  const int n = snprintf(
      out, size,
      "%s//%s;x-zav-name=%.127s;x-zav-mode=prot;x-zav-ver=%d.%d.%d;x-zav-nettype=%s;"
      "x-zav-swid=%d;x-zav-product=%.127s%s",
      kSlpServiceType, addressText, product.default_name, static_cast<int>(software.version),
      static_cast<int>(software.release), static_cast<int>(software.subrelease),
      product.network_type == 3 ? "WLAN" : "ETHER", static_cast<int>(product.software_id),
      product.product_name, limited ? ";x-limited-access" : "");
  if (n < 0) {
    out[0] = '\0';
    return 0;
  }
  return static_cast<size_t>(n) < size ? n : static_cast<int>(size - 1);
}
