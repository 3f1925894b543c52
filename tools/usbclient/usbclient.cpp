/*
 * Implements a client for a framed request/reply protocol over TCP, optionally inside TLS via
 * OpenSSL, with every socket nonblocking and every wait done through poll under a deadline.
 * Incoming bytes collect in rx_ between rxStart_ and rxEnd_, and readStreamFrame cuts one notice
 * or reply frame from them at a time. Requests carry tags from newTag, and call sends one and
 * waits in awaitReply for the reply with that tag and command. Frames nobody is waiting for yet go
 * to the aside_ queue, and notices go to onNotice or the bounded notices deque. URB submissions
 * register their largest possible completion in transfers_, which readStreamFrame uses to bound
 * completions and awaitTransfer uses to gather the partial and final ones.
 */
#include "tools/usbclient/usbclient.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

using namespace usbwire;

namespace {

// Each read asks for up to this many bytes, and receiveSome keeps at least this much free room
// after rxEnd_ so a read never overruns rx_.
constexpr size_t kReadChunk = 65536;
// Cap on frames parked in aside_ while another reply is awaited; once it is reached, awaitReply
// and awaitTransfer fail.
constexpr size_t kMaxAside = 256;
// Without an onNotice callback only the newest 1024 notices are kept, and the oldest is dropped
// first.
constexpr size_t kMaxNotices = 1024;

// Monotonic clock in milliseconds, so deadlines do not move when the wall clock is changed.
int64_t nowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

// Drains OpenSSL's error queue into one message, e.g. "TLS handshake failed: <first>; <second>";
// with an empty queue the result is just what.
std::string tlsErrorText(const char* what) {
  std::string text = what;
  char buffer[256];
  unsigned long e;
  bool first = true;
  while ((e = ERR_get_error()) != 0) {
    ERR_error_string_n(e, buffer, sizeof buffer);
    text += first ? ": " : "; ";
    text += buffer;
    first = false;
  }
  return text;
}

// True when host parses as an IPv4 or IPv6 literal; the buffer is sized for the larger in6_addr.
// Decides both SNI and which certificate identity is checked.
bool isAddressLiteral(const std::string& host) {
  unsigned char buffer[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buffer) == 1 ||
         inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

}  // namespace

UsbClient::UsbClient() = default;

UsbClient::~UsbClient() { close(); }

// Records the message and returns 0, so a failing path can end with return fail(...).
int UsbClient::fail(const std::string& text) {
  error_ = text;
  return 0;
}

// Frees the TLS session before its context, then the socket, and drops all buffered bytes, parked
// frames, pending transfers and notices. Handles are reset to null or -1, so repeated calls do
// nothing more; error_ is left as it was.
void UsbClient::close() {
  if (ssl_) {
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  if (ctx_) {
    SSL_CTX_free(ctx_);
    ctx_ = nullptr;
  }
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  rx_.clear();
  rxStart_ = rxEnd_ = 0;
  aside_.clear();
  transfers_.clear();
  notices.clear();
}

// Returns 1 when poll reports any event (error and hang-up included; the following I/O call or
// SO_ERROR reveals them), 0 once the deadline has passed, -1 on a poll failure other than EINTR.
// Each poll waits at most 60 s so the remaining time always fits poll's int argument; the loop
// then rechecks the deadline.
int UsbClient::waitFd(short events, int64_t deadline) {
  for (;;) {
    const int64_t left = deadline - nowMs();
    if (left <= 0) return 0;
    pollfd p{fd_, events, 0};
    const int r = poll(&p, 1, static_cast<int>(left > 60000 ? 60000 : left));
    if (r > 0) return 1;
    if (r < 0 && errno != EINTR) {
      error_ = std::string("poll: ") + strerror(errno);
      return -1;
    }
  }
}

// Returns 1 when connected, or 0 with error_ set. One deadline, timeoutMs_ (default 5000 ms) from
// now, covers every TCP attempt and the TLS handshake together; getaddrinfo itself is not bounded
// by it. The default port depends on whether TLS is asked for.
int UsbClient::connect(const UsbClientOptions& options) {
  close();
  closedByServer_ = false;
  error_.clear();
  timeoutMs_ = options.timeoutMs > 0 ? options.timeoutMs : 5000;
  const int64_t deadline = nowMs() + timeoutMs_;
  const int port = options.port > 0 ? options.port : (options.tls ? kUsbTlsPort : kUsbPlainPort);

  addrinfo hints{};
  // The caller's family goes straight into the lookup, so it can limit the addresses tried to one
  // family.
  hints.ai_family = options.family;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int r = getaddrinfo(options.host.c_str(), service.c_str(), &hints, &found);
  if (r != 0) return fail(options.host + ": " + gai_strerror(r));

  std::string lastFailure = "no address";
  // Addresses are tried in resolver order until one connects; setting fd_ ends the loop.
  for (addrinfo* a = found; a && fd_ < 0; a = a->ai_next) {
    const int fd = socket(a->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      lastFailure = std::string("socket: ") + strerror(errno);
      continue;
    }
    // A nonblocking connect normally returns EINPROGRESS; the outcome is known only once the
    // socket becomes writable.
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0 && errno != EINPROGRESS) {
      lastFailure = std::string("connect: ") + strerror(errno);
      ::close(fd);
      continue;
    }
    // Set before waiting because waitFd polls fd_.
    fd_ = fd;
    const int w = waitFd(POLLOUT, deadline);
    int soError = 0;
    socklen_t length = sizeof soError;
    // Writability alone does not mean success; SO_ERROR of zero does.
    if (w == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &length) == 0 && soError == 0)
      break;
    // Later addresses share the same deadline, so once it has passed each remaining one fails at
    // once as timed out.
    lastFailure = w == 0 ? "connect: timed out" : std::string("connect: ") + strerror(soError);
    ::close(fd);
    fd_ = -1;
  }
  freeaddrinfo(found);
  if (fd_ < 0) return fail(options.host + " port " + service + ": " + lastFailure);

