// Bulk throughput, control round trips and resident memory of the daemon's USB server, measured
// in a test bed of network namespaces: the daemon in the device namespace with simulated
// loopback devices, the clients (kvd_usbclient) in the peer namespace. The baselines run in the
// same process over the same veth: a stream server in the device namespace, plain and TLS, that
// answers every request of a fixed size with a reply of a fixed size (an echo for the bulk
// figures, the sizes of GET_DESCRIPTOR for the round trips), or sinks or sources a one-way
// stream (for the one-way bulk figures: 1, 2, 4 or 8 transfers in flight into the sink or from
// the source of the loopback device's source/sink setting). Baseline and daemon take turns
// within each of three rounds, and the best round of each is printed, with the CPU seconds per
// GB moved of the daemon's threads (/proc/PID/task/*/schedstat) and of the stream server's
// thread (its CPU clock) over all rounds. 60 clients connecting at once are timed to their first
// reply. The daemon's memory is read from /proc: idle after start, and at its peak with 60
// sessions at once. The simulator keeps no per-request log. One line per figure; needs root.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "testbed.h"
#include "tests/support/tlstesting.h"
#include "tools/usbclient/usbclient.h"

using namespace usbwire;

namespace {

using Clock = std::chrono::steady_clock;
using bench::kDut;
constexpr int kStreamPort = 9999;
constexpr int kTlsStreamPort = 9998;
constexpr size_t kBytesPerSize = 32u << 20;
// Bytes of one one-way stream figure in one round.
constexpr size_t kOneWayBytes = 32u << 20;
constexpr int kDepths[] = {1, 2, 4, 8};
constexpr size_t kSizes[] = {size_t{16} << 10, size_t{64} << 10, size_t{1} << 20};
constexpr size_t kMaxMessage = 1u << 20;
constexpr int kRoundTrips = 10000;
constexpr int kRounds = 3;
// Baseline and daemon take turns this many times within a round.
constexpr int kSlices = 8;
static_assert(kRoundTrips % kSlices == 0);
constexpr int kLoadSessions = 60;
constexpr int kLoadSeconds = 3;
constexpr size_t kLoadTransfer = 1u << 20;
// GET_DESCRIPTOR(device): request header, URB header and setup packet in one request; the reply
// header and the 18-byte device descriptor in one reply.
constexpr size_t kDescriptorRequest = kRequestHeaderSize + kUrbHeaderSize + kSetupPacketSize;
constexpr size_t kDescriptorReply = kReplyHeaderSize + 18;
static_assert(kDescriptorRequest == 36 && kDescriptorReply == 42);

// Loopback devices: the fixture on front port 2, two more on ports 1 and 3, and three behind the
// fixture's external hub on port 4. The model's table has six device records, all of them used.
constexpr const char* kLoopbackPaths[] = {"1.2", "1.1", "1.3", "1.4.1", "1.4.2", "1.4.3"};
constexpr int kLoopbacks = static_cast<int>(std::size(kLoopbackPaths));

// KVD_BENCH_ONLY names the groups of figures to run, for a profile of one of them ("stream",
// "bulk", "descriptor", "storm", "memory", comma-separated); unset runs every group.
// KVD_BENCH_KIB keeps the stream and bulk figures to one transfer size (bench_support.h).
using bench::wanted;
using bench::wantedSize;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

bool enterNamespace(const testbed::Testbed& bed, const char* side) {
  const std::string path = "/run/netns/" + bed.name() + "-" + side;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = setns(fd, CLONE_NEWNET) == 0;
  close(fd);
  return ok;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}

uint32_t getBe32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

void putBe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// One end of a blocking stream, plain or TLS.
class Stream {
 public:
  Stream(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  ~Stream() {
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) close(fd_);
  }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  bool writeAll(const uint8_t* p, size_t n) {
    while (n) {
      size_t w = 0;
      if (ssl_) {
        if (SSL_write_ex(ssl_, p, n, &w) != 1) return false;
      } else {
        const ssize_t r = send(fd_, p, n, MSG_NOSIGNAL);
        if (r <= 0) return false;
        w = static_cast<size_t>(r);
      }
      p += w;
      n -= w;
    }
    return true;
  }

  bool readAll(uint8_t* p, size_t n) {
    while (n) {
      size_t got = 0;
      if (ssl_) {
        if (SSL_read_ex(ssl_, p, n, &got) != 1) return false;
      } else {
        const ssize_t r = read(fd_, p, n);
        if (r <= 0) return false;
        got = static_cast<size_t>(r);
      }
      p += got;
      n -= got;
    }
    return true;
  }

  // "TLSv1.3 TLS_AES_256_GCM_SHA384", as UsbClient::cipher() gives it; "" without TLS.
  std::string cipher() const {
    return ssl_ ? std::string(SSL_get_version(ssl_)) + " " + SSL_get_cipher_name(ssl_) : "";
  }

