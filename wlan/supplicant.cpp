#include "wlan/supplicant.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "net/netif.h"
#include "params/models.h"
#include "params/product.h"
#include "params/table.h"
#include "platform/paths.h"

namespace {

std::atomic<bool> supplicantStarted{false};

// The program and its debug file; read from the environment at the first use.
struct ProgramSetting {
  std::mutex lock;
  bool loaded = false;
  std::string program;
  std::string debugFile;
};

ProgramSetting& programSetting() {
  static ProgramSetting setting;
  return setting;
}

std::string orDefault(const char* text, const char* fallback) {
  return text && *text ? std::string(text) : std::string(fallback);
}

// Copies of the current program and debug file.
void currentProgram(std::string& program, std::string& debugFile) {
  ProgramSetting& setting = programSetting();
  std::lock_guard guard(setting.lock);
  if (!setting.loaded) {
    setting.program = orDefault(getenv("KVD_WPA_SUPPLICANT"), kWpaProgram);
    setting.debugFile = orDefault(getenv("KVD_WPA_DEBUG"), kWpaDebugFile);
    setting.loaded = true;
  }
  program = setting.program;
  debugFile = setting.debugFile;
}

// Whether path fits the address of a UNIX socket with its terminating NUL.
bool fitsSocketAddress(const std::string& path) {
  return path.size() < sizeof(sockaddr_un{}.sun_path);
}

int pidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

int statusOf(int waitStatus) {
  if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
  if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
  return -1;
}

// The running child. Whatever way the frame holding it is left (the child's end, a quit that
// ends the thread inside Task::wait and unwinds), the child is ended and reaped.
struct SupplicantChild {
  pid_t pid = -1;
  int pidfd = -1;
  bool reaped = false;
  int status = -1;

  SupplicantChild() = default;
  SupplicantChild(const SupplicantChild&) = delete;
  SupplicantChild& operator=(const SupplicantChild&) = delete;
  ~SupplicantChild() {
    if (pid > 0 && !reaped) stop();
    if (pidfd >= 0) close(pidfd);
  }

  // Reaps the child when it has ended; whether it has.
  bool poll() {
    if (reaped) return true;
    int waitStatus = 0;
    const pid_t done = waitpid(pid, &waitStatus, WNOHANG);
    if (done == pid) {
      reaped = true;
      status = statusOf(waitStatus);
    } else if (done < 0 && errno == ECHILD) {
      reaped = true;  // someone else reaped it: the status is lost
    }
    return reaped;
  }

  // Waits up to milliseconds for the end; whether the child has ended.
  bool awaitEnd(int milliseconds) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (!poll()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) return false;
      if (pidfd >= 0) {
        pollfd ready = {pidfd, POLLIN, 0};
        (void)::poll(&ready, 1, static_cast<int>(left));
      } else {
        usleep(static_cast<useconds_t>(std::min<int64_t>(left, 10) * 1000));
      }
    }
    return true;
  }

  // SIGTERM, a bounded wait, SIGKILL; reaped afterwards. The pid is still ours until reaped, so
  // the signals cannot reach another process.
  void stop() {
    kill(pid, SIGTERM);
    if (awaitEnd(kWpaStopMillis)) return;
    kill(pid, SIGKILL);
    int waitStatus = 0;
    while (waitpid(pid, &waitStatus, 0) < 0 && errno == EINTR) {
    }
    reaped = true;
    status = statusOf(waitStatus);
  }
};