  const int one = 1;
  // Disables Nagle so small requests leave without delay; a failure here is ignored.
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (options.tls && !connectTls(options, deadline)) {
    const std::string failure = error_;
    // Tears down the half-built TLS state and the socket, then reports the handshake's message.
    close();
    return fail(failure);
  }
  return 1;
}

// Builds the context and the session on fd_ and drives the nonblocking handshake under connect's
// deadline. On failure it returns 0 and leaves ctx_ and ssl_ for the caller's close.
int UsbClient::connectTls(const UsbClientOptions& options, int64_t deadline) {
  ctx_ = SSL_CTX_new(TLS_client_method());
  if (!ctx_) return fail(tlsErrorText("TLS context"));
  SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
  // The server may close without close_notify; that is the end of the session, not an attack.
  SSL_CTX_set_options(ctx_, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Lets a write retried after WANT_READ or WANT_WRITE pass a buffer at a different address than
  // the attempt that stalled.
  SSL_CTX_set_mode(ctx_, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // The peer is verified only when a CA file is given; otherwise the context keeps OpenSSL's
  // default of no verification.
  if (!options.caFile.empty()) {
    if (SSL_CTX_load_verify_locations(ctx_, options.caFile.c_str(), nullptr) != 1)
      return fail(tlsErrorText(("CA file " + options.caFile).c_str()));
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
  }
  ssl_ = SSL_new(ctx_);
  if (!ssl_ || SSL_set_fd(ssl_, fd_) != 1) return fail(tlsErrorText("TLS session"));
  // SNI is sent only for names, since an address literal is not a valid SNI value.
  if (!isAddressLiteral(options.host)) SSL_set_tlsext_host_name(ssl_, options.host.c_str());
  if (!options.caFile.empty()) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
    // An address literal is matched against the certificate's IP identities, a name against its
    // host names.
    const int set = isAddressLiteral(options.host)
                        ? X509_VERIFY_PARAM_set1_ip_asc(param, options.host.c_str())
                        : SSL_set1_host(ssl_, options.host.c_str());
    if (set != 1) return fail(tlsErrorText("TLS host check"));
  }
  // Each WANT_READ or WANT_WRITE waits for that readiness and retries SSL_connect until it
  // succeeds, fails or the deadline passes.
  for (;;) {
    // Clears stale entries so SSL_get_error and tlsErrorText see only this attempt's errors.
    ERR_clear_error();
    const int r = SSL_connect(ssl_);
    if (r == 1) return 1;
    const int e = SSL_get_error(ssl_, r);
    short events;
    if (e == SSL_ERROR_WANT_READ) {
      events = POLLIN;
    } else if (e == SSL_ERROR_WANT_WRITE) {
      events = POLLOUT;
    } else {
      // A failed certificate check is reported with its X509 reason rather than the generic queue
      // text.
      const long verify = SSL_get_verify_result(ssl_);
      if (verify != X509_V_OK)
        return fail(std::string("TLS handshake: certificate: ") +
                    X509_verify_cert_error_string(verify));
      return fail(tlsErrorText("TLS handshake failed"));
    }
    const int w = waitFd(events, deadline);
    if (w == 0) return fail("TLS handshake: timed out");
    // waitFd has already set error_.
    if (w < 0) return 0;
  }
}

std::string UsbClient::cipher() const {
  if (!ssl_) return "";
  return std::string(SSL_get_version(ssl_)) + " " + SSL_get_cipher_name(ssl_);
}

// Hands out the current counter and advances it; when the counter wraps to 0 it restarts at 1, so
// wrap-around never yields 0, which submit returns for failure.
uint32_t UsbClient::newTag() {
  const uint32_t tag = nextTag_++;
  if (nextTag_ == 0) nextTag_ = 1;
  return tag;
}

// Writes every byte or fails with 0. The deadline restarts after each successful write, so the
// timeout limits a stall, not the whole send; a large buffer that keeps progressing never times
// out.
int UsbClient::sendRaw(std::span<const uint8_t> bytes) {
  if (fd_ < 0) return fail("not connected");
  size_t done = 0;
  int64_t deadline = nowMs() + timeoutMs_;
  while (done < bytes.size()) {
    short events = POLLOUT;
    if (ssl_) {
      size_t written = 0;
      ERR_clear_error();
      const int r = SSL_write_ex(ssl_, bytes.data() + done, bytes.size() - done, &written);
      if (r == 1) {
        done += written;
        deadline = nowMs() + timeoutMs_;
        continue;
      }
      const int e = SSL_get_error(ssl_, r);
      // A TLS write can need incoming data first, so the wait switches to readability.
      if (e == SSL_ERROR_WANT_READ) {
        events = POLLIN;
      } else if (e != SSL_ERROR_WANT_WRITE) {
        // Marks failures that look like the peer going away, so transfer does not try to send a
        // cancel.
        closedByServer_ = e == SSL_ERROR_ZERO_RETURN || e == SSL_ERROR_SYSCALL;
        return fail(tlsErrorText("TLS write failed"));
      }
    } else {
      // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of a SIGPIPE.
      const ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n > 0) {
        done += static_cast<size_t>(n);
        deadline = nowMs() + timeoutMs_;
        continue;
      }
      // A zero return or EAGAIN falls through to waiting for writability.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) {
        closedByServer_ = errno == EPIPE || errno == ECONNRESET;
        return fail(std::string("send: ") + strerror(errno));
      }
    }
    const int w = waitFd(events, deadline);
    if (w == 0) return fail("send: timed out");
    if (w < 0) return 0;
  }
  return 1;
}

