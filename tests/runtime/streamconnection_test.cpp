// Stream connections with and without TLS between two StreamConnections on the loopback
// interface, and the TLS contexts built from the parameters and the certificate files.
#include "runtime/streamconnection.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fakeiface.h"
#include "tests/support/hexbytes.h"
#include "tests/support/task_helpers.h"
#include "params/table.h"
#include "platform/failpoint.h"
#include "platform/paths.h"
#include "tests/support/tlstesting.h"

namespace {

using Clock = std::chrono::steady_clock;
using tlstest::installPair;
using tlstest::removePair;
using tlstest::setTlsParams;

// SHA-256 over a stream of pieces.
class Sha256 {
 public:
  // Creates and initialises a SHA-256 context; hex finalises it, so each object gives one digest
  // and is not fed afterwards.
  Sha256() : context_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(context_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(context_); }
  void add(const void* data, size_t length) { EVP_DigestUpdate(context_, data, length); }
  std::string hex() {
    unsigned char digest[32];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_, digest, &length);
    return hexbytes::toHex(digest, length);
  }

 private:
  EVP_MD_CTX* context_;
};

// The same seed always gives the same bytes; each char keeps the low 8 bits of a 32-bit draw.
std::vector<char> randomBytes(size_t count, unsigned seed) {
  std::mt19937 generator(seed);
  std::vector<char> bytes(count);
  for (char& byte : bytes) byte = static_cast<char>(generator());
  return bytes;
}

// Subject of the session's own certificate in the library's one-line "/CN=..." form, or "" when
// the session has none; longer names are cut to 255 characters.
std::string subjectOf(SSL* session) {
  X509* certificate = SSL_get_certificate(session);
  if (!certificate) return "";
  char text[256];
  X509_NAME_oneline(X509_get_subject_name(certificate), text, sizeof text);
  return text;
}

// Each name is followed by ':', so two lists compare equal only when they hold the same ciphers in
// the same order.
std::string cipherNames(STACK_OF(SSL_CIPHER) * ciphers) {
  std::string names;
  for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i)
    names += std::string(SSL_CIPHER_get_name(sk_SSL_CIPHER_value(ciphers, i))) + ":";
  return names;
}

// Both ends of one connection over loopback.
struct Pair {
  std::unique_ptr<StreamConnection> server;  // accepted
  std::unique_ptr<StreamConnection> client;  // connected
};

class TlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Ignored so that a write to a closed peer returns an error instead of ending the test
    // process.
    signal(SIGPIPE, SIG_IGN);
    initSsl();
  }

  void SetUp() override {
    // Each test gets its own root: KVD_ROOT is set and the environment reloaded before the table
    // is built and pair 0 is installed, so every path lands in the temporary directory.
    std::string pattern = testing::TempDir() + "kvd-tls-XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern.data()));
    root_ = pattern;
    setenv("KVD_ROOT", root_.c_str(), 1);
    platform::reloadEnvironment();
    paramTable().build();
    // Default for every test: method "any", security 4 and certificate pair 0; tests that need
    // other settings call setTlsParams again.
    setTlsParams("any", 4);
    installPair(root_, 0, "pair0");

    listener_ = std::make_unique<StreamConnection>(nullptr, &lo_, -1);
    // Port 0 lets the system pick a free port, which is read back into port_ for dial.
    ASSERT_EQ(setupListener(*listener_, 0, 0, AF_INET6, NetSettings{}), 1);
    port_ = listener_->local.port();
  }

  void TearDown() override {
    // Fail points are disarmed first so that one left armed by a failing test cannot reach the
    // next; the listener closes before its root is removed.
    platform::disarmFailPoints();
    listener_.reset();
    paramTable().clear();
    std::filesystem::remove_all(root_);
    unsetenv("KVD_ROOT");
    platform::reloadEnvironment();
  }

  // A client connection to the listener (TLS when asked); connected when connect returned 1.
  std::unique_ptr<StreamConnection> dial(bool tls, int* connected) {
    auto client = std::make_unique<StreamConnection>(nullptr, &lo_, -1);
    // When the socket cannot be opened, the connection comes back unconnected and *connected keeps
    // its value.
    if (!client->open(AF_INET, SOCK_STREAM)) return client;
    client->peer.setOctets(127, 0, 0, 1);
    client->peer.setPort(port_);
    *connected = client->connect(500, tls);
    return client;
  }

  // Accepts one connection while a client connects to it.
  Pair connectPair(bool tls) {
    Pair pair;
    int connected = 0;
    // The client dials on its own thread because accept waits for it and, with TLS, both
    // handshakes must run at the same time.
    std::thread client([&] { pair.client = dial(tls, &connected); });
    pair.server.reset(StreamConnection::accept(*listener_, tls));
    client.join();
    // Failures are only recorded, so callers still check both ends before use.
    EXPECT_EQ(connected, 1);
    EXPECT_NE(pair.server, nullptr);
    return pair;
  }

  // Reads from the connection until count bytes came (or it fails); returns their SHA-256.
  static std::string drain(StreamConnection& connection, size_t count) {
    Sha256 sha;
    ByteBuffer buffer;
    size_t received = 0;
    // Every read lands at buffer.data and is hashed for its n bytes, giving the digest of the
    // stream in arrival order; after a failed read, the digest of what came so far is returned and
    // will not match.
    while (received < count) {
      const int n = connection.receive(buffer, 500);
      if (n <= 0) {
        ADD_FAILURE() << "receive gave " << n << " after " << received << " bytes";
        break;
      }
      sha.add(buffer.data, static_cast<size_t>(n));
      received += static_cast<size_t>(n);
    }
    // The growing buffer is freed once, after the last read.
    buffer.release();
    return sha.hex();
  }

  // Interface given to every connection the fixture makes.
  LoopbackInterface lo_;
  std::string root_;
  std::unique_ptr<StreamConnection> listener_;
  int port_ = 0;
};

