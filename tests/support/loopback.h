// Loopback helpers of the in-process server tests: a free TCP port, a listener, a bare client
// connection and the line reader of a scripted server.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace looptest {

// A TCP connection to 127.0.0.1:port; its descriptor, -1 when it could not connect.
inline int connectLoopback(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A TCP socket listening on 127.0.0.1 at a port of the kernel's choice, which goes to *port; its
// descriptor, -1 when it could not listen.
inline int listenLoopback(int* port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 || listen(fd, 1) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  *port = ntohs(address.sin_port);
  return fd;
}

// A TCP port for a server of the test to listen on, kept from every other choice of a port for a
// minute. Closing the choice's socket would free the port for anyone: the tests run in parallel
// processes, and another one's bind to port 0 or an outgoing connection could take it before the
// server binds, so the server would fail or a client would reach another test's server. Instead a
// loopback connection to the port is closed from the port's own end first, which leaves the port
// in TIME_WAIT: the kernel gives it to no bind to port 0 and no outgoing connection then, while a
// listener with SO_REUSEADDR, as every server here sets, still binds it (the accepted end takes
// the option from the listener, and the TIME_WAIT keeps it).
inline int freePort() {
  int port = 0;
  const int listener = listenLoopback(&port);
  if (listener < 0) return 0;
  const int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const int client = connectLoopback(port);
  const int served = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (served >= 0) close(served);  // the port's end closes first and keeps the TIME_WAIT
  if (client >= 0) close(client);
  close(listener);
  return port;
}

// Seconds from start until the peer closed fd (what it sends meanwhile is read and dropped); -1
// when fd is still open limitSeconds after start. A test runs it on a thread of its own when it
// has other clients to serve meanwhile, so their time does not count.
inline double secondsUntilPeerCloses(int fd, std::chrono::steady_clock::time_point start,
                                     double limitSeconds) {
  using Seconds = std::chrono::duration<double>;
  while (Seconds(std::chrono::steady_clock::now() - start).count() < limitSeconds) {
    pollfd ready{fd, POLLIN, 0};
    char sink[4096];
    if (poll(&ready, 1, 100) > 0 && recv(fd, sink, sizeof sink, 0) <= 0)
      return Seconds(std::chrono::steady_clock::now() - start).count();
  }
  return -1;
}

// Takes one CR LF line from pending into line, receiving more from fd (20 s per wait) while none
// is complete; every byte received is also appended to transcript when given. false when the
// peer closed or went quiet first.
inline bool readCrlfLine(int fd, std::string& pending, std::string& line,
                         std::string* transcript = nullptr) {
  for (;;) {
    const size_t end = pending.find("\r\n");
    if (end != std::string::npos) {
      line = pending.substr(0, end);
      pending.erase(0, end + 2);
      return true;
    }
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, 20000) <= 0) return false;
    char chunk[4096];
    const ssize_t count = recv(fd, chunk, sizeof chunk, 0);
    if (count <= 0) return false;
    pending.append(chunk, static_cast<size_t>(count));
    if (transcript) transcript->append(chunk, static_cast<size_t>(count));
  }
}

}  // namespace looptest