// Header and payload go into one buffer so they leave in a single sendRaw call.
int UsbClient::sendRequest(const RequestHeader& header, std::span<const uint8_t> payload) {
  std::vector<uint8_t> bytes(kRequestHeaderSize + payload.size());
  encodeRequestHeader(header, bytes.data());
  if (!payload.empty()) memcpy(bytes.data() + kRequestHeaderSize, payload.data(), payload.size());
  return sendRaw(bytes);
}

// Appends the bytes from one successful read at rxEnd_. Returns 1 when bytes arrived, 0 when the
// deadline passed, -1 on close or error with error_ set. A read is tried before any wait, so a
// deadline already reached still gets one attempt.
int UsbClient::receiveSome(int64_t deadline) {
  if (fd_ < 0) {
    error_ = "not connected";
    return -1;
  }
  // With nothing unread, both indexes rewind so the front of rx_ is reused.
  if (rxStart_ == rxEnd_) rxStart_ = rxEnd_ = 0;
  // Short on tail room: unread bytes slide to the front. E.g. size 65536, rxStart_ 60000, rxEnd_
  // 65000: 5000 bytes move, rxEnd_ becomes 5000, then the resize below grows rx_ to 70536.
  if (rxStart_ > 0 && rx_.size() - rxEnd_ < kReadChunk) {
    memmove(rx_.data(), rx_.data() + rxStart_, rxEnd_ - rxStart_);
    rxEnd_ -= rxStart_;
    rxStart_ = 0;
  }
  if (rx_.size() - rxEnd_ < kReadChunk) rx_.resize(rxEnd_ + kReadChunk);
  // Taken after the resize because resizing may reallocate rx_.
  uint8_t* room = rx_.data() + rxEnd_;
  for (;;) {
    short events = POLLIN;
    if (ssl_) {
      size_t got = 0;
      ERR_clear_error();
      const int r = SSL_read_ex(ssl_, room, kReadChunk, &got);
      if (r == 1) {
        rxEnd_ += got;
        return 1;
      }
      const int e = SSL_get_error(ssl_, r);
      if (e == SSL_ERROR_WANT_WRITE) {
        events = POLLOUT;
      } else if (e == SSL_ERROR_ZERO_RETURN ||
                 (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)) {
        closedByServer_ = true;
        error_ = "connection closed by the server";
        return -1;
      } else if (e != SSL_ERROR_WANT_READ) {
        error_ = tlsErrorText("TLS read failed");
        return -1;
      }
    } else {
      const ssize_t n = recv(fd_, room, kReadChunk, 0);
      if (n > 0) {
        rxEnd_ += static_cast<size_t>(n);
        return 1;
      }
      // A reset by the peer is treated the same as an orderly close.
      if (n == 0 || (n < 0 && errno == ECONNRESET)) {
        closedByServer_ = true;
        error_ = "connection closed by the server";
        return -1;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN) {
        error_ = std::string("recv: ") + strerror(errno);
        return -1;
      }
    }
    const int w = waitFd(events, deadline);
    // 0 for the deadline, -1 for a poll failure; both are passed up unchanged.
    if (w <= 0) return w;
  }
}

