// SLPv1 datagrams as a client writes them, and the reply fields a client reads.
#pragma once

#include <cstdint>
#include <string>

namespace slptest {

// A SrvRqst: header (version, function, length, flags 0, dialect, language "en", encoding 3,
// XID), the previous-responder list and the predicate, each after its 2-byte length.
inline std::string srvRqst(const std::string& predicate, uint16_t xid = 0x1234,
                           const std::string& previous = "", uint8_t version = 1,
                           uint8_t function = 1) {
  std::string body;
  auto put16 = [&](size_t value) {
    body += static_cast<char>(value >> 8 & 0xff);
    body += static_cast<char>(value & 0xff);
  };
  put16(previous.size());
  body += previous;
  put16(predicate.size());
  body += predicate;
  const size_t total = 12 + body.size();
  std::string message;
  message += static_cast<char>(version);
  message += static_cast<char>(function);
  message += static_cast<char>(total >> 8 & 0xff);
  message += static_cast<char>(total & 0xff);
  message += '\0';                        // flags
  message += '\x07';                      // dialect
  message += "en";                        // language
  message += std::string("\x00\x03", 2);  // character encoding
  message += static_cast<char>(xid >> 8);
  message += static_cast<char>(xid & 0xff);
  return message + body;
}

// The SrvRply a client expects for the request's header and the URL.
inline std::string srvRply(const std::string& request, const std::string& url) {
  std::string reply = "\x01\x02";
  const size_t total = 20 + url.size();
  reply += static_cast<char>(total >> 8);
  reply += static_cast<char>(total & 0xff);
  reply += '\0';
  reply += request.substr(5, 7);
  reply += std::string("\x00\x00\x00\x01\x2a\x30", 6);  // error 0, one URL, lifetime 10800
  reply += static_cast<char>(url.size() >> 8);
  reply += static_cast<char>(url.size() & 0xff);
  return reply + url;
}

// Addresses that a device must not take as its own: numbers above 255, multicast, broadcast,
// loopback.
inline constexpr const char* kNoHostAddresses[] = {"300.1.1.1", "224.1.1.1", "255.255.255.255",
                                                   "127.0.0.1"};

// A request by the device's name that gives it the address.
inline std::string addressRequest(const std::string& address, uint16_t xid) {
  return srvRqst("service:x-zavps:/DEFAULT/X-ZAV-NAME ==ZAV109608,X-ZAV-IP ==" + address + "/",
                 xid);
}

// The device's URL on the test bed's model (DYR-6004, software 4.2.17) at the address.
inline std::string deviceUrl(const std::string& address) {
  return "service:x-zavps://" + address +
         ";x-zav-name=ZAV109608;x-zav-mode=prot;x-zav-ver=4.2.17;x-zav-nettype=ETHER;"
         "x-zav-swid=7;x-zav-product=DYR-6004";
}

// The XID of an SLP message ("" too short: -1).
inline int xidOf(const std::string& message) {
  if (message.size() < 12) return -1;
  return static_cast<uint8_t>(message[10]) << 8 | static_cast<uint8_t>(message[11]);
}

}  // namespace slptest
