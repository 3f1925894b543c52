// TLS end to end in the network test bed: the code under test listens or connects in the device
// namespace; openssl s_client and s_server are its peers in the peer namespace.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "netbed.h"
#include "net/netif.h"
#include "params/table.h"
#include "runtime/streamconnection.h"
#include "tests/support/tlstesting.h"

namespace {

using Clock = std::chrono::steady_clock;
using tlstest::installPair;
using tlstest::removePair;
using tlstest::setTlsParams;

// The device's TLS listener port, which s_client targets.
constexpr int kTlsPort = 9443;

// Uses the steady clock, so changes to wall-clock time do not affect the measured seconds.
double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

NetAddress address(const char* text, int port) {
  NetAddress a;
  a.fromText(text);
  a.setPort(port);
  return a;
}

class TlsBed : public ::testing::Test {
 protected:
  // SIGPIPE is ignored so that a write to a connection the peer has closed returns an error
  // instead of ending the process; pair 0 is the certificate every test starts from.
  void SetUp() override {
    ASSERT_TRUE(bed_.ready());
    signal(SIGPIPE, SIG_IGN);
    installPair(bed_.root(), 0, "pair0");
  }

  // Runs openssl s_client in the peer namespace against the device's TLS port; its output.
  std::string sClient(const std::string& arguments) {
    // stdin from /dev/null lets s_client end after the handshake instead of waiting for input,
    // timeout 30 caps a hung client, and 2>&1 puts its diagnostics into the captured text.
    return NetBed::capture("ip netns exec " + bed_.peer() +
                           " timeout 30 openssl s_client -connect " + NetBed::kDutIp + ":" +
                           std::to_string(kTlsPort) + " " + arguments + " </dev/null 2>&1");
  }

  // In the device namespace: the parameter table, eth0 and a TLS listener on it.
  std::unique_ptr<StreamConnection> listen() {
    // SSL setup and the parameter table come before the listener; openSocket on eth0 is expected
    // to return 1.
    initSsl();
    paramTable().build();
    NetInterface& eth0 = eth0Interface();
    EXPECT_EQ(eth0.openSocket(), 1);
    return std::unique_ptr<StreamConnection>(
        openListener<StreamConnection>(nullptr, kTlsPort, &eth0, 0));
  }

  // Accepts one TLS connection while s_client connects with the arguments; the protocol name
  // of the accepted connection ("-" when the handshake failed) and the client's output.
  std::pair<std::string, std::string> handshake(StreamConnection& listener,
                                                const std::string& arguments) {
    // The client thread starts before accept, so accept blocks until s_client connects; the
    // accepted connection is closed before the thread is joined.
    std::string output;
    std::thread client([&] { output = sClient(arguments); });
    std::unique_ptr<StreamConnection> accepted(StreamConnection::accept(listener, true));
    const std::string protocol = accepted ? accepted->protocolName() : "-";
    accepted.reset();
    client.join();
    return {protocol, output};
  }

  NetBed bed_;
};

// The cases share one listener and one root and each builds on the state left by the one before: a
// valid pair 1 is served; pair 1 with a foreign key or no pair 1 falls back to pair 0; with
// neither pair the handshake fails and s_client reports no peer certificate; reinstalling pair 0
// restores it.
TEST_F(TlsBed, ClientSeesPairOneElsePairZero) {
  EXPECT_TRUE(bed_.inDut([&] {
    auto listener = listen();
    ASSERT_NE(listener, nullptr);
    const std::string& root = bed_.root();
    struct Case {
      const char* name;
      void (*arrange)(const std::string& root);
      const char* subject;  // nullptr: no certificate, the handshake fails
    } cases[] = {
        {"pair 1 valid", [](const std::string& r) { installPair(r, 1, "pair1"); }, "pair1"},
        {"pair 1 with a foreign key",
         [](const std::string& r) { installPair(r, 1, "pair1", "stranger"); }, "pair0"},
        {"pair 1 missing", [](const std::string& r) { removePair(r, 1); }, "pair0"},
        {"neither pair", [](const std::string& r) { removePair(r, 0); }, nullptr},
        {"pair 0 back", [](const std::string& r) { installPair(r, 0, "pair0"); }, "pair0"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      c.arrange(root);
      const auto [protocol, output] = handshake(*listener, "");
      if (c.subject) {
        EXPECT_EQ(protocol, "TLSv1.3");
        EXPECT_NE(output.find(std::string("subject=CN = ") + c.subject), std::string::npos)
            << output;
      } else {
        EXPECT_EQ(protocol, "-");
        EXPECT_NE(output.find("no peer certificate available"), std::string::npos) << output;
      }
    }
  }));
}

TEST_F(TlsBed, ProtocolAndCipherSettings) {
  EXPECT_TRUE(bed_.inDut([&] {
    auto listener = listen();
    ASSERT_NE(listener, nullptr);
    // OpenSSL 3 clients speak TLS 1.0 and 1.1 only at security level 0.
    const std::string legacy = " -cipher DEFAULT@SECLEVEL=0";
    const struct {
      const char* method;
      int security;
      std::string client;
      const char* protocol;  // "-": refused
      const char* cipher;    // expected in the client's output when not empty
    } cases[] = {
        {"tls12", 4, "-tls1" + legacy, "-", ""},
        {"tls12", 4, "-tls1_2", "TLSv1.2", ""},
        {"tls10", 4, "-tls1" + legacy, "TLSv1.0", ""},
        {"tls10", 4, "-tls1_2", "-", ""},
        {"tls11", 3, "-tls1_1" + legacy, "TLSv1.1", ""},
        {"any", 4, "", "TLSv1.3", ""},
        {"any", 2, "-tls1_2", "TLSv1.2", "Cipher is AES128-SHA"},
        {"any", 1, "-tls1_2", "TLSv1.2", ""},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.method) + " security " + std::to_string(c.security) + " " +
                   c.client);
      setTlsParams(c.method, c.security);
      const auto [protocol, output] = handshake(*listener, c.client);
      EXPECT_EQ(protocol, c.protocol) << output;
      if (*c.cipher) {
        EXPECT_NE(output.find(c.cipher), std::string::npos) << output;
      }
    }
  }));
}

