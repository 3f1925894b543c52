#include "wlan/wpactrl.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/paths.h"
#include "runtime/tick.h"

std::atomic<int> wpsState{0};

namespace {

// Waits the ticks; a task serves its messages meanwhile (a quit ends it there).
void pause(int64_t ticks) {
  Task* task = currentTask();
  if (!task) {
    usleep(static_cast<useconds_t>(ticks) * 10000);
    return;
  }
  const int64_t deadline = tickCount() + ticks;
  for (int64_t now = tickCount(); now < deadline; now = tickCount()) task->wait(deadline - now, -1);
}

}  // namespace

int openWpaControl(Connection& connection, bool wireless, int attempts) {
  if (!openUnixDatagram(connection, nullptr)) return -1;
  const std::string path = platform::kvdPath(wireless ? "/var/wifi/wlan0" : "/var/wifi/eth0");
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    if (connection.connectUnix(path.c_str())) return 0;
    if (attempt < attempts) pause(100);
  }
  connection.close();
  return -1;
}

int wpaCtrlRequest(Connection& connection, const char* request, size_t length, char* reply,
                   size_t replySize) {
  int error = 0;
  if (!connection.wait4write(100, &error, true)) return -1;
  if (send(connection.fd, request, length, MSG_NOSIGNAL) != static_cast<ssize_t>(length)) return -1;
  if (!connection.wait4read(400, &error, true)) return -ENOENT;
  const ssize_t n = recv(connection.fd, reply, replySize, MSG_DONTWAIT);
  return n < 0 ? -ENOENT : static_cast<int>(n);
}

int expectOk(Connection& connection, const char* request, size_t length) {
  char reply[32];
  const int n = wpaCtrlRequest(connection, request, length, reply, sizeof reply);
  return n == 3 && memcmp(reply, "OK\n", 3) == 0 ? 0 : -1;
}

WLan::WLan(bool wireless) : Task("WLan"), wireless_(wireless) {}

WLan::~WLan() = default;

void WLan::run() {}