 private:
  int fd_;
  SSL* ssl_;
};

void setNoDelay(int fd) {
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

sockaddr_in dutAddress(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, kDut, &a.sin_addr);
  return a;
}

// The baseline server in the device namespace. A connection opens with 12 bytes: the request
// size, the reply size and a count (big-endian). A count of 0 asks for an exchange: every
// request of that size is answered by a reply of that size, the request itself when the sizes
// are equal (an echo), else zeros; the whole request is read before the reply is written, as the
// daemon takes the whole OUT transfer before the IN transfer gives it back. Else the stream is
// one way: with a reply size of 0 the server reads count requests and then answers one byte;
// with a request size of 0 it writes count replies. One connection at a time.
class StreamServer {
 public:
  StreamServer(const testbed::Testbed& bed, int port, SSL_CTX* tls) : tls_(tls) {
    std::atomic<int> ready{0};
    thread_ = std::thread([this, &bed, &ready, port] {
      if (!enterNamespace(bed, "dut")) return void(ready = -1);
      listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const int one = 1;
      setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      const sockaddr_in a = dutAddress(port);
      if (bind(listenFd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
          listen(listenFd_, 4) != 0)
        return void(ready = -1);
      ready = 1;
      for (;;) {
        const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        serve(fd);
      }
    });
    while (ready == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ok_ = ready == 1 && pthread_getcpuclockid(thread_.native_handle(), &cpuClock_) == 0;
  }
  ~StreamServer() {
    shutdown(listenFd_, SHUT_RDWR);
    thread_.join();
    close(listenFd_);
  }
  bool ok() const { return ok_; }
  // The CPU seconds the server's thread has used so far.
  double cpuSeconds() const {
    timespec t{};
    clock_gettime(cpuClock_, &t);
    return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
  }

 private:
  void serve(int fd) {
    setNoDelay(fd);
    // A client that stalls cannot hold the server for ever.
    const timeval limit{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    SSL* ssl = nullptr;
    if (tls_) {
      ssl = SSL_new(tls_);
      if (!ssl || SSL_set_fd(ssl, fd) != 1 || SSL_accept(ssl) != 1) {
        if (ssl) SSL_free(ssl);
        close(fd);
        return;
      }
    }
    Stream stream(fd, ssl);
    uint8_t sizes[12];
    if (!stream.readAll(sizes, sizeof sizes)) return;
    const size_t request = getBe32(sizes), reply = getBe32(sizes + 4), count = getBe32(sizes + 8);
    const bool valid = count ? (request == 0) != (reply == 0) : request > 0;
    if (!valid || request > kMaxMessage || reply > kMaxMessage) return;
    std::vector<uint8_t> buffer(std::max(request, reply), 0x5a);
    if (count) {
      for (size_t i = 0; i < count; ++i)
        if (!(request ? stream.readAll(buffer.data(), request)
                      : stream.writeAll(buffer.data(), reply)))
          return;
      if (request) stream.writeAll(buffer.data(), 1);
      return;
    }
    while (stream.readAll(buffer.data(), request)) {
      if (request != reply) std::fill(buffer.begin(), buffer.end(), 0);
      if (!stream.writeAll(buffer.data(), reply)) return;
    }
  }

  SSL_CTX* tls_;
  std::thread thread_;
  clockid_t cpuClock_{};
  int listenFd_ = -1;
  bool ok_ = false;
};

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using SslCtx = std::unique_ptr<SSL_CTX, SslCtxFree>;

// The TLS server context of the baseline: the daemon's own certificate pair.
SslCtx serverContext(const std::string& root) {
  SslCtx ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx ||
      SSL_CTX_use_certificate_chain_file(ctx.get(), tlstest::pairCertPath(root, 0).c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx.get(), tlstest::pairKeyPath(root, 0).c_str(),
                                  SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx.get()) != 1)
    return nullptr;
  SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  return ctx;
}

// The TLS client context of the baseline, held to the protocol and cipher the daemon chose
// ("TLSv1.3 TLS_AES_256_GCM_SHA384"), so both sides pay for the same cryptography.
SslCtx clientContext(const std::string& cipher) {
  SslCtx ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return nullptr;
  SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  const size_t space = cipher.find(' ');
  if (space != std::string::npos) {
    const std::string version = cipher.substr(0, space), name = cipher.substr(space + 1);
    if (version == "TLSv1.3") {
      SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
      SSL_CTX_set_ciphersuites(ctx.get(), name.c_str());
    } else if (version == "TLSv1.2") {
      SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
      SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION);
      SSL_CTX_set_cipher_list(ctx.get(), name.c_str());
    }
  }
  return ctx;
}

// A baseline connection that exchanges requests of one size for replies of another (count 0),
// or a one-way stream of count messages (see StreamServer).
std::unique_ptr<Stream> streamConnect(SSL_CTX* tls, size_t request, size_t reply,
                                      size_t count = 0) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  setNoDelay(fd);
  const sockaddr_in a = dutAddress(tls ? kTlsStreamPort : kStreamPort);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return nullptr;
  }
  SSL* ssl = nullptr;
  if (tls) {
    ssl = SSL_new(tls);
    if (!ssl || SSL_set_fd(ssl, fd) != 1 || SSL_connect(ssl) != 1) {
      if (ssl) SSL_free(ssl);
      close(fd);
      return nullptr;
    }
  }
  auto stream = std::make_unique<Stream>(fd, ssl);
  uint8_t sizes[12];
  putBe32(sizes, static_cast<uint32_t>(request));
  putBe32(sizes + 4, static_cast<uint32_t>(reply));
  putBe32(sizes + 8, static_cast<uint32_t>(count));
  if (!stream->writeAll(sizes, sizeof sizes)) return nullptr;
  return stream;
}