TEST_F(TlsBed, HandshakesEndAfterTwentySeconds) {
  // A plain TCP server in the peer namespace that never answers TLS.
  const int mute = bed_.peerSocket(AF_INET, SOCK_STREAM);
  ASSERT_GE(mute, 0);
  const NetAddress muteAddress = address(NetBed::kPeerIp, 9444);
  ASSERT_EQ(bind(mute, &muteAddress.sa, muteAddress.length()), 0);
  ASSERT_EQ(::listen(mute, 4), 0);
  // A client in the peer namespace that connects and sends nothing.
  const int idle = bed_.peerSocket(AF_INET, SOCK_STREAM);
  ASSERT_GE(idle, 0);

  // Two handshakes against peers that never speak TLS run at the same time: the device connects to
  // the mute server, and accepts the idle client. Each side must give up after more than 19 and
  // under 30 seconds, with connect returning 0 and accept a null pointer.
  EXPECT_TRUE(bed_.inDut(
      [&] {
        auto listener = listen();
        ASSERT_NE(listener, nullptr);
        std::thread connector([&] {
          StreamConnection client(nullptr, &eth0Interface(), -1);
          ASSERT_EQ(client.open(AF_INET, SOCK_STREAM), 1);
          client.peer.assign(muteAddress);
          const auto start = Clock::now();
          EXPECT_EQ(client.connect(500, true), 0);
          const double seconds = secondsSince(start);
          EXPECT_GT(seconds, 19.0);
          EXPECT_LT(seconds, 30.0);
        });
        const NetAddress device = address(NetBed::kDutIp, kTlsPort);
        // The TCP connection is completed but no bytes follow, so accept is held in the TLS
        // handshake until it gives up.
        ASSERT_EQ(connect(idle, &device.sa, device.length()), 0);
        const auto start = Clock::now();
        EXPECT_EQ(StreamConnection::accept(*listener, true), nullptr);
        const double seconds = secondsSince(start);
        EXPECT_GT(seconds, 19.0);
        EXPECT_LT(seconds, 30.0);
        connector.join();
      },
      "", 90));
  close(idle);
  close(mute);
}

TEST_F(TlsBed, ConnectsToOpensslServer) {
  // s_server with -www answers an HTTP GET with a status page; connect returns nonzero on success
  // and is retried up to 50 times, 100 ms apart, while the server may still be starting.
  const tlstest::CertFiles server = tlstest::makeCertificate("peer");
  bed_.spawnProgramInPeer({"openssl", "s_server", "-accept", "4433", "-cert", server.certificate,
                           "-key", server.key, "-www"});
  EXPECT_TRUE(bed_.inDut([&] {
    initSsl();
    paramTable().build();
    NetInterface& eth0 = eth0Interface();
    // s_server may still be starting: a refused connection is tried again.
    std::unique_ptr<StreamConnection> client;
    for (int attempt = 0; attempt < 50; ++attempt) {
      client = std::make_unique<StreamConnection>(nullptr, &eth0, -1);
      ASSERT_EQ(client->open(AF_INET, SOCK_STREAM), 1);
      client->peer.assign(address(NetBed::kPeerIp, 4433));
      if (client->connect(500, true)) break;
      client.reset();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_NE(client, nullptr);
    EXPECT_STREQ(client->protocolName(), "TLSv1.3");
    EXPECT_EQ(client->lastSslResult, 1);
    const char request[] = "GET / HTTP/1.0\r\n\r\n";
    ASSERT_EQ(client->send(request, sizeof request - 1, 500, false),
              static_cast<int>(sizeof request - 1));
    std::string reply;
    ByteBuffer buffer;
    // Reads until receive returns 0 or less, appending the n bytes each call leaves at
    // buffer.data; rfind with position 0 then checks that the reply starts with the status line.
    for (int n; (n = client->receive(buffer, 500)) > 0;) reply.append(buffer.data, n);
    buffer.release();
    EXPECT_EQ(reply.rfind("HTTP/1.0 200 ok", 0), 0u) << reply;
  }));
}

}  // namespace
