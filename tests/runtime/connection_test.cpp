/*
 * Exercises the Connection socket wrapper through real kernel sockets: listener binding by slot
 * index, a dual-stack listener taking an IPv4 client, connect on refusal, interface binding, the
 * wait calls with their return and error codes, and Unix-domain stream connects and datagram
 * naming. TempRoot points KVD_ROOT at a fresh temporary directory and reloads the platform
 * environment, so socket files land under that root, and undoes both on teardown. Pair wraps one
 * end of a socketpair in a Connection. The task-based tests post TaskMessages to the owning task
 * to see how a wait serves them.
 */
#include "runtime/connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "tests/support/fakeiface.h"
#include "tests/support/loopback.h"
#include "platform/paths.h"
#include "runtime/task.h"
#include "tests/support/task_helpers.h"

namespace {

class TempRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kvd-conn-XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    root_ = pattern;
    // The var directory must exist because openUnixDatagram with a null path names its sockets
    // under root/var/unixsock_, as OwnDatagramNamesAreUniqueAndRemovedOnClose checks.
    mkdir((root_ + "/var").c_str(), 0755);
    setenv("KVD_ROOT", root_.c_str(), 1);
    // Called after each change to KVD_ROOT so the platform layer resolves paths against the
    // current root.
    platform::reloadEnvironment();
  }
  void TearDown() override {
    std::string command = "rm -rf '" + root_ + "'";
    // The status of rm -rf is asserted, so a tree that cannot be removed fails the test.
    ASSERT_EQ(system(command.c_str()), 0);
    unsetenv("KVD_ROOT");
    platform::reloadEnvironment();
  }
  bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
  }
  std::string root_;
};

// With vlanSlots = 4, index 0 is the IPv6 listener with vlan -1, and index 2 follows vlan[2],
// giving AF_INET and id 7. Index 5, one past the slot count, is the management VLAN: it is refused
// until mgmtVlan is set and then reports mgmtVlanId 12.
TEST(Listener, BindingOfEachIndex) {
  NetSettings s;
  s.vlanSlots = 4;
  s.vlan[2].on = true;
  s.vlan[2].id = 7;
  int family = 0, vlan = 0;
  ASSERT_TRUE(listenerBinding(0, s, family, vlan));
  EXPECT_EQ(family, AF_INET6);
  EXPECT_EQ(vlan, -1);
  EXPECT_FALSE(listenerBinding(3, s, family, vlan));  // ip4vlan_on_3 off
  ASSERT_TRUE(listenerBinding(2, s, family, vlan));
  EXPECT_EQ(family, AF_INET);
  EXPECT_EQ(vlan, 7);
  EXPECT_FALSE(listenerBinding(5, s, family, vlan));  // N+1 with ip4vlan_mgmt off
  s.mgmtVlan = true;
  s.mgmtVlanId = 12;
  ASSERT_TRUE(listenerBinding(5, s, family, vlan));
  EXPECT_EQ(vlan, 12);
  EXPECT_EQ(family, AF_INET);
}

TEST(Listener, DualStackListenerAcceptsIpv4AsMappedPeer) {
  LoopbackInterface lo;
  Connection* listener = openListener(nullptr, 0, &lo, 0);
  EXPECT_EQ(listener, nullptr);  // port 0 is refused
  // A null interface is refused as well, even with a nonzero port.
  EXPECT_EQ(openListener(nullptr, 40123, nullptr, 0), nullptr);

  // freePort supplies a port that can be bound. The listener reports AF_INET6 although an IPv4
  // client will reach it, so it is dual-stack.
  const int port = looptest::freePort();
  Connection* open = openListener(nullptr, port, &lo, 0);
  ASSERT_NE(open, nullptr);
  EXPECT_EQ(open->family, AF_INET6);
  EXPECT_EQ(open->state, kConnListening);
  EXPECT_EQ(open->local.port(), port);

  Connection client(nullptr, nullptr, -1);
  ASSERT_TRUE(client.open(AF_INET, SOCK_STREAM));
  client.peer.setOctets(127, 0, 0, 1);
  client.peer.setPort(port);
  // connect returns 1 once the connection is made within the timeout.
  ASSERT_EQ(client.connect(300), 1);
  EXPECT_EQ(client.state, kConnConnected);

  Connection accepted(nullptr, &lo, -1);
  // The listening socket turns readable when a connection is pending, so acceptOn does not block.
  ASSERT_EQ(open->wait4read(300, nullptr, true), 1);
  ASSERT_EQ(accepted.acceptOn(open->fd), 1);
  EXPECT_EQ(accepted.family, AF_INET6);
  // The IPv4 client shows up as an IPv4-mapped IPv6 peer, yet ipv4Value still yields the loopback
  // address in network order.
  EXPECT_STREQ(accepted.peer.str(), "::ffff:127.0.0.1");
  EXPECT_EQ(accepted.peer.ipv4Value(), htonl(INADDR_LOOPBACK));
  // Only the listener came from the heap; client and accepted end with the scope.
  delete open;
}

