// The web listener on loopback: which listener indexes open under the management VLAN settings
// and the ports, requests over HTTP and HTTPS, re-opening on a network-configuration message,
// connection tasks that cannot be made or started, a silent TLS client that holds up nobody,
// and a ShutDown task that ends every connection thread while idle clients hold connections.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "params/table.h"
#include "platform/failpoint.h"
#include "runtime/netsettings.h"
#include "runtime/shutdown.h"
#include "runtime/streamconnection.h"
#include "runtime/task.h"
#include "tests/support/fakeiface.h"
#include "tests/support/param_testing.h"
#include "tests/support/task_helpers.h"
#include "tests/support/tlstesting.h"
#include "web/connlimit.h"
#include "web/httpd.h"
#include "web/web.h"
#include "web_fixture.h"

namespace {

using webtest::freePort;

// The settings the listener reads (through the settings source); changed by the test while
// the listener runs, under the lock.
std::mutex settingsLock;
NetSettings testSettings;
void fillTestSettings(NetSettings& out) {
  std::lock_guard lock(settingsLock);
  out = testSettings;
}

using looptest::connectLoopback;

// Everything the server sends until it closes (5 s without a byte ends the read).
std::string readToClose(int fd, SSL* ssl = nullptr) {
  std::string all;
  char piece[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if ((!ssl || SSL_pending(ssl) == 0) && poll(&p, 1, 5000) != 1) break;
    const int n = ssl ? SSL_read(ssl, piece, sizeof piece)
                      : static_cast<int>(recv(fd, piece, sizeof piece, 0));
    if (n <= 0) break;
    all.append(piece, static_cast<size_t>(n));
  }
  return all;
}

// One HTTP/1.0 GET of path over plain TCP or TLS; the whole answer, "" when nothing came.
std::string get(int port, bool tls, const std::string& path) {
  const int fd = connectLoopback(port);
  if (fd < 0) return "";
  const std::string request = "GET " + path + " HTTP/1.0\r\n\r\n";
  std::string answer;
  if (tls) {
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) == 1 &&
        SSL_write(ssl, request.data(), static_cast<int>(request.size())) > 0)
      answer = readToClose(fd, ssl);
    SSL_free(ssl);
    SSL_CTX_free(context);
  } else if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) > 0) {
    answer = readToClose(fd);
  }
  close(fd);
  return answer;
}

// Whether the answer's status line says 200.
bool isOk(const std::string& answer) {
  return answer.rfind("HTTP/1.", 0) == 0 && answer.compare(8, 5, " 200 ") == 0;
}

class HttpdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    struct sigaction action {};
    action.sa_handler = [](int) {};
    sigaction(SIGTERM, &action, nullptr);  // the ShutDown task's signal only ends waits
    paramTable().build();
    tlstest::installPair(root_.path(), 0, "localhost");
    initSsl();
    std::filesystem::create_directories(root_("/romfs/templates/pics"));
    std::ofstream(root_("/romfs/templates/pics/x.png"), std::ios::binary) << kFile;
    testSettings = NetSettings{};
    testSettings.vlanSlots = 4;
    testSettings.vlan[1] = {true, 100, {}};
    testSettings.vlan[3] = {true, 300, {}};
    setNetSettingsSource(fillTestSettings);
    plainPort_ = freePort();
    tlsPort_ = freePort();
  }

  void TearDown() override {
    platform::disarmFailPoints();
    TaskMessage quit;
    quit.flags = kMsgQuit;
    broadcastMessage(quit);
    EXPECT_TRUE(waitForNoTasks());
    setNetSettingsSource(nullptr);
  }

  // Starts the listener task and waits until the plain listener answers.
  void startServer() {
    ASSERT_NE(startWebServer(&lo_, plainPort_, tlsPort_), nullptr);
    ASSERT_TRUE(eventually([&] { return isOk(get(plainPort_, false, "/pics/x.png")); }));
  }

  static constexpr const char* kFile = "\x89PNG\r\n\x1a\n a small picture";
  kvdtest::TempRoot root_;
  LoopbackInterface lo_;
  int plainPort_ = 0;
  int tlsPort_ = 0;
};

