// SysLog: the remote syslog client. At most one instance runs, reachable through sysLog(); it
// announces the daemon to the server of its settings (syslog, syslog_ipa, syslog_upo) with an
// alive line when it connects and a stopped line when it stops, one UDP datagram per line:
//   "<133>" strftime("%h %e %T ") "%s %18s[%4d]:%3d:%7u.%02u| %s"
// with the device address (ip_addr), source file and line, task id, uptime and the text.
#pragma once

#include <pthread.h>

#include <atomic>
#include <string>

#include "runtime/netaddress.h"
#include "runtime/netifbase.h"
#include "runtime/udp.h"

// What the syslog client needs of the configuration and the product, as one record. The daemon
// installs a source that fills it from the parameters and the product identity; until then (and
// in tests without a source) the defaults hold: no client starts.
struct SysLogSettings {
  bool on = false;              // syslog
  std::string server;           // syslog_ipa, as text
  int port = 514;               // syslog_upo
  std::string deviceAddress;    // ip_addr, as text: every line carries it
  int life = 0;                 // life, the alive line's run counter
  std::string productName;      // the product's default name
  unsigned version = 0, release = 0, subrelease = 0;  // the software version
};

// Installs the function that fills the record (nullptr: defaults). Read at every start and line.
void setSysLogSettingsSource(void (*fill)(SysLogSettings& out));
// The current settings: the source's, or the defaults.
SysLogSettings sysLogSettings();

// What the alive line tells about this run; main sets it once before the client starts.
struct SysLogRunInfo {
  int kickOff = -1;       // the KickOff start counter
  int crashes = 0;        // the crash counter
  bool cleanStop = true;  // the previous run ended through the orderly exit
};

// Stores the run information for the alive lines of later connects.
void setSysLogRunInfo(const SysLogRunInfo& info);
// The run information stored last (the defaults until main sets it); the trap sender reads the
// KickOff start counter from it.
SysLogRunInfo sysLogRunInfo();

class SysLog {
 public:
  // Starts the client when none runs, it is on and its server is an address: creates the
  // instance on the interface (nullptr: the one of the previous start), publishes it and
  // connects; a failed connect removes it again. A running client is reported and left alone.
  // Returns 0.
  static int start(NetInterfaceBase* iface = nullptr);

  // Opens the UDP socket connected to server:port; on success releases the lock held since
  // start, becomes alive and sends the alive line. 1/0 (the socket closed on failure).
  int connect(const NetAddress& server, int port);
  // Sends one line with the text, marked with the source position. Returns the send result; 0
  // when the client is not alive or its lock cannot be had (reported, the line dropped).
  int write(const char* file, int line, const char* text);
  // Takes the line lock: 1, or 0 when another thread of this process holds it (reported as a
  // recursive deadlock, since the holder is recorded by process id).
  int lock();
  // Sends the stopped line and ends the alive state: 1; 0 when it was not alive.
  int stop();

  // Lines sent successfully.
  int sent() const { return sent_; }
  // Whether the client is connected and not yet stopped.
  bool alive() const { return alive_.load(); }

  UdpSocket connection;  // connected to the server; no owner task

 private:
  explicit SysLog(NetInterfaceBase* iface);
  ~SysLog();
  SysLog(const SysLog&) = delete;
  SysLog& operator=(const SysLog&) = delete;

  // Reports a line that is not sent; 0.
  int skip(const char* file, int line) const;

  friend void stopSysLog();
  friend void restartSysLog(const char* paramName);

  pthread_mutex_t mutex_;
  char line_[1024];
  int sent_ = 0;  // guarded by mutex_
  std::atomic<bool> alive_{false};
  std::atomic<int> holder_{0};  // process id of the lock's holder, 0 when none
};

// The running client, nullptr when none.
SysLog* sysLog();
// The exit step of main: stops the running client, frees it when the stop succeeded, and clears
// the global pointer in any case.
void stopSysLog();
// The parameter hook after a change of syslog, syslog_ipa or syslog_upo (paramName, for the
// report): reports the restart, stops and frees the running client, and starts a new one from
// the current settings.
void restartSysLog(const char* paramName);
