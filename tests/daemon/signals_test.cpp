/*
 * Runs daemon code in forked children that have the daemon's signal handlers installed, and checks
 * what the parent reads back from their stdout, stderr and exit status. Stop signals and signals
 * sent with raise or kill are logged one line each to stderr with the shutdown and SIGINT counts,
 * and the child carries on to its normal exit with 3. Real faults (a division by zero, a write
 * through a null pointer, a stack overflow in a task) instead give a crash report on stdout and
 * end the child with status 0. The child's own checks report back through distinct exit codes (4
 * or 5).
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <regex>
#include <string>

#include "daemon/signals.h"
#include "runtime/shutdown.h"
#include "runtime/task.h"

#if defined(__SANITIZE_ADDRESS__)
// The daemon's crash handler takes SIGSEGV, as in the daemon's own sanitizer builds.
extern "C" const char* __asan_default_options() { return "allow_user_segv_handler=1"; }
#endif

namespace {

struct ChildResult {
  // Example: a child killed by SIGSEGV gives -11, so a signal death never looks like an exit code.
  int status = -1;  // exit status, or -signal when killed
  std::string out;
  std::string err;
};

// Reads until end of file; a read error also stops the loop, so the text read so far is returned
// either way.
std::string readAll(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  return text;
}

// Runs body in a forked child with the daemon's handlers installed; the child exits with 3 when
// body returns.
ChildResult runChild(const std::function<void()>& body) {
  int out[2], err[2];
  // Both pipes are made before the fork so the child inherits the write ends and the parent keeps
  // the read ends.
  EXPECT_EQ(pipe(out), 0);
  EXPECT_EQ(pipe(err), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    // The child's stdout and stderr go into the pipes, and it drops the read ends it will never
    // use.
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    close(out[0]);
    close(err[0]);
    // The handlers are installed only in the child, so the gtest process itself keeps its default
    // signal handling.
    installSignalHandlers();
    routeStopSignals();
    body();
    // printSignalLog runs only when body returns, and stderr is flushed before _exit, which does
    // not flush stdio buffers.
    printSignalLog();
    fflush(stderr);
    // _exit keeps the child from returning into the test runner and running the rest of the suite
    // a second time.
    _exit(3);
  }
  // The parent must close its copies of the write ends, or readAll would never see end of file.
  close(out[1]);
  close(err[1]);
  ChildResult result;
  result.err = readAll(err[0]);  // the child writes little to stderr before its stdout ends
  result.out = readAll(out[0]);
  close(out[0]);
  close(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // Collecting the status only after both pipes reach end of file means the child has already
  // closed its outputs.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  return result;
}

int countMatches(const std::string& text, const std::string& pattern) {
  // Counts the non-overlapping matches of the pattern over the whole text.
  const std::regex re(pattern);
  return static_cast<int>(std::distance(std::sregex_iterator(text.begin(), text.end(), re),
                                        std::sregex_iterator()));
}

// volatile operands and noinline keep the compiler from folding divide(1, 0) or proving it
// undefined, so the division traps at run time; no_sanitize("undefined") keeps UBSan from
// reporting it first.
__attribute__((no_sanitize("undefined"), noinline)) int divide(int a, int b) {
  volatile int dividend = a;
  volatile int divisor = b;
  return dividend / divisor;
}

__attribute__((no_sanitize("undefined"), noinline)) void writeToNowhere() {
  // The volatile pointer keeps the compiler from dropping the store to null.
  volatile int* volatile nowhere = nullptr;
  *nowhere = 1;
}

void expectCrashReport(const ChildResult& r, int signal) {
  EXPECT_EQ(r.status, 0) << "a crash ends the process with status 0";
  EXPECT_NE(r.out.find("Signal " + std::to_string(signal) + ", errno 0, code "), std::string::npos)
      << r.out.substr(0, 300);
  // Each register line is a ten-character name field, then "=", then 16 hex digits.
  EXPECT_EQ(countMatches(r.out, "\n[a-z0-9_ ]{10}=[0-9a-f]{16}"), 23) << "every x86_64 register";
  EXPECT_NE(r.out.find("\nStack: \n"), std::string::npos);
  // 32 rows of four 8-digit words, four bytes each: 32 × 4 × 4 = 512 bytes.
  EXPECT_EQ(countMatches(r.out, "\n[0-9a-f]{8,16}: ([0-9a-f]{8} ){4}"), 32) << "512 bytes of stack";
  EXPECT_NE(r.out.find("[stack]"), std::string::npos) << "the memory map";
}

TEST(Signals, StopSignalsAreCountedAndLogged) {
  const ChildResult r = runChild([] {
    raise(SIGTERM);
    raise(SIGTERM);
    raise(SIGINT);
    raise(SIGUSR1);
    // SIGUSR1 must leave both counts as they were; exit code 4 tells a wrong count apart from the
    // normal 3.
    if (stopState.shutdowns != 3 || stopState.sigInts != 1 || stopState.stopStamp < 0) _exit(4);
  });
  EXPECT_EQ(r.status, 3);
  // Each line shows the counts after that signal was taken: the two SIGTERMs raise shutdowns to 2,
  // SIGINT raises both counts, and SIGUSR1 changes neither.
  EXPECT_EQ(r.err,
            "sigXXX(15) <NoTask> shutdowns:1 sigInts:0\n"
            "sigXXX(15) <NoTask> shutdowns:2 sigInts:0\n"
            "sigXXX(2) <NoTask> shutdowns:3 sigInts:1\n"
            "sigXXX(10) <NoTask> shutdowns:3 sigInts:1\n");
}

TEST(Signals, SentFaultSignalsAreSurvived) {
  const ChildResult r = runChild([] {
    raise(SIGFPE);
    kill(getpid(), SIGBUS);
    raise(SIGPIPE);
  });
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "sigXXX(8) <NoTask> shutdowns:0 sigInts:0\n"
            "sigXXX(7) <NoTask> shutdowns:0 sigInts:0\n"
            "sigXXX(13) <NoTask> shutdowns:0 sigInts:0\n");
}

TEST(Signals, DivisionByZeroGivesACrashReport) {
  const ChildResult r = runChild([] {
    if (divide(1, 0) == 42) _exit(5);
  });
  expectCrashReport(r, SIGFPE);
}

TEST(Signals, SegmentationFaultGivesACrashReport) {
  const ChildResult r = runChild([] { writeToNowhere(); });
  expectCrashReport(r, SIGSEGV);
}

class Recursor : public Task {
 public:
  Recursor() : Task("Recursor") {}
  void run() override { recurse(1); }
  // The 1 KiB volatile frame grows the stack on each call, and adding frame[0] after the call
  // rules out a tail call, so the stack keeps growing until it overflows.
  __attribute__((noinline)) int recurse(int depth) {
    volatile char frame[1024];
    frame[0] = static_cast<char>(depth);
    if (depth < 0) return 0;
    return recurse(depth + 1) + frame[0];
  }
};

TEST(Signals, StackOverflowInATaskStillReports) {
#if defined(__SANITIZE_ADDRESS__) || defined(KVD_TSAN)
  GTEST_SKIP() << "the sanitizers take stack overflows themselves";
#endif
  const ChildResult r = runChild([] {
    (new Recursor)->start();
    sleep(10);
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Signal 11,"), std::string::npos);
  EXPECT_NE(r.out.find("\nStack: \n"), std::string::npos);
}

TEST(Signals, LedTestSignalSetsTheCountAndLogs) {
  const ChildResult r = runChild([] {
    installTestSignalHandler();
    // The handler installed by installTestSignalHandler must set ledTestCount to 4; a different
    // count exits with 4.
    raise(57);
    if (ledTestCount.load() != 4) _exit(4);
  });
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "testSigHandler(57) <NoTask> shutdowns:0 sigInts:0\n");
}

}  // namespace