TEST_F(HttpdTest, ListenerIndexesPerManagementSettingAndPorts) {
  // On lo only index 0 can open: the VLAN indexes (sets 1 and 3 on, the management VLAN) are
  // wanted but fail, and count as missing.
  struct Case {
    const char* name;
    bool mgmt, any, untag;
    bool http, https;
    int count;     // listener indexes in use
    bool index0;   // index 0 has its listeners
    int missing;   // wanted listeners on VLAN indexes
  } cases[] = {
      {"all off", false, false, true, true, true, 1, true, 0},
      {"untag alone changes nothing", false, false, false, true, true, 1, true, 0},
      {"management VLAN, not untagged", true, false, false, true, true, 6, false, 2},
      {"management VLAN and untagged", true, false, true, true, true, 6, true, 2},
      {"any VLAN set", false, true, true, true, true, 6, true, 4},
      {"any and management, not untagged", true, true, false, true, true, 6, false, 6},
      {"TLS only", true, true, true, false, true, 6, true, 3},
      {"plain only", false, false, true, true, false, 1, true, 0},
      {"no port", false, true, true, false, false, 6, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testSettings.mgmtVlan = c.mgmt;
    testSettings.mgmtAny = c.any;
    testSettings.mgmtUntagged = c.untag;
    EXPECT_EQ(httpListenerCount(testSettings), c.count);
    Httpd server(c.http ? plainPort_ : -1, c.https ? tlsPort_ : -1, &lo_);
    EXPECT_EQ(server.openListeners(), c.missing);
    EXPECT_EQ(server.listenerCount(), c.count);
    EXPECT_EQ(server.plainListener(0) != nullptr, c.index0 && c.http);
    EXPECT_EQ(server.tlsListener(0) != nullptr, c.index0 && c.https);
    for (int i = 1; i < kHttpMaxListeners; ++i)
      EXPECT_TRUE(!server.plainListener(i) && !server.tlsListener(i)) << i;
    server.closeListeners();
    EXPECT_EQ(server.plainListener(0), nullptr);
  }
  // At most 22 pairs: 20 VLAN sets, the untagged binding and the management VLAN.
  testSettings.vlanSlots = 30;
  testSettings.mgmtAny = true;
  EXPECT_EQ(httpListenerCount(testSettings), kHttpMaxListeners);
  EXPECT_TRUE(httpListenerWanted(kHttpMaxListeners - 2, testSettings));
  EXPECT_FALSE(httpListenerWanted(kHttpMaxListeners - 1, testSettings)) << "management VLAN off";
}

TEST_F(HttpdTest, ServesHttpAndHttpsAndReopensOnANetworkChange) {
  // Index 0 closed at first: the management VLAN alone, which lo does not have.
  testSettings.mgmtVlan = true;
  testSettings.mgmtUntagged = false;
  ASSERT_NE(startWebServer(&lo_, plainPort_, tlsPort_), nullptr);
  EXPECT_EQ(webHttpPort(), plainPort_);
  EXPECT_EQ(webHttpsPort(), tlsPort_);
  ASSERT_TRUE(eventually([] { return countTasks() == 1; }));
  EXPECT_EQ(connectLoopback(plainPort_), -1);

  // The listener reads the settings again on a network-configuration message.
  {
    std::lock_guard lock(settingsLock);
    testSettings.mgmtUntagged = true;
  }
  TaskMessage changed;
  changed.flags = kMsgNetChanged;
  ASSERT_EQ(sendToTaskByName("HTTPD", changed), 1);
  ASSERT_TRUE(eventually([&] { return isOk(get(plainPort_, false, "/pics/x.png")); }));
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "HTTPS" : "HTTP");
    const std::string answer = get(tls ? tlsPort_ : plainPort_, tls, "/pics/x.png");
    ASSERT_TRUE(isOk(answer)) << answer;
    EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), kFile);
  }
  // Again while idle: every listener is closed and opened anew, and served.
  ASSERT_EQ(sendToTaskByName("HTTPD", changed), 1);
  EXPECT_TRUE(eventually([&] { return isOk(get(tlsPort_, true, "/pics/x.png")); }));
  EXPECT_TRUE(isOk(get(plainPort_, false, "/pics/x.png")));
}

TEST_F(HttpdTest, ConnectionTaskThatCannotBeMadeOrStartedClosesItsConnection) {
  startServer();
  for (const char* point : {"httpconn.alloc", "task.start"}) {
    SCOPED_TRACE(point);
    platform::armFailPoint(point);
    const int fd = connectLoopback(plainPort_);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(readToClose(fd), "") << "closed without an answer";
    close(fd);
    EXPECT_TRUE(eventually([] { return httpConnCount() == 0; }));
    EXPECT_TRUE(isOk(get(plainPort_, false, "/pics/x.png"))) << "the next one is served";
  }
}

TEST_F(HttpdTest, ConnectionIsClosedWhenTheTaskTableIsFull) {
  startServer();
  ASSERT_TRUE(eventually([] { return countTaskThreads() == 1; }));
  // Tasks that gave way may still hold their slots: a task made now would get none, and no
  // quit could reach it.
  while (countTasks() < kTaskSlots) ASSERT_GT(newIdleTask("Filler")->start(), 0);
  const int fd = connectLoopback(plainPort_);
  ASSERT_GE(fd, 0);
  const std::string request = "GET /pics/x.png HTTP/1.0\r\n\r\n";
  ASSERT_GT(send(fd, request.data(), request.size(), MSG_NOSIGNAL), 0);
  EXPECT_EQ(readToClose(fd), "");
  close(fd);
  EXPECT_EQ(countTaskThreads(), kTaskSlots) << "no task outside the table";
}