// The CPU time (user + system) of each thread of a process in nanoseconds, by thread id, from
// /proc/PID/task/TID/schedstat: /proc/PID/stat counts in 10 ms ticks, too coarse for the few
// tens of milliseconds the daemon spends on one figure.
using ThreadTimes = std::map<int, uint64_t>;

ThreadTimes threadTimes(pid_t pid) {
  ThreadTimes times;
  std::error_code ignored;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& entry : std::filesystem::directory_iterator(tasks, ignored)) {
    std::ifstream in(entry.path() / "schedstat");
    uint64_t ns = 0;
    if (in >> ns) times[atoi(entry.path().filename().c_str())] = ns;
  }
  return times;
}

// The CPU seconds the process's threads used since the snapshot: a thread started since counts
// whole; one that ended since is missed (the figures start and end no daemon thread but their
// session's, which lives through the figure).
double cpuSecondsSince(pid_t pid, const ThreadTimes& before) {
  uint64_t ns = 0;
  for (const auto& [tid, now] : threadTimes(pid)) {
    const auto then = before.find(tid);
    ns += now - (then == before.end() ? 0 : std::min(now, then->second));
  }
  return static_cast<double>(ns) / 1e9;
}

// What the figures measure against: the daemon's process and the baseline servers.
struct Bench {
  pid_t kvd = -1;
  const StreamServer* plainServer = nullptr;
  const StreamServer* tlsServer = nullptr;
  SSL_CTX* clientTls = nullptr;

  const StreamServer& server(bool tls) const { return tls ? *tlsServer : *plainServer; }
  SSL_CTX* streamTls(bool tls) const { return tls ? clientTls : nullptr; }
};

// CPU seconds and bytes moved, summed over the rounds of a figure: the daemon's process and the
// stream server's thread.
struct CpuUse {
  double daemonSeconds = 0, daemonBytes = 0;
  double streamSeconds = 0, streamBytes = 0;

  void add(const CpuUse& o) {
    daemonSeconds += o.daemonSeconds;
    daemonBytes += o.daemonBytes;
    streamSeconds += o.streamSeconds;
    streamBytes += o.streamBytes;
  }
  double daemonPerGB() const { return daemonBytes > 0 ? daemonSeconds / daemonBytes * 1e9 : 0; }
  double streamPerGB() const { return streamBytes > 0 ? streamSeconds / streamBytes * 1e9 : 0; }
  // "CPU s/GB daemon 0.512, TCP stream 0.201, ratio 2.55"
  std::string text(const char* kind) const {
    char line[160];
    snprintf(line, sizeof line, "CPU s/GB daemon %.3f, %s stream %.3f, ratio %.2f", daemonPerGB(),
             kind, streamPerGB(), streamPerGB() > 0 ? daemonPerGB() / streamPerGB() : 0);
    return line;
  }
};

struct Session {
  UsbClient client;
  std::vector<DeviceRef> loopbacks;  // in record order
  DeviceRef ref;                     // the device used
};

// Connects, lists the loopback devices and, when attach is set, attaches the which-th of them
// (-1: the last). Without attach the session only reads from device which.
bool openSession(bool tls, Session* s, int which = -1, bool attach = true) {
  UsbClientOptions o;
  o.host = kDut;
  o.tls = tls;
  o.timeoutMs = 10000;
  if (s->client.connect(o) != 1) return false;
  std::vector<ListEntry> entries;
  ReplyHeader reply;
  if (s->client.list({}, 0, ProofForm::kSha1, &entries, &reply) != 1) return false;
  std::sort(entries.begin(), entries.end(),
            [](const ListEntry& a, const ListEntry& b) { return a.ref.index < b.ref.index; });
  for (const ListEntry& e : entries)
    if (e.descriptor.vendor == 0x1d6b && e.descriptor.product == 0x0104)
      s->loopbacks.push_back(e.ref);
  if (s->loopbacks.empty()) return false;
  const int count = static_cast<int>(s->loopbacks.size());
  s->ref = s->loopbacks[which < 0 ? count - 1 : which % count];
  return !attach || (s->client.attach(s->ref, "bench", &reply) == 1 && reply.status == kStatusOk);
}

// A bulk OUT of size bytes to a loopback device and the bulk IN that brings them back.
struct LoopbackPair {
  UsbTransfer out;
  UsbTransfer in;
};

LoopbackPair loopbackPair(DeviceRef ref, size_t size) {
  LoopbackPair pair;
  pair.out.ref = pair.in.ref = ref;
  pair.out.endpoint = 0x01;
  pair.out.out.assign(size, 0x5a);
  pair.in.endpoint = 0x81;
  pair.in.inLength = static_cast<uint32_t>(size);
  return pair;
}

// Submits both transfers of the pair and waits for their completions; whether all came back.
bool loopbackExchange(UsbClient& client, const LoopbackPair& pair) {
  const uint32_t outTag = client.submit(pair.out);
  const uint32_t inTag = client.submit(pair.in);
  UsbTransferResult a, b;
  return outTag && inTag && client.awaitTransfer(outTag, &a) == 1 &&
         client.awaitTransfer(inTag, &b) == 1 && a.status == kStatusOk &&
         b.status == kStatusOk && b.data.size() == pair.in.inLength;
}

