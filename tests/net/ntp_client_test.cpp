// The NTP client in the network test bed: the client runs in the device namespace with the
// simulated clock, a scripted SNTP server answers from the peer's address 198.51.100.2:123.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "net/dhcp.h"
#include "net/ipsetup.h"
#include "net/netif.h"
#include "net/ntp.h"
#include "netbed.h"
#include "params/table.h"
#include "platform/sim/log.h"
#include "runtime/netsettings.h"
#include "tests/support/param_testing.h"
#include "tests/support/task_helpers.h"

namespace {

constexpr uint32_t k2026 = 3976214400u;  // 2026-01-01 00:00:00 in NTP seconds
constexpr const char* k2026Line = "settimeofday 1767225600.000000\n";

// A server answer to a request: the datagram to send back (empty: none).
using Answer = std::function<std::vector<uint8_t>(const uint8_t* request, int length)>;

// A good server reply: version 4, mode 4, stratum 2, the transmit seconds given.
std::vector<uint8_t> goodReply(uint32_t transmit = k2026) {
  std::vector<uint8_t> bytes(kNtpPacketSize, 0);
  bytes[0] = 0x24;
  bytes[1] = 2;
  for (int i = 0; i < 4; ++i) bytes[40 + i] = static_cast<uint8_t>(transmit >> (24 - 8 * i));
  return bytes;
}

// An SNTP server on the peer's port 123 in a thread of the calling process; it counts the
// requests and answers each as told.
class ScriptedServer {
 public:
  ScriptedServer(NetBed& bed, Answer answer) : answer_(std::move(answer)) {
    fd_ = bed.peerSocket(AF_INET, SOCK_DGRAM);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(123);
    inet_pton(AF_INET, NetBed::kPeerIp, &address.sin_addr);
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      close(fd_);
      fd_ = -1;
    }
    if (fd_ >= 0) thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedServer() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  int requests() const { return requests_.load(); }
  // Whether the last request was the 48-byte client request.
  bool lastWasClientRequest() const { return lastGood_.load(); }

 private:
  void serve() {
    while (!stop_.load()) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) != 1) continue;
      uint8_t buffer[512];
      sockaddr_in from{};
      socklen_t fromLength = sizeof from;
      const ssize_t n = recvfrom(fd_, buffer, sizeof buffer, 0,
                                 reinterpret_cast<sockaddr*>(&from), &fromLength);
      if (n < 0) continue;
      uint8_t expected[kNtpPacketSize];
      buildNtpRequest(expected);
      lastGood_.store(n == kNtpPacketSize && memcmp(buffer, expected, sizeof expected) == 0);
      const std::vector<uint8_t> reply = answer_(buffer, static_cast<int>(n));
      // Counted before the answer, which may end the client's wait at once.
      requests_.fetch_add(1);
      if (!reply.empty())
        sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLength);
    }
  }

  Answer answer_;
  int fd_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::atomic<bool> lastGood_{false};
};

// The parameter store in the calling child with ntp on and the peer as server.
class ChildStore : public kvdtest::NetParamStore {
 public:
  ChildStore() {
    set("ntp", "on");
    set("ntp_server", NetBed::kPeerIp);
    EXPECT_EQ(eth0Interface().openSocket(), 1);
    setActiveInterface(&eth0Interface());
  }
  static std::string clockLog() { return kvdtest::readFile(platform::simLogPath("clock")); }
};

// Each reply the check refuses sets nothing; a good one sets the clock to its transmit seconds.
TEST(NtpClientBed, SyncSetsTheClockOnlyFromAnAcceptableReply) {
  NetBed bed;
  ASSERT_TRUE(bed.ready());
  EXPECT_TRUE(bed.inDut([&] {
    ChildStore store;
    std::vector<uint8_t> next;
    std::mutex nextLock;
    ScriptedServer server(bed, [&](const uint8_t*, int) {
      std::lock_guard<std::mutex> hold(nextLock);
      return next;
    });
    ASSERT_TRUE(server.ok());
    const auto answerWith = [&](std::vector<uint8_t> bytes) {
      std::lock_guard<std::mutex> hold(nextLock);
      next = std::move(bytes);
    };

    NtpClient client(&eth0Interface());
    std::vector<uint8_t> longer = goodReply();
    longer.push_back(0);
    std::vector<uint8_t> shorter = goodReply();
    shorter.pop_back();
    std::vector<uint8_t> kiss = goodReply();
    kiss[1] = 0;
    std::vector<uint8_t> unsynchronised = goodReply();
    unsynchronised[0] |= 0xC0;
    struct Case {
      const char* what;
      std::vector<uint8_t> bytes;
    };
    const Case refused[] = {
        {"49 bytes", longer}, {"47 bytes", shorter}, {"stratum 0", kiss},
        {"leap indicator 3", unsynchronised}, {"transmit 0", goodReply(0)},
    };
    int sent = 0;
    for (const Case& c : refused) {
      answerWith(c.bytes);
      EXPECT_EQ(client.sync(), 0) << c.what;
      EXPECT_EQ(server.requests(), ++sent) << c.what;
      EXPECT_TRUE(server.lastWasClientRequest()) << c.what;
    }
    EXPECT_EQ(store.clockLog(), "");

    dhcpLease().start.store(5000);
    answerWith(goodReply());
    EXPECT_EQ(client.sync(), 1);
    EXPECT_EQ(store.clockLog(), k2026Line);
    EXPECT_EQ(client.lastTime().tv_sec, 1767225600);
    // The tick clock is monotonic: stepping the system clock moves it by the call's time only.
    EXPECT_GE(dhcpLease().start.load(), 5000);
    EXPECT_LE(dhcpLease().start.load(), 5100);

    // Off, or without server: nothing is sent.
    store.set("ntp", "off");
    EXPECT_EQ(client.sync(), 0);
    store.set("ntp", "on");
    store.set("ntp_server", "");
    EXPECT_EQ(client.sync(), 0);
    EXPECT_EQ(server.requests(), sent + 1);
  }));
}

// The task synchronises and sets TZ at start; a network change resynchronises at once with the
// zone then selected.
TEST(NtpClientBed, TaskResyncsWithNewZoneOnNetworkChange) {
  NetBed bed;
  ASSERT_TRUE(bed.ready());
  EXPECT_TRUE(bed.inDut([&] {
    ChildStore store;
    ScriptedServer server(bed, [](const uint8_t*, int) { return goodReply(); });
    ASSERT_TRUE(server.ok());
    store.set("ntp_tzone", "CET/CEST (EU)");
    setenv("TZ", kDefaultTimeZone, 1);

    ASSERT_GT(startNtpClient(&eth0Interface()), 0);
    EXPECT_TRUE(eventually([&] { return server.requests() == 1; }, 10000));
    EXPECT_TRUE(eventually([&] { return store.clockLog() == k2026Line; }, 10000));
    EXPECT_STREQ(getenv("TZ"), "CET-1CEST,M3.5.0,M10.5.0");

    store.set("ntp_tzone", "MART");
    TaskMessage changed{0, kMsgNetChanged, 0, 0};
    broadcastMessage(changed);
    EXPECT_TRUE(eventually([&] { return server.requests() == 2; }, 10000));
    EXPECT_TRUE(eventually([&] {
      return store.clockLog() == std::string(k2026Line) + k2026Line;
    }, 10000));
    EXPECT_STREQ(getenv("TZ"), "MART9:30");

    TaskMessage quit{0, kMsgQuit, 0, 0};
    broadcastMessage(quit);
    EXPECT_TRUE(waitForNoTasks());
  }));
}

}  // namespace