// Reads until at least n unread bytes are buffered, with receiveSome's return convention.
int UsbClient::buffered(size_t n, int64_t deadline) {
  while (rxEnd_ - rxStart_ < n) {
    const int r = receiveSome(deadline);
    if (r <= 0) return r;
  }
  return 1;
}

// Gives the largest data length a reply may announce: for URB completions the value registered by
// expectTransfer (false for an unknown tag), otherwise the spec of the command the reply answers.
bool UsbClient::replyBound(const ReplyHeader& header, uint64_t* bound) const {
  if (header.command == kReplyUrbDone || header.command == kReplyUrbPartial) {
    const auto it = transfers_.find(header.tag);
    if (it == transfers_.end()) return false;
    *bound = it->second;
    return true;
  }
  *bound = commandSpec(header.command - kReplyBase).maxReplyData;
  return true;
}

// Parses one frame in stages: 8 bytes to classify it, the full head, then the data. Bytes are
// consumed only once a whole frame is buffered, so a timeout (return 0) leaves a partial frame for
// the next call. A negative timeout counts as zero.
int UsbClient::readStreamFrame(UsbFrame* frame, int timeoutMs) {
  const int64_t deadline = nowMs() + (timeoutMs < 0 ? 0 : timeoutMs);
  int r = buffered(8, deadline);
  if (r <= 0) return r;
  const uint8_t* p = rx_.data() + rxStart_;
  const FrameKind kind = serverFrameKind(std::span<const uint8_t, 8>(p, 8));
  // The message shows the big-endian word at offset 4 of the unknown frame.
  if (kind == FrameKind::kInvalid) {
    char text[96];
    snprintf(text, sizeof text, "protocol error: a frame with command 0x%08x",
             getBe32(p + 4));
    error_ = text;
    return -1;
  }
  // Notices have a fixed size; replies are a header followed by announced data.
  const size_t headSize = kind == FrameKind::kNotice ? kNoticeSize : kReplyHeaderSize;
  r = buffered(headSize, deadline);
  if (r <= 0) return r;
  // Re-read because buffered may have moved or reallocated rx_.
  p = rx_.data() + rxStart_;
  frame->kind = kind;
  frame->data.clear();
  frame->headSize = headSize;
  // The raw head bytes are kept alongside the decoded form.
  memcpy(frame->head, p, headSize);
  if (kind == FrameKind::kNotice) {
    if (!decodeNotice({p, headSize}, &frame->notice)) {
      error_ = "protocol error: malformed notice";
      return -1;
    }
    rxStart_ += headSize;
    return 1;
  }
  if (!decodeReplyHeader({p, headSize}, &frame->reply)) {
    error_ = "protocol error: malformed reply header";
    return -1;
  }
  uint64_t bound = 0;
  if (!replyBound(frame->reply, &bound)) {
    error_ = "protocol error: completion for a transfer that was not submitted";
    return -1;
  }
  // Checked before waiting for the data, so an oversized announcement fails at once instead of
  // being buffered; with bound 512 and length 4096 nothing is consumed.
  if (frame->reply.length > bound) {
    char text[120];
    snprintf(text, sizeof text, "protocol error: reply 0x%x announces %u bytes, at most %llu",
             frame->reply.command, frame->reply.length, static_cast<unsigned long long>(bound));
    error_ = text;
    return -1;
  }
  r = buffered(headSize + frame->reply.length, deadline);
  if (r <= 0) return r;
  p = rx_.data() + rxStart_;
  frame->data.assign(p + headSize, p + headSize + frame->reply.length);
  // Consumes header and data together, leaving rxStart_ at the next frame.
  rxStart_ += headSize + frame->reply.length;
  return 1;
}

