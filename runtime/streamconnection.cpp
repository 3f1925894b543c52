#include "runtime/streamconnection.h"

#include <errno.h>
#include <openssl/err.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "platform/failpoint.h"
#include "platform/paths.h"
#include "runtime/certlock.h"
#include "runtime/files.h"
#include "runtime/tick.h"

#ifndef OPENSSL_NO_ENGINE
#include <openssl/engine.h>
#endif

namespace {

// Certificate pairs: key file and certificate file.
constexpr const char* kPairKey[] = {"/flash/cert_pkey.pem", "/flash/cert_fpkey.pem",
                                    "/flash/cert_rpriv.pem"};
constexpr const char* kPairCert[] = {"/flash/cert_srv.pem", "/flash/cert_fsrv.pem",
                                     "/flash/cert_rcert.pem"};
constexpr int kPairCount = 3;

constexpr const char* kEngineId = "devcrypto";

struct SslFree {
  void operator()(SSL* session) const { SSL_free(session); }
};
using SslPtr = std::unique_ptr<SSL, SslFree>;

int64_t nowMillis() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The part of a limit of ticks (counted from startMs) that is left: negative stays negative (no
// limit), 0 stays 0 (no wait), a positive limit never goes below 0.
int64_t ticksLeft(int64_t ticks, int64_t startMs) {
  if (ticks <= 0) return ticks;
  return std::max<int64_t>(ticks - (nowMillis() - startMs) / 10, 0);
}

std::atomic<void (*)(TlsSettings&)> settingsSource{nullptr};

// Cipher list by the security setting.
const char* cipherList(const TlsSettings& settings) {
  switch (settings.security) {
    case 1: return "LOW";
    case 2: return "MEDIUM:RSA+AES128+SHA";
    case 3: return "HIGH";
    default: return "DEFAULT";
  }
}

// The one protocol version that the method asks for; 0 for every version the library offers.
int protocolVersion(const TlsSettings& settings) {
  switch (settings.method) {
    case TlsMethod::kTls10: return TLS1_VERSION;
    case TlsMethod::kTls11: return TLS1_1_VERSION;
    case TlsMethod::kTls12: return TLS1_2_VERSION;
    default: return 0;
  }
}

// Whether a failed SSL_read means that the peer ended the connection: by close_notify, or by
// closing TCP, which is how every peer of ours ends (nobody sends close_notify).
bool peerClosed(int sslError) {
  if (sslError == SSL_ERROR_ZERO_RETURN) return true;
  if (sslError == SSL_ERROR_SYSCALL) return errno == 0 && ERR_peek_error() == 0;
  return sslError == SSL_ERROR_SSL &&
         ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
}

bool wantsIo(int sslError) {
  return sslError == SSL_ERROR_WANT_READ || sslError == SSL_ERROR_WANT_WRITE;
}

// Frees a buffer when its scope ends, also when the thread ends inside a wait.
struct BufferRelease {
  ByteBuffer& buffer;
  ~BufferRelease() { buffer.release(); }
};

}  // namespace

void setTlsSettingsSource(void (*fill)(TlsSettings& out)) { settingsSource.store(fill); }

TlsSettings tlsSettings() {
  TlsSettings settings;
  if (auto fill = settingsSource.load()) fill(settings);
  return settings;
}

// ---------------------------------------------------------------------------------------------
// Set-up and release

StreamConnection::StreamConnection(Task* owner_, NetInterfaceBase* iface_, int vlanId_)
    : Connection(owner_, iface_, vlanId_) {}

StreamConnection::~StreamConnection() { close(); }

int StreamConnection::close() {
  if (ssl) {
    // No close_notify: the peer sees the TCP close.
    SSL_free(ssl);
    ssl = nullptr;
  }
  return Connection::close();
}

StreamConnection* StreamConnection::accept(StreamConnection& listener, bool tls, bool wait) {
  int error = 0;
  if (wait && !listener.wait4read(-1, &error, true)) return nullptr;
  std::unique_ptr<StreamConnection> connection(
      new StreamConnection(listener.owner, listener.iface, listener.vlanId));
  connection->port = listener.port;
  connection->family = listener.family;
  connection->type = listener.type;
  if (!connection->acceptOn(listener.fd)) {
    const int failure = errno;
    connection.reset();
    errno = failure;
    return nullptr;
  }
  connection->state = kConnConnected;
  if (tls) {
    connection->ssl = connection->sslAccept();
    if (!connection->ssl) {
      const int failure = errno;
      connection.reset();
      errno = failure;
      return nullptr;
    }
  }
  return connection.release();
}

int StreamConnection::connect(int timeoutTicks, bool tls) {
  if (ssl) {
    SSL_free(ssl);
    ssl = nullptr;
  }
  if (!Connection::connect(timeoutTicks)) return 0;
  if (!tls) return 1;
  ssl = sslConnect();
  return ssl ? 1 : 0;
}

namespace {

// Puts the session on the connection's socket, which stays non-blocking for the whole session
// (see the header); false when the library refuses the descriptor.
bool bindSession(SSL* session, StreamConnection& connection) {
  if (SSL_set_fd(session, connection.fd) != 1) {
    ERR_print_errors_fp(stderr);
    return false;
  }
  connection.setNonBlocking();
  return true;
}

}  // namespace

SSL* StreamConnection::sslAccept() {
  const int64_t start = nowMillis();
  SslPtr session(createSslContext(true));
  if (!session || !bindSession(session.get(), *this)) return nullptr;
  // A failed handshake: the session goes, the caller closes the connection.
  if (platform::failPoint("tls.handshake")) return nullptr;
  for (;;) {
    ERR_clear_error();
    const int result = SSL_accept(session.get());
    if (result == 1) return session.release();
    const int error = SSL_get_error(session.get(), result);
    ERR_clear_error();
    if (!wantsIo(error)) return nullptr;
    // The wait serves the listener task's messages and ends early when the peer's data comes.
    const int waited = waitForSsl(error, ticksLeft(kHandshakeTicks, start));
    if (waited < 0) {
      errno = waited == kErrTimeout ? ETIMEDOUT : -waited;
      return nullptr;
    }
  }
}

SSL* StreamConnection::sslConnect() {
  const int64_t start = nowMillis();
  SslPtr session(createSslContext(false));
  if (!session) {
    ERR_print_errors_fp(stderr);
    return nullptr;
  }
  if (!bindSession(session.get(), *this)) return nullptr;
  if (platform::failPoint("tls.handshake")) {
    lastSslResult = -1;  // as a fatal alert leaves it
    return nullptr;
  }
  for (;;) {
    ERR_clear_error();
    const int result = SSL_connect(session.get());
    lastSslResult = result;
    if (result == 1) return session.release();
    const int error = SSL_get_error(session.get(), result);
    if (!wantsIo(error)) {
      // Also a failure that left errno 0: only the library's own verdict counts.
      ERR_print_errors_fp(stderr);
      return nullptr;
    }
    const int waited = waitForSsl(error, ticksLeft(kHandshakeTicks, start));
    if (waited < 0) {
      errno = waited == kErrTimeout ? ETIMEDOUT : -waited;
      return nullptr;
    }
  }
}

int StreamConnection::waitForSsl(int sslError, int64_t ticks) {
  int code = 0;
  int ready = 0;
  if (sslError == SSL_ERROR_WANT_WRITE) {
    if (ticks < 0) return awaitWritable() ? 1 : kErrIo;
    ready = wait4write(ticks, &code, true);
  } else {
    ready = wait4read(ticks, &code, true);
  }
  // wait4write reports a time-out of a zero wait as ready; the code tells.
  return code != 0 ? code : ready;
}

// ---------------------------------------------------------------------------------------------
// Reading

int StreamConnection::sslReadWithin(void* memory, int size, int64_t ticks, int64_t startMs) {
  if (!ssl) return kErrIo;
  for (;;) {
    ERR_clear_error();
    errno = 0;
    const int count = SSL_read(ssl, memory, size);
    if (count > 0) return count;
    const int error = SSL_get_error(ssl, count);
    const bool closed = !wantsIo(error) && peerClosed(error);
    ERR_clear_error();
    if (closed) return kErrPeerClosed;
    if (!wantsIo(error)) break;
    if (ticks == 0) return 0;
    const int waited = waitForSsl(error, ticksLeft(ticks, startMs));
    if (waited == kErrTimeout) return kErrTimeout;  // status 1 set by the wait
    if (waited < 0) break;
    if (waited == 0) return 0;  // a network-changed message ended the wait
  }
  status = 2;
  return kErrIo;
}

int StreamConnection::sslRead(void* memory, int size, int64_t ticks) {
  return sslReadWithin(memory, size, ticks, nowMillis());
}

int StreamConnection::readSome(ByteBuffer& target, int64_t ticks, bool grow) {
  const int64_t start = nowMillis();
  auto reset = [&] {
    if (grow) target.release();
    else target.rewind();
  };
  for (;;) {
    reset();
    // What the TLS layer holds (with read-ahead, maybe more than one record), or a record that
    // is already on the socket, is read without a wait.
    if (ssl && (!grow || SSL_has_pending(ssl))) {
      const int pending = SSL_pending(ssl);
      if (grow && !target.reserve(pending > 0 ? std::min(pending, kStreamPiece) : kStreamPiece))
        return 0;
      const int count =
          target.capacity > 0 ? sslReadWithin(target.data, target.capacity, 0, start) : 0;
      if (count > 0) {
        target.length = count;
        return count;
      }
      if (count < 0) {
        reset();
        return count;
      }
    }
    if (!ssl && !grow && ticks != 0 && target.capacity > 0) {
      // Bytes that are already there are taken without a wait: a request arrives as a header,
      // its fixed part and its data, and each receive would otherwise cost a poll and an ioctl.
      const ssize_t count = recv(fd, target.data, static_cast<size_t>(target.capacity), MSG_DONTWAIT);
      if (count > 0) {
        target.length = static_cast<int>(count);
        return target.length;
      }
      if (count == 0) return kErrPeerClosed;
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ENOTSOCK) {
        status = 2;
        return kErrIo;
      }
    }
    if (ticks != 0) {
      int code = 0;
      if (!wait4read(ticksLeft(ticks, start), &code, true)) {
        reset();
        return code;
      }
    }
    int waiting = 0;
    if (ioctl(fd, FIONREAD, &waiting) < 0) {
      status = 2;
      return kErrIo;
    }
    if (waiting == 0) {
      if (ticks == 0) return 0;
      waiting = 2048;
    }
    if (grow && !target.reserve(waiting)) return 0;
    if (target.capacity <= 0) return 0;
    if (ssl) {
      const int count = sslReadWithin(target.data, target.capacity, ticks, start);
      if (count > 0) {
        target.length = count;
        return count;
      }
      reset();
      return count;
    }
    const ssize_t count = read(fd, target.data, static_cast<size_t>(target.capacity));
    if (count > 0) {
      target.length = static_cast<int>(count);
      return target.length;
    }
    if (count == 0) {
      reset();
      return kErrPeerClosed;
    }
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    status = 2;
    reset();
    return kErrIo;
  }
}

