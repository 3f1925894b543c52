// A stand-in for wpa_supplicant in end-to-end tests of the daemon. It takes the daemon's command
// line (-i IFNAME -C DIR -g GLOBAL -f DEBUGFILE; the rest is ignored), serves the control socket
// DIR/IFNAME with tests/support/fake_supplicant.h and is driven by the test over a datagram
// socket at GLOBAL:
//   "EVENT <text>"  sends <text> to the attached client; answered "OK\n" or "FAIL\n"
//   "SSID <text>"   the SSID of the BSS replies from now on (at first "lab"); "OK\n"
//   "SCAN <n>"      the scan results hold n access points from now on (at first none); "OK\n"
//   "REQUESTS"      the requests so far, one a line
// Replies on the control socket: "BSS <bssid>" a BSS record of about 3 KB (information elements
// before the SSID), "BSS <i>" the record of access point i (02:00:00:00:00:<i + 1>) while i is
// below the scan's count, else nothing, "PING" "PONG\n", "ADD_NETWORK" "0\n",
// anything else "OK\n".
// Each request is appended to DEBUGFILE. SIGTERM ends it with status 0.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "tests/support/fake_supplicant.h"

namespace {

volatile sig_atomic_t stopping = 0;

void onTerm(int) { stopping = 1; }

std::mutex ssidLock;
std::string currentSsid = "lab";
int scanCount = 0;  // guarded by ssidLock

// A BSS record with the information elements before the SSID, as the supplicant orders them.
std::string bssReply(const std::string& bssid, const std::string& ssid) {
  return "id=0\nbssid=" + bssid + "\nfreq=2437\nbeacon_int=100\ncapabilities=0x0411\nqual=0\n"
         "noise=0\nlevel=-40\ntsf=0000000000000000\nage=0\nie=" + std::string(2900, 'a') +
         "\nflags=[WPA2-PSK-CCMP][ESS]\nssid=" + ssid + "\nsnr=0\n";
}

}  // namespace

int main(int argc, char** argv) {
  std::string ifname, dir, global, debug = "/dev/null";
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string option = argv[i];
    if (option == "-i") ifname = argv[++i];
    else if (option == "-C") dir = argv[++i];
    else if (option == "-g") global = argv[++i];
    else if (option == "-f") debug = argv[++i];
  }
  if (ifname.empty() || dir.empty() || global.empty()) {
    fprintf(stderr, "fake_wpa_supplicant: -i, -C and -g are needed\n");
    return 2;
  }
  struct sigaction term {};
  term.sa_handler = onTerm;
  sigaction(SIGTERM, &term, nullptr);
  sigaction(SIGINT, &term, nullptr);
  mkdir(dir.c_str(), 0770);

  FILE* log = fopen(debug.c_str(), "a");
  std::mutex logLock;
  FakeSupplicant fake(dir + "/" + ifname, [&](const std::string& request)
                                              -> std::optional<std::string> {
    {
      std::lock_guard guard(logLock);
      if (log) {
        fprintf(log, "request: %s\n", request.c_str());
        fflush(log);
      }
    }
    if (request == "PING") return std::string("PONG\n");
    if (request == "ADD_NETWORK") return std::string("0\n");
    if (request.rfind("BSS ", 0) == 0) {
      const std::string what = request.substr(4);
      const bool index = !what.empty() && isdigit(static_cast<unsigned char>(what[0])) &&
                         what.find(':') == std::string::npos;
      if (index) {
        const int i = atoi(what.c_str());
        std::lock_guard guard(ssidLock);
        if (i >= scanCount) return std::string();
        char bssid[18];
        snprintf(bssid, sizeof bssid, "02:00:00:00:00:%02x", (i + 1) & 0xff);
        return bssReply(bssid, currentSsid);
      }
      std::lock_guard guard(ssidLock);
      return bssReply(what.substr(0, 17), currentSsid);
    }
    return std::string("OK\n");
  });
  if (!fake.ready()) {
    fprintf(stderr, "fake_wpa_supplicant: cannot bind %s/%s\n", dir.c_str(), ifname.c_str());
    return 1;
  }

  const int control = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (control < 0 || global.size() >= sizeof address.sun_path) return 1;
  memcpy(address.sun_path, global.c_str(), global.size() + 1);
  unlink(global.c_str());
  if (bind(control, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 1;

  char buffer[8192];
  while (!stopping) {
    pollfd ready = {control, POLLIN, 0};
    if (poll(&ready, 1, 200) <= 0) continue;
    sockaddr_un from{};
    socklen_t fromLength = sizeof from;
    const ssize_t got = recvfrom(control, buffer, sizeof buffer, 0,
                                 reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (got < 0) continue;
    const std::string command(buffer, static_cast<size_t>(got));
    std::string reply = "OK\n";
    if (command.rfind("EVENT ", 0) == 0) {
      if (!fake.sendEvent(command.substr(6))) reply = "FAIL\n";
    } else if (command.rfind("SSID ", 0) == 0) {
      std::lock_guard guard(ssidLock);
      currentSsid = command.substr(5);
    } else if (command.rfind("SCAN ", 0) == 0) {
      std::lock_guard guard(ssidLock);
      scanCount = std::clamp(atoi(command.c_str() + 5), 0, 255);
    } else if (command == "REQUESTS") {
      reply.clear();
      for (const std::string& request : fake.requests()) reply += request + "\n";
    } else {
      reply = "FAIL\n";
    }
    (void)sendto(control, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from),
                 fromLength);
  }
  close(control);
  unlink(global.c_str());
  if (log) fclose(log);
  return 0;
}