// Frames parked earlier come first, oldest first; timeoutMs applies only when reading from the
// stream.
int UsbClient::readFrame(UsbFrame* frame, int timeoutMs) {
  if (!aside_.empty()) {
    *frame = std::move(aside_.front());
    aside_.pop_front();
    return 1;
  }
  return readStreamFrame(frame, timeoutMs);
}

// A registered callback takes every notice; otherwise notices queue in the bounded deque.
void UsbClient::deliverNotice(const Notice& notice) {
  if (onNotice) {
    onNotice(notice);
    return;
  }
  if (notices.size() >= kMaxNotices) notices.pop_front();
  notices.push_back(notice);
}

// Registering a tag again replaces its bound.
void UsbClient::expectTransfer(uint32_t tag, uint64_t maxData) { transfers_[tag] = maxData; }

// Searches parked frames first, then reads the stream under one timeoutMs_ deadline. Notices read
// on the way are delivered, and other replies are parked for their own waiters. Returns 1, or 0
// with error_ set.
int UsbClient::awaitReply(uint32_t tag, uint32_t replyCommand, UsbFrame* frame) {
  for (auto it = aside_.begin(); it != aside_.end(); ++it) {
    if (it->reply.tag == tag && it->reply.command == replyCommand) {
      *frame = std::move(*it);
      aside_.erase(it);
      return 1;
    }
  }
  const int64_t deadline = nowMs() + timeoutMs_;
  for (;;) {
    const int64_t left = deadline - nowMs();
    // The remaining time is recomputed each round, so many unrelated frames cannot stretch the
    // wait beyond one timeout.
    const int r = left > 0 ? readStreamFrame(frame, static_cast<int>(left)) : 0;
    if (r == 0) return fail("no reply within the time-out");
    if (r < 0) return 0;
    if (frame->kind == FrameKind::kNotice) {
      deliverNotice(frame->notice);
      continue;
    }
    if (frame->reply.tag == tag && frame->reply.command == replyCommand) return 1;
    if (aside_.size() >= kMaxAside) return fail("too many replies nobody waits for");
    aside_.push_back(std::move(*frame));
  }
}

// A negative lengthField puts the payload size in the header; any other value is sent as given.
// The reply is matched on the new tag and kReplyBase plus the command.
int UsbClient::call(uint32_t command, std::span<const uint8_t> payload, UsbFrame* reply,
                    uint32_t word0, int64_t lengthField) {
  const uint32_t tag = newTag();
  const uint32_t length =
      lengthField < 0 ? static_cast<uint32_t>(payload.size()) : static_cast<uint32_t>(lengthField);
  if (!sendRequest({word0, command, tag, length}, payload)) return 0;
  return awaitReply(tag, kReplyBase + command, reply);
}

int UsbClient::version(uint32_t challenge, bool withPorts, VersionInfo* info,
                       ReplyHeader* reply) {
  const uint32_t command = withPorts ? CMD_VERSION_PORTS : CMD_VERSION;
  // The challenge serves as the tag, so only a reply echoing it is accepted.
  if (!sendRequest({0, command, challenge, 0}, {})) return 0;
  UsbFrame frame;
  if (!awaitReply(challenge, kReplyBase + command, &frame)) return 0;
  *reply = frame.reply;
  *info = {};
  // An empty reply leaves info zeroed and still succeeds.
  if (!frame.data.empty() && !decodeVersionData(frame.data, info))
    return fail("malformed version reply");
  return 1;
}

