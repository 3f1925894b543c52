// Fixture of the end-to-end tests of the daemon's USB server: a test bed for the demo model with
// a TLS certificate, the daemon started in the device namespace where it gives eth0 the address
// 198.51.100.1/24 of the bed's params.dat (the peer has 198.51.100.2), devices plugged through
// the USB simulation's control pipe, and code run in the peer namespace.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "testbed.h"
#include "tests/support/tlstesting.h"

namespace usbe2e {

// The device's address on eth0.
inline constexpr const char* kDut = "198.51.100.1";

class UsbDaemonTest : public ::testing::Test {
 protected:
  // Skips without root and namespaces; else makes the bed and installs the certificate. A
  // derived SetUp goes on only when neither skipped nor failed.
  void SetUp() override {
    if (!testbed::available()) GTEST_SKIP() << "needs root and network namespaces";
    signal(SIGPIPE, SIG_IGN);
    bed_ = std::make_unique<testbed::Testbed>(model_);
    ASSERT_TRUE(bed_->ok());
    tlstest::installPair(bed_->root(), 0, "kvd-e2e");
  }

  void TearDown() override {
    if (daemon_) stopDaemon();
  }

  // Starts the daemon and waits until it has set its address on eth0.
  void bootDaemon() {
    daemon_ = std::make_unique<testbed::Daemon>(*bed_);
    pid_ = daemon_->start();
    ASSERT_GT(pid_, 0);
    ASSERT_TRUE(daemon_->waitForError("Master running on eth0", 20000)) << daemon_->errorText();
    ASSERT_TRUE(testbed::eventually(
        [&] {
          std::string out;
          bed_->run("dut", "ip -o -4 addr show dev eth0", &out);
          return out.find(std::string(kDut) + "/24") != std::string::npos;
        },
        10000))
        << daemon_->errorText();
  }

  // Ends the daemon with SIGTERM and expects a clean exit.
  void stopDaemon() {
    daemon_->signal(SIGTERM);
    EXPECT_EQ(daemon_->waitExit(), 0) << daemon_->errorText();
    daemon_.reset();
  }

  // Writes a plug command for the device fixture into the simulator's control pipe; whether it
  // was written.
  bool plug(const std::string& device) {
    const std::string control = bed_->path("/sim/usb/control");
    int fd = -1;
    testbed::eventually(
        [&] { return (fd = open(control.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; },
        10000);
    if (fd < 0) return false;
    const std::string line = "plug " + device + "\n";
    const bool written = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    close(fd);
    return written;
  }

  // Runs body in a thread that has entered the peer namespace: its sockets are the peer's.
  template <typename F>
  void inPeer(F&& body) {
    std::thread thread([&] {
      const std::string path = "/run/netns/" + bed_->name() + "-peer";
      const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0) << path;
      ASSERT_EQ(setns(fd, CLONE_NEWNET), 0);
      close(fd);
      body();
    });
    thread.join();
  }

  // curl in the peer namespace (silent, at most 20 s) with the arguments; its standard output.
  std::string curlPeer(const std::string& arguments) {
    std::string out;
    bed_->run("peer", "curl -s --max-time 20 " + arguments, &out);
    return out;
  }

  // Waits (at most 10 s) until the web server answers the login page; whether it did.
  bool waitForWeb() {
    return testbed::eventually(
        [&] {
          return curlPeer("-o /dev/null -w '%{http_code}' http://" + std::string(kDut) +
                          "/index.html") == "200";
        },
        10000);
  }

  // Logs in at the device's address as the account with the empty password; the cookie text
  // "SessKey=...", "" when refused.
  std::string logInAs(const std::string& name, const std::string& address = kDut) {
    const std::string answer = curlPeer("-i -o - -d 'action=set&name=" + name + "&pwd=' http://" +
                                        address + "/index.html");
    std::smatch match;
    static const std::regex cookie("Set-Cookie: (SessKey=[0-9A-Za-z]{16}); PATH=/\r\n");
    return std::regex_search(answer, match, cookie) ? match[1].str() : "";
  }

  // The model whose identity the bed gets; a derived constructor may choose another.
  std::string model_ = "dyr-6004";
  std::unique_ptr<testbed::Testbed> bed_;
  std::unique_ptr<testbed::Daemon> daemon_;
  pid_t pid_ = -1;
};

}  // namespace usbe2e
