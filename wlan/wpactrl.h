// The supplicant's control protocol: one request and its reply datagram over a UNIX datagram
// socket, and the WLan task ("WLan"), which stays ATTACHed to the control socket and reacts to
// the supplicant's events (LED, DHCP restart, WPS completion, the scan list).
#pragma once

#include <atomic>
#include <cstddef>

#include "runtime/connection.h"
#include "runtime/task.h"

// The largest reply or event datagram the supplicant sends.
inline constexpr size_t kWpaReplyMax = 4096;

// Opens a UNIX datagram socket of its own name in connection and connects it to the control
// socket of "wlan0" (wireless) or "eth0", up to attempts tries 1 s apart (messages of the owner
// task are served meanwhile). 0, or -1 when it could not.
int openWpaControl(Connection& connection, bool wireless, int attempts);

// One request: waits up to 100 ticks until the socket is writable, writes the request bytes (no
// NUL), waits up to 400 ticks for the reply and reads one datagram of at most replySize bytes
// (not terminated). The bytes read; -1 when the socket does not become writable or the write is
// short; -ENOENT when no reply came in time.
int wpaCtrlRequest(Connection& connection, const char* request, size_t length, char* reply,
                   size_t replySize);
// A request whose reply must be exactly "OK\n": 0 then, else -1.
int expectOk(Connection& connection, const char* request, size_t length);

// The WPS state: 0 idle, 1 WPS started, 2 credential received.
extern std::atomic<int> wpsState;

class WLan : public Task {
 public:
  // wireless: the control socket of "wlan0", else of "eth0".
  explicit WLan(bool wireless);
  ~WLan() override;
  void run() override;

  bool wireless() const { return wireless_; }

 private:
  bool wireless_;
};
