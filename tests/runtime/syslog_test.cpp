// The syslog client against UDP receivers on the loopback interface.
#include "runtime/syslog.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>

#include "daemon/runtimeglue.h"
#include "params/param.h"
#include "params/product.h"
#include "params/table.h"
#include "platform/paths.h"
#include "tests/support/task_helpers.h"

namespace {

// A UDP socket on 127.0.0.1 with a port of its own.
class Receiver {
 public:
  // Binding to port 0 lets the system choose a free loopback port, read back with getsockname so
  // the client can be pointed at it.
  Receiver() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~Receiver() { close(fd_); }
  int port() const { return port_; }
  // The next datagram within two seconds; "" when none came.
  std::string next(int milliseconds = 2000) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, milliseconds) != 1) return "";
    char buffer[2048];
    const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    // A datagram longer than 2048 bytes comes back cut to the buffer's size.
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class SysLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = testing::TempDir() + "kvd-syslog-XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern.data()));
    root_ = pattern;
    setenv("KVD_ROOT", root_.c_str(), 1);
    platform::reloadEnvironment();
    std::filesystem::copy(std::string(KVD_SOURCE_DIR) + "/tests/fixtures/models/dyr-6004", root_,
                          std::filesystem::copy_options::recursive);
    loadProductIdentity();
    paramTable().build();
    installRuntimeGlue();  // the client reads the parameters through the daemon's glue
    set("ip_addr", "10.1.2.3");
    set("life", "7");
  }
  void TearDown() override {
    // The client stops before the table is cleared, since it reads its settings through the table.
    stopSysLog();
    paramTable().clear();
    std::filesystem::remove_all(root_);
    unsetenv("KVD_ROOT");
    platform::reloadEnvironment();
  }

  static void set(const char* name, const std::string& value) {
    Param* param = paramTable().findAny(name);
    ASSERT_NE(param, nullptr) << name;
    // setFromString and text must round-trip, so every value used here is stored exactly as given.
    param->setFromString(value.c_str(), -1);
    EXPECT_EQ(param->text(), value) << name;
  }
  static void configure(bool on, const std::string& address, int port) {
    set("syslog", on ? "on" : "off");
    set("syslog_ipa", address);
    set("syslog_upo", std::to_string(port));
  }

  // The line pattern with the task id, source position and text.
  static std::string linePattern(int taskId, int line, const std::string& text) {
    char position[64];
    // The file is right-aligned in 18 characters, the line number in 4 and the task id in 3, for
    // example "            udp.cpp[ 564]:  0:". regex_replace escapes '.', '[' and ']' so the
    // position matches literally. The pattern also wants a month abbreviation, a day padded with a
    // space or a digit from 1 to 3, and the time before the address, then spaces, a number with
    // two decimals and "| " before the text.
    snprintf(position, sizeof position, "%18s[%4d]:%3d:", "udp.cpp", line, taskId);
    return R"(<133>[A-Z][a-z]{2} [ 123]\d \d\d:\d\d:\d\d 10\.1\.2\.3 )" +
           std::regex_replace(position, std::regex(R"([.\[\]])"), R"(\$&)") + R"( *\d+\.\d\d\| )" +
           text;
  }

  static std::string versions() {
    const SoftwareInfo& s = softwareInfo();
    // The dots are escaped so the version numbers match literally.
    return std::to_string(s.version) + "\\." + std::to_string(s.release) + "\\." +
           std::to_string(s.subrelease);
  }

  std::string root_;
};

