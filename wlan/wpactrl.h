// The supplicant's control protocol: one request and its reply datagram over a UNIX datagram
// socket, and the WLan task ("WLan"), which stays ATTACHed to the control socket and reacts to
// the supplicant's events (LED, DHCP restart, WPS completion, the scan list).
//
// Threads: every WLAN task opens a control connection of its own; only the WLan task's one is
// attached, so events reach no other connection. The handler list and the events set aside
// belong to the WLan task's thread alone and take no lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <string>

#include "runtime/connection.h"
#include "runtime/task.h"

// The largest reply or event datagram the supplicant sends.
inline constexpr size_t kWpaReplyMax = 4096;
// Connection attempts of the WLan task, 1 s apart.
inline constexpr int kWpaAttachAttempts = 10;
// The longest SSID taken from a BSS reply.
inline constexpr size_t kWpaSsidMax = 99;
// Events set aside while a request on the attached connection waits for its reply; more are
// dropped.
inline constexpr size_t kWpaAsideMax = 64;

// The control socket of "wlan0" (wireless) or "eth0" under the path root.
std::string wpaControlPath(bool wireless);

// Opens a UNIX datagram socket of its own name in connection and connects it to the control
// socket of "wlan0" (wireless) or "eth0", up to attempts tries 1 s apart (messages of the owner
// task are served meanwhile). 0, or -1 when it could not (the socket is closed then).
int openWpaControl(Connection& connection, bool wireless, int attempts);

// One request: waits up to 100 ticks until the socket is writable, writes the request bytes (no
// NUL), waits up to 400 ticks for the reply and reads one datagram of at most replySize bytes
// (not terminated). The bytes read; -1 when the socket does not become writable or the write is
// short; -ENOENT when no reply came in time.
int wpaCtrlRequest(Connection& connection, const char* request, size_t length, char* reply,
                   size_t replySize);
// A request whose reply must be exactly "OK\n": 0 then, else -1.
int expectOk(Connection& connection, const char* request, size_t length);

// The BSS request for a connected event ("... Connection to <bssid> ..."): "BSS " and what
// follows "Connection to " within length, cut to 22 characters, into out (23 bytes). Its length;
// 0 when fewer than 17 characters follow or the text is missing.
size_t bssRequestOfEvent(const char* text, size_t length, char out[23]);
// The SSID of a BSS reply: the text after "\nssid=" up to CR, LF or the end of the reply, at most
// kWpaSsidMax bytes, into out (kWpaSsidMax + 1 bytes, terminated). Its length; 0 without one.
size_t ssidOfBssReply(const char* reply, size_t length, char* out);

// The WPS state: 0 idle, 1 WPS started, 2 credential received.
extern std::atomic<int> wpsState;

// An event callback: the event's text (terminated) with its length and the handler's argument.
using WpaEventFn = void (*)(const char* text, size_t length, void* argument);

class WLan : public Task {
 public:
  // wireless: the control socket of "wlan0", else of "eth0".
  explicit WLan(bool wireless);
  ~WLan() override;
  // Connects and attaches (the task ends after kWpaAttachAttempts failed attempts), asks for
  // the WPS credential events, registers the event handlers and dispatches every event.
  void run() override;

  bool wireless() const { return wireless_; }

  // Puts a handler at the head of the list (newest first); -1 when memory runs out, else 0.
  int addEventHandler(const char* prefix, WpaEventFn callback, void* argument);
  // Calls, in list order, every handler whose prefix begins the text; how many were called.
  int dispatchEvent(const char* text, size_t length);

  // The connected event: DHCP restart, gratuitous ARP, the SSID of the access point, WPS
  // completion and the WLAN LED.
  void onConnected(const char* text, size_t length);

 private:
  struct Handler {
    Handler* next;
    std::string prefix;
    WpaEventFn callback;
    void* argument;
  };

  // wpaCtrlRequest on the attached connection: events that arrive before the reply are set
  // aside, to be dispatched after the event being handled.
  int attachedRequest(const char* request, size_t length, char* reply, size_t replySize);
  // Dispatches one received datagram, then the events set aside meanwhile.
  void dispatchWithAside(const char* text, size_t length);

  bool wireless_;
  Connection* connection_ = nullptr;
  Handler* handlers_ = nullptr;
  std::deque<std::string> aside_;
};
