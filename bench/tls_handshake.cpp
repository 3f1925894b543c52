// TLS handshakes per second on the USB server's TLS port (9443), counted by openssl s_time -new
// in the peer namespace of a test bed: once with the device idle, once while 4096-bit keys and
// self-signed certificates are made back to back on the same cores; both figures and their ratio,
// with the number of generations that ran. Every handshake makes a fresh context that loads the
// device pair from /flash.
//
// The generations run in this process, into a /flash of its own: the web page that starts one
// inside the daemon is not part of the daemon yet, and cert::mtx, which keeps a handshake from
// loading a half-replaced pair, is a lock of the daemon's process (the security tests show
// handshakes completing during a 4096-bit generation in one process). The figure is the cost of
// the generations' load on the handshakes.
//
//   KVD_BENCH_SECONDS  the length of one s_time run (10 unless set)
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include "bench_support.h"
#include "params/product.h"
#include "platform/paths.h"
#include "security/certgen.h"
#include "tests/support/tlstesting.h"

namespace {

constexpr int kTlsPort = 9443;

// Handshakes per second of one s_time run from the peer, -1 when it gave no figure.
double handshakesPerSecond(testbed::Testbed& bed, int seconds) {
  std::string out;
  bed.run("peer", "openssl s_time -new -connect " + std::string(bench::kDut) + ":" +
                      std::to_string(kTlsPort) + " -time " + std::to_string(seconds) + " 2>&1",
          &out);
  std::smatch match;
  if (!std::regex_search(out, match, std::regex(R"((\d+) connections in (\d+) real seconds)")) ||
      std::stod(match[2]) <= 0) {
    fprintf(stderr, "bench_tls_handshake: s_time says:\n%s", out.c_str());
    return -1;
  }
  return std::stod(match[1]) / std::stod(match[2]);
}

// The inputs of the device's default certificate with a 4096-bit key.
CertInfo generationInputs() {
  CertInfo info;
  const std::pair<int, const char*> attributes[] = {
      {kAttrCtry, "DE"},   {kAttrSn, "Germany"}, {kAttrLn, "Harlund"},
      {kAttrOn, "Bench"},  {kAttrCn, "kvd-bench"}, {kAttrSyear, "2024"},
      {kAttrSmon, "1"},    {kAttrSday, "1"},     {kAttrEyear, "2034"},
      {kAttrEmon, "1"},    {kAttrEday, "1"}};
  for (const auto& [index, text] : attributes) info.setAttribute(index, text, -1, 0, "", false);
  info.keyBits = 4096;
  return info;
}

}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);
  if (!testbed::available()) {
    fprintf(stderr, "bench_tls_handshake: needs root and network namespaces\n");
    return 1;
  }
  const char* secondsText = getenv("KVD_BENCH_SECONDS");
  const int seconds = secondsText && atoi(secondsText) > 0 ? atoi(secondsText) : 10;

  testbed::Testbed bed("dyr-6004");
  if (!bed.ok()) return 1;
  tlstest::installPair(bed.root(), 0, "kvd-bench");
  testbed::Daemon daemon(bed);
  pid_t kvd = -1;
  if (!bench::startDaemon(bed, daemon, "bench_tls_handshake", kvd)) return 1;
  const std::string probe = "echo | openssl s_client -connect " + std::string(bench::kDut) + ":" +
                            std::to_string(kTlsPort) + " >/dev/null 2>&1";
  if (!testbed::eventually([&] { return bed.run("peer", probe) == 0; }, 20000)) {
    fprintf(stderr, "bench_tls_handshake: no TLS on port %d\n%s", kTlsPort,
            daemon.errorText().c_str());
    return 1;
  }

  const double idle = handshakesPerSecond(bed, seconds);

  // The device identity of the bed; the generations write under a root of their own.
  setenv("KVD_ROOT", bed.root().c_str(), 1);
  platform::reloadEnvironment();
  loadProductIdentity();
  const std::string scratch = bed.root() + "/bench-generations";
  std::filesystem::create_directories(scratch + "/flash");
  setenv("KVD_ROOT", scratch.c_str(), 1);
  platform::reloadEnvironment();
  std::atomic<bool> stop{false};
  std::atomic<int> generations{0};
  std::atomic<int> failed{0};
  std::thread generator([&] {
    const CertInfo inputs = generationInputs();
    while (!stop) (generateCertificate(inputs, kCertSelf) == 1 ? generations : failed)++;
  });
  const double busy = handshakesPerSecond(bed, seconds);
  stop = true;
  generator.join();

  printf("TLS handshakes on port %d, idle: %.1f/s\n", kTlsPort, idle);
  printf("TLS handshakes on port %d, during back-to-back 4096-bit generations: %.1f/s "
         "(%d generations, %d failed)\n",
         kTlsPort, busy, generations.load(), failed.load());
  if (idle > 0 && busy >= 0) printf("ratio during/idle: %.2f\n", busy / idle);
  return idle > 0 && busy >= 0 && failed == 0 ? 0 : 1;
}