// For each port, an entry with that exact port wins over port 0; among exact entries the last
// counts, among port-0 entries the first. Keys {0:"a", 3:"b"} give port 3 "b" and all other ports
// "a"; with no keys the payload is empty.
int UsbClient::list(const std::vector<UsbPortKey>& keys, uint32_t challenge, ProofForm form,
                    std::vector<ListEntry>* entries, ReplyHeader* reply) {
  KeyProofItem items[kMaxPorts];
  int count = 0;
  for (int port = 1; port <= kMaxPorts && !keys.empty(); ++port) {
    const std::string* key = nullptr;
    for (const UsbPortKey& k : keys) {
      if (k.port == port) key = &k.key;
      if (k.port == 0 && !key) key = &k.key;
    }
    if (!key) continue;
    KeyProofItem& item = items[count++];
    item.port = static_cast<uint16_t>(port);
    if (form == ProofForm::kSha1) {
      sha1Proof(key->c_str(), challenge, item.proof);
    } else {
      char text[14];
      // The first two characters of the text are not copied; the kCryptProofSize bytes after them
      // form the proof.
      if (!cryptProof(key->c_str(), challenge, text)) return fail("crypt proof failed");
      memcpy(item.proof, text + 2, kCryptProofSize);
      OPENSSL_cleanse(text, sizeof text);
    }
  }
  uint8_t payload[kMaxProofList];
  size_t length = 0;
  if (count > 0) length = encodeKeyProofList(form, items, count, payload, sizeof payload);
  // Proof material is wiped from the stack once encoded, and the payload once sent.
  OPENSSL_cleanse(items, sizeof items);
  UsbFrame frame;
  const int ok = call(CMD_LIST, {payload, length}, &frame);
  OPENSSL_cleanse(payload, sizeof payload);
  if (!ok) return 0;
  *reply = frame.reply;
  entries->clear();
  // A non-ok status still returns 1, with entries empty; the caller reads it from reply.
  if (frame.reply.status != kStatusOk) return 1;
  ListEntry decoded[kMaxRecords];
  const int k = decodeList(frame.data, decoded, kMaxRecords);
  if (k < 0) return fail("malformed device list");
  entries->assign(decoded, decoded + k);
  return 1;
}

int UsbClient::replyCall(uint32_t command, std::span<const uint8_t> payload,
                         ReplyHeader* reply) {
  UsbFrame frame;
  if (!call(command, payload, &frame)) return 0;
  *reply = frame.reply;
  return 1;
}

int UsbClient::attach(DeviceRef ref, const char* hostName, ReplyHeader* reply) {
  uint8_t payload[kAttachSize];
  encodeAttach(ref, hostName, payload);
  return replyCall(CMD_ATTACH, payload, reply);
}

int UsbClient::detach(DeviceRef ref, ReplyHeader* reply) {
  uint8_t payload[kDeviceRefSize];
  encodeDeviceRef(ref, payload);
  return replyCall(CMD_DETACH, payload, reply);
}

int UsbClient::reset(DeviceRef ref, ReplyHeader* reply) {
  uint8_t payload[kDeviceRefSize];
  encodeDeviceRef(ref, payload);
  return replyCall(CMD_RESET, payload, reply);
}

int UsbClient::portInfo(DeviceRef ref, PortInfo* info, ReplyHeader* reply) {
  uint8_t payload[kDeviceRefSize];
  encodeDeviceRef(ref, payload);
  UsbFrame frame;
  if (!call(CMD_PORT_INFO, payload, &frame)) return 0;
  *reply = frame.reply;
  *info = {};
  if (frame.reply.status == kStatusOk && !decodePortInfo(frame.data, info))
    return fail("malformed port information");
  return 1;
}

int UsbClient::tagList(std::vector<TagEntry>* tags, ReplyHeader* reply) {
  UsbFrame frame;
  if (!call(CMD_TAG_LIST, {}, &frame)) return 0;
  *reply = frame.reply;
  tags->clear();
  if (frame.data.empty()) return 1;  // no memory on the server: length 0, code 1
  TagEntry decoded[kMaxPorts];
  const int n = decodeTagList(frame.data, decoded, kMaxPorts);
  if (n < 0) return fail("malformed tag list");
  tags->assign(decoded, decoded + n);
  return 1;
}

int UsbClient::deviceName(std::string* name, ReplyHeader* reply) {
  UsbFrame frame;
  if (!call(CMD_DEVICE_NAME, {}, &frame)) return 0;
  *reply = frame.reply;
  // The reply data is taken as the name byte for byte, with no decoding.
  name->assign(frame.data.begin(), frame.data.end());
  return 1;
}

int UsbClient::attachedMap(uint32_t* map, ReplyHeader* reply) {
  UsbFrame frame;
  if (!call(CMD_ATTACHED_MAP, {}, &frame)) return 0;
  *reply = frame.reply;
  *map = 0;
  // map stays 0 unless the status is ok and the data decodes.
  if (frame.reply.status == kStatusOk && !decodeU32(frame.data, map))
    return fail("malformed attached map");
  return 1;
}

int UsbClient::keepAlive(uint32_t value, uint32_t* echo, ReplyHeader* reply) {
  uint8_t payload[4];
  encodeU32(value, payload);
  UsbFrame frame;
  if (!call(CMD_KEEP_ALIVE, payload, &frame)) return 0;
  *reply = frame.reply;
  *echo = 0;
  // The echo is decoded whatever the status; data that does not decode is a failure.
  if (!decodeU32(frame.data, echo)) return fail("malformed keep-alive reply");
  return 1;
}