// --- Contexts ------------------------------------------------------------------------------------

TEST_F(TlsTest, ContextTakesPairOneElsePairZero) {
  struct Case {
    const char* name;
    void (*arrange)(const std::string& root);
    const char* subject;  // nullptr: no context
    int pairOneChecks;
  } cases[] = {
      {"pair 1 valid", [](const std::string& r) { installPair(r, 1, "pair1"); }, "/CN=pair1", 1},
      {"pair 1 missing", [](const std::string& r) { removePair(r, 1); }, "/CN=pair0", 0},
      {"pair 1 with a foreign key",
       [](const std::string& r) { installPair(r, 1, "pair1", "stranger"); }, "/CN=pair0", 0},
      {"pair 1 certificate only",
       [](const std::string& r) {
         installPair(r, 1, "pair1");
         std::filesystem::remove(tlstest::pairKeyPath(r, 1));
       },
       "/CN=pair0", 0},
      {"neither pair",
       [](const std::string& r) {
         removePair(r, 1);
         removePair(r, 0);
       },
       nullptr, 0},
  };
  // Each arrange step acts on the files the case before left: "pair 1 missing" removes the pair
  // the first case installed, and the last case removes both, so the order of the cases matters.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange(root_);
    // Only the first case has pair 1 with a certificate and its own key; otherwise both roles fall
    // back to pair 0, or get no session when neither pair is there.
    EXPECT_EQ(checkCertPair(1), c.pairOneChecks);
    for (bool server : {true, false}) {
      SSL* session = createSslContext(server);
      if (!c.subject) {
        EXPECT_EQ(session, nullptr);
        continue;
      }
      ASSERT_NE(session, nullptr);
      EXPECT_EQ(subjectOf(session), c.subject);
      // The key loaded into the session must belong to the certificate loaded with it.
      EXPECT_EQ(SSL_check_private_key(session), 1);
      closeSsl(session);
    }
  }
  // Pair 3 was never installed, so it does not check.
  EXPECT_EQ(checkCertPair(3), 0);
}

