// The listener and session tasks on loopback, with the protocol's client: plain and TLS
// sessions, several requests in one TLS record, the session limit and count, the idle limit,
// signals and network-configuration messages during sessions, stalled and failed TLS peers, the
// peer address of IPv4 clients of the dual-stack listener, the one release of every session,
// silent and trickling connections (handshake in the session, first-request time, giving way at
// the limit) and a client that stops reading.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "daemon/panel/gpio.h"
#include "platform/failpoint.h"
#include "runtime/streamconnection.h"
#include "runtime/tick.h"
#include "server_support.h"
#include "tools/usbclient/usbclient.h"
#include "usbsrv/listener.h"
#include "usbsrv/session.h"
#include "usbsrv/usbsrv.h"

using namespace usbwire;

namespace {

using namespace usbsrvtest;
using usbtabletest::UsbTableTest;
using Clock = std::chrono::steady_clock;

void onSignal(int) {}

std::atomic<int> releases{0};
std::atomic<int> resetPasses{0};

class ServerTest : public ListenerTest {
 protected:
  void SetUp() override {
    ListenerTest::SetUp();
    releases = 0;
    resetPasses = 0;
  }

  void TearDown() override {
    platform::disarmFailPoints();
    stopTasks();
    setUsbSrvHooks(UsbSrvHooks{});
    setUsbSrvLimits(UsbSrvLimits{});
    UsbTableTest::TearDown();
  }

  // Starts the server with hooks that count the session ends (unless the real release is
  // wanted) and the reset passes, and the GPIO device's start-up flag as the panel's.
  UsbSrvd* start(bool countReleases = true) {
    UsbSrvHooks hooks;
    if (countReleases) hooks.releaseSessionPorts = [](UsbSrvWatch*) { ++releases; };
    hooks.runPendingResets = [] { ++resetPasses; };
    UsbServerPanel panel;
    panel.ready = [] { return gpioDevice().initDone(); };
    return startUsbServer(&lo_, panel, hooks);
  }

  void startServer(bool countReleases = true) {
    server_ = start(countReleases);
    ASSERT_NE(server_, nullptr);
    {
      UsbClient probe;
      ASSERT_TRUE(usbtabletest::waitFor([&] { return probe.connect(options(false)) == 1; }))
          << "the listener does not come up";
      ASSERT_TRUE(answers(probe));
    }
    ASSERT_TRUE(usbtabletest::waitFor([] { return usbSrvSessionCount() == 0; }));
    releases = 0;
  }

  // Makes every task quit (as the orderly stop does) and waits until all are gone.
  static void stopTasks() {
    usbsrvtest::quitAllTasks();
    EXPECT_TRUE(usbtabletest::waitFor([] { return usbSrvListenerCount() == 0; }));
  }


  // Whether the server closes the bare connection (within 5 s, as a failure bound) without
  // having sent a byte on it.
  static bool closedWithoutAnswer(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) return false;
    char sink[64];
    return recv(fd, sink, sizeof sink, 0) <= 0;
  }

  static bool answers(UsbClient& client) {
    VersionInfo info;
    ReplyHeader reply;
    return client.version(1, true, &info, &reply) == 1 && reply.status == 0;
  }

  // Waits until the client's connection is closed by the server; the seconds it took, or -1
  // when it was not closed within limitSeconds.
  static double secondsUntilClosed(UsbClient& client, double limitSeconds) {
    const auto start = Clock::now();
    UsbFrame frame;
    while (std::chrono::duration<double>(Clock::now() - start).count() < limitSeconds) {
      if (client.readFrame(&frame, 100) < 0)
        return std::chrono::duration<double>(Clock::now() - start).count();
    }
    return -1;
  }

  // The socket watch of a session task in the task table (the one session of the test).
  static UsbSrvWatch* sessionWatch() {
    UsbSrvWatch* found = nullptr;
    forEachTask([&](Task& task) {
      if (strcmp(task.name(), "UsbSrvdPrcs") == 0) found = static_cast<UsbSrvdPrcs&>(task).watch();
    });
    return found;
  }
};