int StreamConnection::receive(ByteBuffer& buffer, int64_t ticks) {
  return readSome(buffer, ticks, true);
}

int StreamConnection::receiveInto(void* memory, int size, int64_t ticks) {
  ByteBuffer fixed;
  fixed.base = fixed.data = static_cast<char*>(memory);
  fixed.capacity = memory ? size : 0;
  return readSome(fixed, ticks, false);
}

// ---------------------------------------------------------------------------------------------
// Writing

int StreamConnection::send(const void* data, int length, int64_t ticks, bool noWait) {
  const auto* bytes = static_cast<const char*>(data);
  int written = 0;
  while (written < length) {
    int count = 0;
    bool wantRead = false;
    if (ssl) {
      ERR_clear_error();
      count = SSL_write(ssl, bytes + written, length - written);
      if (count <= 0) {
        const int error = SSL_get_error(ssl, count);
        ERR_clear_error();
        if (!wantsIo(error)) {
          status = 2;
          return kErrIo;
        }
        wantRead = error == SSL_ERROR_WANT_READ;
        count = 0;
      }
    } else {
      const ssize_t n = ::write(fd, bytes + written, static_cast<size_t>(length - written));
      if (n < 0) {
        if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
          status = 2;
          return kErrIo;
        }
        if (errno == EINTR && !noWait) continue;
        count = 0;
      } else {
        count = static_cast<int>(n);
      }
    }
    if (count > 0) {
      written += count;
      bytesWritten += static_cast<uint32_t>(count);
      continue;
    }
    if (noWait) return written;
    int code = 0;
    if (wantRead) {
      // The library must read (a key update, say) before it can write on.
      if (!wait4read(ticks > 0 ? ticks : -1, &code, true) && (ticks > 0 || code != 0)) return -1;
    } else if (ticks <= 0) {
      if (!awaitWritable()) return -1;
    } else if (!wait4write(ticks, &code, true)) {
      return -1;
    }
  }
  return written;
}

