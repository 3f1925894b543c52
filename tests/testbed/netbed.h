// The network test bed (tools/testbed.sh) for tests of the socket and interface layers without
// the daemon: a device namespace whose veth end is named eth0 and a peer namespace with the other
// end (peer0), on 198.51.100.0/24 and fd42:6b76:64::/64. Code under test runs in a
// forked child that has entered the device namespace, with a mount namespace of its own (its own
// /sys, optionally its own /etc/resolv.conf), KVD_SIM=1 and a fresh KVD_ROOT. Everything the bed
// creates is removed by its destructor, also when a test fails.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

class NetBed {
 public:
  static constexpr const char* kDutIp = "198.51.100.1";
  static constexpr const char* kPeerIp = "198.51.100.2";
  static constexpr const char* kDutIp6 = "fd42:6b76:64::1";
  static constexpr const char* kPeerIp6 = "fd42:6b76:64::2";

  NetBed();
  ~NetBed();
  NetBed(const NetBed&) = delete;
  NetBed& operator=(const NetBed&) = delete;

  // Whether the namespaces and links were set up.
  bool ready() const { return ready_; }
  const std::string& dut() const { return dut_; }
  const std::string& peer() const { return peer_; }
  // The root directory of this bed (KVD_ROOT in the children).
  const std::string& root() const { return root_; }

  // Runs body in a child inside the device (or peer) namespace and waits at most timeoutSeconds;
  // true when it ended without a failed expectation. resolvConf, when given, is the content of
  // the child's /etc/resolv.conf.
  bool inDut(const std::function<void()>& body, const std::string& resolvConf = "",
             int timeoutSeconds = 60);
  bool inPeer(const std::function<void()>& body, int timeoutSeconds = 60);
  // Starts body in a background child in the peer namespace; the destructor ends it.
  pid_t spawnInPeer(const std::function<void()>& body);
  // Starts a program in the peer namespace in the background; the destructor ends it.
  pid_t spawnProgramInPeer(const std::vector<std::string>& argv);

  // A socket created in the peer namespace (usable from any process of the bed); -1 on failure.
  int peerSocket(int domain, int type, int protocol = 0) const;

  // The IPv4 addresses (with prefix length) of the calling process's namespace by their label
  // ("eth0", "eth0.5", "eth0.5:0"), as `ip -o -4 addr show` tells them.
  static std::map<std::string, std::string> ipv4ByLabel();

  // Runs a shell command; its exit status.
  static int shell(const std::string& command);
  // Runs a shell command; its standard output.
  static std::string capture(const std::string& command);

 private:
  pid_t fork(const std::string& ns, const std::string& resolvConf, const std::function<void()>& body);
  bool waitFor(pid_t pid, int timeoutSeconds);

  bool ready_ = false;
  std::string name_, dut_, peer_, root_;
  std::vector<pid_t> background_;
};