// GET_DESCRIPTOR(device) of the session's device.
UsbTransfer descriptorRequest(DeviceRef ref) {
  UsbTransfer t;
  t.ref = ref;
  t.endpoint = 0x80;
  t.type = kUrbControl;
  t.inLength = 18;
  t.out.resize(kSetupPacketSize);
  encodeSetupPacket({0x80, 6, 0x0100, 0, 18}, t.out.data());
  return t;
}

// One round of a throughput figure: MB/s of the baseline stream and of the daemon, and the CPU
// they used.
struct Throughput {
  double stream = 0;
  double daemon = 0;
  CpuUse cpu;
};

// Moves kBytesPerSize each way in transfers of size bytes over a baseline stream and through
// the daemon's loopback device, in turns of kSlices parts, so both see the same moments of a
// busy machine. Zeros when a connection or a transfer failed.
Throughput throughputRound(const Bench& bench, bool tls, size_t size) {
  const std::unique_ptr<Stream> stream = streamConnect(bench.streamTls(tls), size, size);
  Session s;
  if (!stream || !openSession(tls, &s)) {
    fprintf(stderr, "bench_usb_transfer: no connection: %s\n", s.client.error().c_str());
    return {};
  }
  std::vector<uint8_t> out(size, 0x5a), in(size);
  const LoopbackPair pair = loopbackPair(s.ref, size);
  const size_t perSlice = std::max<size_t>(1, kBytesPerSize / kSlices / size);
  double streamSeconds = 0, daemonSeconds = 0;
  CpuUse cpu;
  for (int slice = 0; slice < kSlices; ++slice) {
    auto start = Clock::now();
    const double cpuStart = bench.server(tls).cpuSeconds();
    for (size_t i = 0; i < perSlice; ++i)
      if (!stream->writeAll(out.data(), size) || !stream->readAll(in.data(), size)) return {};
    streamSeconds += secondsSince(start);
    cpu.streamSeconds += bench.server(tls).cpuSeconds() - cpuStart;
    start = Clock::now();
    const ThreadTimes daemonStart = threadTimes(bench.kvd);
    for (size_t i = 0; i < perSlice; ++i) {
      if (!loopbackExchange(s.client, pair)) {
        fprintf(stderr, "bench_usb_transfer: transfer failed: %s\n", s.client.error().c_str());
        return {};
      }
    }
    daemonSeconds += secondsSince(start);
    cpu.daemonSeconds += cpuSecondsSince(bench.kvd, daemonStart);
  }
  const double bytes = static_cast<double>(perSlice * kSlices * size);
  // Both directions count as moved.
  cpu.daemonBytes = cpu.streamBytes = 2 * bytes;
  return {bytes / streamSeconds / 1e6, bytes / daemonSeconds / 1e6, cpu};
}

// Moves count transfers of size bytes one way, into the sink (OUT) or from the source (IN) of
// the session's device, keeping depth transfers in flight: the next is submitted before the
// oldest is awaited. Whether all completed whole.
bool oneWayTransfers(UsbClient& client, DeviceRef ref, bool in, size_t size, size_t count,
                     int depth) {
  UsbTransfer t;
  t.ref = ref;
  t.endpoint = in ? 0x82 : 0x02;
  if (in)
    t.inLength = static_cast<uint32_t>(size);
  else
    t.out.assign(size, 0x5a);
  std::deque<uint32_t> inFlight;
  UsbTransferResult r;
  for (size_t submitted = 0; submitted < count || !inFlight.empty();) {
    for (; submitted < count && inFlight.size() < static_cast<size_t>(depth); ++submitted) {
      const uint32_t tag = client.submit(t);
      if (!tag) return false;
      inFlight.push_back(tag);
    }
    if (client.awaitTransfer(inFlight.front(), &r) != 1 || r.status != kStatusOk ||
        r.data.size() != (in ? size : 0))
      return false;
    inFlight.pop_front();
  }
  return true;
}

// One round of the one-way figures of a size and direction: MB/s of the baseline stream and of
// the daemon at each depth of kDepths, and the CPU they used.
struct OneWay {
  double stream = 0;
  double daemon[std::size(kDepths)] = {};
  CpuUse cpu[std::size(kDepths)];
};