int StreamConnection::sslWrite(const void* data, int length) {
  return sslWriteWithin(data, length, -1, nowMillis());
}

int StreamConnection::sslWriteWithin(const void* data, int length, int64_t ticks,
                                     int64_t startMs) {
  if (!ssl) return -1;
  for (;;) {
    ERR_clear_error();
    const int count = SSL_write(ssl, data, length);
    if (count > 0) return count;
    const int error = SSL_get_error(ssl, count);
    ERR_clear_error();
    if (!wantsIo(error)) return count;
    if (ticks <= 0) {
      if (waitForSsl(error, -1) < 0) return -1;
      continue;
    }
    const int64_t left = ticksLeft(ticks, startMs);
    // A network-changed message ends a wait early (0): the time left is taken again.
    if (left <= 0 || waitForSsl(error, left) < 0) return -1;
  }
}

int StreamConnection::writev(const iovec* vector, int count, int64_t stallTicks) {
  if (count <= 0) return 0;
  // Time of the last progress: the limit counts from there.
  int64_t progressMs = nowMillis();
  if (ssl) {
    // Small pieces (a reply header, a completion) are gathered with what follows them into
    // whole records: every SSL_write ends a record, and a record is a write to the socket and
    // a tag to compute. Runs of whole records go to the library straight from the pieces.
    std::unique_ptr<char[]> gather;
    if (count > 1) gather.reset(new (std::nothrow) char[kTlsRecord]);
    int total = 0;
    int gathered = 0;
    auto put = [&](const char* bytes, size_t length) {
      while (length > 0) {
        const int asked = static_cast<int>(std::min<size_t>(length, INT_MAX));
        const int written = sslWriteWithin(bytes, asked, stallTicks, progressMs);
        if (written < 1) return written;
        if (written > asked) return -1;
        progressMs = nowMillis();
        bytes += written;
        length -= static_cast<size_t>(written);
        bytesWritten += static_cast<uint32_t>(written);
        total += written;
      }
      return 1;
    };
    for (int i = 0; i < count; ++i) {
      const char* piece = static_cast<const char*>(vector[i].iov_base);
      size_t left = vector[i].iov_len;
      while (left > 0) {
        if (!gather || (gathered == 0 && left >= static_cast<size_t>(kTlsRecord))) {
          const size_t whole = gather ? left - left % kTlsRecord : left;
          if (const int r = put(piece, whole); r < 1) return r;
          piece += whole;
          left -= whole;
          continue;
        }
        const size_t take = std::min(left, static_cast<size_t>(kTlsRecord - gathered));
        memcpy(gather.get() + gathered, piece, take);
        gathered += static_cast<int>(take);
        piece += take;
        left -= take;
        if (gathered == kTlsRecord) {
          if (const int r = put(gather.get(), static_cast<size_t>(gathered)); r < 1) return r;
          gathered = 0;
        }
      }
    }
    if (gathered > 0) {
      if (const int r = put(gather.get(), static_cast<size_t>(gathered)); r < 1) return r;
    }
    return total;
  }

  size_t wanted = 0;
  for (int i = 0; i < count; ++i) wanted += vector[i].iov_len;
  // The caller's vector stays untouched: a short write continues on a copy.
  std::vector<iovec> rest;
  const iovec* pieces = vector;
  int pieceCount = count;
  size_t total = 0;
  while (total < wanted) {
    const ssize_t written = ::writev(fd, pieces, pieceCount);
    if (written < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (stallTicks <= 0) {
          if (!awaitWritable()) return -1;
          continue;
        }
        const int64_t left = ticksLeft(stallTicks, progressMs);
        int code = 0;
        // A network-changed message ends the wait early without a code: the time left is
        // taken again.
        if (left <= 0 || (!wait4write(left, &code, true) && code != 0)) return -1;
        continue;
      }
      return -1;
    }
    if (written == 0) return 0;
    progressMs = nowMillis();
    total += static_cast<size_t>(written);
    bytesWritten += static_cast<uint32_t>(written);
    if (total >= wanted) break;
    if (rest.empty()) {
      rest.assign(vector, vector + count);
      pieces = rest.data();
    }
    // Drop what went out from the front of the copy.
    size_t skip = static_cast<size_t>(written);
    iovec* first = rest.data() + (count - pieceCount);
    while (skip > 0 && skip >= first->iov_len) {
      skip -= first->iov_len;
      ++first;
      --pieceCount;
    }
    first->iov_base = static_cast<char*>(first->iov_base) + skip;
    first->iov_len -= skip;
    pieces = first;
  }
  return static_cast<int>(std::min<size_t>(total, INT_MAX));
}

