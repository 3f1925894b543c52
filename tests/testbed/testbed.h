// The network test bed for end-to-end tests: a device namespace with eth0 and a peer namespace
// (tools/testbed.sh), a private root directory for the daemon, and the daemon as a child process
// inside the device namespace. Everything is removed again when the objects go, also when a test
// fails.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <initializer_list>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace testbed {

// The whole content of a file ("" when it cannot be read).
std::string readFile(const std::string& path);

// Polls a condition every 20 ms for at most the given time; whether it became true.
template <typename F>
bool eventually(F&& condition, int milliseconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

// Whether namespaces can be made here (root and iproute2); tests skip otherwise.
bool available();

class Testbed {
 public:
  // Creates the namespaces under a name unique to this process and object, and a root directory
  // laid out for the given model ("" for none).
  explicit Testbed(const std::string& model = "");
  ~Testbed();
  Testbed(const Testbed&) = delete;
  Testbed& operator=(const Testbed&) = delete;

  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  // The daemon's root directory (KVD_ROOT).
  const std::string& root() const { return root_; }
  // A path under the root.
  std::string path(const std::string& absolute) const { return root_ + absolute; }

  // Writes the root's /etc/params.dat: the settings every daemon test starts from (eth0 at
  // 198.51.100.1/24, which the daemon sets itself; DHCP, BOOTP, ArpPing and NTP off), with the extra
  // parameters added or overriding them. The constructor writes it without extras for a model.
  void writeParams(const std::map<std::string, std::string>& extra = {});

  // Copies USB device descriptions of tests/fixtures/usb (such as "loopback.dev") into the
  // root's /sim/usb, where a test plugs them through the simulation's control pipe.
  void addUsbFixtures(std::initializer_list<const char*> names);

  // Runs a shell command in the device ("dut") or peer ("peer") namespace; returns its exit
  // status and, when output is given, its standard output.
  int run(const std::string& side, const std::string& command, std::string* output = nullptr);
  // Starts a shell command in the background in the device or peer namespace, its standard
  // output and error appended to logFile when one is given; its pid, or -1. The destructor ends
  // what is still running.
  pid_t spawn(const std::string& side, const std::string& command, const std::string& logFile = "");
  // Ends a command started by spawn (SIGTERM, then SIGKILL after two seconds) and reaps it;
  // its exit status as Daemon::waitExit gives it.
  int stop(pid_t pid);

 private:
  std::string name_;
  std::string root_;
  bool ok_ = false;
  std::vector<pid_t> spawned_;
};

// How long Daemon::waitExit waits for an exit unless told otherwise, in milliseconds.
inline constexpr int kExitWait = 30000;

// The daemon running in the device namespace of a test bed, its output kept in files.
class Daemon {
 public:
  explicit Daemon(Testbed& bed) : bed_(bed) {}
  ~Daemon();

  // Starts kvd with KVD_ROOT and KVD_SIM set and the extra environment; returns its pid or -1.
  // In the AddressSanitizer build the daemon runs with leak detection on (exit status 1 on a
  // leak).
  pid_t start(const std::map<std::string, std::string>& environment = {});
  // The content of the /etc/resolv.conf that the next start gives the daemon's own mount
  // namespace (the daemon's resolver reads the machine's file otherwise); "" for none.
  void setResolvConf(const std::string& content) { resolvConf_ = content; }
  // Waits until standard error (or standard output) holds the text; false after the time.
  bool waitForError(const std::string& text, int milliseconds = 10000);
  bool waitForOutput(const std::string& text, int milliseconds = 10000);
  void signal(int number);
  // Waits for the exit; returns the exit status, 128 + signal when killed, -1 after the time.
  // The default is generous: the exit waits for every thread of the daemon, and under load one
  // may wait long for the kernel's network lock, which the other tests' namespaces hold at times.
  int waitExit(int milliseconds = kExitWait);
  std::string errorText() const;
  std::string outputText() const;

 private:
  Testbed& bed_;
  pid_t pid_ = -1;
  std::string outFile_, errFile_;
  std::string resolvConf_;
};

}  // namespace testbed