// Moves kOneWayBytes one way over a baseline stream, then through the daemon at each depth
// (the device in its source/sink setting). Zeros when a connection or a transfer failed.
OneWay oneWayRound(const Bench& bench, Session& s, bool tls, bool in, size_t size) {
  OneWay result;
  const size_t count = std::max<size_t>(1, kOneWayBytes / size);
  const double bytes = static_cast<double>(count * size);
  double streamCpu = 0;
  {
    std::vector<uint8_t> buffer(size, 0x5a);
    const StreamServer& server = bench.server(tls);
    const double cpuStart = server.cpuSeconds();
    const auto start = Clock::now();
    const std::unique_ptr<Stream> stream =
        streamConnect(bench.streamTls(tls), in ? 0 : size, in ? size : 0, count);
    bool ok = stream != nullptr;
    for (size_t i = 0; ok && i < count; ++i)
      ok = in ? stream->readAll(buffer.data(), size) : stream->writeAll(buffer.data(), size);
    if (ok && !in) ok = stream->readAll(buffer.data(), 1);
    if (!ok) {
      fprintf(stderr, "bench_usb_transfer: the one-way stream failed\n");
      return {};
    }
    result.stream = bytes / secondsSince(start) / 1e6;
    streamCpu = server.cpuSeconds() - cpuStart;
  }
  for (size_t d = 0; d < std::size(kDepths); ++d) {
    const ThreadTimes cpuStart = threadTimes(bench.kvd);
    const auto start = Clock::now();
    if (!oneWayTransfers(s.client, s.ref, in, size, count, kDepths[d])) {
      fprintf(stderr, "bench_usb_transfer: transfer failed: %s\n", s.client.error().c_str());
      return {};
    }
    result.daemon[d] = bytes / secondsSince(start) / 1e6;
    result.cpu[d] = {cpuSecondsSince(bench.kvd, cpuStart), bytes, streamCpu, bytes};
  }
  return result;
}

// Puts the session's device into its source/sink setting (interface 0, alternate setting 1)
// or back into its loopback setting (0), which the other figures use. The server sets the
// alternate settings only along with a change of configuration: the device is unconfigured
// first.
bool sourceSink(Session& s, bool on) {
  ReplyHeader unconfigured, configured;
  return s.client.setConfig(s.ref, 0, {}, &unconfigured) == 1 &&
         unconfigured.status == kStatusOk &&
         s.client.setConfig(s.ref, 1, {{0, uint8_t{on}}}, &configured) == 1 &&
         configured.status == kStatusOk;
}

// One round of a round-trip figure: times in microseconds of the baseline and of the daemon.
struct RoundTrips {
  std::vector<double> stream;
  std::vector<double> daemon;
};

// kRoundTrips requests of the sizes of GET_DESCRIPTOR over a baseline stream (each request one
// write, as the client sends it) and kRoundTrips GET_DESCRIPTOR(device) through the daemon, in
// turns of kSlices parts. Stops at the first failure.
RoundTrips roundTripRound(SSL_CTX* streamTls, bool tls) {
  RoundTrips times;
  const std::unique_ptr<Stream> stream =
      streamConnect(streamTls, kDescriptorRequest, kDescriptorReply);
  Session s;
  if (!stream || !openSession(tls, &s)) return times;
  const UsbTransfer t = descriptorRequest(s.ref);
  uint8_t request[kDescriptorRequest] = {}, reply[kDescriptorReply];
  times.stream.reserve(kRoundTrips);
  times.daemon.reserve(kRoundTrips);
  for (int slice = 0; slice < kSlices; ++slice) {
    for (int i = 0; i < kRoundTrips / kSlices; ++i) {
      const auto start = Clock::now();
      if (!stream->writeAll(request, sizeof request) || !stream->readAll(reply, sizeof reply))
        return times;
      times.stream.push_back(secondsSince(start) * 1e6);
    }
    for (int i = 0; i < kRoundTrips / kSlices; ++i) {
      UsbTransferResult r;
      const auto start = Clock::now();
      if (s.client.transfer(t, &r) != 1 || r.data.size() != 18) return times;
      times.daemon.push_back(secondsSince(start) * 1e6);
    }
  }
  return times;
}

