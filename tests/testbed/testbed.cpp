/*
 * Implements the end-to-end bed and the daemon child. Testbed calls tools/testbed.sh to build the
 * root and bring up the namespaces, runs or spawns commands in them through ip netns exec, and
 * stops spawned process groups. Its destructor stops whatever was spawned, takes the namespaces
 * down and removes the root. Daemon builds one argument chain that enters the device namespace,
 * optionally a private mount namespace with its own resolv.conf, sets the environment and execs
 * kvd with its output in files under the root, which the wait methods poll.
 */
#include "testbed.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace testbed {
namespace {

const std::string kScript = std::string(KVD_SOURCE_DIR) + "/tools/testbed.sh";
const std::string kDaemon = std::string(KVD_BINARY_DIR) + "/daemon/kvd";
// Shared by Testbed names and Daemon run numbers, so neither repeats within the process.
std::atomic<int> counter{0};

// Wraps the text in single quotes and turns each embedded quote into '\'' so the shell sees one
// literal word; for example it's becomes 'it'\''s'.
std::string quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// The whole output is read before pclose. A failed popen gives -1, and so does a command ended by
// a signal.
int shell(const std::string& command, std::string* output = nullptr) {
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return -1;
  std::string text;
  char buffer[4096];
  while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) text.append(buffer, n);
  const int status = pclose(pipe);
  if (output) *output = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool available() {
  // Namespaces are possible only as root and only when ip netns list succeeds.
  return geteuid() == 0 && shell("ip netns list >/dev/null 2>&1") == 0;
}

Testbed::Testbed(const std::string& model) {
  // fetch_add returns the old value, so the first bed of process 1234 is "kvdt-1234-0".
  name_ = "kvdt-" + std::to_string(getpid()) + "-" + std::to_string(counter.fetch_add(1));
  char dir[] = "/tmp/kvd-root-XXXXXX";
  if (!mkdtemp(dir)) return;
  root_ = dir;
  // The root takes the compiled catalogues of this build tree.
  const std::string env = "KVD_BUILD_DIR=" + quote(KVD_BINARY_DIR) + " ";
  // ">&2" sends the script's output to standard error, so it shows in the test log instead of the
  // pipe, which is discarded here.
  if (shell(env + kScript + " root " + quote(root_) + " " + quote(model) + " >&2") != 0) return;
  if (!model.empty()) writeParams();
  // ok_ becomes true only when both the root script and the up script succeed.
  ok_ = shell(kScript + " up " + name_ + " >&2") == 0;
}

void Testbed::writeParams(const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> params = {{"ip_addr", "198.51.100.1"},
                                               {"ip_mask", "255.255.255.0"},
                                               {"ip_dhcp", "off"},
                                               {"ip_bootp", "off"},
                                               {"ip_auto", "off"},
                                               {"ntp", "off"}};
  // The extras override the defaults. The map writes the file sorted by name, one "name = value"
  // line each.
  for (const auto& [name, value] : extra) params[name] = value;
  // The file is truncated, so a call without extras drops the extras of an earlier call.
  std::ofstream file(path("/etc/params.dat"), std::ios::trunc);
  for (const auto& [name, value] : params) file << name << " = " << value << "\n";
}

Testbed::~Testbed() {
  while (!spawned_.empty()) stop(spawned_.back());
  shell(kScript + " down " + name_ + " >&2");
  // The prefix check keeps rm -rf from running on a root that is not this bed's mkdtemp directory.
  if (!root_.empty() && root_.rfind("/tmp/kvd-root-", 0) == 0) shell("rm -rf " + quote(root_));
}

void Testbed::addUsbFixtures(std::initializer_list<const char*> names) {
  namespace fs = std::filesystem;
  fs::create_directories(path("/sim/usb"));
  // copy_file without an error_code throws when a fixture is missing.
  for (const char* name : names)
    fs::copy_file(std::string(KVD_SOURCE_DIR) + "/tests/fixtures/usb/" + name,
                  path("/sim/usb/") + name, fs::copy_options::overwrite_existing);
}

int Testbed::run(const std::string& side, const std::string& command, std::string* output) {
  // The side is inserted unquoted, while the command reaches sh -c as a single quoted argument.
  return shell(kScript + " exec " + name_ + " " + side + " sh -c " + quote(command), output);
}

pid_t Testbed::spawn(const std::string& side, const std::string& command,
                     const std::string& logFile) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // Both the child and the parent set the group, so whichever runs first, the child leads its
    // own group before stop signals -pid, and the signal reaches sh and everything it started.
    setpgid(0, 0);
    if (!logFile.empty()) {
      if (!freopen(logFile.c_str(), "a", stdout) || !freopen(logFile.c_str(), "a", stderr))
        _exit(126);
    }
    const std::string ns = name_ + "-" + side;
    execlp("ip", "ip", "netns", "exec", ns.c_str(), "sh", "-c", command.c_str(),
           static_cast<char*>(nullptr));
    _exit(127);
  }
  setpgid(pid, pid);
  spawned_.push_back(pid);
  return pid;
}

