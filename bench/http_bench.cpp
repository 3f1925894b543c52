// Requests and bytes per second of the daemon's web server, measured with wrk in a test bed of
// network namespaces: the daemon (ports 80 and 443) and a lighttpd that the benchmark starts
// with a configuration of its own (ports 8080 and 8443, the same files as its document root,
// the daemon's certificate pair, at most 16 requests per connection as the daemon) both run in
// the device namespace; wrk runs in the peer namespace. The files (1 KiB, 64 KiB, 1 MiB) are
// made at run time under the root's /romfs/templates/bench/, which the daemon serves as they
// stand. For every file size the two servers take turns within each of three rounds with
// "Connection: keep-alive", with "Connection: close" and over HTTPS (keep-alive), and the best
// round of each is printed with the ratio to lighttpd and the CPU time per request of the
// server's process over all rounds and the most threads the daemon had meanwhile. Before the
// figures, curl tells whether each server keeps a connection for a second request (and the TLS
// protocol and cipher). Then one run with four times the daemon's connection limit (errors as
// wrk counts them, by kind), and the daemon's resident memory: idle after start and at its peak
// over every run. One line per figure; needs root, wrk, lighttpd and curl.
//
// The template figure: a template page of the benchmark's own (about 40 parameter values, a
// repetition over the USB ports, a few translated texts; it replaces the root's contact page,
// which needs no login) against lighttpd serving the very bytes the daemon rendered (fetched once
// with curl), both with "Connection: keep-alive".
//
//   KVD_BENCH_SECONDS  the length of one wrk run (10 unless set)
//   KVD_BENCH_ONLY     the groups to run ("keep-alive", "close", "https", "template", "cap",
//                      comma-separated)
//   KVD_BENCH_KIB      one file size only (1, 64 or 1024)
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "testbed.h"
#include "tests/support/tlstesting.h"
#include "web/connlimit.h"
#include "web/httpparse.h"