TEST_F(TlsTest, CipherListAndVersionsFollowTheParameters) {
  struct Case {
    const char* method;
    int security;
    const char* ciphers;  // the list the context must hold
    int version;          // min and max protocol version; 0: every version
    int level;            // security level; -1: the library's default
  } cases[] = {
      {"any", 1, "DEFAULT", 0, -1},  // "LOW" matches nothing in OpenSSL 3
      {"any", 2, "MEDIUM:RSA+AES128+SHA", 0, -1},
      {"tls12", 3, "HIGH", TLS1_2_VERSION, -1},
      {"tls11", 4, "DEFAULT", TLS1_1_VERSION, 0},
      {"tls10", 7, "DEFAULT", TLS1_VERSION, 0},
  };
  SSL_CTX* reference = SSL_CTX_new(TLS_server_method());
  // The library's default security level, from a context the code under test did not touch, for
  // the cases marked -1.
  const int defaultLevel = SSL_CTX_get_security_level(reference);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.security));
    setTlsParams(c.method, c.security);
    // Holds the library's own expansion of the cipher string, so the context is compared with what
    // that string gives, not with a written-out list.
    SSL_CTX* expected = SSL_CTX_new(TLS_server_method());
    ASSERT_EQ(SSL_CTX_set_cipher_list(expected, c.ciphers), 1);
    SSL* session = createSslContext(true);
    ASSERT_NE(session, nullptr);
    SSL_CTX* context = SSL_get_SSL_CTX(session);
    EXPECT_EQ(cipherNames(SSL_CTX_get_ciphers(context)), cipherNames(SSL_CTX_get_ciphers(expected)));
    // Equal minimum and maximum pin one protocol version; 0 for both means no bound.
    EXPECT_EQ(SSL_CTX_get_min_proto_version(context), c.version);
    EXPECT_EQ(SSL_CTX_get_max_proto_version(context), c.version);
    EXPECT_EQ(SSL_CTX_get_security_level(context), c.level < 0 ? defaultLevel : c.level);
    // Partial writes must be on, so a write can return after sending part of its data.
    EXPECT_EQ(SSL_get_mode(session) & SSL_MODE_ENABLE_PARTIAL_WRITE, SSL_MODE_ENABLE_PARTIAL_WRITE);
    closeSsl(session);
    SSL_CTX_free(expected);
  }
  SSL_CTX_free(reference);
}

// --- Sessions ------------------------------------------------------------------------------------