int StreamConnection::sendFromFd(int descriptor) {
  ByteBuffer piece;
  BufferRelease release{piece};
  if (!piece.reserve(kStreamPiece)) return 0;
  for (;;) {
    const ssize_t count = read(descriptor, piece.data, kStreamPiece);
    if (count < 0) {
      if (errno == EINTR) continue;
      return 0;
    }
    if (count == 0) return 1;
    if (send(piece.data, static_cast<int>(count), 0, false) != count) return 0;
    if (count < kStreamPiece) return 1;
  }
}

// ---------------------------------------------------------------------------------------------
// Information

const char* StreamConnection::protocolName() const {
  if (!ssl) return "";
  switch (SSL_version(ssl)) {
    case SSL3_VERSION: return "SSLv3";
    case TLS1_VERSION: return "TLSv1.0";
    case TLS1_1_VERSION: return "TLSv1.1";
    case TLS1_2_VERSION: return "TLSv1.2";
    case TLS1_3_VERSION: return "TLSv1.3";
    default: return "";
  }
}

int StreamConnection::cipherInfo(char* destination, size_t size) const {
  if (fd < 0 || !ssl || !destination || size == 0) return 0;
  const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl);
  if (!cipher) return 0;
  const int printed = snprintf(destination, size, "%s ", protocolName());
  if (printed < 0 || static_cast<size_t>(printed) >= size) return 1;
  const size_t left = size - static_cast<size_t>(printed);
  if (left >= 129) SSL_CIPHER_description(cipher, destination + printed, static_cast<int>(left));
  return 1;
}