TEST(Connect, RefusedReturnsAtOnce) {
  Connection client(nullptr, nullptr, -1);
  ASSERT_TRUE(client.open(AF_INET, SOCK_STREAM));
  client.peer.setOctets(127, 0, 0, 1);
  client.peer.setPort(1);  // nothing listens on tcpmux
  const auto start = std::chrono::steady_clock::now();
  // connect returns 0 and leaves errno from the kernel. The elapsed-time check shows that a
  // refusal ends the attempt instead of waiting out the timeout.
  EXPECT_EQ(client.connect(1000), 0);
  EXPECT_EQ(errno, ECONNREFUSED);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // A blocking socket is blocking again afterwards.
  EXPECT_FALSE(fcntl(client.fd, F_GETFL) & O_NONBLOCK);
}

TEST(BindToInterface, MissingInterfaceObjectBindsToNoIFace) {
  char name[32];
  // A null interface object is named NoIFace followed by a dot and the index.
  connectionIfName(nullptr, 5, name, sizeof name);
  EXPECT_STREQ(name, "NoIFace.5");
  // bindToInterface returns 0 both without a descriptor and when the named interface does not
  // exist.
  Connection c(nullptr, nullptr, 5);
  EXPECT_EQ(c.bindToInterface(), 0);  // no descriptor
  ASSERT_TRUE(c.open(AF_INET, SOCK_DGRAM));
  EXPECT_EQ(c.bindToInterface(), 0);  // the kernel has no such interface
}

// A connected stream pair whose first end is wrapped in a Connection.
struct Pair {
  int fds[2];
  Connection c{nullptr, nullptr, -1};
  // SOCK_NONBLOCK lets fill write until the buffer is full without blocking the test.
  explicit Pair(Task* owner = nullptr) {
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds);
    c.fd = fds[0];
    c.owner = owner;
  }
  // Only fds[1] is closed here; fds[0] is left with c.
  ~Pair() { close(fds[1]); }
  // Writes zeroed 4 KiB chunks until write fails on the full nonblocking socket, so a later
  // writability wait finds no room.
  void fill() {
    char chunk[4096] = {};
    while (write(fds[0], chunk, sizeof chunk) > 0) {
    }
  }
};

TEST(Waits, TimeoutCodes) {
  Pair p;
  int error = 0;
  // With no data and a timeout of 0, wait4read returns 0, sets error to kErrTimeout and sets
  // status to 1.
  EXPECT_EQ(p.c.wait4read(0, &error, true), 0);
  EXPECT_EQ(error, kErrTimeout);
  EXPECT_EQ(p.c.status, 1);

  p.fill();
  // status and error are cleared so the next checks see only what wait4write sets.
  p.c.status = 0;
  error = 0;
  EXPECT_EQ(p.c.wait4write(0, &error, true), 1);  // 0 ticks: the caller tries again at once
  EXPECT_EQ(error, kErrTimeout);
  // With a timeout of 5 and a buffer that is still full, the wait runs out, returns 0 and sets
  // status again.
  EXPECT_EQ(p.c.wait4write(5, &error, true), 0);
  EXPECT_EQ(p.c.status, 1);

  // A Connection with fd -1 fails its waits with kErrNoSocket, and awaitWritable returns 0.
  Connection none(nullptr, nullptr, -1);
  EXPECT_EQ(none.wait4read(10, &error, true), 0);
  EXPECT_EQ(error, kErrNoSocket);
  EXPECT_EQ(none.awaitWritable(), 0);
}

TEST(Waits, MessagesAreServedAndNetworkChangeEndsTheWait) {
  // The Connection needs an owning task so that messages posted to that task are served during its
  // wait.
  runInTask([](FunctionTask& task) {
    Pair p(&task);
    TaskMessage plain;
    plain.flags = 0x20;
    task.post(plain);
    TaskMessage changed;
    changed.flags = kMsgNetChanged;
    task.post(changed);
    // error starts at a sentinel so that a value left untouched can be told apart.
    int error = 12345;
    EXPECT_EQ(p.c.wait4read(500, &error, true), 0);
    EXPECT_EQ(error, 12345);  // no error code for a network change
    EXPECT_EQ(task.handled(), 2);

    // A message without 0x4000 keeps the wait going until the data comes.
    task.post(plain);
    // The byte is written before the wait starts, so the wait serves the plain message and then
    // returns 1 for the pending data.
    ASSERT_EQ(write(p.fds[1], "x", 1), 1);
    EXPECT_EQ(p.c.wait4read(500, &error, true), 1);
    EXPECT_EQ(task.handled(), 3);
  });
}

