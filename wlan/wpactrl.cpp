/*
 * Speaks the supplicant's datagram control protocol for the rest of the WLAN code. openWpaControl
 * connects a datagram socket to the per-interface control path, and wpaCtrlRequest sends one
 * request and reads one reply within a deadline counted in ticks. The WLan task keeps one attached
 * connection of its own. Events that arrive while it waits for a reply are parked in aside_ and
 * dispatched afterwards, each to every handler whose prefix matches. wpsState is shared with the
 * WPS code through its atomic value.
 */
#include "wlan/wpactrl.h"

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include "net/netif.h"
#include "params/table.h"
#include "platform/paths.h"
#include "runtime/netaddress.h"
#include "runtime/tick.h"
#include "wlan/supplicant.h"
#include "wlan/wlan.h"
#include "wlan/wlaninfo.h"
#include "wlan/wps.h"

// 2 means a WPS run is waiting for its connection, which onConnected then completes; a WPS timeout
// or failure resets it to 0.
std::atomic<int> wpsState{0};

namespace {

// Ticks of 10 ms, as pauseTicks converts them: 1 s to become writable, 4 s for a reply, 2 s for
// each event wait.
constexpr int64_t kWriteTicks = 100;
constexpr int64_t kReplyTicks = 400;
constexpr int64_t kEventWaitTicks = 200;

// Waits the whole number of ticks, serving the task's messages (messages that end a wait early
// do not shorten it); a plain sleep outside a task.
void pauseTicks(Task* task, int64_t ticks) {
  if (!task) {
    usleep(static_cast<useconds_t>(ticks) * 10000);
    return;
  }
  task->waitOut(ticks);
}

// Waits until the connection is readable, at most ticks: 1 readable, 0 timed out, -1 failed.
// A network-changed message does not end the wait.
int awaitReadable(Connection& connection, int64_t ticks) {
  const int64_t deadline = tickCount() + ticks;
  // left is recomputed from the deadline, so a wait4read that returns early with neither an error
  // nor a timeout is resumed for the time that remains.
  for (int64_t left = ticks; left > 0; left = deadline - tickCount()) {
    int error = 0;
    if (connection.wait4read(left, &error, true) == 1) return 1;
    if (error == kErrTimeout) return 0;
    if (error < 0) return -1;
  }
  return 0;
}

int sendRequest(Connection& connection, const char* request, size_t length) {
  int error = 0;
  if (connection.wait4write(kWriteTicks, &error, true) != 1) return -1;
  // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; a short send counts as failure.
  const ssize_t sent = send(connection.fd, request, length, MSG_NOSIGNAL | MSG_DONTWAIT);
  return sent == static_cast<ssize_t>(length) ? 0 : -1;
}

// Reads the reply datagram within kReplyTicks. With aside, datagrams that begin with '<' are
// events, not the reply: they are kept there (up to kWpaAsideMax) and the wait goes on.
int receiveReply(Connection& connection, char* reply, size_t replySize,
                 std::deque<std::string>* aside) {
  // The deadline covers the whole exchange, so events set aside still use up the 4 s.
  const int64_t deadline = tickCount() + kReplyTicks;
  for (;;) {
    const int64_t left = deadline - tickCount();
    if (left <= 0 || awaitReadable(connection, left) != 1) return -ENOENT;
    const ssize_t got = recv(connection.fd, reply, replySize, MSG_DONTWAIT);
    if (got < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return -ENOENT;
    }
    if (aside && got > 0 && reply[0] == '<') {
      // Events beyond kWpaAsideMax are dropped; an empty datagram is returned as a reply of length
      // 0.
      if (aside->size() < kWpaAsideMax) aside->emplace_back(reply, static_cast<size_t>(got));
      continue;
    }
    return static_cast<int>(got);
  }
}

// What follows the first marker within the length of the text; empty without the marker.
std::string_view textAfter(const char* text, size_t length, std::string_view marker) {
  if (!text) return {};
  const std::string_view whole(text, length);
  const size_t at = whole.find(marker);
  return at == std::string_view::npos ? std::string_view() : whole.substr(at + marker.size());
}

void onScanResults(const char*, size_t, void*) { refreshScanList(); }

void onConnectedEvent(const char* text, size_t length, void* wlan) {
  static_cast<WLan*>(wlan)->onConnected(text, length);
}

void onDisconnected(const char*, size_t, void*) { setWlanLed(0); }

void onCredential(const char* text, size_t length, void*) { wpsCredentialEvent(text, length); }

// WPS-TIMEOUT and WPS-FAIL.
void onWpsEnded(const char*, size_t, void*) {
  setWlanLed(0);
  wpsState.store(0);
}

}  // namespace