int Testbed::stop(pid_t pid) {
  // The pid is erased before the check, so an invalid pid such as spawn's -1 also leaves spawned_.
  std::erase(spawned_, pid);
  if (pid <= 0) return -1;
  kill(-pid, SIGTERM);
  int status = 0;
  // The group gets two seconds after SIGTERM before it is killed.
  if (!eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 2000)) {
    kill(-pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  // A signal gives 128 plus its number; for example SIGTERM (15) gives 143.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

Daemon::~Daemon() {
  // waitExit sets pid_ to -1 after reaping, so only a daemon that is still running is killed here.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

pid_t Daemon::start(const std::map<std::string, std::string>& environment) {
  // Each start gets its own files, such as kvd-3.out and kvd-3.err.
  const std::string run = std::to_string(counter.fetch_add(1));
  outFile_ = bed_.root() + "/kvd-" + run + ".out";
  errFile_ = bed_.root() + "/kvd-" + run + ".err";
  std::vector<std::string> args = {"ip", "netns", "exec", bed_.name() + "-dut"};
  if (!resolvConf_.empty()) {
    // A mount namespace of the daemon's own, with the file bound over /etc/resolv.conf.
    const std::string file = bed_.root() + "/resolv.conf.daemon";
    std::ofstream(file, std::ios::trunc) << resolvConf_;
    // In the sh -c script, $0 is the file and "$@" holds the arguments that follow it, so the bind
    // mount happens before exec replaces the shell with env and the daemon.
    args.insert(args.end(), {"unshare", "--mount", "--propagation", "private", "sh", "-c",
                             "mount --bind \"$0\" /etc/resolv.conf && exec \"$@\"", file});
  }
  args.insert(args.end(), {"env", "KVD_ROOT=" + bed_.root(), "KVD_SIM=1"});
#if defined(__SANITIZE_ADDRESS__)
  // The daemon of the AddressSanitizer build checks for leaks at its exit, whatever the caller's
  // options say: a leak makes its exit status 1, which the tests check.
  const char* outer = getenv("ASAN_OPTIONS");
  // The caller's options come first and detect_leaks=1 is appended after a colon, so the leak
  // setting is the last one given.
  args.push_back(std::string("ASAN_OPTIONS=") + (outer && *outer ? std::string(outer) + ":" : "") +
                 "detect_leaks=1");
#endif
  // env applies the assignments in order, so an extra key such as KVD_SIM overrides the default
  // set before it.
  for (const auto& [key, value] : environment) args.push_back(key + "=" + value);
  args.push_back(kDaemon);
  pid_ = fork();
  if (pid_ == 0) {
    // Truncating with "w" keeps a run's files free of earlier text.
    FILE* out = freopen(outFile_.c_str(), "w", stdout);
    FILE* err = freopen(errFile_.c_str(), "w", stderr);
    if (!out || !err) _exit(126);
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  return pid_;
}

bool Daemon::waitForError(const std::string& text, int milliseconds) {
  return eventually([&] { return errorText().find(text) != std::string::npos; }, milliseconds);
}

bool Daemon::waitForOutput(const std::string& text, int milliseconds) {
  return eventually([&] { return outputText().find(text) != std::string::npos; }, milliseconds);
}

void Daemon::signal(int number) {
  if (pid_ > 0) kill(pid_, number);
}

int Daemon::waitExit(int milliseconds) {
  if (pid_ <= 0) return -1;
  int status = 0;
  const bool ended = eventually([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, milliseconds);
  // On timeout pid_ is kept, so the destructor still kills and reaps the daemon.
  if (!ended) return -1;
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The file is read fresh on each call and gives "" until the daemon has created it.
std::string Daemon::errorText() const { return readFile(errFile_); }
std::string Daemon::outputText() const { return readFile(outFile_); }

}  // namespace testbed