TEST_F(HttpdTest, SilentTlsClientHoldsUpNobody) {
  startServer();
  // Sends nothing: its handshake waits in its own connection task.
  const int silent = connectLoopback(tlsPort_);
  ASSERT_GE(silent, 0);
  EXPECT_TRUE(eventually([] { return httpConnCount() == 1; }));
  EXPECT_TRUE(isOk(get(tlsPort_, true, "/pics/x.png")));
  EXPECT_TRUE(isOk(get(plainPort_, false, "/pics/x.png")));
  close(silent);
}

TEST_F(HttpdTest, ConnectionLimitTakesRoomFromIdleClientsOnly) {
  startServer();
  ASSERT_TRUE(eventually([] { return httpConnCount() == 0; }));
  // Sixteen requests whose bodies have not come: no new connection may cut them.
  std::vector<int> posting;
  for (int i = 0; i < kHttpMaxConnections; ++i) {
    const int fd = connectLoopback(plainPort_);
    ASSERT_GE(fd, 0);
    const char header[] = "POST /pics/x.png HTTP/1.0\r\nContent-Length: 4\r\n\r\n";
    ASSERT_GT(send(fd, header, sizeof header - 1, MSG_NOSIGNAL), 0);
    posting.push_back(fd);
  }
  ASSERT_TRUE(eventually([] { return httpConnCountAt(kHttpPastHeader) == kHttpMaxConnections; }));
  EXPECT_EQ(get(plainPort_, false, "/pics/x.png"), "") << "the new connection is closed";
  for (const int fd : posting) {
    ASSERT_GT(send(fd, "body", 4, MSG_NOSIGNAL), 0);
    EXPECT_TRUE(isOk(readToClose(fd)));
    close(fd);
  }

  // Sixteen clients that send nothing: the one that waited longest makes room.
  ASSERT_TRUE(eventually([] { return httpConnCount() == 0; }));
  std::vector<int> idle;
  for (int i = 0; i < kHttpMaxConnections; ++i) {
    idle.push_back(connectLoopback(plainPort_));
    ASSERT_GE(idle.back(), 0);
    ASSERT_TRUE(eventually([i] { return httpConnCountAt(kHttpIdle) == i + 1; }));
  }
  EXPECT_TRUE(isOk(get(plainPort_, false, "/pics/x.png")));
  EXPECT_EQ(readToClose(idle.front()), "") << "closed without an answer";
  pollfd others[kHttpMaxConnections - 1];
  for (int i = 1; i < kHttpMaxConnections; ++i) others[i - 1] = {idle[i], POLLIN, 0};
  EXPECT_EQ(poll(others, kHttpMaxConnections - 1, 0), 0) << "the others stay open";
  for (const int fd : idle) close(fd);
}

// At the task bound (tasks that gave way have not ended yet) a new connection waits a moment
// for one to end instead of being turned away at once; the wait is bounded.
TEST_F(HttpdTest, AtTheTaskBoundANewConnectionWaitsForATaskToEnd) {
  startServer();
  ASSERT_TRUE(eventually([] { return httpConnCount() == 0; }));
  // Connection tasks that have answered and are closing: they count toward the task bound only,
  // and here they never end on their own.
  std::vector<std::unique_ptr<HttpConn>> held;
  for (int i = 0; i < kHttpMaxTasks; ++i) {
    held.push_back(std::make_unique<HttpConn>(nullptr, false));
    httpConnProgress(held.back().get(), kHttpClosing);
  }
  EXPECT_EQ(get(plainPort_, false, "/pics/x.png"), "") << "closed once the wait is over";
  // A task that ends while the next connection waits makes room for it.
  setHttpTaskRoomWait(20000);
  auto served =
      std::async(std::launch::async, [&] { return get(plainPort_, false, "/pics/x.png"); });
  ASSERT_TRUE(eventually([] { return httpTaskRoomWaiters() == 1; }));
  held.pop_back();
  EXPECT_TRUE(isOk(served.get())) << "served once a task ended";
  setHttpTaskRoomWait(kHttpTaskRoomWaitMs);
  held.clear();
}

TEST_F(HttpdTest, ShutDownEndsEveryConnectionThreadWhileIdleClientsHoldConnections) {
  startServer();
  ASSERT_TRUE(eventually([] { return countTaskThreads() == 1; }));
  std::vector<int> idle;
  for (int i = 0; i < 50; ++i) {
    const int fd = connectLoopback(i % 2 ? tlsPort_ : plainPort_);
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  // At the limit each new connection ends the oldest idle one.
  EXPECT_TRUE(eventually([] { return httpConnCount() == kHttpMaxConnections; }));
  EXPECT_TRUE(eventually([] { return countTaskThreads() <= kHttpMaxConnections + 1; }))
      << "the connections that gave way end their threads";
  ASSERT_GT(requestShutdown(0), 0);
  EXPECT_TRUE(waitForNoTasks(10000)) << countTaskThreads() << " task threads left";
  EXPECT_EQ(httpConnCount(), 0);
  for (const int fd : idle) {
    EXPECT_EQ(readToClose(fd), "");
    close(fd);
  }
}

}  // namespace