std::string wpaControlPath(bool wireless) {
  return platform::kvdPath(std::string(kWpaCtrlDir) + (wireless ? "/wlan0" : "/eth0"));
}

int openWpaControl(Connection& connection, bool wireless, int attempts) {
  if (!openUnixDatagram(connection, nullptr)) return -1;
  const std::string path = wpaControlPath(wireless);
  for (int attempt = 0; attempt < attempts; ++attempt) {
    if (connection.connectUnix(path.c_str())) return 0;
    // One second between attempts and no pause after the last; with attempts 0, nothing is tried
    // and -1 is returned.
    if (attempt + 1 < attempts) pauseTicks(connection.owner, 100);
  }
  connection.close();
  return -1;
}

int wpaCtrlRequest(Connection& connection, const char* request, size_t length, char* reply,
                   size_t replySize) {
  if (sendRequest(connection, request, length) != 0) return -1;
  return receiveReply(connection, reply, replySize, nullptr);
}

int expectOk(Connection& connection, const char* request, size_t length) {
  char reply[32];
  const int got = wpaCtrlRequest(connection, request, length, reply, sizeof reply);
  // Only the exact 3-byte reply counts: "OK" without LF, or followed by more text, gives -1.
  return got == 3 && memcmp(reply, "OK\n", 3) == 0 ? 0 : -1;
}

size_t bssRequestOfEvent(const char* text, size_t length, char out[23]) {
  out[0] = '\0';
  std::string_view rest = textAfter(text, length, "Connection to ");
  // A BSSID is 17 characters, so fewer after the marker means no request.
  if (rest.size() < 17) return 0;
  // "BSS " and 18 characters: a BSSID and the blank after it.
  rest = rest.substr(0, 18);
  memcpy(out, "BSS ", 4);
  memcpy(out + 4, rest.data(), rest.size());
  out[4 + rest.size()] = '\0';
  return 4 + rest.size();
}

size_t ssidOfBssReply(const char* reply, size_t length, char* out) {
  out[0] = '\0';
  std::string_view value = textAfter(reply, length, "\nssid=");
  // For a value with no line end, find_first_of gives npos and min cuts it at kWpaSsidMax, so out
  // must hold kWpaSsidMax + 1 bytes; the leading LF in the marker means an ssid key on the first
  // line is not found.
  value = value.substr(0, std::min(value.find_first_of("\r\n"), kWpaSsidMax));
  if (!value.empty()) memcpy(out, value.data(), value.size());
  out[value.size()] = '\0';
  return value.size();
}

WLan::WLan(bool wireless) : Task("WLan"), wireless_(wireless) {}

WLan::~WLan() {
  while (Handler* handler = handlers_) {
    handlers_ = handler->next;
    delete handler;
  }
  delete connection_;
}

int WLan::addEventHandler(const char* prefix, WpaEventFn callback, void* argument) {
  // Handlers are prepended, so dispatch runs them newest first; a null prefix becomes "", which
  // matches every event.
  auto* handler = new (std::nothrow) Handler{handlers_, prefix ? prefix : "", callback, argument};
  if (!handler) return -1;
  handlers_ = handler;
  return 0;
}

int WLan::dispatchEvent(const char* text, size_t length) {
  int called = 0;
  for (Handler* handler = handlers_; handler; handler = handler->next) {
    const std::string& prefix = handler->prefix;
    // A text shorter than the prefix never matches.
    if (length < prefix.size() || memcmp(text, prefix.data(), prefix.size()) != 0) continue;
    handler->callback(text, length, handler->argument);
    ++called;
  }
  return called;
}

int WLan::attachedRequest(const char* request, size_t length, char* reply, size_t replySize) {
  if (!connection_ || sendRequest(*connection_, request, length) != 0) return -1;
  // Events that arrive before the reply go to aside_ instead of being lost.
  return receiveReply(*connection_, reply, replySize, &aside_);
}

void WLan::dispatchWithAside(const char* text, size_t length) {
  dispatchEvent(text, length);
  // Handlers can issue attachedRequest, as onConnected does, so events parked while they ran are
  // dispatched after the first event.
  while (!aside_.empty()) {
    const std::string event = std::move(aside_.front());
    aside_.pop_front();
    dispatchEvent(event.c_str(), event.size());
  }
}

