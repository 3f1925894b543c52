#include "wlan/wpactrl.h"

#include <errno.h>
#include <sys/socket.h>

#include <cstring>

#include "platform/paths.h"

std::atomic<int> wpsState{0};

namespace {

constexpr int64_t kWritableTicks = 100;
constexpr int64_t kReplyTicks = 400;
constexpr int64_t kRetryTicks = 100;

}  // namespace

int openWpaControl(Connection& connection, bool wireless, int attempts) {
  if (!openUnixDatagram(connection, nullptr)) return -1;
  const std::string path = platform::kvdPath(wireless ? "/var/wifi/wlan0" : "/var/wifi/eth0");
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    if (connection.connectUnix(path.c_str())) return 0;
    if (attempt < attempts && connection.owner) connection.owner->wait(kRetryTicks, -1);
  }
  connection.close();
  return -1;
}

int wpaCtrlRequest(Connection& connection, const char* request, size_t length, char* reply,
                   size_t replySize) {
  int error = 0;
  if (!connection.wait4write(kWritableTicks, &error, true)) return -1;
  const ssize_t sent = send(connection.fd, request, length, MSG_NOSIGNAL);
  if (sent < 0 || static_cast<size_t>(sent) != length) return -1;
  if (!connection.wait4read(kReplyTicks, &error, true)) return -ENOENT;
  const ssize_t got = recv(connection.fd, reply, replySize, 0);
  return got < 0 ? -ENOENT : static_cast<int>(got);
}

int expectOk(Connection& connection, const char* request, size_t length) {
  char reply[32];
  const int n = wpaCtrlRequest(connection, request, length, reply, sizeof reply);
  return n == 3 && memcmp(reply, "OK\n", 3) == 0 ? 0 : -1;
}

WLan::WLan(bool wireless) : Task("WLan"), wireless_(wireless) {}

WLan::~WLan() = default;

void WLan::run() {}