TEST_F(TlsTest, ProtocolNameAndCipherInfo) {
  {
    Pair plain = connectPair(false);
    ASSERT_TRUE(plain.server && plain.client);
    EXPECT_STREQ(plain.server->protocolName(), "");
    char text[256] = "unchanged";
    // Without TLS there is no protocol name, and cipherInfo reports 0.
    EXPECT_EQ(plain.server->cipherInfo(text, sizeof text), 0);
  }
  const struct {
    const char* method;
    const char* name;
  } cases[] = {{"any", "TLSv1.3"}, {"tls12", "TLSv1.2"}, {"tls11", "TLSv1.1"}, {"tls10", "TLSv1.0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    setTlsParams(c.method, 4);
    Pair pair = connectPair(true);
    ASSERT_TRUE(pair.server && pair.client);
    EXPECT_STREQ(pair.server->protocolName(), c.name);
    EXPECT_STREQ(pair.client->protocolName(), c.name);

    char small[100];
    // A 100-byte buffer takes only the protocol name and a space, while 256 bytes also take the
    // cipher name and a description containing "Kx="; both calls report 1.
    ASSERT_EQ(pair.server->cipherInfo(small, sizeof small), 1);
    EXPECT_EQ(std::string(small), std::string(c.name) + " ");
    char large[256];
    ASSERT_EQ(pair.server->cipherInfo(large, sizeof large), 1);
    const std::string info = large;
    // rfind at position 0 is a starts-with check.
    EXPECT_EQ(info.rfind(std::string(c.name) + " " + SSL_get_cipher_name(pair.server->ssl), 0), 0u)
        << info;
    EXPECT_NE(info.find("Kx="), std::string::npos) << info;
  }
}

TEST_F(TlsTest, WritevDeliversEveryByteOfLargeReplies) {
  // 100 replies of a 24-byte header and 64 KiB, over TLS (one call writes several records) and
  // over a plain non-blocking socket (one call needs several writev).
  const std::vector<char> payload = randomBytes(65536, 7);
  constexpr int kReplies = 100;
  for (bool tls : {true, false}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    Pair pair = connectPair(tls);
    ASSERT_TRUE(pair.server && pair.client);
    if (!tls) pair.server->setNonBlocking();
    Sha256 sent;
    // The headers start zero-filled, so the bytes after "reply i" are the same in the hash and on
    // the wire.
    std::vector<std::array<char, 24>> headers(kReplies);
    for (int i = 0; i < kReplies; ++i) {
      snprintf(headers[i].data(), 24, "reply %d", i);
      sent.add(headers[i].data(), 24);
      sent.add(payload.data(), payload.size());
    }
    // 100 × (24 + 65536) = 6,556,000 bytes in all.
    const size_t total = kReplies * (24 + payload.size());
    std::string received;
    // The reader drains while the server writes; without it the socket buffers fill and writev
    // blocks.
    std::thread reader([&] { received = drain(*pair.client, total); });
    for (int i = 0; i < kReplies; ++i) {
      iovec pieces[2] = {{headers[i].data(), 24},
                         {const_cast<char*>(payload.data()), payload.size()}};
      // Every call must report the whole header plus payload, 65560 bytes, however many records or
      // writev calls it takes.
      ASSERT_EQ(pair.server->writev(pieces, 2), static_cast<int>(24 + payload.size()));
    }
    reader.join();
    EXPECT_EQ(received, sent.hex());
    // bytesWritten counts every byte of all replies.
    EXPECT_EQ(pair.server->bytesWritten, total);
  }
}

// Counts the application-data records a TLS session receives.
void countRecords(int writeP, int, int contentType, const void* buf, size_t len, SSL*,
                  void* arg) {
  // For received data (writeP 0), the SSL3_RT_HEADER callback carries the record header, whose
  // first byte is the record type; only application-data records add to the int behind arg.
  if (!writeP && contentType == SSL3_RT_HEADER && len >= 1 &&
      static_cast<const unsigned char*>(buf)[0] == SSL3_RT_APPLICATION_DATA)
    ++*static_cast<int*>(arg);
}

TEST_F(TlsTest, WritevGathersSmallPiecesIntoWholeRecords) {
  // Each case is a list of piece sizes given to one writev; whatever the cut, the bytes go out
  // in as few records as they fill.
  struct Case {
    const char* name;
    std::vector<size_t> pieces;
  };
  // A record carries at most 16384 bytes of data, so the expected count is the total rounded up to
  // that size: 8 × 24 = 192 bytes make 1 record, 24 + 16360 fill exactly 1, three 24 + 65536 pairs
  // make 196680 bytes and (196680 + 16383) / 16384 = 13, and 65536 alone make 4.
  const Case cases[] = {
      {"eight completions", std::vector<size_t>(8, 24)},
      {"headers with small data", {24, 100, 24, 100, 24, 100}},
      {"a header with a record's worth", {24, 16360}},
      {"headers with bulk pieces", {24, 65536, 24, 65536, 24, 65536}},
      {"a bulk piece alone", {65536}},
  };
  const std::vector<char> data = randomBytes(65536, 5);
  Pair pair = connectPair(true);
  ASSERT_TRUE(pair.server && pair.client);
  // The session tickets of the handshake come with the first read: out of the count.
  ASSERT_EQ(pair.server->send("x", 1, 500, false), 1);
  EXPECT_FALSE(drain(*pair.client, 1).empty());
  int records = 0;
  // The callback runs on the reading side, which is each case's reader thread, and records is
  // reset before each case.
  SSL_set_msg_callback(pair.client->ssl, countRecords);
  SSL_set_msg_callback_arg(pair.client->ssl, &records);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<iovec> pieces;
    Sha256 sent;
    size_t total = 0;
    for (size_t size : c.pieces) {
      // Every piece starts at the front of data, so pieces repeat the same bytes, and the hash
      // adds them in the same way.
      pieces.push_back({const_cast<char*>(data.data()), size});
      sent.add(data.data(), size);
      total += size;
    }
    records = 0;
    std::string received;
    std::thread reader([&] { received = drain(*pair.client, total); });
    EXPECT_EQ(pair.server->writev(pieces.data(), static_cast<int>(pieces.size())),
              static_cast<int>(total));
    reader.join();
    EXPECT_EQ(received, sent.hex());
    EXPECT_EQ(records, static_cast<int>((total + 16383) / 16384));
  }
}

TEST_F(TlsTest, SendWritesEverythingThroughTls) {
  const std::vector<char> data = randomBytes(1 << 20, 11);
  Pair pair = connectPair(true);
  ASSERT_TRUE(pair.server && pair.client);
  Sha256 sent;
  sent.add(data.data(), data.size());
  std::string received;
  std::thread reader([&] { received = drain(*pair.client, data.size()); });
  // One send must hand over the whole 1 MiB through TLS while the reader runs alongside.
  EXPECT_EQ(pair.server->send(data.data(), static_cast<int>(data.size()), 500, false),
            static_cast<int>(data.size()));
  reader.join();
  EXPECT_EQ(received, sent.hex());
}

