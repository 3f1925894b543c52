/*
 * Implements NetBed. The constructor names the bed after the process id and a per-process counter,
 * makes a temporary root with the directories the children expect, and runs the setup script.
 * Every child comes from the private fork, which enters a namespace, builds its own mount
 * namespace and environment, runs the body and exits with the test's failure state, and waitFor
 * turns that exit status into a verdict. The destructor kills and reaps the background children,
 * takes the namespaces down and deletes the root.
 */
#include "netbed.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/paths.h"

namespace {
// Counts the beds of this process, so that two beds in one test process get distinct namespace
// names.
std::atomic<int> bedCounter{0};
}

int NetBed::shell(const std::string& command) {
  const int status = system(command.c_str());
  // A command ended by a signal reports -1 rather than an exit status.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string NetBed::capture(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    pclose(p);
  }
  return out;
}

std::map<std::string, std::string> NetBed::ipv4ByLabel() {
  std::map<std::string, std::string> labels;
  std::istringstream lines(capture("ip -o -4 addr show"));
  std::string line;
  while (std::getline(lines, line)) {
    // "2: eth0    inet 203.0.113.2/24 scope global secondary eth0.5:0\       valid_lft ..."
    std::istringstream words(line);
    std::string word, address, label;
    // The address is the word after "inet", and the label is the first word that ends in a
    // backslash, with the backslash removed (for example "eth0.5:0\" gives "eth0.5:0"). A line
    // without such a word is skipped, and when a label appears twice the later line wins.
    while (words >> word) {
      if (word == "inet") words >> address;
      if (label.empty() && word.size() > 1 && word.back() == '\\')
        label = word.substr(0, word.size() - 1);
    }
    if (!label.empty()) labels[label] = address;
  }
  return labels;
}

NetBed::NetBed() {
  // For example, the second bed of process 1234 is "kvdn-1234-2", with the namespaces
  // "kvdn-1234-2-dut" and "kvdn-1234-2-peer".
  name_ = "kvdn-" + std::to_string(getpid()) + "-" + std::to_string(++bedCounter);
  dut_ = name_ + "-dut";
  peer_ = name_ + "-peer";
  char pattern[] = "/tmp/kvdt-root-XXXXXX";
  // When mkdtemp fails, root_ stays empty and ready_ stays false, so inDut and inPeer fork nothing
  // and the destructor deletes no directory.
  if (!mkdtemp(pattern)) return;
  root_ = pattern;
  for (const char* dir : {"/etc", "/var", "/tmp", "/flash", "/romfs", "/sim"})
    mkdir((root_ + dir).c_str(), 0755);
  const std::string setup = std::string(KVD_SOURCE_DIR) + "/tools/testbed.sh up " + name_ + " --address";
  ready_ = shell(setup) == 0;
}

NetBed::~NetBed() {
  for (pid_t pid : background_) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  shell(std::string(KVD_SOURCE_DIR) + "/tools/testbed.sh down " + name_);
  if (!root_.empty()) shell("rm -rf '" + root_ + "'");
}

pid_t NetBed::fork(const std::string& ns, const std::string& resolvConf,
                   const std::function<void()>& body) {
  // Flushing before the fork keeps buffered output from being written twice, once by the parent
  // and once by the child.
  fflush(stdout);
  fflush(stderr);
  const pid_t pid = ::fork();
  if (pid != 0) return pid;

  // The child is killed if the test process dies first, so it cannot outlive the bed.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  const int nsFd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (nsFd < 0 || setns(nsFd, CLONE_NEWNET) != 0) {
    perror("setns");
    // A nonzero exit here makes waitFor report false, as a failed expectation does.
    _exit(3);
  }
  close(nsFd);
  // A mount namespace of our own: /sys of this network namespace, and our resolv.conf.
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    perror("mount namespace");
    _exit(3);
  }
  // Remounting sysfs after entering the network namespace makes /sys show this namespace's
  // interfaces; the old mount is detached lazily.
  umount2("/sys", MNT_DETACH);
  if (mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0) {
    perror("sysfs");
    _exit(3);
  }
  if (!resolvConf.empty()) {
    // The child's pid in the file name keeps concurrent children from overwriting each other's
    // file.
    const std::string file = root_ + "/resolv.conf." + std::to_string(getpid());
    std::ofstream(file) << resolvConf;
    if (mount(file.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
      perror("resolv.conf");
      _exit(3);
    }
  }
  setenv("KVD_ROOT", root_.c_str(), 1);
  setenv("KVD_SIM", "1", 1);
  platform::reloadEnvironment();
  body();
  fflush(stdout);
  // _exit skips the exit handlers and static destructors of the copied test process; status 1
  // means the body recorded a failure.
  _exit(::testing::Test::HasFailure() ? 1 : 0);
}

bool NetBed::waitFor(pid_t pid, int timeoutSeconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    // A waitpid error, such as a pid that is not our child, gives false without recording a
    // failure.
    if (done < 0) return false;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      ADD_FAILURE() << "the test bed child did not finish in " << timeoutSeconds << " s";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Only a normal exit with status 0 counts as success; a child killed by a signal gives false.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int NetBed::peerSocket(int domain, int type, int protocol) const {
  int fd = -1;
  // Only the creating thread enters the peer namespace; the socket stays there for its life.
  std::thread creator([&] {
    const int ns = open(("/run/netns/" + peer_).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns >= 0 && setns(ns, CLONE_NEWNET) == 0) fd = socket(domain, type | SOCK_CLOEXEC, protocol);
    if (ns >= 0) close(ns);
  });
  creator.join();
  return fd;
}

bool NetBed::inDut(const std::function<void()>& body, const std::string& resolvConf,
                   int timeoutSeconds) {
  // The short-circuit keeps a bed that failed setup from forking at all.
  return ready_ && waitFor(fork(dut_, resolvConf, body), timeoutSeconds);
}

bool NetBed::inPeer(const std::function<void()>& body, int timeoutSeconds) {
  return ready_ && waitFor(fork(peer_, "", body), timeoutSeconds);
}

pid_t NetBed::spawnInPeer(const std::function<void()>& body) {
  const pid_t pid = fork(peer_, "", body);
  // Recording the pid lets the destructor kill and reap the child.
  background_.push_back(pid);
  return pid;
}

pid_t NetBed::spawnProgramInPeer(const std::vector<std::string>& argv) {
  // The program is run through ip netns exec, so for example {"ping", "-c1", "x"} becomes "ip
  // netns exec <peer> ping -c1 x".
  std::vector<std::string> full = {"ip", "netns", "exec", peer_};
  full.insert(full.end(), argv.begin(), argv.end());
  fflush(stdout);
  const pid_t pid = ::fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    std::vector<char*> args;
    // The pointers point into the child's copy of full, which stays alive until execvp replaces
    // the process.
    for (std::string& a : full) args.push_back(a.data());
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Exit status 127 signals that the exec failed, as shells report it.
    _exit(127);
  }
  background_.push_back(pid);
  return pid;
}