// ---------------------------------------------------------------------------------------------
// TLS plumbing

SSL* createSslContext(bool server) {
  const TlsSettings settings = tlsSettings();
  const char* ciphers = cipherList(settings);
  const int version = protocolVersion(settings);
  // Owned here until the session takes its own reference: a task that a quit message ends
  // while it waits for cert::mtx unwinds through this frame and frees it.
  const std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> owner(
      SSL_CTX_new(server ? TLS_server_method() : TLS_client_method()), SSL_CTX_free);
  SSL_CTX* context = owner.get();
  if (!context) {
    ERR_print_errors_fp(stderr);
    return nullptr;
  }
  if (version != 0) {
    SSL_CTX_set_min_proto_version(context, version);
    SSL_CTX_set_max_proto_version(context, version);
    // OpenSSL 3 allows TLS 1.0 and 1.1 only at its security level 0.
    if (version < TLS1_2_VERSION) SSL_CTX_set_security_level(context, 0);
  }
  EnableHwEngineClientSSL(context);
  // A list that matches no cipher ("LOW" in OpenSSL 3) is refused, but only after it has cleared
  // the context's list up to TLS 1.2; the default list is put back.
  if (SSL_CTX_set_cipher_list(context, ciphers) != 1) SSL_CTX_set_cipher_list(context, "DEFAULT");
  ERR_clear_error();
  // Under cert::mtx, so that a writer replacing a pair cannot hand this context the key of one
  // pair and the certificate of another.
  bool loaded;
  {
    cert::Guard guard;
    loaded = loadCertPair(context, 1) || loadCertPair(context, 0);
  }
  if (!loaded) return nullptr;
  SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // The session holds the context from here on; freeing the session frees both.
  SSL* session = SSL_new(context);
  if (!session) ERR_print_errors_fp(stderr);
  return session;
}

