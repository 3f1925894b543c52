// Talks to the fake supplicant (tests/wlan/fake_wpa_supplicant.cpp) that the daemon runs in place
// of wpa_supplicant when KVD_WPA_SUPPLICANT names it: commands go to its test socket (the -g path,
// <root>/var/wpactrl).
#pragma once

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace testbed {

// One command to the fake supplicant's test socket (its -g path); the reply, "" when none came.
inline std::string fakeCommand(const std::string& socketPath, const std::string& command) {
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  sockaddr_un own{}, peer{};
  own.sun_family = peer.sun_family = AF_UNIX;
  const std::string ownPath = socketPath + "-test";
  if (ownPath.size() >= sizeof own.sun_path) {
    close(fd);
    return "";
  }
  memcpy(own.sun_path, ownPath.c_str(), ownPath.size() + 1);
  memcpy(peer.sun_path, socketPath.c_str(), socketPath.size() + 1);
  unlink(ownPath.c_str());
  std::string reply;
  timeval timeout{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (bind(fd, reinterpret_cast<sockaddr*>(&own), sizeof own) == 0 &&
      sendto(fd, command.data(), command.size(), 0, reinterpret_cast<sockaddr*>(&peer),
             sizeof peer) == static_cast<ssize_t>(command.size())) {
    char buffer[16384];
    const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    if (got > 0) reply.assign(buffer, static_cast<size_t>(got));
  }
  close(fd);
  unlink(ownPath.c_str());
  return reply;
}

}  // namespace testbed
