#include "runtime/udp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "tests/support/fakeiface.h"

namespace {

// A plain UDP socket on 127.0.0.1 for the other side.
struct Peer {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ~Peer() { close(fd); }
  void sendTo(int port, const std::string& data) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(data.size()));
  }
  std::string receive(int ms) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return "";
    char buffer[8192];
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
  }
};

// A bound receiver on 127.0.0.1 with its port.
struct Receiver {
  LoopbackInterface lo;
  UdpSocket socket{nullptr, &lo, -1};
  int port = 0;
  Receiver() {
    EXPECT_TRUE(socket.open(AF_INET, SOCK_DGRAM));
    EXPECT_TRUE(socket.setNonBlocking());
    EXPECT_TRUE(socket.bindPort(0, false, false, false));
    port = socket.local.port();
  }
};

TEST(UdpSocket, BufferIsRenewedWhenRoomIsShortAndFullDatagramsAreDropped) {
  Receiver r;
  Peer peer;
  ByteBuffer buffer;
  ASSERT_TRUE(buffer.reserve(3000));
  buffer.length = 1600;  // 1400 bytes of room left
  char* old = buffer.base;
  peer.sendTo(r.port, std::string(1600, 'a'));
  EXPECT_EQ(r.socket.receive(buffer, 100), 1600);
  EXPECT_EQ(buffer.length, 1600);
  EXPECT_EQ(buffer.capacity, 4000);
  (void)old;
  EXPECT_EQ(r.socket.peer.ipv4Value(), htonl(INADDR_LOOPBACK));

  // A datagram that fills the whole room may have been cut: dropped.
  peer.sendTo(r.port, std::string(4000, 'b'));
  EXPECT_EQ(r.socket.receive(buffer, 100), -1);
  EXPECT_EQ(errno, EMSGSIZE);
  EXPECT_EQ(buffer.base, nullptr);

  // One byte less fits; a roomy buffer is only rewound.
  peer.sendTo(r.port, std::string(3999, 'c'));
  EXPECT_EQ(r.socket.receive(buffer, 100), 3999);
  buffer.length = 0;
  char* kept = buffer.base;
  peer.sendTo(r.port, "x");
  EXPECT_EQ(r.socket.receive(buffer, 100), 1);
  EXPECT_EQ(buffer.base, kept);

  // Foreign memory is never written into or freed.
  char foreign[64];
  ByteBuffer borrowed;
  borrowed.base = borrowed.data = foreign;
  borrowed.capacity = sizeof foreign;
  peer.sendTo(r.port, "hello");
  EXPECT_EQ(r.socket.receive(borrowed, 100), 5);
  EXPECT_NE(borrowed.base, foreign);
  EXPECT_EQ(borrowed.owned, 1);
  borrowed.release();

  // Nothing readable: -1 and no buffer.
  EXPECT_EQ(r.socket.receive(buffer, 0), -1);
  EXPECT_EQ(buffer.base, nullptr);
  buffer.release();
}

TEST(UdpSocket, ConnectedSocketReadsAndSends) {
  Receiver r;
  Peer peer;
  sockaddr_in me{};
  socklen_t length = sizeof me;
  peer.sendTo(r.port, "ping");
  ByteBuffer buffer;
  ASSERT_EQ(r.socket.receive(buffer, 100), 4);
  getsockname(peer.fd, reinterpret_cast<sockaddr*>(&me), &length);
  EXPECT_EQ(r.socket.peer.port(), ntohs(me.sin_port));

  // Connect to the sender, as the NTP client does.
  ASSERT_EQ(connect(r.socket.fd, &r.socket.peer.sa, sizeof(sockaddr_in)), 0);
  r.socket.state = kConnConnected;
  EXPECT_EQ(r.socket.send("pong", 4, false), 4);
  EXPECT_EQ(peer.receive(1000), "pong");
  peer.sendTo(r.port, "again");
  EXPECT_EQ(r.socket.receive(buffer, 100), 5);
  buffer.release();
}