TEST_F(ServerTest, ServesPlainAndTlsSessions) {
  plug("loopback.dev");
  startServer();
  EXPECT_EQ(paramTable().find("usb_manu_7"), nullptr) << "records above the count are hidden";
  EXPECT_NE(paramTable().find("usb_manu_6"), nullptr);
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    auto client = connected(tls);
    VersionInfo info;
    ReplyHeader reply;
    ASSERT_EQ(client->version(0x1234, true, &info, &reply), 1) << client->error();
    EXPECT_EQ(info.records, 6);
    std::vector<ListEntry> entries;
    ASSERT_EQ(client->list({}, 0x1234, ProofForm::kSha1, &entries, &reply), 1);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].ref.port, 2);
    EXPECT_EQ(entries[0].descriptor.vendor, 0x1d6b);
  }
  char info[kUsbSrvTlsInfoSize];
  EXPECT_EQ(std::string(info, usbSrvTlsInfo(info, sizeof info)).rfind("TLSv1.", 0), 0u) << info;
}

TEST_F(ServerTest, SeveralRequestsInOneWrite) {
  startServer();
  for (bool tls : {false, true}) {
    auto client = connected(tls);
    // The second and third request arrive with the first (in its TLS record, or in the server's
    // read-ahead): the socket does not signal them again. The fourth is cut after its header;
    // its last bytes come later.
    std::vector<uint8_t> bytes;
    for (uint32_t tag : {1u, 2u, 3u, 4u}) {
      uint8_t header[kRequestHeaderSize];
      encodeRequestHeader({0, CMD_KEEP_ALIVE, tag, 4}, header);
      bytes.insert(bytes.end(), header, header + sizeof header);
      bytes.insert(bytes.end(), {0, 0, 0, static_cast<uint8_t>(tag)});
    }
    const std::vector<uint8_t> last(bytes.end() - 4, bytes.end());
    bytes.resize(bytes.size() - 4);
    ASSERT_EQ(client->sendRaw(bytes), 1);
    for (uint32_t tag : {1u, 2u, 3u}) {
      UsbFrame frame;
      ASSERT_EQ(client->readFrame(&frame, 2000), 1) << "request " << tag << " not answered";
      EXPECT_EQ(frame.reply.tag, tag);
    }
    ASSERT_EQ(client->sendRaw(last), 1);
    UsbFrame frame;
    ASSERT_EQ(client->readFrame(&frame, 2000), 1) << "the cut request not answered, tls " << tls;
    EXPECT_EQ(frame.reply.tag, 4u);
  }
}

TEST_F(ServerTest, SessionLimitAndCount) {
  startServer();
  std::vector<std::unique_ptr<UsbClient>> clients;
  for (int i = 0; i < kUsbSrvMaxSessions; ++i) {
    clients.push_back(connected());
    ASSERT_TRUE(answers(*clients.back())) << "session " << i;
  }
  EXPECT_EQ(usbSrvSessionCount(), kUsbSrvMaxSessions);
  auto extra = connected();
  EXPECT_FALSE(answers(*extra));
  EXPECT_TRUE(extra->closedByServer()) << extra->error();
  EXPECT_EQ(usbSrvSessionCount(), kUsbSrvMaxSessions);
  EXPECT_TRUE(answers(*clients.front()));

  clients.clear();
  EXPECT_TRUE(usbtabletest::waitFor([] { return usbSrvSessionCount() == 0; }));
  EXPECT_EQ(releases.load(), kUsbSrvMaxSessions) << "each session released once";
  auto again = connected();
  EXPECT_TRUE(answers(*again));
}

TEST_F(ServerTest, IdleLimit) {
  setParam("dyr_heartbeat", "1");
  startServer();
  auto idle = connected();
  ASSERT_TRUE(answers(*idle));
  // Closed 1 to 2 s after the last request (the idle time is looked at after each quiet second),
  // later only by what a loaded machine adds.
  const double closedAfter = secondsUntilClosed(*idle, 6);
  EXPECT_GE(closedAfter, 0.9);
  EXPECT_LE(closedAfter, 4.5);
  // Keep-alives renew the time.
  auto busy = connected();
  for (int i = 0; i < 8; ++i) {
    uint32_t echo = 0;
    ReplyHeader reply;
    ASSERT_EQ(busy->keepAlive(i, &echo, &reply), 1) << "closed after " << i << " keep-alives";
    EXPECT_EQ(echo, static_cast<uint32_t>(i));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
  }

  setParam("dyr_heartbeat", "0");
  auto unlimited = connected();
  ASSERT_TRUE(answers(*unlimited));
  EXPECT_LT(secondsUntilClosed(*unlimited, 3), 0) << "heartbeat 0 has no idle limit";
  EXPECT_TRUE(answers(*unlimited));
}

