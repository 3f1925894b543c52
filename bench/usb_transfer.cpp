// Bulk throughput and control round trips through the daemon's USB server, measured in a test
// bed of network namespaces: the daemon in the device namespace with the simulated loopback
// device, the client (kvd_usbclient) in the peer namespace. Baselines from the same run over the
// same veth: a plain TCP echo of the same bytes in the same sizes, and a TCP ping-pong. Prints
// one line per figure with the ratio; needs root.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "testbed.h"
#include "tests/tls/tlstesting.h"
#include "tools/usbclient/usbclient.h"

using namespace usbwire;

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kDut = "198.51.100.1";
constexpr int kEchoPort = 9999;
constexpr size_t kBytesPerSize = 32u << 20;
constexpr int kRoundTrips = 2000;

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

bool writeAll(int fd, const uint8_t* p, size_t n) {
  while (n) {
    const ssize_t w = write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool readAll(int fd, uint8_t* p, size_t n) {
  while (n) {
    const ssize_t r = read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// An echo server in the device namespace: every connection gets back what it sends.
class EchoServer {
 public:
  explicit EchoServer(const testbed::Testbed& bed) {
    std::atomic<int> ready{0};
    thread_ = std::thread([this, &bed, &ready] {
      if (!enterNamespace(bed, "dut")) return void(ready = -1);
      listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const int one = 1;
      setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(kEchoPort);
      inet_pton(AF_INET, kDut, &a.sin_addr);
      if (bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
          listen(listenFd_, 4) != 0)
        return void(ready = -1);
      ready = 1;
      for (;;) {
        const int fd = accept(listenFd_, nullptr, nullptr);
        if (fd < 0) return;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::vector<uint8_t> buffer(1 << 20);
        for (ssize_t n; (n = read(fd, buffer.data(), buffer.size())) > 0;)
          if (!writeAll(fd, buffer.data(), static_cast<size_t>(n))) break;
        close(fd);
      }
    });
    while (ready == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ok_ = ready == 1;
  }
  ~EchoServer() {
    shutdown(listenFd_, SHUT_RDWR);
    thread_.join();
    close(listenFd_);
  }
  bool ok() const { return ok_; }

 private:
  std::thread thread_;
  int listenFd_ = -1;
  bool ok_ = false;
};

int echoConnect() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kEchoPort);
  inet_pton(AF_INET, kDut, &a.sin_addr);
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// MB/s of the echo: size bytes out, the same back, until kBytesPerSize went each way.
double echoThroughput(size_t size) {
  const int fd = echoConnect();
  if (fd < 0) return 0;
  std::vector<uint8_t> out(size, 0x5a), in(size);
  const auto start = Clock::now();
  for (size_t done = 0; done < kBytesPerSize; done += size)
    if (!writeAll(fd, out.data(), size) || !readAll(fd, in.data(), size)) return close(fd), 0;
  const double seconds = secondsSince(start);
  close(fd);
  return kBytesPerSize / seconds / 1e6;
}

// Round-trip times in microseconds of a ping-pong of the sizes of a GET_DESCRIPTOR request
// (header, URB header, setup packet) and its reply (header and 18 bytes).
std::vector<double> pingPong() {
  std::vector<double> times;
  const int fd = echoConnect();
  if (fd < 0) return times;
  uint8_t b[64] = {};
  const size_t size = kRequestHeaderSize + kUrbHeaderSize + kSetupPacketSize;
  for (int i = 0; i < kRoundTrips; ++i) {
    const auto start = Clock::now();
    if (!writeAll(fd, b, size) || !readAll(fd, b, size)) break;
    times.push_back(secondsSince(start) * 1e6);
  }
  close(fd);
  return times;
}

struct Session {
  UsbClient client;
  DeviceRef ref;
};

bool openSession(bool tls, Session* s) {
  UsbClientOptions o;
  o.host = kDut;
  o.tls = tls;
  o.timeoutMs = 10000;
  if (s->client.connect(o) != 1) return false;
  std::vector<ListEntry> entries;
  ReplyHeader reply;
  if (s->client.list({}, 0, ProofForm::kSha1, &entries, &reply) != 1) return false;
  for (const ListEntry& e : entries)
    if (e.descriptor.vendor == 0x1d6b && e.descriptor.product == 0x0104) s->ref = e.ref;
  if (s->ref.port == 0) return false;
  return s->client.attach(s->ref, "bench", &reply) == 1 && reply.status == kStatusOk;
}

// MB/s through the loopback device: size bytes out, the same back, until kBytesPerSize.
double usbThroughput(bool tls, size_t size) {
  Session s;
  if (!openSession(tls, &s)) {
    fprintf(stderr, "bench_usb_transfer: %s\n", s.client.error().c_str());
    return 0;
  }
  UsbTransfer out, in;
  out.ref = in.ref = s.ref;
  out.endpoint = 0x01;
  out.out.assign(size, 0x5a);
  in.endpoint = 0x81;
  in.inLength = static_cast<uint32_t>(size);
  const auto start = Clock::now();
  for (size_t done = 0; done < kBytesPerSize; done += size) {
    const uint32_t outTag = s.client.submit(out);
    const uint32_t inTag = s.client.submit(in);
    UsbTransferResult a, b;
    if (!outTag || !inTag || s.client.awaitTransfer(outTag, &a) != 1 ||
        s.client.awaitTransfer(inTag, &b) != 1 || b.data.size() != size) {
      fprintf(stderr, "bench_usb_transfer: transfer failed: %s\n", s.client.error().c_str());
      return 0;
    }
  }
  return kBytesPerSize / secondsSince(start) / 1e6;
}

// Round-trip times in microseconds of GET_DESCRIPTOR(device).
std::vector<double> descriptorRoundTrips(bool tls) {
  std::vector<double> times;
  Session s;
  if (!openSession(tls, &s)) return times;
  UsbTransfer t;
  t.ref = s.ref;
  t.endpoint = 0x80;
  t.type = kUrbControl;
  t.inLength = 18;
  t.out.resize(kSetupPacketSize);
  encodeSetupPacket({0x80, 6, 0x0100, 0, 18}, t.out.data());
  for (int i = 0; i < kRoundTrips; ++i) {
    UsbTransferResult r;
    const auto start = Clock::now();
    if (s.client.transfer(t, &r) != 1 || r.data.size() != 18) break;
    times.push_back(secondsSince(start) * 1e6);
  }
  return times;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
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
  std::filesystem::create_directories(bed.path("/sim/usb"));
  std::filesystem::copy_file(std::string(KVD_SOURCE_DIR) + "/tests/fixtures/usb/loopback.dev",
                             bed.path("/sim/usb/loopback.dev"));
  testbed::Daemon daemon(bed);
  if (daemon.start() <= 0 || !daemon.waitForError("Master running on eth0", 20000)) {
    fprintf(stderr, "bench_usb_transfer: the daemon did not start\n%s", daemon.errorText().c_str());
    return 1;
  }
  bed.run("dut", std::string("ip addr replace ") + kDut + "/24 dev eth0");
  if (!plug(bed, "loopback.dev")) return 1;
  EchoServer echo(bed);
  if (!echo.ok()) return 1;

  std::thread client([&] {
    if (!enterNamespace(bed, "peer")) return;
    // The server lists the device once its listener runs and has scanned.
    testbed::eventually(
        [&] {
          Session s;
          return openSession(false, &s);
        },
        30000);
    for (size_t size : {size_t{16} << 10, size_t{64} << 10, size_t{1} << 20}) {
      const double tcp = echoThroughput(size);
      for (bool tls : {false, true}) {
        const double usb = usbThroughput(tls, size);
        printf("bulk %4zu KiB out+in %s: %8.1f MB/s, raw TCP echo %8.1f MB/s, ratio %.3f\n",
               size >> 10, tls ? "TLS" : "TCP", usb, tcp, tcp > 0 ? usb / tcp : 0);
        fflush(stdout);
      }
    }
    const std::vector<double> ping = pingPong();
    for (bool tls : {false, true}) {
      const std::vector<double> rt = descriptorRoundTrips(tls);
      const double m = percentile(rt, 0.5), p99 = percentile(rt, 0.99);
      const double pm = percentile(ping, 0.5), pp99 = percentile(ping, 0.99);
      printf("GET_DESCRIPTOR %s (%zu): median %.1f us p99 %.1f us, TCP ping-pong median %.1f us "
             "p99 %.1f us, ratio %.2f / %.2f\n",
             tls ? "TLS" : "TCP", rt.size(), m, p99, pm, pp99, pm > 0 ? m / pm : 0,
             pp99 > 0 ? p99 / pp99 : 0);
      fflush(stdout);
    }
  });
  client.join();
  daemon.signal(SIGTERM);
  daemon.waitExit(10000);
  return 0;
}