TEST_F(SysLogTest, AnnouncesAliveAndStopped) {
  Receiver server;
  configure(true, "127.0.0.1", server.port());
  // The run info {5, 2, false} shows up in the alive line as "alive:5,7 (2)!", with 7 taken from
  // life.
  setSysLogRunInfo({5, 2, false});
  EXPECT_EQ(SysLog::start(), 0);
  ASSERT_NE(sysLog(), nullptr);
  EXPECT_TRUE(sysLog()->alive());

  // "%18s" right-aligns the source file in 18 characters.
  const std::string alive = server.next();
  EXPECT_TRUE(std::regex_match(
      alive, std::regex(linePattern(0, 564, "I'm ZAV109608@10\\.1\\.2\\.3 alive:5,7 \\(2\\)! \\[" +
                                                versions() + " \\]\\.\\.\\.\n"))))
      << alive;
  EXPECT_NE(alive.find("            udp.cpp[ 564]:  0:"), std::string::npos) << alive;

  int taskId = 0;
  runInTask([&](FunctionTask& task) {
    taskId = task.id();
    // Inside a task, the position carries that task's id instead of 0.
    EXPECT_GT(sysLog()->write("usbsrv.cpp", 77, "from a task"), 0);
  });
  const std::string fromTask = server.next();
  char position[64];
  snprintf(position, sizeof position, "%18s[%4d]:%3d:", "usbsrv.cpp", 77, taskId);
  EXPECT_NE(fromTask.find(position), std::string::npos) << fromTask;
  // sent counts the alive line and the line from the task.
  EXPECT_EQ(sysLog()->sent(), 2);

  // Stopping clears sysLog() and sends the "stopped" line, again with task id 0.
  stopSysLog();
  EXPECT_EQ(sysLog(), nullptr);
  const std::string stopped = server.next();
  EXPECT_TRUE(std::regex_match(stopped, std::regex(linePattern(0, 529, "I'm ZAV109608 stopped"))))
      << stopped;
}

TEST_F(SysLogTest, StartsOnlyWithSyslogOnAndAnAddress) {
  Receiver server;
  for (const auto& [on, address] : {std::pair{true, "0.0.0.0"}, std::pair{false, "127.0.0.1"}}) {
    configure(on, address, server.port());
    testing::internal::CaptureStderr();
    EXPECT_EQ(SysLog::start(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(sysLog(), nullptr);
  }
  EXPECT_EQ(server.next(200), "");
}

TEST_F(SysLogTest, SecondStartLeavesTheRunningClient) {
  Receiver server;
  configure(true, "127.0.0.1", server.port());
  setSysLogRunInfo({0, 0, true});
  SysLog::start();
  SysLog* first = sysLog();
  ASSERT_NE(first, nullptr);
  // With the run info {0, 0, true}, the alive line reads "alive:0,7 (0)" followed by two spaces
  // instead of "!".
  EXPECT_NE(server.next().find(" alive:0,7 (0)  ["), std::string::npos);
  testing::internal::CaptureStderr();
  SysLog::start();
  // A second start only warns on stderr: the same client stays and no second alive line is sent.
  EXPECT_NE(testing::internal::GetCapturedStderr().find("alreday running?!"), std::string::npos);
  EXPECT_EQ(sysLog(), first);
  EXPECT_EQ(server.next(200), "");
}

TEST_F(SysLogTest, FailedConnectLeavesNoClient) {
  // A datagram socket may not be connected to the broadcast address without SO_BROADCAST.
  configure(true, "255.255.255.255", 514);
  testing::internal::CaptureStderr();
  SysLog::start();
  const std::string messages = testing::internal::GetCapturedStderr();
  EXPECT_NE(messages.find("Connecting SysLog 255.255.255.255:514 failed?!"), std::string::npos)
      << messages;
  // A failed connect is reported on stderr and leaves no client.
  EXPECT_EQ(sysLog(), nullptr);
}

TEST_F(SysLogTest, RestartFollowsChangedSettings) {
  Receiver first, second;
  configure(true, "127.0.0.1", first.port());
  SysLog::start();
  ASSERT_NE(sysLog(), nullptr);
  EXPECT_NE(first.next().find("alive:"), std::string::npos);

  set("syslog_upo", std::to_string(second.port()));
  testing::internal::CaptureStderr();
  // restartSysLog takes the changed parameter's name; the old client says "stopped" to the first
  // receiver and a new one announces itself to the second.
  restartSysLog("syslog_upo");
  EXPECT_NE(testing::internal::GetCapturedStderr().find("resetModified syslogd:"),
            std::string::npos);
  EXPECT_NE(first.next().find("I'm ZAV109608 stopped"), std::string::npos);
  EXPECT_NE(second.next().find("alive:"), std::string::npos);
  ASSERT_NE(sysLog(), nullptr);

  set("syslog", "off");
  // With syslog off, the restart stops the client and starts none.
  restartSysLog("syslog");
  EXPECT_EQ(sysLog(), nullptr);
  EXPECT_NE(second.next().find("stopped"), std::string::npos);
}

}  // namespace