TEST_F(TlsTest, HalfARecordTimesOutAndCompletesLater) {
  Pair pair = connectPair(true);
  ASSERT_TRUE(pair.server && pair.client);
  // The client's record goes into memory first, so that it can be sent in two halves.
  BIO* memory = BIO_new(BIO_s_mem());
  // The memory BIO replaces the client's socket output, so SSL_write leaves a whole encrypted
  // record in memory instead of on the wire.
  SSL_set0_wbio(pair.client->ssl, memory);
  ASSERT_EQ(SSL_write(pair.client->ssl, "hello world", 11), 11);
  char* record = nullptr;
  const long length = BIO_get_mem_data(memory, &record);
  ASSERT_GT(length, 20);
  const long half = length / 2;
  // Only the first half reaches the socket, so the server sees an incomplete record.
  ASSERT_EQ(write(pair.client->fd, record, half), half);

  char buffer[64];
  const auto start = Clock::now();
  EXPECT_EQ(pair.server->receiveInto(buffer, sizeof buffer, 50), kErrTimeout);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // The bounds treat a time-out of 50 as about half a second: the read waits that long for the
  // rest of the record and then gives up.
  EXPECT_GE(seconds, 0.45);
  EXPECT_LT(seconds, 5.0) << "the read must not wait beyond its time-out";
  // The connection keeps status 1, and a read with no wait returns 0, so the partial record is
  // kept for later.
  EXPECT_EQ(pair.server->status, 1);
  EXPECT_EQ(pair.server->receiveInto(buffer, sizeof buffer, 0), 0);

  ASSERT_EQ(write(pair.client->fd, record + half, length - half), length - half);
  // With the second half the record completes and decrypts to the 11 bytes.
  ASSERT_EQ(pair.server->receiveInto(buffer, sizeof buffer, 200), 11);
  EXPECT_EQ(std::string(buffer, 11), "hello world");
}

TEST_F(TlsTest, PendingDataIsReadWithoutWaiting) {
  Pair pair = connectPair(true);
  ASSERT_TRUE(pair.server && pair.client);
  const std::vector<char> data = randomBytes(10000, 3);
  // The 10000 bytes fit in one record, so after the first 4000 are read the other 6000 are already
  // decrypted inside the library.
  ASSERT_EQ(pair.server->send(data.data(), 10000, 100, false), 10000);
  char buffer[4000];
  std::string received;
  ASSERT_EQ(pair.client->receiveInto(buffer, sizeof buffer, 200), 4000);
  received.append(buffer, 4000);
  // The rest of the record is held decrypted by the library: no wait, no socket data needed.
  ASSERT_EQ(pair.client->receiveInto(buffer, sizeof buffer, 0), 4000);
  received.append(buffer, 4000);
  ASSERT_EQ(pair.client->receiveInto(buffer, sizeof buffer, 0), 2000);
  received.append(buffer, 2000);
  EXPECT_EQ(received, std::string(data.begin(), data.end()));
  // With the record used up and nothing on the socket, a zero wait gives 0.
  EXPECT_EQ(pair.client->receiveInto(buffer, sizeof buffer, 0), 0);
}

TEST_F(TlsTest, IdleTimeoutAndPeerClose) {
  for (bool tls : {true, false}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    Pair pair = connectPair(tls);
    ASSERT_TRUE(pair.server && pair.client);
    char buffer[64];
    // With nothing sent, a zero wait returns 0 and a wait of 10 returns kErrTimeout, and the
    // connection keeps status 1.
    EXPECT_EQ(pair.client->receiveInto(buffer, sizeof buffer, 0), 0);
    EXPECT_EQ(pair.client->receiveInto(buffer, sizeof buffer, 10), kErrTimeout);
    EXPECT_EQ(pair.client->status, 1);
    ByteBuffer grown;
    EXPECT_EQ(pair.client->receive(grown, 0), 0);
    EXPECT_EQ(grown.base, nullptr) << "a result of 0 leaves the growing buffer released";

    pair.server.reset();  // TCP close, no close_notify
    // Both the fixed-buffer and the growing-buffer reads report kErrPeerClosed, and the growing
    // buffer stays released.
    EXPECT_EQ(pair.client->receiveInto(buffer, sizeof buffer, 200), kErrPeerClosed);
    EXPECT_EQ(pair.client->receive(grown, 200), kErrPeerClosed);
    EXPECT_EQ(grown.base, nullptr);
  }
}