namespace {

using bench::kDut;
constexpr int kRounds = 3;
constexpr int kThreads = 2;
constexpr int kConnections = 8;
// The run above the daemon's connection limit.
constexpr int kOverCapConnections = 4 * kHttpMaxConnections;
// lighttpd's requests per connection, as the daemon's (the first and kHttpMaxRequests more).
constexpr int kKeepAliveRequests = kHttpMaxRequests + 1;

struct Server {
  const char* name;
  int httpPort;
  int httpsPort;
};
constexpr Server kDaemon = {"daemon", 80, 443};
constexpr Server kLighttpd = {"lighttpd", 8080, 8443};

struct File {
  const char* name;
  size_t bytes;
};
constexpr File kFiles[] = {{"1k.bin", size_t{1} << 10},
                           {"64k.bin", size_t{64} << 10},
                           {"1m.bin", size_t{1} << 20}};

// How the requests go: the group name of KVD_BENCH_ONLY, TLS, the request's Connection header.
struct Mode {
  const char* group;
  bool tls;
  const char* connection;
};
constexpr Mode kModes[] = {{"keep-alive", false, "keep-alive"},
                           {"close", false, "close"},
                           {"https", true, "keep-alive"}};

using bench::statusField;
using bench::wanted;
using bench::wantedSize;

int runSeconds() {
  const char* text = getenv("KVD_BENCH_SECONDS");
  const int seconds = text && *text ? atoi(text) : 10;
  return seconds > 0 ? seconds : 10;
}

std::string url(const Server& server, bool tls, const std::string& path) {
  return std::string(tls ? "https://" : "http://") + kDut + ":" +
         std::to_string(tls ? server.httpsPort : server.httpPort) + path;
}

std::string url(const Server& server, bool tls, const File& file) {
  return url(server, tls, std::string("/bench/") + file.name);
}

// The template page the daemon expands, and where lighttpd finds the bytes it rendered.
constexpr const char* kTemplatePage = "/contact.html";
constexpr const char* kRenderedPage = "/bench/rendered.html";

// Writes the template page: parameter values, a repetition over the USB ports, translated texts.
bool writeTemplate(const std::string& documentRoot) {
  static constexpr const char* kValues[] = {
      "sys_name",      "sys_contact",   "sys_descr",     "ip_addr",       "ip_mask",
      "ip_gate",       "ip_auto",       "ip_bootp",      "ip_dhcp",       "ip_setby",
      "ipv6",          "ipv6_auto",     "ipv6_addr",     "ipv6_gate",     "ipv6_plen",
      "dns",           "dns_domain",    "dns_primary",   "dns_secondary", "tcp_maxseg",
      "bonjour",       "bonjour_name",  "ntp",           "ntp_server",    "ntp_update",
      "ntp_tzone",     "snmpv1",        "snmpv3",        "snmpv1_ronly",  "syslog",
      "syslog_ipa",    "syslog_upo",    "language",      "http_allowed",  "smtp_srv",
      "smtp_port",     "smtp_sender",   "pop3_srv",      "pop3_port",     "relay_ctrl"};
  std::ofstream out(documentRoot + kTemplatePage, std::ios::trunc);
  out << "<!DOCTYPE html>\n<html lang=\"{lang}\"><head><title>{sys_name}</title></head>\n"
         "<body><h1>Ml(\"Device Status\")</h1>\n<table>\n";
  for (const char* name : kValues)
    out << "<tr><td>" << name << "</td><td>{" << name << "}</td></tr>\n";
  out << "</table>\n<h2>Ml(\"USB Port\")</h2>\n<table>\n"
         "{[usb_vendid_+1]<tr class=\"{~?odd|even}\"><td>{#}</td><td>{usb_vendid_}</td>"
         "<td>{usb_prodid_}</td><td>{usb_manu_}</td><td>{usb_prod_}</td><td>{usb_owner_}</td>"
         "</tr>\n}</table>\n<form><input type=\"submit\" value=ML(\"Save\")>"
         "<input type=\"reset\" value=ML(\"Cancel\")></form>\n</body></html>\n";
  return static_cast<bool>(out);
}

// User and system CPU seconds of the process, its ended threads included.
double cpuSeconds(pid_t pid) {
  const std::string stat = testbed::readFile("/proc/" + std::to_string(pid) + "/stat");
  // The fields after the command name, which ends at the last ')': state is field 3, utime 14.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> fields;
  size_t at = close + 2;
  while (at < stat.size()) {
    const size_t end = stat.find(' ', at);
    fields.push_back(stat.substr(at, end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  if (fields.size() < 13) return 0;
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  return (strtod(fields[11].c_str(), nullptr) + strtod(fields[12].c_str(), nullptr)) / ticks;
}

// Writes the files the servers serve: a byte pattern that does not compress.
bool writeFiles(const std::string& directory) {
  std::filesystem::create_directories(directory);
  uint32_t x = 2463534242u;
  for (const File& file : kFiles) {
    std::string bytes(file.bytes, '\0');
    for (char& c : bytes) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = static_cast<char>(x);
    }
    std::ofstream out(directory + "/" + file.name, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) return false;
  }
  return true;
}

// lighttpd in the device namespace, a child of this process, with its own configuration and
// logs in a directory of the test bed's root; stopped when the object goes.
class Lighttpd {
 public:
  Lighttpd(const testbed::Testbed& bed, const std::string& documentRoot) {
    const std::string dir = bed.path("/lighttpd");
    std::filesystem::create_directories(dir);
    const std::string config = dir + "/lighttpd.conf";
    {
      std::ofstream out(config, std::ios::trunc);
      out << "server.modules = (\"mod_openssl\")\n"
          << "server.document-root = \"" << documentRoot << "\"\n"
          << "server.bind = \"" << kDut << "\"\n"
          << "server.port = " << kLighttpd.httpPort << "\n"
          << "server.errorlog = \"" << dir << "/error.log\"\n"
          << "server.max-keep-alive-requests = " << kKeepAliveRequests << "\n"
          << "mimetype.assign = (\".bin\" => \"application/octet-stream\", "
             "\".html\" => \"text/html\")\n"
          << "$SERVER[\"socket\"] == \"" << kDut << ":" << kLighttpd.httpsPort << "\" {\n"
          << "  ssl.engine = \"enable\"\n"
          << "  ssl.pemfile = \"" << tlstest::pairCertPath(bed.root(), 0) << "\"\n"
          << "  ssl.privkey = \"" << tlstest::pairKeyPath(bed.root(), 0) << "\"\n"
          << "}\n";
    }
    log_ = dir + "/lighttpd.out";
    const std::string ns = "/run/netns/" + bed.name() + "-dut";
    pid_ = fork();
    if (pid_ == 0) {
      const int fd = open(ns.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) _exit(126);
      if (!freopen(log_.c_str(), "w", stdout) || !freopen(log_.c_str(), "a", stderr)) _exit(126);
      execlp("lighttpd", "lighttpd", "-D", "-f", config.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~Lighttpd() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    if (!testbed::eventually([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, 5000)) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Lighttpd(const Lighttpd&) = delete;
  Lighttpd& operator=(const Lighttpd&) = delete;

  pid_t pid() const { return pid_; }
  // Its standard output and error, where it tells why it did not start.
  std::string output() const { return testbed::readFile(log_); }

 private:
  pid_t pid_ = -1;
  std::string log_;
};

// What one wrk run reports.
struct WrkResult {
  bool ran = false;
  double requestsPerSecond = 0;
  long requests = 0;
  long errors[5] = {};    // by kErrorKinds
  double cpu = 0;         // CPU seconds of the server's process meanwhile
  std::string output;
};

// wrk's error counts: socket errors of four kinds, then answers other than 2xx or 3xx.
constexpr const char* kErrorKinds[] = {"connect", "read", "write", "timeout", "non-2xx"};
constexpr const char* kErrorLabels[] = {"connect ", "read ", "write ", "timeout ",
                                        "Non-2xx or 3xx responses: "};

long errorSum(const long (&errors)[5]) {
  long sum = 0;
  for (long n : errors) sum += n;
  return sum;
}

// "none", or the counts of the kinds that occurred ("read 64, timeout 3").
std::string errorText(const long (&errors)[5]) {
  std::string text;
  for (int k = 0; k < 5; ++k)
    if (errors[k])
      text += (text.empty() ? "" : ", ") + std::string(kErrorKinds[k]) + " " +
              std::to_string(errors[k]);
  return text.empty() ? "none" : text;
}

long numberAfter(const std::string& text, const char* label) {
  const size_t at = text.find(label);
  return at == std::string::npos ? 0 : strtol(text.c_str() + at + strlen(label), nullptr, 10);
}

WrkResult parseWrk(const std::string& text) {
  WrkResult r;
  r.output = text;
  const size_t rate = text.find("Requests/sec:");
  if (rate == std::string::npos) return r;
  r.ran = true;
  r.requestsPerSecond = strtod(text.c_str() + rate + strlen("Requests/sec:"), nullptr);
  // "  123456 requests in 10.00s, 1.23GB read"
  const size_t in = text.find(" requests in ");
  if (in != std::string::npos) {
    const size_t start = text.rfind('\n', in);
    r.requests = strtol(text.c_str() + (start == std::string::npos ? 0 : start + 1), nullptr, 10);
  }
  // "  Socket errors: connect 0, read 12, write 0, timeout 0" (only when there were some)
  const size_t socket = text.find("Socket errors: ");
  if (socket != std::string::npos) {
    const std::string line = text.substr(socket, text.find('\n', socket) - socket);
    for (int k = 0; k < 4; ++k) r.errors[k] = numberAfter(line, kErrorLabels[k]);
  }
  r.errors[4] = numberAfter(text, kErrorLabels[4]);
  return r;
}

// One wrk run from the peer namespace, with the CPU the server's process used meanwhile.
WrkResult runWrk(testbed::Testbed& bed, pid_t server, const std::string& target,
                 const char* connection, int connections) {
  const std::string command = "wrk -t" + std::to_string(kThreads) + " -c" +
                              std::to_string(connections) + " -d" +
                              std::to_string(runSeconds()) + "s -H 'Connection: " + connection +
                              "' " + target + " 2>&1";
  const double before = cpuSeconds(server);
  std::string output;
  bed.run("peer", command, &output);
  WrkResult r = parseWrk(output);
  r.cpu = cpuSeconds(server) - before;
  return r;
}

// The best round of one server and the sums over all rounds.
struct Figure {
  double bestRate = 0;
  long requests = 0;
  long errors[5] = {};
  double cpu = 0;
  std::string failure;  // the output of a run that gave no figures

  void add(const WrkResult& r) {
    if (!r.ran) {
      if (failure.empty()) failure = r.output;
      return;
    }
    bestRate = std::max(bestRate, r.requestsPerSecond);
    requests += r.requests;
    for (int k = 0; k < 5; ++k) errors[k] += r.errors[k];
    cpu += r.cpu;
  }
  double cpuMicrosPerRequest() const { return requests ? cpu * 1e6 / requests : 0; }
};

// Whether the server answers the file with 200 and all its bytes; the reason when not.
bool probe(testbed::Testbed& bed, const Server& server, bool tls, const File& file,
           std::string* why) {
  std::string out;
  bed.run("peer",
          "curl -sk --max-time 5 -o /dev/null -w '%{http_code} %{size_download}' " +
              url(server, tls, file),
          &out);
  const std::string expected = "200 " + std::to_string(file.bytes);
  if (out == expected) return true;
  *why = "'" + out + "', expected '" + expected + "'";
  return false;
}

// What curl says of two requests for the small file on one connection with "Connection:
// keep-alive": whether the second reused the connection, when its answer's first and last byte
// came, and the TLS protocol and cipher over HTTPS.
std::string connectionCheck(testbed::Testbed& bed, const Server& server, bool tls) {
  const std::string target = url(server, tls, kFiles[0]);
  std::string out;
  bed.run("peer",
          "curl -skv --max-time 5 -H 'Connection: keep-alive' -o /dev/null -o /dev/null "
          "-w 'answered %{time_starttransfer} %{time_total}\\n' " +
              target + " " + target + " 2>&1",
          &out);
  std::string text = out.find("Re-using existing connection") != std::string::npos
                         ? "keeps the connection"
                         : "does not keep the connection";
  const size_t first = out.find("answered ");
  const size_t second = first == std::string::npos ? first : out.find("answered ", first + 1);
  if (second != std::string::npos) {
    char* end = nullptr;
    const double header = strtod(out.c_str() + second + strlen("answered "), &end);
    const double whole = strtod(end, nullptr);
    char times[96];
    snprintf(times, sizeof times, " (second answer: first byte %.1f ms, last %.1f ms)",
             header * 1e3, whole * 1e3);
    text += times;
  }
  const char* marker = "SSL connection using ";
  const size_t at = out.find(marker);
  if (tls && at != std::string::npos) {
    const size_t start = at + strlen(marker);
    text += ", " + out.substr(start, out.find('\n', start) - start);
  }
  return text;
}

// Samples the daemon's VmRSS and thread count while it runs.
class Sampler {
 public:
  explicit Sampler(pid_t pid)
      : thread_([this, pid] {
          for (;;) {
            peakRss_ = std::max<long>(peakRss_, statusField(pid, "VmRSS"));
            const long threads = statusField(pid, "Threads");
            peakThreads_ = std::max<long>(peakThreads_, threads);
            phaseThreads_ = std::max<long>(phaseThreads_, threads);
            if (stop_) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
        }) {}
  ~Sampler() { finish(); }
  void finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  long peakRss() const { return peakRss_; }
  long peakThreads() const { return peakThreads_; }
  // The most threads sampled since the last call.
  long takePhaseThreads() { return phaseThreads_.exchange(-1); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> peakRss_{-1}, peakThreads_{-1}, phaseThreads_{-1};
  std::thread thread_;
};

}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);
  if (!testbed::available()) {
    fprintf(stderr, "bench_http: needs root and network namespaces\n");
    return 1;
  }
  if (system("command -v wrk >/dev/null && command -v lighttpd >/dev/null && "
             "command -v curl >/dev/null") != 0) {
    fprintf(stderr, "bench_http: needs wrk, lighttpd (with mod_openssl) and curl\n");
    return 1;
  }
  testbed::Testbed bed("dyr-6004");
  if (!bed.ok()) return 1;
  tlstest::installPair(bed.root(), 0, "kvd-bench");
  const std::string documentRoot = bed.path("/romfs/templates");
  if (!writeFiles(documentRoot + "/bench") || !writeTemplate(documentRoot)) {
    fprintf(stderr, "bench_http: cannot write the files under %s\n", documentRoot.c_str());
    return 1;
  }

  testbed::Daemon daemon(bed);
  pid_t kvd = -1;
  if (!bench::startDaemon(bed, daemon, "bench_http", kvd)) return 1;
  Lighttpd lighttpd(bed, documentRoot);

  // Both servers must answer every file over HTTP and HTTPS; a server that does not is left out
  // of the figures (the daemon's web server may not be built yet).
  bool serving[2] = {true, true};
  const Server* servers[2] = {&kDaemon, &kLighttpd};
  for (int s = 0; s < 2; ++s) {
    std::string why;
    testbed::eventually([&] { return probe(bed, *servers[s], false, kFiles[0], &why); }, 10000);
    for (const File& file : kFiles)
      for (bool tls : {false, true})
        if (serving[s] && !probe(bed, *servers[s], tls, file, &why)) {
          printf("%s: %s gives %s; left out\n", servers[s]->name,
                 url(*servers[s], tls, file).c_str(), why.c_str());
          serving[s] = false;
        }
    if (serving[s])
      printf("%s: HTTP %s; HTTPS %s\n", servers[s]->name,
             connectionCheck(bed, *servers[s], false).c_str(),
             connectionCheck(bed, *servers[s], true).c_str());
  }
  if (!serving[1] && lighttpd.pid() > 0)
    fprintf(stderr, "bench_http: lighttpd says:\n%s", lighttpd.output().c_str());
  const pid_t pids[2] = {kvd, lighttpd.pid()};
  fflush(stdout);

  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long idleRss = statusField(kvd, "VmRSS");
  const long idleThreads = statusField(kvd, "Threads");
  // Peak resident memory from here on ("5" resets VmHWM).
  bool hwmReset = false;
  {
    std::ofstream clear("/proc/" + std::to_string(kvd) + "/clear_refs");
    clear << "5";
    clear.flush();
    hwmReset = clear.good();
  }
  Sampler sampler(kvd);

  const int seconds = runSeconds();
  for (const Mode& mode : kModes) {
    if (!wanted(mode.group)) continue;
    for (const File& file : kFiles) {
      if (!wantedSize(file.bytes)) continue;
      Figure figures[2];
      sampler.takePhaseThreads();
      for (int round = 0; round < kRounds; ++round)
        for (int s = 0; s < 2; ++s)
          if (serving[s])
            figures[s].add(runWrk(bed, pids[s], url(*servers[s], mode.tls, file),
                                  mode.connection, kConnections));
      const Figure& d = figures[0];
      const Figure& l = figures[1];
      const double mb = static_cast<double>(file.bytes) / 1e6;
      printf("%-10s %4zu KiB: daemon %8.0f req/s %7.1f MB/s, lighttpd %8.0f req/s %7.1f MB/s, "
             "ratio %.3f (best of %d, wrk -t%d -c%d -d%ds); CPU per request: daemon %.0f us, "
             "lighttpd %.0f us; daemon threads at most %ld; errors: daemon %s, lighttpd %s%s\n",
             mode.group, file.bytes >> 10, d.bestRate, d.bestRate * mb, l.bestRate,
             l.bestRate * mb, l.bestRate > 0 ? d.bestRate / l.bestRate : 0, kRounds, kThreads,
             kConnections, seconds, d.cpuMicrosPerRequest(), l.cpuMicrosPerRequest(),
             sampler.takePhaseThreads(), errorText(d.errors).c_str(), errorText(l.errors).c_str(),
             serving[0] && serving[1] ? "" : " (a server left out)");
      for (int s = 0; s < 2; ++s)
        if (!figures[s].failure.empty())
          printf("%s: a run gave no figures:\n%s", servers[s]->name, figures[s].failure.c_str());
      fflush(stdout);
    }
  }

  if (wanted("template") && serving[0] && serving[1]) {
    // The bytes the daemon renders, once, for lighttpd to serve as they stand.
    std::string code;
    bed.run("peer",
            "curl -s --max-time 5 -o " + documentRoot + kRenderedPage + " -w '%{http_code}' " +
                url(kDaemon, false, kTemplatePage),
            &code);
    const long bytes = static_cast<long>(
        std::filesystem::exists(documentRoot + kRenderedPage)
            ? std::filesystem::file_size(documentRoot + kRenderedPage)
            : 0);
    if (code != "200" || bytes == 0) {
      printf("template: the daemon answers %s with '%s' (%ld bytes); no figure\n", kTemplatePage,
             code.c_str(), bytes);
    } else {
      Figure figures[2];
      const std::string targets[2] = {url(kDaemon, false, kTemplatePage),
                                      url(kLighttpd, false, kRenderedPage)};
      sampler.takePhaseThreads();
      for (int round = 0; round < kRounds; ++round)
        for (int s = 0; s < 2; ++s)
          figures[s].add(runWrk(bed, pids[s], targets[s], "keep-alive", kConnections));
      const Figure& d = figures[0];
      const Figure& l = figures[1];
      printf("template   %5ld bytes: daemon %8.0f req/s, lighttpd (the rendered bytes) %8.0f "
             "req/s, ratio %.3f (best of %d, wrk -t%d -c%d -d%ds, keep-alive); CPU per request: "
             "daemon %.0f us, lighttpd %.0f us; daemon threads at most %ld; errors: daemon %s, "
             "lighttpd %s\n",
             bytes, d.bestRate, l.bestRate, l.bestRate > 0 ? d.bestRate / l.bestRate : 0,
             kRounds, kThreads, kConnections, seconds, d.cpuMicrosPerRequest(),
             l.cpuMicrosPerRequest(), sampler.takePhaseThreads(), errorText(d.errors).c_str(),
             errorText(l.errors).c_str());
      for (int s = 0; s < 2; ++s)
        if (!figures[s].failure.empty())
          printf("%s: a run gave no figures:\n%s", servers[s]->name, figures[s].failure.c_str());
    }
    fflush(stdout);
  }

  if (wanted("cap")) {
    // Keep-alive requests for the small file from more clients than the daemon serves at once:
    // beyond its limit it ends idle connections or closes new ones, which wrk counts as errors.
    for (int s = 0; s < 2; ++s) {
      if (!serving[s]) continue;
      sampler.takePhaseThreads();
      const WrkResult r = runWrk(bed, pids[s], url(*servers[s], false, kFiles[0]), "keep-alive",
                                 kOverCapConnections);
      const long threads = sampler.takePhaseThreads();
      // Requests that got an answer (non-2xx included) and those that failed on the socket.
      const long attempts = r.requests + errorSum(r.errors) - r.errors[4];
      printf("over the cap %-8s: %8.0f req/s with wrk -t%d -c%d -d%ds (1 KiB, keep-alive); "
             "errors %s: %.1f%% of %ld attempts%s\n",
             servers[s]->name, r.requestsPerSecond, kThreads, kOverCapConnections, seconds,
             errorText(r.errors).c_str(), attempts ? 100.0 * errorSum(r.errors) / attempts : 0.0,
             attempts, s == 0 ? ("; daemon threads at most " + std::to_string(threads)).c_str()
                              : "");
      if (!r.ran) printf("%s: the run gave no figures:\n%s", servers[s]->name, r.output.c_str());
    }
    fflush(stdout);
  }

  sampler.finish();
  const long hwm = statusField(kvd, "VmHWM");
  printf("memory idle: daemon VmRSS %ld KiB, %ld threads, after start with no client\n", idleRss,
         idleThreads);
  printf("memory peak: daemon VmHWM %ld KiB%s, largest VmRSS sampled %ld KiB, most threads "
         "sampled %ld, over every run above\n",
         hwm, hwmReset ? "" : " (since start)", sampler.peakRss(), sampler.peakThreads());
  fflush(stdout);
  daemon.signal(SIGTERM);
  daemon.waitExit(10000);
  return 0;
}
