// StreamConnection: a TCP connection that may carry a TLS session, with reads and writes that
// take tick time-outs and serve the owner task's messages while they wait; and the TLS plumbing
// (contexts built per connection from the parameters and the certificate files, the handshakes,
// the one-time library set-up).
//
// A TLS session keeps its descriptor non-blocking for its whole life, so that no TLS read or
// write can hang inside the kernel: every wait happens in poll, with the owner's pipe, under the
// caller's time limit. Plain connections keep the blocking mode they were accepted with.
#pragma once

#include <openssl/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

#include "runtime/bytebuffer.h"
#include "runtime/connection.h"

// Data moves in pieces of at most this many bytes (pending TLS data, file copies).
inline constexpr int kStreamPiece = 7300;
// Time limit of a TLS handshake in ticks (20 s).
inline constexpr int64_t kHandshakeTicks = 2000;

class StreamConnection : public Connection {
 public:
  // A closed connection of the owner task on the interface, without TLS session.
  StreamConnection(Task* owner, NetInterfaceBase* iface, int vlanId);
  // Frees the TLS session (without close_notify) and closes the descriptor.
  ~StreamConnection();

  // Waits without time limit for a connection on the listener (EINTR retried; a network-changed
  // message to the owner ends the wait), accepts it into a new connection of the listener's
  // owner, interface and VLAN and, with tls, runs the server handshake (at most 20 s, in the
  // calling task). Without wait a non-blocking listener gives at once what is pending: nullptr
  // with errno EAGAIN when nothing is. Returns the connection, or nullptr with errno as the
  // failing call left it.
  static StreamConnection* accept(StreamConnection& listener, bool tls, bool wait = true);
  // Connects to the peer address within timeoutTicks (Connection::connect) and, with tls, runs
  // the client handshake (at most 20 s). 1/0.
  int connect(int timeoutTicks, bool tls);
  // Frees the TLS session, then closes the descriptor as Connection::close does.
  int close();

  // Reads what has arrived into buffer, which is grown as needed (at most 7300 bytes of pending
  // TLS data at a time); see readSome for the results.
  int receive(ByteBuffer& buffer, int64_t ticks);
  // Reads into caller memory of size bytes; see readSome for the results.
  int receiveInto(void* memory, int size, int64_t ticks);
  // Waits up to ticks (negative: no limit; 0: no wait) for data and reads it into target (grown
  // as needed when grow is set, else at most its capacity). Returns the count (also the
  // target's length); 0 when nothing was read (a zero time-out found nothing, or a network-
  // changed message ended the wait); -2 timed out (status 1), also when a TLS record stayed
  // incomplete until the time ran out; -3 the peer closed the connection (TCP close, or TLS
  // close_notify); -4 read error (status 2); another -errno when the wait's poll failed. Every
  // result <= 0 leaves the target empty (a growing buffer released).
  int readSome(ByteBuffer& target, int64_t ticks, bool grow);
  // SSL_read into memory; waits up to ticks (negative: no limit; 0: none) while a record is
  // incomplete. Returns the count; 0 when no complete record came with ticks 0, or a
  // network-changed message ended the wait; -2 timed out; -3 peer closed; -4 failure (status 2);
  // -4 also without session.
  int sslRead(void* memory, int size, int64_t ticks = -1);

  // Writes all bytes (through TLS with a session), adding each piece to bytesWritten. When the
  // socket is full: with noWait, returns the count written so far; else waits for it up to ticks
  // (0 or negative: without limit, serving the owner's messages) and goes on. Returns the count,
  // -1 when a wait failed or timed out, -4 on a write error (status 2). After a short TLS write
  // the caller must offer the same remaining bytes again.
  int send(const void* data, int length, int64_t ticks, bool noWait);
  // SSL_write of the data; while the library waits for the socket, waits without limit (for
  // writability, or readability when the library must read first) serving the owner's messages.
  // Returns the SSL_write result: the count of one or more records, <= 0 on failure; -1 without
  // session.
  int sslWrite(const void* data, int length);
  // Writes every byte of every piece, adding them to bytesWritten. A peer that stops reading
  // holds the call for at most stallTicks without progress (negative or 0: without limit); the
  // owner's messages are served meanwhile, so a quit message still ends the task. Returns the
  // total, the failing write's result (<= 0) at once, or -1 when the time without progress ran
  // out (the pieces then went out in part).
  int writev(const iovec* vector, int count, int64_t stallTicks = -1);
  // Copies the descriptor's data to the connection in pieces of 7300 bytes, each sent in full
  // without time limit; 1 at end of file or after a piece shorter than 7300 bytes, 0 when a read
  // fails or a piece is not sent in full.
  int sendFromFd(int descriptor);