bool plug(testbed::Testbed& bed, const std::string& device) {
  const std::string control = bed.path("/sim/usb/control");
  int fd = -1;
  testbed::eventually(
      [&] { return (fd = open(control.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; }, 10000);
  if (fd < 0) return false;
  const std::string line = "plug " + device + "\n";
  const bool ok = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  close(fd);
  return ok;
}

// Writes the loopback fixture once per device path (own serial number) under the root's
// /sim/usb and plugs them with the external hub; false when a step failed.
bool plugLoopbacks(testbed::Testbed& bed) {
  bed.addUsbFixtures({"loopback.dev", "external-hub.dev"});
  const std::string fixture = testbed::readFile(bed.path("/sim/usb/loopback.dev"));
  if (!plug(bed, "external-hub.dev")) return false;
  for (int i = 0; i < kLoopbacks; ++i) {
    std::string text;
    for (size_t start = 0, end; start < fixture.size(); start = end + 1) {
      end = fixture.find('\n', start);
      if (end == std::string::npos) end = fixture.size();
      const std::string line = fixture.substr(start, end - start);
      if (line.rfind("devpath ", 0) == 0)
        text += std::string("devpath ") + kLoopbackPaths[i] + "\n";
      else if (line.rfind("serial ", 0) == 0)
        text += "serial LB" + std::to_string(1001 + i) + "\n";
      else
        text += line + "\n";
    }
    const std::string name = "loopback-" + std::to_string(i) + ".dev";
    std::ofstream(bed.path("/sim/usb/" + name)) << text;
    if (!plug(bed, name)) return false;
  }
  return true;
}

// How many usbfs nodes the daemon has opened so far, from the simulator's log.
int openedNodes(const testbed::Testbed& bed) {
  const std::string log = testbed::readFile(bed.path("/sim/usb/log"));
  std::vector<std::string> nodes;
  for (size_t at = 0; (at = log.find("open /dev/bus/usb/", at)) != std::string::npos; ++at) {
    const std::string node = log.substr(at + 5, 20);
    if (std::find(nodes.begin(), nodes.end(), node) == nodes.end()) nodes.push_back(node);
  }
  return static_cast<int>(nodes.size());
}

// What the connect storm reached.
struct StormResult {
  int served = 0;                    // clients that got their first reply
  double spanMs = 0;                 // from the first connect to the last first reply
  std::vector<double> firstReplyMs;  // per served client: from its connect to its first reply
  std::string failure;               // the first failure of a client
};

// kLoadSessions plain clients connect at once (released together from a barrier), each sends
// KEEP_ALIVE as its first request; all stay connected until every one has its reply or failed.
StormResult connectStorm(const testbed::Testbed& bed) {
  StormResult result;
  std::vector<Clock::time_point> started(kLoadSessions), answered(kLoadSessions);
  std::vector<char> ok(kLoadSessions, 0);
  std::latch ready(kLoadSessions + 1), done(kLoadSessions);
  std::mutex failureLock;
  std::vector<std::thread> clients;
  for (int i = 0; i < kLoadSessions; ++i) {
    clients.emplace_back([&, i] {
      const bool inPeer = enterNamespace(bed, "peer");
      ready.arrive_and_wait();
      UsbClient client;
      UsbClientOptions o;
      o.host = kDut;
      o.timeoutMs = 10000;
      uint32_t echo = 0;
      ReplyHeader reply;
      started[i] = Clock::now();
      ok[i] = inPeer && client.connect(o) == 1 &&
              client.keepAlive(0x5a5a0000u + i, &echo, &reply) == 1 && reply.status == kStatusOk;
      answered[i] = Clock::now();
      if (!ok[i]) {
        std::lock_guard<std::mutex> hold(failureLock);
        if (result.failure.empty())
          result.failure = "client " + std::to_string(i) + ": " + client.error();
      }
      done.arrive_and_wait();
    });
  }
  ready.arrive_and_wait();
  for (std::thread& t : clients) t.join();
  Clock::time_point first = Clock::time_point::max(), last = Clock::time_point::min();
  for (int i = 0; i < kLoadSessions; ++i) {
    first = std::min(first, started[i]);
    if (!ok[i]) continue;
    ++result.served;
    last = std::max(last, answered[i]);
    result.firstReplyMs.push_back(
        std::chrono::duration<double, std::milli>(answered[i] - started[i]).count());
  }
  if (result.served)
    result.spanMs = std::chrono::duration<double, std::milli>(last - first).count();
  return result;
}

// What the load phase reached.
struct LoadResult {
  int sessions = 0;     // sessions that listed the devices before the load began
  int completed = 0;    // of them, those that ran without failure to the end
  int tlsSessions = 0;  // of them over TLS
  int streaming = 0;    // of them streaming bulk OUT+IN to a device of their own
  long peakRss = -1;    // largest VmRSS sampled meanwhile (KiB)
  long hwm = -1;        // VmHWM at the end (KiB)
  bool hwmReset = false;
  double streamedMB = 0;
  long requests = 0;    // GET_DESCRIPTOR and LIST requests answered
  std::string failure;  // the first failure of a session
};

// kLoadSessions clients at once: one per loopback device streams 1 MiB OUT+IN transfers to it,
// the others ask GET_DESCRIPTOR of a device with a LIST every 16th request. All connect first;
// the load runs kLoadSeconds while the daemon's resident memory is sampled.
LoadResult loadPhase(const testbed::Testbed& bed, pid_t daemon) {
  LoadResult result;
  // Peak resident memory from here on ("5" resets VmHWM).
  {
    std::ofstream clear("/proc/" + std::to_string(daemon) + "/clear_refs");
    clear << "5";
    clear.flush();
    result.hwmReset = clear.good();
  }
  std::atomic<int> arrived{0}, ready{0}, tlsReady{0}, streaming{0}, finished{0};
  std::atomic<bool> go{false}, stop{false};
  std::atomic<long> requests{0}, streamedBytes{0};
  std::mutex failureLock;
  std::vector<std::thread> clients;
  for (int i = 0; i < kLoadSessions; ++i) {
    clients.emplace_back([&, i] {
      const bool tls = i % 2 == 1;
      auto report = [&](const std::string& what) {
        std::lock_guard<std::mutex> hold(failureLock);
        if (result.failure.empty()) result.failure = what;
      };
      Session s;
      bool opened = false;
      if (enterNamespace(bed, "peer")) {
        // Sessions of the earlier figures may still be ending: try again a few times.
        for (int attempt = 0; attempt < 5 && !opened; ++attempt) {
          if (attempt) std::this_thread::sleep_for(std::chrono::milliseconds(200));
          s.client.close();
          s.loopbacks.clear();
          opened = openSession(tls, &s, i, false);
        }
      }
      const bool streamer = opened && i < static_cast<int>(s.loopbacks.size()) &&
                            i < kLoopbacks;
      ReplyHeader reply;
      if (streamer && (s.client.attach(s.ref, "bench", &reply) != 1 || reply.status != kStatusOk))
        opened = false;
      if (!opened) report("session " + std::to_string(i) + ": " + s.client.error());
      if (opened) {
        ++ready;
        if (tls) ++tlsReady;
        if (streamer) ++streaming;
      }
      ++arrived;
      while (!go && !stop) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (!opened) return;
      const UsbTransfer descriptor = descriptorRequest(s.ref);
      const LoopbackPair pair = streamer ? loopbackPair(s.ref, kLoadTransfer) : LoopbackPair{};
      bool ok = true;
      for (long n = 0; ok && !stop; ++n) {
        if (streamer) {
          ok = loopbackExchange(s.client, pair);
          if (ok) streamedBytes += 2 * kLoadTransfer;
        } else if (n % 16 == 15) {
          std::vector<ListEntry> entries;
          ok = s.client.list({}, 0, ProofForm::kSha1, &entries, &reply) == 1;
          if (ok) ++requests;
        } else {
          UsbTransferResult r;
          ok = s.client.transfer(descriptor, &r) == 1 && r.data.size() == 18;
          if (ok) ++requests;
        }
      }
      if (ok) ++finished;
      else report("session " + std::to_string(i) + " during the load: " + s.client.error());
    });
  }
  testbed::eventually([&] { return arrived == kLoadSessions; }, 60000);
  go = true;
  const auto start = Clock::now();
  while (secondsSince(start) < kLoadSeconds) {
    result.peakRss = std::max(result.peakRss, bench::statusField(daemon, "VmRSS"));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  result.hwm = bench::statusField(daemon, "VmHWM");
  stop = true;
  for (std::thread& t : clients) t.join();
  result.sessions = ready;
  result.completed = finished;
  result.tlsSessions = tlsReady;
  result.streaming = streaming;
  result.streamedMB = streamedBytes / 1e6;
  result.requests = requests;
  return result;
}

}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);
  if (!testbed::available()) {
    fprintf(stderr, "bench_usb_transfer: needs root and network namespaces\n");
    return 1;
  }
  testbed::Testbed bed("dyr-6004");
  if (!bed.ok()) return 1;
  tlstest::installPair(bed.root(), 0, "kvd-bench");
  const SslCtx serverTls = serverContext(bed.root());
  if (!serverTls) {
    fprintf(stderr, "bench_usb_transfer: the certificate pair does not load\n");
    return 1;
  }
  std::filesystem::create_directories(bed.path("/sim/usb"));
  testbed::Daemon daemon(bed);
  // The simulator keeps no per-request log: the figures measure the daemon, not the log.
  // KVD_SIM_USB_QUIET=0 in the bench's environment keeps it, to see what the daemon asked.
  const char* quiet = getenv("KVD_SIM_USB_QUIET");
  pid_t kvd = -1;
  if (!bench::startDaemon(bed, daemon, "bench_usb_transfer", kvd,
                          {{"KVD_SIM_USB_QUIET", quiet && *quiet ? quiet : "1"}}))
    return 1;
  if (!plugLoopbacks(bed)) return 1;
  // Idle: every device scanned (its node opened once for the descriptors), no client yet.
  const bool scanned = testbed::eventually([&] { return openedNodes(bed) >= kLoopbacks; }, 15000);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long idleRss = kvd > 0 ? bench::statusField(kvd, "VmRSS") : -1;

  StreamServer plainServer(bed, kStreamPort, nullptr);
  StreamServer tlsServer(bed, kTlsStreamPort, serverTls.get());
  if (!plainServer.ok() || !tlsServer.ok()) return 1;

  std::thread client([&] {
    if (!enterNamespace(bed, "peer")) return;
    // The server lists the devices once its listener runs and has scanned.
    if (!testbed::eventually([&] {
          Session s;
          return openSession(false, &s);
        }, 30000)) {
      fprintf(stderr, "bench_usb_transfer: the daemon lists no loopback device\n");
      return;
    }
    std::string cipher;
    {
      Session s;
      if (openSession(true, &s)) cipher = s.client.cipher();
    }
    const SslCtx clientTls = clientContext(cipher);
    {
      const std::unique_ptr<Stream> probe = streamConnect(clientTls.get(), 1, 1);
      printf("TLS: daemon %s, TLS stream %s\n", cipher.c_str(),
             probe ? probe->cipher().c_str() : "(no connection)");
    }
    const Bench bench{kvd, &plainServer, &tlsServer, clientTls.get()};
    for (size_t size : kSizes) {
      if (!wanted("stream") || !wantedSize(size)) continue;
      // [tls][in]: the best round and the CPU of all rounds.
      OneWay best[2][2];
      CpuUse cpu[2][2][std::size(kDepths)];
      for (int round = 0; round < kRounds; ++round) {
        for (int tls = 0; tls < 2; ++tls) {
          Session s;
          if (!openSession(tls, &s) || !sourceSink(s, true)) {
            fprintf(stderr, "bench_usb_transfer: no source/sink session: %s\n",
                    s.client.error().c_str());
            continue;
          }
          for (int in = 0; in < 2; ++in) {
            const OneWay r = oneWayRound(bench, s, tls, in, size);
            OneWay& b = best[tls][in];
            b.stream = std::max(b.stream, r.stream);
            for (size_t d = 0; d < std::size(kDepths); ++d) {
              b.daemon[d] = std::max(b.daemon[d], r.daemon[d]);
              cpu[tls][in][d].add(r.cpu[d]);
            }
          }
          if (!sourceSink(s, false))
            fprintf(stderr, "bench_usb_transfer: the loopback setting does not return: %s\n",
                    s.client.error().c_str());
        }
      }
      for (int tls = 0; tls < 2; ++tls) {
        const char* kind = tls ? "TLS" : "TCP";
        for (int in = 0; in < 2; ++in) {
          const OneWay& b = best[tls][in];
          for (size_t d = 0; d < std::size(kDepths); ++d)
            printf("stream %4zu KiB %-3s x%d %s: daemon %7.1f MB/s, %s stream %7.1f MB/s, ratio "
                   "%.3f (best of %d); %s\n",
                   size >> 10, in ? "in" : "out", kDepths[d], kind, b.daemon[d], kind, b.stream,
                   b.stream > 0 ? b.daemon[d] / b.stream : 0, kRounds,
                   cpu[tls][in][d].text(kind).c_str());
        }
      }
      fflush(stdout);
    }
    for (size_t size : kSizes) {
      if (!wanted("bulk") || !wantedSize(size)) continue;
      Throughput best[2];
      CpuUse cpu[2];
      for (int round = 0; round < kRounds; ++round) {
        for (int tls = 0; tls < 2; ++tls) {
          const Throughput r = throughputRound(bench, tls, size);
          best[tls].stream = std::max(best[tls].stream, r.stream);
          best[tls].daemon = std::max(best[tls].daemon, r.daemon);
          cpu[tls].add(r.cpu);
        }
      }
      for (int tls = 0; tls < 2; ++tls) {
        const char* kind = tls ? "TLS" : "TCP";
        printf("bulk %4zu KiB out+in %s: daemon %7.1f MB/s, %s stream %7.1f MB/s, ratio %.3f "
               "(best of %d); %s\n",
               size >> 10, kind, best[tls].daemon, kind, best[tls].stream,
               best[tls].stream > 0 ? best[tls].daemon / best[tls].stream : 0, kRounds,
               cpu[tls].text(kind).c_str());
      }
      fflush(stdout);
    }
    for (bool tls : {false, true}) {
      if (!wanted("descriptor")) continue;
      double m = 0, p99 = 0, pm = 0, pp99 = 0;
      size_t count = kRoundTrips;
      for (int round = 0; round < kRounds; ++round) {
        const RoundTrips rt = roundTripRound(tls ? clientTls.get() : nullptr, tls);
        count = std::min({count, rt.stream.size(), rt.daemon.size()});
        auto best = [round](double* into, double value) {
          *into = round == 0 ? value : std::min(*into, value);
        };
        best(&m, percentile(rt.daemon, 0.5));
        best(&p99, percentile(rt.daemon, 0.99));
        best(&pm, percentile(rt.stream, 0.5));
        best(&pp99, percentile(rt.stream, 0.99));
      }
      const char* kind = tls ? "TLS" : "TCP";
      printf("GET_DESCRIPTOR %s: median %.1f us p99 %.1f us; %s ping-pong %zu/%zu bytes: median "
             "%.1f us p99 %.1f us; ratio %.2f / %.2f (%zu requests, best of %d)\n",
             kind, m, p99, kind, kDescriptorRequest, kDescriptorReply, pm, pp99,
             pm > 0 ? m / pm : 0, pp99 > 0 ? p99 / pp99 : 0, count, kRounds);
      fflush(stdout);
    }
  });
  client.join();

  if (wanted("storm")) {
    // The sessions of the figures end first.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const StormResult storm = connectStorm(bed);
    printf("connect storm: %d of %d clients connecting at once got their first reply "
           "(KEEP_ALIVE) within %.1f ms of the first connect; per client connect to first reply "
           "median %.1f ms, max %.1f ms\n",
           storm.served, kLoadSessions, storm.spanMs, percentile(storm.firstReplyMs, 0.5),
           percentile(storm.firstReplyMs, 1.0));
    if (!storm.failure.empty()) printf("connect storm: first failure: %s\n", storm.failure.c_str());
    fflush(stdout);
  }

  if (!wanted("memory")) {
  } else if (kvd > 0) {
    const LoadResult load = loadPhase(bed, kvd);
    printf("memory idle: VmRSS %ld KiB after start with %d loopback devices%s, no session\n",
           idleRss, kLoopbacks, scanned ? "" : " (not all scanned yet)");
    printf("memory peak: VmHWM %ld KiB%s, largest VmRSS sampled %ld KiB, with %d sessions at once "
           "(%d TLS): %d streaming 1 MiB OUT+IN each to a loopback device of its own (%.0f MB in "
           "%d s; the model has %d device records), %d in GET_DESCRIPTOR/LIST loops (%ld "
           "requests)\n",
           load.hwm, load.hwmReset ? "" : " (since start)", load.peakRss, load.sessions,
           load.tlsSessions, load.streaming, load.streamedMB, kLoadSeconds, kLoopbacks,
           load.sessions - load.streaming, load.requests);
    if (!load.failure.empty())
      printf("memory: %d of %d sessions failed; the first: %s\n",
             kLoadSessions - load.completed, kLoadSessions, load.failure.c_str());
  } else {
    printf("memory: the daemon's process was not found\n");
  }
  fflush(stdout);
  daemon.signal(SIGTERM);
  daemon.waitExit(10000);
  return 0;
}