int loadCertPair(SSL_CTX* context, int pair) {
  if (!context || pair < 0 || pair >= kPairCount) return 0;
  const std::string key = platform::kvdPath(kPairKey[pair]);
  const std::string certificate = platform::kvdPath(kPairCert[pair]);
  if (fileSize(key.c_str(), nullptr, 0, nullptr) < 0 ||
      fileSize(certificate.c_str(), nullptr, 0, nullptr) < 0)
    return 0;
  // The certificate goes first: it replaces another pair's certificate together with its key,
  // whereas a key is refused while the context holds a certificate it does not match. A key
  // that does not match its own certificate fails the check, so that the caller falls back.
  if (SSL_CTX_use_certificate_file(context, certificate.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_use_PrivateKey_file(context, key.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(context) != 1) {
    ERR_print_errors_fp(stderr);
    return 0;
  }
  return 1;
}

int checkCertPair(int pair) {
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if (!context) {
    ERR_print_errors_fp(stderr);
    return 0;
  }
  const int result = loadCertPair(context, pair);
  SSL_CTX_free(context);
  return result;
}

void closeSsl(SSL* session) {
  if (!session) return;
  const int fd = SSL_get_fd(session);
  if (fd > 0) ::close(fd);
  SSL_free(session);
}

void initSsl() {
  static std::once_flag once;
  std::call_once(once, [] {
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    OPENSSL_init_ssl(0, nullptr);
    // PKCS#12 files of the older kind (RC2, 3DES) need the "legacy" provider; loading any
    // provider ends the automatic loading of "default", so both are loaded here.
    // They stay loaded for the life of the process.
    static OSSL_PROVIDER* const legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    static OSSL_PROVIDER* const standard = OSSL_PROVIDER_load(nullptr, "default");
    if (!legacy || !standard) ERR_print_errors_fp(stderr);
    fprintf(stderr, "Initilizing SSL RAND \n");
    RAND_poll();
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    const uint64_t seed = static_cast<uint64_t>(now.tv_nsec) ^
                          (static_cast<uint64_t>(now.tv_sec) << 20) ^
                          static_cast<uint64_t>(tickCount());
    RAND_seed(&seed, sizeof seed);
    InitHwEngineServerSSL();
    chmod(platform::kvdPath("/flash/cert_pkey.pem").c_str(), 0600);
  });
}

void sslTeardown() {}

// The hardware crypto engine. The ENGINE interface is deprecated in OpenSSL 3; it is used here
// only, with the deprecation warnings silenced for these two functions.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

void InitHwEngineServerSSL() {
#ifndef OPENSSL_NO_ENGINE
  OPENSSL_init_crypto(OPENSSL_INIT_ENGINE_CRYPTODEV, nullptr);
  ENGINE* engine = ENGINE_by_id(kEngineId);
  // The failed look-up leaves errors in this thread's queue, which a later SSL_get_error would
  // take for a failure of its own call.
  ERR_clear_error();
  if (!engine) {
    fprintf(stderr, "%s() can not find engine Id: %s\n", "InitHwEngineServerSSL", kEngineId);
    return;
  }
  const bool initialised = ENGINE_init(engine) == 1;
  if (!initialised || !ENGINE_register_complete(engine) ||
      !ENGINE_set_default(engine, ENGINE_METHOD_ALL & ~ENGINE_METHOD_RAND))
    fprintf(stderr, "%s() can not activate engine: %s\n", "InitHwEngineServerSSL", kEngineId);
  if (initialised) ENGINE_finish(engine);
  ENGINE_free(engine);
  ERR_clear_error();
#endif
}

void EnableHwEngineClientSSL(SSL_CTX* context) {
#ifndef OPENSSL_NO_ENGINE
  ENGINE* engine = ENGINE_by_id(kEngineId);
  ERR_clear_error();
  if (!engine) {
    fprintf(stderr, "%s() can not find engine Id: %s\n", "EnableHwEngineClientSSL", kEngineId);
    return;
  }
  if (!SSL_CTX_set_client_cert_engine(context, engine))
    fprintf(stderr, "%s() can not activate engine: %s\n", "EnableHwEngineClientSSL", kEngineId);
  ENGINE_free(engine);
  ERR_clear_error();
#else
  (void)context;
#endif
}

#pragma GCC diagnostic pop
