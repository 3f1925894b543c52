// The NTP client: the task "NTP" sets the system clock from an SNTP server and the process time
// zone (TZ) from ntp_tzone, at once, periodically and after every network change. With ntp off or
// no server it only waits, and leaves TZ alone.
//
// TZ is set once in main before any task runs; afterwards only this client writes it, always by
// overwriting the existing variable under one lock, so the environment array is never
// reallocated under threads that read it.
#pragma once

#include <sys/time.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "net/netif.h"
#include "runtime/task.h"
#include "runtime/udp.h"

// Sets TZ before the first task starts: the inherited value, or ":/etc/localtime" (the C
// library's default) when there is none. Later only the NTP client overwrites it.
void initProcessTimeZone();

// Creates and starts the client on the interface. The task id, or -1.
int startNtpClient(NetInterface* iface);

// The TZ value of the C library's default zone, set when no zone row is selected.
inline constexpr const char* kDefaultTimeZone = ":/etc/localtime";

// Size of an SNTP request and of a reply.
inline constexpr int kNtpPacketSize = 48;

// The POSIX TZ text of one ntp_tzone row: key such as "CET/CEST (EU)", extra such as
// "UTC+1:00 EU" (the offset, then the name of the daylight-saving rule). Returns "" for a row
// that names no zone (null or empty key or extra, a group row "optgroup"). Standard or daylight
// names shorter than three characters are quoted with their offset ("<CT+8>-8"), as the C
// library refuses shorter names.
std::string ntpTimeZoneText(const char* key, const char* extra);

// Writes the SNTP client request (version 1, mode 3, poll 4) into out.
void buildNtpRequest(uint8_t out[kNtpPacketSize]);

// Checks a datagram as the reply of an SNTP server: exactly 48 bytes, mode 4 (server) or 5
// (broadcast), stratum 1..15, leap indicator not 3 (clock not synchronised), transmit seconds
// not 0.
// Returns 1 with the transmit time's seconds as Unix time (a 32-bit sum with 2085978496, the
// fraction dropped) in *seconds, else 0.
[[nodiscard]] int parseNtpReply(const uint8_t* data, int length, uint32_t* seconds);

// Sets TZ to text (the default zone for "") and calls tzset(), both under the time-zone lock.
// A failing setenv prints "setenv(TZ,<text>): <error>" to standard error. 1/0.
int setProcessTimeZone(const std::string& text);

class NtpClient : public Task {
 public:
  // The task "NTP" on the interface (untagged), with a synchronisation due at once.
  explicit NtpClient(NetInterface* iface);
  ~NtpClient() override;

  // Synchronises at once, then every ntp_update seconds after a success or 15 s after a failure,
  // and anew (time zone included) after every network change.
  void run() override;
  // 0x4000 makes a resynchronisation due. Returns the flags unchanged.
  uint32_t handleMessage(const TaskMessage& message) override;

  // One synchronisation: resolve ntp_server, send the request, wait for the reply, set the
  // clock. 1 when the clock was set from a reply, else 0 (also with ntp off or no server).
  int sync();
  // Sets the system clock to time and moves the task start times and the DHCP lease start by
  // the jump of the tick clock meanwhile. 0, or -1 when the clock could not be set.
  int setClock();

  // Seconds of the time taken from the last reply.
  const timeval& lastTime() const { return time_; }

 private:
  std::atomic<bool> resync_{true};
  UdpSocket connection_;
  uint8_t request_[kNtpPacketSize] = {};
  timeval time_{};
  int replyTimeout_ = 0;  // ticks; 0 counts as 1000 (10 s)
};