void WLan::onConnected(const char* text, size_t length) {
  TaskMessage up{};
  up.flags = kMsgWlanUp;
  // Bootp is told of the link before any reply from the supplicant is awaited.
  sendToTaskByName("Bootp", up);

  // Also on wired 802.1X, where wlan0 does not exist and the announcement fails.
  NetAddress address;
  if (address.fromText(paramTable().textOf("ip_addr").c_str())) sendGratuitousArp("wlan0", address);

  char ssid[kWpaSsidMax + 1] = "";
  char request[23];
  const size_t requestLength = bssRequestOfEvent(text, length, request);
  // Without a BSSID in the event, the SSID stays empty and prints as "Connected to ".
  if (requestLength > 0) {
    std::unique_ptr<char[]> reply(new (std::nothrow) char[kWpaReplyMax]);
    const int got =
        reply ? attachedRequest(request, requestLength, reply.get(), kWpaReplyMax) : -1;
    if (got > 0) ssidOfBssReply(reply.get(), static_cast<size_t>(got), ssid);
  }
  printf("Connected to %s\n", ssid);
  fflush(stdout);

  if (wpsState.load() == 2) {
    completeWps(ssid);
    wpsState.store(0);
  }

  // With wifi_name "home" and a link to "home" in infrastructure mode, the LED is set to 2; a
  // different SSID turns it off.
  if (paramTable().textOf("wifi_name") != ssid) {
    setWlanLed(0);
  } else if (paramTable().textOf("wifi_mode") == "adhoc") {
    setWlanLed(1);
  } else {
    setWlanLed(2);
    // Joined the configured network: the button need not start WPS again (saved with the next
    // change that is saved).
    if (Param* button = paramTable().find("btn_wps_pbc"); button && button->isOn())
      button->setInt(0);
  }
}

void WLan::run() {
  connection_ = new (std::nothrow) Connection(this, nullptr, -1);
  // Without the control socket, the task ends here and no event is ever handled.
  if (!connection_ || openWpaControl(*connection_, wireless_, kWpaAttachAttempts) != 0) return;
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[kWpaReplyMax + 1]);
  if (!buffer) return;

  static constexpr std::string_view kAttach = "ATTACH";
  (void)wpaCtrlRequest(*connection_, kAttach.data(), kAttach.size(), buffer.get(), kWpaReplyMax);
  addEventHandler("<3>CTRL-EVENT-SCAN-RESULTS", onScanResults, nullptr);
  addEventHandler("<3>CTRL-EVENT-CONNECTED", onConnectedEvent, this);
  addEventHandler("<3>CTRL-EVENT-DISCONNECTED", onDisconnected, nullptr);
  addEventHandler("<3>WPS-CRED-RECEIVED", onCredential, nullptr);
  addEventHandler("<3>WPS-TIMEOUT", onWpsEnded, nullptr);
  addEventHandler("<3>WPS-FAIL", onWpsEnded, nullptr);
  // The credential comes to us as an event: the supplicant also keeps using it itself.
  static constexpr std::string_view kCredentials = "SET wps_cred_processing 2";
  (void)attachedRequest(kCredentials.data(), kCredentials.size(), buffer.get(), kWpaReplyMax);

  for (;;) {
    // Events parked by a request are handled before the next wait.
    while (!aside_.empty()) {
      const std::string event = std::move(aside_.front());
      aside_.pop_front();
      dispatchWithAside(event.c_str(), event.size());
    }
    int error = 0;
    if (connection_->wait4read(kEventWaitTicks, &error, true) != 1) {
      // A dead socket is waited on, without spinning.
      if (error < 0 && error != kErrTimeout) pauseTicks(this, 100);
      continue;
    }
    const ssize_t got = recv(connection_->fd, buffer.get(), kWpaReplyMax, MSG_DONTWAIT);
    if (got <= 0) {
      // A failed receive also pauses 1 s; EAGAIN and EINTR retry at once.
      if (got < 0 && errno != EAGAIN && errno != EINTR) pauseTicks(this, 100);
      continue;
    }
    // The buffer has kWpaReplyMax + 1 bytes, so the terminator fits after the longest receive.
    buffer[got] = '\0';
    dispatchWithAside(buffer.get(), static_cast<size_t>(got));
  }
}