TEST(Waits, AwaitWritableServesMessagesUntilThereIsRoom) {
  runInTask([](FunctionTask& task) {
    Pair p(&task);
    p.fill();
    TaskMessage plain;
    plain.flags = 0x20;
    task.post(plain);
    // The reader drains the peer end only after 100 ms, so awaitWritable must keep waiting and
    // serving the posted message until room appears.
    std::thread reader([fd = p.fds[1]] {
      usleep(100000);
      char sink[65536];
      while (read(fd, sink, sizeof sink) > 0) {
      }
    });
    EXPECT_EQ(p.c.awaitWritable(), 1);
    EXPECT_EQ(task.handled(), 1);
    reader.join();
  });
}

TEST_F(TempRoot, ConnectUnixRemovesOnlyStaleSockets) {
  Connection c(nullptr, nullptr, -1);
  // connectUnix rejects this 106-character path with 0 before any socket exists, which the fd of
  // -1 below confirms.
  const std::string longPath = "/tmp/" + std::string(101, 'x');
  ASSERT_EQ(longPath.size(), 106u);
  EXPECT_EQ(c.connectUnix(longPath.c_str()), 0);
  EXPECT_EQ(c.fd, -1);  // nothing touched

  // A socket file nobody listens on is stale and removed.
  const std::string stale = root_ + "/stale.sock";
  {
    // A socket that is bound but never listening leaves a socket file that refuses connections.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    strcpy(a.sun_path, stale.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    close(fd);  // bound, never listening: refused
  }
  ASSERT_TRUE(exists(stale));
  // The refusal returns 0 with ECONNREFUSED, and the socket file is removed.
  EXPECT_EQ(c.connectUnix(stale.c_str()), 0);
  EXPECT_EQ(errno, ECONNREFUSED);
  EXPECT_FALSE(exists(stale));

  // A live datagram socket (the wrong type for a stream connect) stays.
  const std::string live = root_ + "/live.sock";
  Connection dgram(nullptr, nullptr, -1);
  // A caller-given path makes openUnixDatagram bind exactly there and return 1.
  ASSERT_EQ(openUnixDatagram(dgram, live.c_str()), 1);
  Connection c2(nullptr, nullptr, -1);
  EXPECT_EQ(c2.connectUnix(live.c_str()), 0);
  EXPECT_TRUE(exists(live));
  dgram.close();
  EXPECT_TRUE(exists(live));  // a caller-given name is the caller's to remove

  // A plain file is no socket and is never removed.
  const std::string plain = root_ + "/plain";
  close(open(plain.c_str(), O_CREAT | O_WRONLY, 0600));
  // A regular file is not a socket, so the connect fails and the file is left in place.
  EXPECT_EQ(c2.connectUnix(plain.c_str()), 0);
  EXPECT_TRUE(exists(plain));
}

// With a null path each socket gets its own name under root/var starting unixsock_, and closing
// one socket removes only its own file.
TEST_F(TempRoot, OwnDatagramNamesAreUniqueAndRemovedOnClose) {
  Connection a(nullptr, nullptr, -1), b(nullptr, nullptr, -1);
  ASSERT_EQ(openUnixDatagram(a, nullptr), 1);
  ASSERT_EQ(openUnixDatagram(b, nullptr), 1);
  sockaddr_un na{}, nb{};
  socklen_t la = sizeof na, lb = sizeof nb;
  getsockname(a.fd, reinterpret_cast<sockaddr*>(&na), &la);
  getsockname(b.fd, reinterpret_cast<sockaddr*>(&nb), &lb);
  EXPECT_STRNE(na.sun_path, nb.sun_path);
  EXPECT_EQ(std::string(na.sun_path).rfind(root_ + "/var/unixsock_", 0), 0u) << na.sun_path;
  EXPECT_TRUE(exists(na.sun_path));
  a.close();
  EXPECT_FALSE(exists(na.sun_path));
  EXPECT_TRUE(exists(nb.sun_path));
  b.close();
  EXPECT_FALSE(exists(nb.sun_path));
}

// Eight threads each open 25 datagram sockets with generated names. If two sockets shared a name,
// one socket's close would remove the other's file, and the stat check would count a failure.
TEST_F(TempRoot, DatagramNamesFromManyThreadsNeverCollide) {
  constexpr int kThreads = 8, kEach = 25;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&failures] {
      for (int i = 0; i < kEach; ++i) {
        Connection c(nullptr, nullptr, -1);
        if (openUnixDatagram(c, nullptr) != 1) failures.fetch_add(1);
        // Our own socket must still be there when we close it.
        sockaddr_un a{};
        socklen_t l = sizeof a;
        getsockname(c.fd, reinterpret_cast<sockaddr*>(&a), &l);
        struct stat st;
        if (stat(a.sun_path, &st) != 0) failures.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