// A responder that echoes every datagram through the reply socket, with a tag of the row.
class EchoTask : public UdpServerTask {
 public:
  EchoTask(int port, NetInterfaceBase* iface, std::promise<void>* gone)
      : UdpServerTask("Echo", port, nullptr, nullptr), iface_(iface), gone_(gone) {}
  ~EchoTask() override { gone_->set_value(); }
  void run() override {
    opened.set_value(openSockets(iface_, true));
    ByteBuffer buffer;
    for (;;) {
      UdpSocket* socket = nullptr;
      UdpSocket* reply = nullptr;
      const int n = receive(buffer, 0, &socket, &reply);
      if (n <= 0 || !reply) continue;
      std::string answer(buffer.data, static_cast<size_t>(n));
      if (recreated_) {
        answer += "+recreated";
        recreated_ = 0;
      }
      reply->peer.assign(socket->peer);
      reply->send(answer.data(), static_cast<int>(answer.size()), false);
    }
  }
  std::promise<int> opened;

 private:
  NetInterfaceBase* iface_;
  std::promise<void>* gone_;
};

int freeUdpPort() {
  Receiver r;
  return r.port;
}

TEST(UdpServerTask, AnswersOnEveryRowAndSurvivesNetworkChanges) {
  // Five VLAN sets, two of them on but without interfaces on this machine, the management VLAN
  // on: those rows stay empty, the untagged row serves.
  setNetSettingsSource([](NetSettings& s) {
    s.vlanSlots = 5;
    s.vlan[2].on = true;
    s.vlan[2].id = 42;
    s.vlan[4].on = true;
    s.vlan[4].id = 43;
    s.mgmtVlan = true;
    s.mgmtVlanId = 44;
  });
  LoopbackInterface lo;
  const int port = freeUdpPort();
  std::promise<void> gone;
  auto* task = new EchoTask(port, &lo, &gone);
  auto opened = task->opened.get_future();
  const int id = task->start();
  ASSERT_GT(id, 0);
  ASSERT_EQ(opened.get(), 1);
  EXPECT_EQ(task->rowCount(), 7);

  Peer peer;
  peer.sendTo(port, "one");
  EXPECT_EQ(peer.receive(2000), "one");
  EXPECT_EQ(peer.receive(100), "");  // exactly once

  TaskMessage changed;
  changed.flags = kMsgNetChanged;
  ASSERT_EQ(sendToTaskById(id, changed), 0);
  // A datagram that meets the old sockets is lost with them: send until the new ones answer.
  auto sendUntilAnswered = [&](const std::string& text) {
    std::string answer;
    for (int i = 0; i < 20 && answer.empty(); ++i) {
      peer.sendTo(port, text);
      answer = peer.receive(200);
    }
    return answer;
  };
  EXPECT_EQ(sendUntilAnswered("two"), "two+recreated");

  TaskMessage readdressed;
  readdressed.flags = kMsgAddressChanged;
  ASSERT_EQ(sendToTaskById(id, readdressed), 0);
  EXPECT_EQ(sendUntilAnswered("three"), "three");

  // By id: the table lock keeps the task alive while the message is written.
  TaskMessage quit;
  quit.flags = kMsgQuit;
  sendToTaskById(id, quit);
  gone.get_future().wait();
  setNetSettingsSource(nullptr);
}

TEST(UdpServerTask, PortCountAboveTheRowsIsClamped) {
  setNetSettingsSource([](NetSettings& s) {
    s.vlanSlots = 40;
    s.mgmtVlan = true;
    for (int n = 1; n <= kMaxVlanSlots; ++n) {
      s.vlan[n].on = true;
      s.vlan[n].id = 100 + n;
    }
  });
  LoopbackInterface lo;
  std::promise<void> gone;
  auto* task = new EchoTask(freeUdpPort(), &lo, &gone);
  auto opened = task->opened.get_future();
  const int id = task->start();
  ASSERT_GT(id, 0);
  EXPECT_EQ(opened.get(), 1);
  EXPECT_EQ(task->rowCount(), kUdpRows);
  TaskMessage quit;
  quit.flags = kMsgQuit;
  sendToTaskById(id, quit);
  gone.get_future().wait();
  setNetSettingsSource(nullptr);
}

TEST(RawSocket, UnknownInterfaceHasIndexZero) {
  class Named : public LoopbackInterface {
    const char* name() const override { return "kvdnosuchif"; }
  } missing;
  RawSocket raw(nullptr, &missing, -1);
  EXPECT_EQ(raw.interfaceIndex(), 0);
  LoopbackInterface lo;
  RawSocket onLo(nullptr, &lo, -1);
  EXPECT_GT(onLo.interfaceIndex(), 0);
}

}  // namespace