int UsbClient::deviceArgCommand(uint32_t command, DeviceArg arg, ReplyHeader* reply) {
  uint8_t payload[kDeviceArgSize];
  encodeDeviceArg(arg, payload);
  return replyCall(command, payload, reply);
}

int UsbClient::setConfig(DeviceRef ref, uint8_t value, const std::vector<InterfaceSetting>& pairs,
                         ReplyHeader* reply) {
  // The setting count travels in one byte, so more than 255 pairs are rejected.
  if (pairs.size() > 255) return fail("too many interface settings");
  std::vector<uint8_t> payload(kSetConfigHeadSize);
  // A zero configuration value sends a count of 0 and no pairs; value 1 with two pairs adds four
  // bytes after the head.
  const SetConfigHead head{ref, value, static_cast<uint8_t>(value ? pairs.size() : 0)};
  encodeSetConfigHead(head, payload.data());
  if (value != 0) {
    for (const InterfaceSetting& pair : pairs) {
      payload.push_back(pair.interface);
      payload.push_back(pair.alternate);
    }
  }
  return replyCall(CMD_SET_CONFIG, payload, reply);
}

int UsbClient::cancel(uint32_t transferTag, ReplyHeader* reply) {
  uint8_t payload[4];
  encodeU32(transferTag, payload);
  return replyCall(CMD_CANCEL_URB, payload, reply);
}

// Returns the new tag, or 0 with error_ set. An isochronous transfer takes 1 to kMaxIsoPackets
// packets, whose descriptors follow the URB header.
uint32_t UsbClient::submit(const UsbTransfer& transfer) {
  const uint32_t packets = static_cast<uint32_t>(transfer.packets.size());
  if (transfer.type == kUrbIso && (packets == 0 || packets > kMaxIsoPackets)) {
    fail("an isochronous transfer takes 1 to 128 packets");
    return 0;
  }
  if (transfer.out.size() > UINT32_MAX) {
    fail("OUT data too long");
    return 0;
  }
  const UrbHeader urb{transfer.ref, transfer.endpoint, transfer.type, transfer.inLength,
                      static_cast<uint32_t>(transfer.out.size())};
  const bool iso = transfer.type == kUrbIso;
  std::vector<uint8_t> head(kUrbHeaderSize + (iso ? packets * kIsoPacketSize : 0));
  encodeUrbHeader(urb, head.data());
  if (iso) encodeIsoPackets(transfer.packets.data(), packets, head.data() + kUrbHeaderSize);
  const uint32_t tag = newTag();
  // For isochronous transfers the packet count sits above lowByte: 8 packets with lowByte 0x01
  // give 0x801.
  const uint32_t word0 = (iso ? packets << 8 : 0) | transfer.lowByte;
  // A completion carries at most the IN length; an isochronous one also its descriptors.
  expectTransfer(tag, uint64_t{transfer.inLength} + (iso ? packets * kIsoPacketSize : 0));
  // The server finds the payload's length in the URB header; the header's field says it too.
  const uint64_t payloadLength = head.size() + transfer.out.size();
  // The header field saturates at UINT32_MAX for payloads that do not fit 32 bits.
  const uint32_t lengthField =
      payloadLength > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(payloadLength);
  // The request goes out in one write (one segment, one TLS record) when the data is small
  // enough to copy; a large transfer sends its data on its own.
  constexpr size_t kCopyLimit = size_t{1} << 20;
  const bool together = transfer.out.size() <= kCopyLimit;
  std::vector<uint8_t> request(kRequestHeaderSize);
  // Reserving the final size keeps the inserts below from reallocating.
  request.reserve(kRequestHeaderSize + head.size() + (together ? transfer.out.size() : 0));
  encodeRequestHeader({word0, CMD_SUBMIT_URB, tag, lengthField}, request.data());
  request.insert(request.end(), head.begin(), head.end());
  if (together) request.insert(request.end(), transfer.out.begin(), transfer.out.end());
  // A failed send removes the registration, so the tag accepts no completions.
  if (!sendRaw(request) || (!together && !sendRaw(transfer.out))) {
    transfers_.erase(tag);
    return 0;
  }
  return tag;
}