TEST_F(TlsTest, SendFromFdCopiesAFile) {
  // 15000 bytes, written to a file in the test's root, which TearDown removes.
  const std::vector<char> data = randomBytes(15000, 5);
  const std::string path = root_ + "/file";
  {
    FILE* file = fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    fwrite(data.data(), 1, data.size(), file);
    fclose(file);
  }
  Sha256 expected;
  expected.add(data.data(), data.size());
  const std::string digest = expected.hex();
  for (bool tls : {true, false}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    Pair pair = connectPair(tls);
    ASSERT_TRUE(pair.server && pair.client);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::string received;
    std::thread reader([&] { received = drain(*pair.client, data.size()); });
    // sendFromFd returns 1 once the whole file went out, and bytesWritten counts all 15000 bytes.
    EXPECT_EQ(pair.server->sendFromFd(fd), 1);
    reader.join();
    close(fd);
    EXPECT_EQ(received, digest);
    EXPECT_EQ(pair.server->bytesWritten, 15000u);
  }
}

TEST_F(TlsTest, AcceptEndsOnNetworkChangedMessage) {
  std::atomic<bool> ended{false};
  runInTask([&](FunctionTask& task) {
    // The listener belongs to the task, so accept also watches that task's messages.
    StreamConnection listener(&task, &lo_, -1);
    ASSERT_EQ(setupListener(listener, 0, 0, AF_INET6, NetSettings{}), 1);
    std::thread poster([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      TaskMessage message;
      message.flags = kMsgNetChanged;
      task.post(message);
    });
    // accept gives nullptr when the network-change message arrives and leaves its flags as the
    // task's last.
    EXPECT_EQ(StreamConnection::accept(listener, true), nullptr);
    poster.join();
    EXPECT_EQ(task.lastFlags(), kMsgNetChanged);
    // Set only when the body ran to its end, since an ASSERT inside it returns early.
    ended = true;
  });
  EXPECT_TRUE(ended);
}

TEST_F(TlsTest, FailedHandshakeClosesTheConnectionAndTheNextOneWorks) {
  // Counts the process's open descriptors by listing /proc/self/fd; equal counts before and after
  // show that both ends of the failed connection were closed.
  const auto openDescriptors = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                         std::filesystem::directory_iterator{});
  };
  // Only the failing side speaks TLS, so that it alone passes the failure point; the other end
  // must see the connection closed.
  for (bool serverFails : {true, false}) {
    SCOPED_TRACE(serverFails ? "server side fails" : "client side fails");
    const auto baseline = openDescriptors();
    platform::armFailPoint("tls.handshake");
    int connected = -1;
    int lastResult = 0;
    bool clientSsl = true;
    int clientSaw = 0;
    std::thread client([&] {
      std::unique_ptr<StreamConnection> end = dial(!serverFails, &connected);
      lastResult = end->lastSslResult;
      clientSsl = end->ssl != nullptr;
      char byte;
      if (serverFails) clientSaw = end->receiveInto(&byte, 1, 100);
    });
    std::unique_ptr<StreamConnection> accepted(StreamConnection::accept(*listener_, serverFails));
    client.join();
    if (serverFails) {
      EXPECT_EQ(accepted, nullptr);
      // The plain client connects at once; the TLS server fails its handshake, accept gives
      // nullptr and the client's read sees the close.
      EXPECT_EQ(connected, 1);
      EXPECT_EQ(clientSaw, kErrPeerClosed);
    } else {
      // The TLS client fails: connect gives 0, no session is kept and lastSslResult is -1, while
      // the plain server's read sees the close.
      EXPECT_EQ(connected, 0);
      EXPECT_FALSE(clientSsl);
      EXPECT_EQ(lastResult, -1);
      ASSERT_NE(accepted, nullptr);
      char byte;
      EXPECT_EQ(accepted->receiveInto(&byte, 1, 100), kErrPeerClosed);
      accepted.reset();
    }
    EXPECT_EQ(openDescriptors(), baseline) << "both ends are closed";

    // Afterwards a normal TLS pair must still connect and carry "ping".
    Pair pair = connectPair(true);
    ASSERT_TRUE(pair.server && pair.client);
    EXPECT_EQ(pair.client->send("ping", 4, 100, false), 4);
    char buffer[8];
    EXPECT_EQ(pair.server->receiveInto(buffer, sizeof buffer, 100), 4);
    EXPECT_EQ(std::string(buffer, 4), "ping");
  }
}

}  // namespace