  // The negotiated protocol: "SSLv3", "TLSv1.0", "TLSv1.1", "TLSv1.2", "TLSv1.3"; "" for a plain
  // connection or an unknown version.
  const char* protocolName() const;
  // Writes "<protocol> " and, when at least 129 bytes remain after it, the library's
  // description of the current cipher. 1, or 0 without connection, session or cipher.
  int cipherInfo(char* destination, size_t size) const;

  // The server handshake on the accepted descriptor within 20 s, serving the calling task's
  // messages meanwhile; the session, or nullptr (freed) on failure or time-out.
  SSL* sslAccept();
  // The client handshake within 20 s; the session, or nullptr (freed) on failure or time-out.
  // Also used to start TLS on an established connection (STARTTLS): store the result in ssl.
  SSL* sslConnect();

  uint32_t bytesWritten = 0;  // bytes sent through send and writev
  int lastSslResult = 0;      // the last SSL_connect result of the client handshake
  SSL* ssl = nullptr;         // the TLS session (owns its context); nullptr for plain

 private:
  // The most plaintext bytes of one TLS record.
  static constexpr int kTlsRecord = 16384;
  // Waits for what the library asked for (SSL_ERROR_WANT_READ or _WRITE) up to ticks. 1 ready,
  // 0 network-changed message, or the wait's error code (-2 timed out, -errno).
  int waitForSsl(int sslError, int64_t ticks);
  // sslRead with the limit of ticks counted from startMs.
  int sslReadWithin(void* memory, int size, int64_t ticks, int64_t startMs);
  // sslWrite whose waits end with -1 once ticks (counted from startMs) have passed; negative
  // or 0 ticks: without limit.
  int sslWriteWithin(const void* data, int length, int64_t ticks, int64_t startMs);
};

// The protocol versions a TLS context offers (parameter sslmethod).
enum class TlsMethod : uint8_t { kAny, kTls10, kTls11, kTls12 };

// The TLS choices of the configuration, as one record. The daemon installs a source that fills
// it from the parameter store; until then (and in tests without a source) the defaults hold.
struct TlsSettings {
  int security = 4;                     // security: 1 LOW, 2 MEDIUM, 3 HIGH, else DEFAULT ciphers
  TlsMethod method = TlsMethod::kAny;   // sslmethod: one protocol version, or every one offered
};

// Installs the function that fills the record (nullptr: defaults). Every new context reads it.
void setTlsSettingsSource(void (*fill)(TlsSettings& out));
// The current settings: the source's, or the defaults.
TlsSettings tlsSettings();

// A new TLS session for a server or client: a fresh context from the TLS settings (cipher list
// and protocol versions) with certificate pair 1, else pair 0. nullptr (errors printed) when the
// context cannot be made or neither pair loads. The pair is loaded under cert::mtx.
SSL* createSslContext(bool server);
// Loads certificate pair 0 to 2 into the context: both files must exist, the certificate and
// the private key must load and belong together. 1/0 (library errors printed).
int loadCertPair(SSL_CTX* context, int pair);
// Whether pair 0 to 2 loads and its key matches its certificate. 1/0.
int checkCertPair(int pair);
// Frees the session and its context without sending close_notify; closes its descriptor.
void closeSsl(SSL* session);
// One-time TLS set-up of the process: library strings, the "legacy" and "default" providers,
// random seed, the hardware engine, mode 0600 of the device key. Call before any TLS use; later
// calls do nothing.
void initSsl();
// Registers the "devcrypto" engine for every method but random numbers; reports when it is
// missing or cannot be activated.
void InitHwEngineServerSSL();
// Sets the "devcrypto" engine as the context's client certificate engine; reports when it is
// missing or cannot be set.
void EnableHwEngineClientSSL(SSL_CTX* context);
// TLS clean-up at exit: nothing to do.
void sslTeardown();