// Gathers partial completions into result until the final one arrives, counting partials. Each
// completion gets a fresh timeoutMs_ deadline, so a transfer that keeps producing partials is not
// bounded as a whole. For non-isochronous replies the total data is held to the registered limit.
int UsbClient::awaitTransfer(uint32_t tag, UsbTransferResult* result) {
  *result = {};
  const auto expected = transfers_.find(tag);
  if (expected == transfers_.end()) return fail("no such transfer");
  const uint64_t limit = expected->second;
  UsbFrame frame;
  for (;;) {
    // The partial and the final completion share the tag; take whichever comes first.
    bool got = false;
    for (auto it = aside_.begin(); it != aside_.end() && !got; ++it) {
      if (it->reply.tag == tag &&
          (it->reply.command == kReplyUrbDone || it->reply.command == kReplyUrbPartial)) {
        frame = std::move(*it);
        aside_.erase(it);
        got = true;
      }
    }
    if (!got) {
      const int64_t deadline = nowMs() + timeoutMs_;
      while (!got) {
        const int64_t left = deadline - nowMs();
        const int r = left > 0 ? readStreamFrame(&frame, static_cast<int>(left)) : 0;
        if (r == 0) return fail("no completion within the time-out");
        if (r < 0) return 0;
        if (frame.kind == FrameKind::kNotice) {
          deliverNotice(frame.notice);
        } else if (frame.reply.tag == tag && (frame.reply.command == kReplyUrbDone ||
                                              frame.reply.command == kReplyUrbPartial)) {
          got = true;
        } else if (aside_.size() >= kMaxAside) {
          return fail("too many replies nobody waits for");
        } else {
          aside_.push_back(std::move(frame));
        }
      }
    }
    result->status = frame.reply.status;
    result->code = frame.reply.code;
    // The packet count comes from the completion's own word0.
    const uint32_t packets = isoPacketCount(frame.reply.word0);
    // Successful isochronous data begins with one descriptor per packet; only the bytes after them
    // are IN data.
    if (packets > 0 && frame.reply.status == kStatusOk && !frame.data.empty()) {
      result->packets.resize(packets);
      if (!decodeIsoCompletion(frame.data, packets, result->packets.data()))
        return fail("malformed isochronous completion");
      result->data.insert(result->data.end(), frame.data.begin() + packets * kIsoPacketSize,
                          frame.data.end());
    } else {
      if (result->data.size() + frame.data.size() > limit)
        return fail("protocol error: more IN data than asked for");
      result->data.insert(result->data.end(), frame.data.begin(), frame.data.end());
    }
    // Only the final completion removes the registration; a partial one loops for more.
    if (frame.reply.command == kReplyUrbDone) {
      transfers_.erase(tag);
      return 1;
    }
    ++result->partials;
  }
}

// Submits and waits. When only the wait timed out and the connection still looks alive, it sends a
// cancel and drops the registration. The cancel may set its own error, so the timeout message is
// restored afterwards.
int UsbClient::transfer(const UsbTransfer& transfer, UsbTransferResult* result) {
  const uint32_t tag = submit(transfer);
  if (!tag) return 0;
  if (awaitTransfer(tag, result)) return 1;
  // The timeout is recognised by its exact message text.
  if (isOpen() && !closedByServer_ && error_ == "no completion within the time-out") {
    const std::string failure = error_;
    ReplyHeader reply;
    cancel(tag, &reply);
    transfers_.erase(tag);
    error_ = failure;
  }
  return 0;
}

// Fixed texts cover the known status and code pairs. For other pairs the code is read as a signed
// 32-bit value, and its magnitude, if in 1..4095, is appended as strerror text. Unknown statuses
// become "status N".
std::string UsbClient::describe(uint32_t status, uint32_t code) {
  if (status == kStatusOk) return "ok";
  std::string what;
  switch (status) {
    case kStatusGone:
      if (code == kCodeAborted) return "transfer aborted";
      what = "device gone";
      break;
    case kStatusRefused:
      switch (code) {
        case kCodeNeedsTls: return "refused: the port requires TLS";
        case kCodeAccessRefused: return "refused by the port's access rules";
        case kCodeNotAttached: return "refused: the port is not attached by this session";
        case kCodeNotPossible: return "refused: request not possible";
        default: what = "refused"; break;
      }
      break;
    case kStatusError:
      switch (code) {
        case kCodeNoDevice: return "no such device";
        case kCodeMalformed: return "malformed request";
        case kCodeNotPossible: return "request not possible";
        case kCodeNotAttached: return "not attached by this session, or out of memory";
        default: what = "error"; break;
      }
      break;
    default:
      what = "status " + std::to_string(status);
      break;
  }
  if (code == 0) return what;
  // E.g. code 0xFFFFFFED becomes -19 and then errno value 19.
  const int64_t signedCode = static_cast<int32_t>(code);
  const int64_t errnoValue = signedCode < 0 ? -signedCode : signedCode;
  if (errnoValue > 4095) return what;
  return what + ": " + strerror(static_cast<int>(errnoValue));
}