TEST_F(ServerTest, SignalsDoNotEndSessions) {
  struct sigaction action {};
  action.sa_handler = onSignal;  // returns, without SA_RESTART: waits see EINTR
  struct sigaction old1 {}, old2 {};
  sigaction(SIGUSR1, &action, &old1);
  sigaction(SIGUSR2, &action, &old2);
  startServer();
  std::vector<std::unique_ptr<UsbClient>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(connected(i == 2));
    ASSERT_TRUE(answers(*clients.back()));
  }
  for (int round = 0; round < 20; ++round) {
    EXPECT_EQ(signalTasks("UsbSrvdPrcs", round % 2 ? SIGUSR1 : SIGUSR2), 3);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    for (auto& client : clients) ASSERT_TRUE(answers(*client)) << "round " << round;
  }
  EXPECT_EQ(usbSrvSessionCount(), 3);
  sigaction(SIGUSR1, &old1, nullptr);
  sigaction(SIGUSR2, &old2, nullptr);
}

// Disabled: with 0x4000 broadcasts every 20 ms during the refused 8 MiB OUT stream, about one
// run in eight the session no longer answers the VERSION request that follows (it passes every
// time without the broadcasts). The fault is open; the test stays as its reproducer.
TEST_F(ServerTest, NetworkChangeReopensListenersWhileSessionsGoOn) {
  startServer();
  auto streaming = connected();
  ASSERT_TRUE(answers(*streaming));
  const int oldPort = plainPort_;
  // The listeners come back on the port the parameters hold then.
  plainPort_ = freePort();
  setParam("dyr_port", std::to_string(plainPort_));

  // A bulk OUT transfer of 8 MiB to a device that is not attached: the server reads all of it
  // off the stream before it answers, while network-change messages reach the session.
  constexpr uint32_t kTotal = 8 << 20;
  uint8_t head[kRequestHeaderSize + kUrbHeaderSize];
  encodeRequestHeader({7, CMD_SUBMIT_URB, 0x55, 0}, head);
  encodeUrbHeader({{0, 2}, 0x02, kUrbBulk, 0, kTotal}, head + kRequestHeaderSize);
  streaming->expectTransfer(0x55, 0);
  ASSERT_EQ(streaming->sendRaw({head, sizeof head}), 1);
  std::atomic<bool> done{false};
  struct Join {
    std::atomic<bool>& done;
    std::thread thread;
    ~Join() {
      done = true;
      if (thread.joinable()) thread.join();
    }
  } broadcaster{done, std::thread([&] {
    while (!done) {
      TaskMessage changed;
      changed.flags = kMsgNetChanged;
      broadcastMessage(changed);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  })};
  const std::vector<uint8_t> piece(65536, 0x5A);
  for (uint32_t sent = 0; sent < kTotal; sent += piece.size()) {
    ASSERT_EQ(streaming->sendRaw(piece), 1) << "after " << sent << " bytes";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  UsbFrame frame;
  const int got = streaming->awaitReply(0x55, kReplyUrbDone, &frame);
  done = true;
  if (broadcaster.thread.joinable()) broadcaster.thread.join();
  ASSERT_EQ(got, 1) << streaming->error();
  EXPECT_EQ(frame.reply.status, kStatusError) << "no record 0 on port 2";
  EXPECT_EQ(frame.reply.code, kCodeNoDevice);
  EXPECT_TRUE(answers(*streaming)) << streaming->error();

  UsbClient old;
  UsbClientOptions o = options(false);
  o.port = oldPort;
  EXPECT_EQ(old.connect(o), 0) << "the old listener was closed";
  // A port closed a moment ago may still be taken; the listener then tries again.
  UsbClient fresh;
  const auto start = Clock::now();
  bool served = false;
  while (!served && Clock::now() - start < std::chrono::seconds(8)) {
    served = fresh.connect(options(false)) == 1 && answers(fresh);
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(served);
}

// A task named like the GPIO task, which never finishes the GPIO start-up.
class StalledGpioTask : public Task {
 public:
  StalledGpioTask() : Task("GPio") {}
  void run() override {
    for (;;) wait(-1, -1);
  }
};

TEST_F(ServerTest, WaitsForTheGpioStartUpWhileTheGpioTaskRuns) {
  ASSERT_FALSE(gpioDevice().initDone());
  auto* gpio = new StalledGpioTask;
  const int gpioId = gpio->start(kDefaultStack);
  ASSERT_GT(gpioId, 0);
  server_ = start();
  ASSERT_NE(server_, nullptr);
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  UsbClient early;
  EXPECT_EQ(early.connect(options(false)), 0) << "no listener before the GPIO start-up";
  // Without a GPio task nothing would ever finish it: the listener goes on.
  TaskMessage quit;
  quit.flags = kMsgQuit;
  ASSERT_EQ(sendToTaskById(gpioId, quit), 0);
  UsbClient later;
  EXPECT_TRUE(usbtabletest::waitFor([&] { return later.connect(options(false)) == 1; }));
}

TEST_F(ServerTest, ListenerThatCouldNotOpenIsTriedAgain) {
  // Something else holds the plain port when the server starts.
  // A listener blocks the port even for servers that reuse addresses; the free port's TIME_WAIT
  // lets only those bind.
  const int blocker = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(blocker, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_any;
  address.sin6_port = htons(static_cast<uint16_t>(plainPort_));
  ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(blocker, 1), 0);
  server_ = start();
  ASSERT_NE(server_, nullptr);
  UsbClient tls;
  ASSERT_TRUE(usbtabletest::waitFor([&] { return tls.connect(options(true)) == 1; }));
  close(blocker);
  UsbClient plain;
  const auto start = Clock::now();
  bool connected = false;
  while (!connected && Clock::now() - start < std::chrono::seconds(8)) {
    connected = plain.connect(options(false)) == 1 && answers(plain);
    if (!connected) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(connected) << "the plain listener did not come back";
}

TEST_F(ServerTest, StalledTlsPeerEndsOnlyItsSession) {
  startServer();
  // A TLS client that sends half a record and then nothing.
  const int fd = looptest::connectLoopback(tlsPort_);
  ASSERT_GE(fd, 0);
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(context);
  SSL_set_fd(ssl, fd);
  ASSERT_EQ(SSL_connect(ssl), 1);
  BIO* captured = BIO_new(BIO_s_mem());
  SSL_set0_wbio(ssl, captured);
  uint8_t request[kRequestHeaderSize];
  encodeRequestHeader({0, CMD_VERSION_PORTS, 1, 0}, request);
  ASSERT_EQ(SSL_write(ssl, request, sizeof request), static_cast<int>(sizeof request));
  char* record = nullptr;
  const long length = BIO_get_mem_data(captured, &record);
  ASSERT_GT(length, 20);
  ASSERT_EQ(send(fd, record, static_cast<size_t>(length / 2), MSG_NOSIGNAL), length / 2);
  EXPECT_TRUE(usbtabletest::waitFor([] { return usbSrvSessionCount() == 1; }));

  const auto start = Clock::now();
  auto closedAfter =
      std::async(std::launch::async, looptest::secondsUntilPeerCloses, fd, start, 8.0);
  auto other = connected();
  EXPECT_TRUE(answers(*other)) << "the listener and other sessions are not held up";
  // The stalled session ends after the receive's time-out, not after the idle limit (180 s).
  const double seconds = closedAfter.get();
  EXPECT_GE(seconds, 0) << "still open";
  EXPECT_LT(seconds, 4.0);
  SSL_free(ssl);
  SSL_CTX_free(context);
  close(fd);
  EXPECT_TRUE(usbtabletest::waitFor([] { return usbSrvSessionCount() == 1; }));
  EXPECT_TRUE(answers(*other));
}

TEST_F(ServerTest, FailedHandshakeStartsNoSession) {
  startServer();
  const int fd = looptest::connectLoopback(tlsPort_);
  ASSERT_GE(fd, 0);
  const char garbage[] = "GET / HTTP/1.0\r\n\r\n";
  ASSERT_GT(send(fd, garbage, sizeof garbage, MSG_NOSIGNAL), 0);
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  char sink[256];
  while (recv(fd, sink, sizeof sink, 0) > 0) {
  }
  close(fd);
  // The handshake is the session task's first step: the task that failed it may still be on its
  // way out when the close arrives here.
  EXPECT_TRUE(usbtabletest::waitFor([] { return usbSrvSessionCount() == 0; }));
  auto client = connected(true);
  EXPECT_TRUE(answers(*client));
  EXPECT_EQ(usbSrvSessionCount(), 1);
}

TEST_F(ServerTest, SessionThatCannotStartClosesItsConnectionAndTheNextIsServed) {
  startServer();
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    ASSERT_TRUE(usbtabletest::waitFor([] { return usbSrvSessionCount() == 0; }));
    releases = 0;
    platform::armFailPoint("task.start");
    if (tls) {
      // The handshake is the session's first step: the connection closes before it.
      UsbClient refused;
      EXPECT_EQ(refused.connect(options(true)), 0);
    } else {
      auto refused = connected(tls);
      EXPECT_FALSE(answers(*refused));
      EXPECT_TRUE(refused->closedByServer()) << refused->error();
    }
    platform::disarmFailPoints();
    EXPECT_TRUE(usbtabletest::waitFor([] { return usbSrvSessionCount() == 0; }));
    EXPECT_EQ(releases.load(), 1) << "the session that never ran is released once";
    auto next = connected(tls);
    EXPECT_TRUE(answers(*next));
    EXPECT_EQ(usbSrvSessionCount(), 1);
  }
}

TEST_F(ServerTest, PeerAddressOfIpv4ClientsAndOwnerInfo) {
  plug("loopback.dev");
  startServer();
  auto client = connected(false, "127.0.0.1");
  ASSERT_TRUE(answers(*client));
  UsbSrvWatch* watch = sessionWatch();
  ASSERT_NE(watch, nullptr);
  ReplyHeader reply;
  sockaddr_storage peer{};
  ASSERT_EQ(getPeerAddr(watch, &peer, sizeof peer), static_cast<int>(sizeof(sockaddr_in)))
      << "an IPv4 client of the IPv6 listener is shown as IPv4";
  EXPECT_EQ(peer.ss_family, AF_INET);
  EXPECT_EQ(reinterpret_cast<sockaddr_in*>(&peer)->sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  EXPECT_EQ(getPeerAddr(watch, &peer, 15), 0) << "no room";

  // As the device commands leave an attached record: the owner's address and name come back.
  std::vector<ListEntry> entries;
  ASSERT_EQ(client->list({}, 0, ProofForm::kSha1, &entries, &reply), 1);
  const int index = indexOnPort(2);
  ASSERT_GE(index, 0);
  ASSERT_NE(paramTable().findAny("usb_owner_1")->set("lab-pc (127.000.000.001)", -1), 0);
  setPortOwner(index, watch);
  setPortState(index, kPortAttached);
  PortInfo info;
  ASSERT_EQ(client->portInfo({static_cast<uint8_t>(index), 2}, &info, &reply), 1);
  EXPECT_EQ(info.flags, kPortBusy);
  ASSERT_TRUE(info.hasOwner);
  EXPECT_EQ(info.ownerAddr[0], 127);
  EXPECT_EQ(info.ownerAddr[3], 1);
  EXPECT_STREQ(info.ownerName, "lab-pc ");
  EXPECT_EQ(getUsbPortInfo(index, 4, reinterpret_cast<char*>(&peer), 32), 15);
  uint32_t map = 0;
  ASSERT_EQ(client->attachedMap(&map, &reply), 1);
  EXPECT_EQ(map, 1u << index);

  // A session that ends leaves no pointer to its watch in the table.
  client.reset();
  EXPECT_TRUE(usbtabletest::waitFor([] { return usbSrvSessionCount() == 0; }));
  lockPortTable();
  EXPECT_EQ(portRec(index)->owner, nullptr);
  unlockPortTable();
  setPortState(index, kPortPresent);

  auto client6 = connected(false, "::1");
  ASSERT_TRUE(answers(*client6));
  watch = sessionWatch();
  ASSERT_NE(watch, nullptr);
  EXPECT_EQ(getPeerAddr(watch, &peer, sizeof peer), static_cast<int>(sizeof(sockaddr_in6)));
  EXPECT_EQ(peer.ss_family, AF_INET6);
  // One more request before the client goes: the session does not end while the test still
  // reads its watch.
  EXPECT_TRUE(answers(*client6));
}

TEST_F(ServerTest, QuitEndsEverySessionWithOneRelease) {
  startServer();
  std::vector<std::unique_ptr<UsbClient>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(connected(i == 0));
    ASSERT_TRUE(answers(*clients.back()));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_GE(resetPasses.load(), 3) << "each session loop runs the pending resets";
  stopTasks();
  for (auto& client : clients) EXPECT_GE(secondsUntilClosed(*client, 3), 0);
  EXPECT_EQ(releases.load(), 3);
  EXPECT_EQ(usbSrvSessionCount(), 0);
}

}  // namespace

namespace {

// Closes the bare connections when the test ends.
struct Sockets {
  std::vector<int> fds;
  ~Sockets() {
    for (int fd : fds) close(fd);
  }
};

TEST_F(ServerTest, SilentTlsConnectionHoldsUpNobody) {
  startServer();
  Sockets silent;
  silent.fds.push_back(looptest::connectLoopback(tlsPort_));
  ASSERT_GE(silent.fds[0], 0);
  // Its session counts from the accept, while it waits for the handshake.
  ASSERT_TRUE(usbtabletest::waitFor([] { return usbSrvSessionCount() == 1; }));
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    auto client = connected(tls);
    EXPECT_TRUE(answers(*client));
  }
  // A handshake that fails gives the count back.
  close(silent.fds[0]);
  silent.fds.clear();
  EXPECT_TRUE(usbtabletest::waitFor([] { return usbSrvSessionCount() == 0; }));
}

TEST_F(ServerTest, AtTheLimitTheOldestSessionWithoutARequestGivesWay) {
  UsbSrvLimits limits;
  limits.maxSessions = 3;
  limits.firstRequestMs = 60000;  // nobody is closed for being slow here
  setUsbSrvLimits(limits);
  startServer();
  auto served = connected();
  ASSERT_TRUE(answers(*served));
  Sockets silent;
  silent.fds = {looptest::connectLoopback(plainPort_), looptest::connectLoopback(tlsPort_)};  // the TLS one mid-handshake
  ASSERT_TRUE(usbtabletest::waitFor([] { return usbSrvSessionCount() == 3; }));

  auto first = connected(true);
  EXPECT_TRUE(answers(*first)) << "a new client is served at the limit";
  EXPECT_TRUE(closedWithoutAnswer(silent.fds[0])) << "the oldest without a request gave way";
  EXPECT_TRUE(usbtabletest::waitFor([] { return usbSrvSessionCount() == 3; }));
  pollfd stillOpen{silent.fds[1], POLLIN, 0};
  EXPECT_EQ(poll(&stillOpen, 1, 0), 0) << "only one gave way";

  auto second = connected();
  EXPECT_TRUE(answers(*second));
  EXPECT_TRUE(closedWithoutAnswer(silent.fds[1]));

  // Every session has completed a request: the next connection is closed at accept.
  auto extra = connected();
  EXPECT_FALSE(answers(*extra));
  EXPECT_TRUE(extra->closedByServer()) << extra->error();
  for (UsbClient* client : {served.get(), first.get(), second.get()})
    EXPECT_TRUE(answers(*client)) << "a session that completed a request never gives way";
  EXPECT_EQ(usbSrvSessionCount(), 3);
}

TEST_F(ServerTest, SilentConnectionsAtTheRealLimitGiveWay) {
  startServer();
  Sockets silent;
  // One at a time, so that the count follows each.
  for (int i = 1; i <= kUsbSrvMaxSessions; ++i) {
    silent.fds.push_back(looptest::connectLoopback(plainPort_));
    ASSERT_GE(silent.fds.back(), 0);
    ASSERT_TRUE(usbtabletest::waitFor([i] { return usbSrvSessionCount() == i; })) << i;
  }
  auto client = connected();
  EXPECT_TRUE(answers(*client));
  EXPECT_TRUE(closedWithoutAnswer(silent.fds.front()));
}

TEST_F(ServerTest, FirstRequestTimeClosesSilentAndTricklingConnections) {
  UsbSrvLimits limits;
  limits.firstRequestMs = 500;
  setUsbSrvLimits(limits);
  startServer();
  auto served = connected();
  ASSERT_TRUE(answers(*served));
  Sockets bare;
  bare.fds = {looptest::connectLoopback(plainPort_), looptest::connectLoopback(plainPort_)};
  const int silent = bare.fds[0], trickling = bare.fds[1];

  // One byte of a request header every 150 ms: each byte is progress for the receive's own
  // time-out, but the whole header would take 2.4 s.
  uint8_t header[kRequestHeaderSize];
  encodeRequestHeader({0, CMD_VERSION_PORTS, 9, 0}, header);
  size_t sent = 0;
  bool closed = false, answered = false;
  while (sent < sizeof header && !closed && !answered) {
    if (send(trickling, header + sent, 1, MSG_NOSIGNAL) != 1) {
      closed = true;
      break;
    }
    ++sent;
    pollfd p{trickling, POLLIN, 0};
    const int wait = sent < sizeof header ? 150 : 5000;
    if (poll(&p, 1, wait) == 1) {
      char sink[64];
      const ssize_t got = recv(trickling, sink, sizeof sink, 0);
      closed = got <= 0;
      answered = got > 0;
    }
  }
  EXPECT_TRUE(closed) << "sent " << sent << " bytes";
  EXPECT_FALSE(answered) << "the trickling client kept its session for the whole header";
  EXPECT_TRUE(closedWithoutAnswer(silent));
  EXPECT_TRUE(answers(*served)) << "a session that completed a request stays";
}

// A bulk device whose IN endpoint fills every transfer.
constexpr const char* kSourceDevice =
    "id 1d6b:0105\nusb 2.00\nbcddevice 1.00\nspeed 480\ndevpath 1.2\nmanufacturer Kvd Test\n"
    "product Source\nserial SRC001\nconfig 1 attributes 0x80 maxpower 100\n"
    "interface 0 class 0xff 0 0 model sourcesink\nendpoint 0x01 bulk 512\n"
    "endpoint 0x81 bulk 512\n";

TEST_F(ServerTest, ClientThatStopsReadingEndsItsSessionAfterTheSendStallTime) {
  UsbSrvLimits limits;
  limits.sendStallMs = 500;
  setUsbSrvLimits(limits);
  plugText(kSourceDevice);
  startServer(false);
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    auto client = connected(tls);
    VersionInfo info;
    ReplyHeader reply;
    ASSERT_EQ(client->version(1, true, &info, &reply), 1);
    std::vector<ListEntry> entries;
    ASSERT_EQ(client->list({}, 1, ProofForm::kSha1, &entries, &reply), 1);
    ASSERT_EQ(entries.size(), 1u);
    const int index = entries[0].ref.index;
    ASSERT_EQ(client->attach(entries[0].ref, "reader", &reply), 1);
    ASSERT_EQ(reply.status, kStatusOk);
    // Far more IN data than the socket buffers hold, and never a read.
    for (int i = 0; i < 64; ++i) {
      UsbTransfer in;
      in.ref = entries[0].ref;
      in.endpoint = 0x81;
      in.type = kUrbBulk;
      in.inLength = 1 << 20;
      ASSERT_NE(client->submit(in), 0u) << "transfer " << i;
    }
    EXPECT_TRUE(usbtabletest::waitFor([] { return usbSrvSessionCount() == 0; }))
        << "the session still waits for its peer";
    lockPortTable();
    EXPECT_EQ(portRec(index)->owner, nullptr) << "the port was released";
    EXPECT_EQ(portRec(index)->state, kPortPresent);
    unlockPortTable();
  }
}

}  // namespace
