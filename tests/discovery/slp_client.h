// An SLP client in the peer namespace of a test bed, and tshark's reading of a capture there.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "netbed.h"
#include "tests/discovery/slp_support.h"
#include "tests/testbed/capture.h"

namespace slptest {

// An SLP client in the peer namespace of a test bed: one UDP socket that sends requests to the
// device's address or to a group (out of peer0: the peer has no multicast route) and receives
// the replies.
class Client {
 public:
  explicit Client(const std::string& peerNamespace)
      : fd_(testbed::socketIn(peerNamespace, AF_INET, SOCK_DGRAM)) {
    in_addr out{};
    inet_pton(AF_INET, NetBed::kPeerIp, &out);
    setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof out);
  }
  ~Client() { close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool ok() const { return fd_ >= 0; }
  bool send(const std::string& message, const char* to, int port = 427) {
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, to, &target.sin_addr);
    return sendto(fd_, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&target),
                  sizeof target) == static_cast<ssize_t>(message.size());
  }
  // The next datagram within ms, "" when none came. Late second replies to a request that ask
  // sent more than once are skipped.
  std::string receive(int ms) {
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, ms) != 1) return "";
      char buffer[4096];
      const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return "";
      std::string datagram(buffer, static_cast<size_t>(n));
      if (xidOf(datagram) < 0 || xidOf(datagram) != repeated_) return datagram;
    }
  }
  // Sends the request until a reply comes (the responder may still be opening its sockets, or
  // re-opening them after a network change); the reply, "" after about seconds.
  std::string ask(const std::string& message, const char* to, int seconds = 5) {
    for (int i = 0; i < seconds * 4; ++i) {
      if (!send(message, to)) return "";
      const std::string reply = receive(250);
      if (reply.empty()) continue;
      if (i > 0) repeated_ = xidOf(message);  // from now on its further replies are late ones
      return reply;
    }
    return "";
  }

 private:
  int fd_;
  int repeated_ = -1;  // XID of the latest request that ask sent more than once
};

// tshark's decode of the SrvRply frames of a pcap file: one line each, "XID error lifetime URL"
// (the replies to a request sent more than once appear once).
// malformed gets the frames of replies that tshark finds malformed or marks with an error.
inline std::string tsharkReplies(const std::string& pcap, std::string* malformed) {
  const std::string read = "tshark -n -r " + pcap + " ";
  *malformed = NetBed::capture(read +
                               "-Y 'srvloc.function == 2 && (_ws.malformed || "
                               "_ws.expert.severity >= error)' 2>/dev/null");
  return NetBed::capture(read +
                         "-Y 'srvloc.function == 2' -T fields -E separator=' ' "
                         "-e srvloc.transaction_id -e srvloc.err -e srvloc.url.lifetime "
                         "-e srvloc.url.url 2>/dev/null | uniq");
}

}  // namespace slptest
