// Test helpers of the web server: a connection task over one end of a socket pair whose other
// end the test reads, and a private path root.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <regex>
#include <string>

#include "runtime/streamconnection.h"
#include "web/httpconn.h"

namespace webtest {

// An HttpConn (not started) on a StreamConnection over one end of a socket pair.
struct ConnPair {
  int peer = -1;
  std::unique_ptr<HttpConn> conn;

  ConnPair() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
    auto* stream = new StreamConnection(nullptr, nullptr, -1);
    stream->fd = fds[0];
    peer = fds[1];
    conn = std::make_unique<HttpConn>(stream, false);
    conn->head.http09 = false;
    conn->head.version = "HTTP/1.1";
    conn->head.method = kHttpGet;
  }
  ~ConnPair() {
    // No successor: the test owns the connection.
    if (conn) conn->head.keepAlive = kKeepClose;
    conn.reset();
    if (peer >= 0) close(peer);
  }
  ConnPair(const ConnPair&) = delete;
  ConnPair& operator=(const ConnPair&) = delete;

  // Everything the connection has sent so far (nothing is waited for).
  std::string received() const {
    std::string out;
    char piece[4096];
    for (;;) {
      const ssize_t n = recv(peer, piece, sizeof piece, MSG_DONTWAIT);
      if (n <= 0) break;
      out.append(piece, static_cast<size_t>(n));
    }
    return out;
  }
};

// The response with the date of every Date and Last-Modified line replaced by "D".
inline std::string undated(const std::string& response) {
  static const std::regex date("(Date|Last-Modified): [A-Z][a-z][a-z], \\d\\d [A-Z][a-z][a-z] "
                               "\\d{4} \\d\\d:\\d\\d:\\d\\d GMT\r\n");
  return std::regex_replace(response, date, "$1: D\r\n");
}

}  // namespace webtest
