// The SLP responder: client software finds the device with a Service Location Protocol version 1
// service request (SrvRqst) for "service:x-zavps:", sent by multicast or to the device, and gets
// one service reply (SrvRply) with a URL naming the device. The request's where-clause can give a
// device that has only a link-local address a new address, netmask and gateway.
//
// The parse of a request (slpParseSrvRqst) and the reply layout (slpWriteReply) are pure
// functions over bytes; the responder task adds the sockets, the device identity and the
// parameters. One thread: the task owns its sockets; the parameters are changed through the
// IPv4 set-up operations (net/ipsetup.h) and the parameter table, which hold their own locks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "net/netif.h"
#include "runtime/bytebuffer.h"
#include "runtime/netaddress.h"
#include "runtime/udp.h"

inline constexpr int kSlpPort = 427;
inline constexpr int kSlpHeaderSize = 12;
inline constexpr int kSlpReplyHeaderSize = 20;
// The longest predicate answered.
inline constexpr int kSlpMaxPredicate = 1024;
// The longest attribute name and name value read from a where-clause item.
inline constexpr int kSlpMaxAttribute = 50;
inline constexpr int kSlpMaxName = 120;
// Lifetime of the URL in a reply, in seconds.
inline constexpr int kSlpUrlLifetime = 10800;
// The service type served.
inline constexpr const char* kSlpServiceType = "service:x-zavps:";

// What the responder takes from a SrvRqst. Addresses that were absent, did not parse or (address
// and gateway) are no unicast host stay unset (the zero address).
struct SlpRequest {
  bool answerable = false;          // for our service type, with the two '/' of a where-clause
  bool hasName = false;             // an X-ZAV-NAME item was given
  char name[kSlpMaxName + 2] = {};  // its value; a value longer than kSlpMaxName keeps 121 chars
  NetAddress address;               // X-ZAV-IP
  NetAddress netmask;               // X-ZAV-IPMASK
  NetAddress gateway;               // X-ZAV-IPGATE
};

// Parses a whole SLPv1 datagram as a SrvRqst (the header's version and function are not looked
// at). Every length is checked against the bytes that arrived: a datagram shorter than its
// header, a previous-responder list or predicate reaching past its end, or a predicate longer
// than kSlpMaxPredicate gives a record that is not answerable.
SlpRequest slpParseSrvRqst(const uint8_t* bytes, size_t length);

// Whether name is the device name given: the same text in any letter case, never a part of it.
bool slpNameMatches(const SlpRequest& request, const char* deviceName);

// Writes the SrvRply for the request header (kSlpHeaderSize bytes) and the URL into out:
// version 1, function 2, the request's dialect, language, encoding and XID, error 0, one URL
// entry of lifetime kSlpUrlLifetime. Returns the reply length, or 0 when it does not fit size
// or the URL is longer than 65535 bytes.
int slpWriteReply(const uint8_t* requestHeader, const char* url, size_t urlLength, uint8_t* out,
                  size_t size);

// Formats the device's service URL for the interface address into out (bounded by size; the
// text is cut, never overrun), with ";x-limited-access" when limited. Returns the text length.
int slpServiceUrl(const NetAddress& address, bool limited, char* out, size_t size);

// The SLP task: port 427 on every address row of its interface, groups 224.0.1.22 and 224.0.0.1.
class SlpResponder : public UdpServerTask {
 public:
  explicit SlpResponder(NetInterface* iface);
  // Opens the sockets (ending the task when that fails) and answers requests until it is told
  // to quit.
  void run() override;

  NetInterface* interface() const { return iface_; }

 private:
  NetInterface* iface_;
};

// Passes a SrvRqst (version 1, function 1) to slpAnswerSrvRqst; anything else is dropped (0).
int slpHandleRequest(SlpResponder& responder, UdpSocket& socket, ByteBuffer& message,
                     const NetAddress& local);

// Answers a SrvRqst through socket to its peer, the URL carrying local (the address the request
// came in on); applies an address change the request may carry (see slp.cpp). 1 when a reply was
// sent, 0 when the request is not answered.
int slpAnswerSrvRqst(SlpResponder& responder, UdpSocket& socket, ByteBuffer& message,
                     const NetAddress& local);

// Creates and starts the SLP responder on the interface (start-up). The task id, or -1.
int startSlpResponder(NetInterface* iface);