// Forks and executes argv in the child (only async-signal-safe calls there: the signal mask and
// the dispositions a program expects, the parent-death signal bound to this thread, the check
// that the parent still lives, execv). 0 with child.pid set, or -errno.
int spawn(const std::vector<std::string>& command, SupplicantChild& child) {
  std::vector<char*> argv;
  argv.reserve(command.size() + 1);
  for (const std::string& word : command) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);

  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return -errno;
  sigset_t none;
  sigemptyset(&none);
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  sigemptyset(&defaults.sa_mask);
  const pid_t parent = getpid();

  const pid_t pid = fork();
  if (pid == 0) {
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int number : {SIGPIPE, SIGTERM, SIGINT, SIGHUP}) sigaction(number, &defaults, nullptr);
    // The supplicant ends when the thread that started it ends, however that happens.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(127);
    execv(argv[0], argv.data());
    const int error = errno;
    (void)!write(report[1], &error, sizeof error);
    _exit(127);
  }
  const int forkError = errno;
  close(report[1]);
  if (pid < 0) {
    close(report[0]);
    return -forkError;
  }
  child.pid = pid;
  // The write end closes on exec: end of file means the program runs.
  int execError = 0;
  ssize_t got;
  while ((got = read(report[0], &execError, sizeof execError)) < 0 && errno == EINTR) {
  }
  close(report[0]);
  if (got == static_cast<ssize_t>(sizeof execError)) {
    int waitStatus = 0;
    while (waitpid(pid, &waitStatus, 0) < 0 && errno == EINTR) {
    }
    child.reaped = true;
    return -execError;
  }
  child.pidfd = pidfdOpen(pid);
  return 0;
}

// Waits for the child's end, serving the task's messages (a quit ends the thread here).
void awaitChild(SupplicantChild& child) {
  Task* task = currentTask();
  while (!child.poll()) {
    if (!task) {
      child.awaitEnd(1000);
    } else if (child.pidfd >= 0) {
      if (task->wait(-1, child.pidfd) == 0) task->wait(10, -1);  // a failed poll: no busy loop
    } else {
      task->wait(10, -1);
    }
  }
}

}  // namespace

void setWpaSupplicantProgram(const char* program, const char* debugFile) {
  ProgramSetting& setting = programSetting();
  std::lock_guard guard(setting.lock);
  setting.program = orDefault(program, kWpaProgram);
  setting.debugFile = orDefault(debugFile, kWpaDebugFile);
  setting.loaded = true;
}

std::vector<std::string> wpaSupplicantCommand(bool wireless, const char* ifname) {
  char name[32];
  snprintf(name, sizeof name, "%.31s", ifname ? ifname : "");
  const std::string ctrlDir = platform::kvdPath(kWpaCtrlDir);
  const std::string global = platform::kvdPath(kWpaGlobalCtrl);
  if (!fitsSocketAddress(ctrlDir + "/" + name) || !fitsSocketAddress(global)) return {};
  std::string program, debugFile;
  currentProgram(program, debugFile);
  return {program, "-i", name, "-D", wireless ? "wext" : "wired", "-C", ctrlDir, "-g", global,
          "-ddd", "-f", debugFile};
}

int runWpaSupplicant(bool wireless, const char* ifname) {
  const std::vector<std::string> command = wpaSupplicantCommand(wireless, ifname);
  if (command.empty()) {
    fprintf(stderr, "wpa supplicant: control socket path under %s too long\n",
            platform::root().c_str());
    return -1;
  }
  printf("************ start wpa supplicant *******************\n");
  fflush(stdout);
  SupplicantChild child;
  const int spawned = spawn(command, child);
  if (spawned < 0) {
    fprintf(stderr, "wpa supplicant: cannot run %s: %s\n", command[0].c_str(),
            strerror(-spawned));
    return -1;
  }
  awaitChild(child);
  return child.status;
}

WpaSupplicantThread::WpaSupplicantThread(bool wireless, const char* ifname)
    : Task("WPA Supplicant"), wireless_(wireless) {
  snprintf(ifname_, sizeof ifname_, "%.31s", ifname ? ifname : "");
}

void WpaSupplicantThread::run() {
  const bool wlanOperation =
      isWlanCompat(productInfo().compat_id) && paramTable().isOn("wifi");
  if (!wlanOperation) {
    eth0Interface().restart();
  } else {
    wait(50, -1);
  }
  runWpaSupplicant(wireless_, ifname_);
  exit();
}

int startWpaSupplicant(bool wireless, const char* ifname) {
  if (supplicantStarted.exchange(true)) return 0;
  auto* task = new WpaSupplicantThread(wireless, ifname);
  // Without a table slot no quit could reach the task, and its child would outlive the daemon.
  if (!task->inTable() || task->start(kDefaultStack) < 0) {
    delete task;
    supplicantStarted.store(false);
    return 0;
  }
  return 1;
}
