// The simulator's control file: a named pipe read by one thread, one command per line.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "platform/paths.h"
#include "platform/sim/usb.h"

namespace platform {
namespace {

// A line longer than this is not run; its bytes up to the next newline are dropped, and the single
// command "overlong-line" is passed to simUsbCommand in its place.
constexpr size_t kMaxLine = 4096;

// Holds the running control thread and the two descriptors it polls. fifo and stop are -1 while no
// thread runs, and the mutex serializes start and stop.
struct Control {
  std::mutex lock;
  std::thread thread;
  int fifo = -1;
  int stop = -1;
};

// The object is allocated once and never destroyed, so no std::thread destructor runs at exit
// while the thread is still joinable, which would call std::terminate.
Control& control() {
  static Control* c = new Control;
  return *c;
}

// Bytes after the last newline of a read stay in pending until a later read completes the line, so
// a command split across writes runs once. A final line without a newline is never run.
void readCommands(int fifo, int stop) {
  std::string pending;
  bool discarding = false;
  char buffer[4096];
  for (;;) {
    pollfd fds[2] = {{fifo, POLLIN, 0}, {stop, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The stop eventfd is checked before the pipe, so a stop request ends the loop even while
    // unread commands wait.
    if (fds[1].revents) return;
    ssize_t n = ::read(fifo, buffer, sizeof buffer);
    // The pipe is nonblocking, so a wakeup with nothing left to read gives EAGAIN and simply polls
    // again.
    if (n <= 0) continue;
    for (ssize_t i = 0; i < n; ++i) {
      char c = buffer[i];
      if (c == '\n') {
        if (discarding)
          simUsbCommand("overlong-line");
        else
          simUsbCommand(pending);
        pending.clear();
        discarding = false;
      } else if (!discarding) {
        pending += c;
        if (pending.size() > kMaxLine) {
          pending.clear();
          discarding = true;
        }
      }
    }
  }
}

}  // namespace

int simUsbStartControl() {
  Control& c = control();
  std::lock_guard lock(c.lock);
  // An already running thread counts as success, so a second start does nothing.
  if (c.thread.joinable()) return 0;
  std::string dir = kvdPath("/sim/usb");
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return -ec.value();
  std::string path = dir + "/control";
  // An existing pipe is reused. EEXIST from a non-pipe file passes here and is caught by the stat
  // check below.
  if (::mkfifo(path.c_str(), 0600) < 0 && errno != EEXIST) return -errno;
  struct stat st;
  if (::stat(path.c_str(), &st) < 0) return -errno;
  if (!S_ISFIFO(st.st_mode)) return -EEXIST;
  // Opened for writing too, so that the pipe never reports end of file between writers.
  int fifo = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fifo < 0) return -errno;
  int stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop < 0) {
    int e = -errno;
    ::close(fifo);
    return e;
  }
  c.fifo = fifo;
  c.stop = stop;
  c.thread = std::thread(readCommands, fifo, stop);
  return 0;
}

void simUsbStopControl() {
  Control& c = control();
  std::lock_guard lock(c.lock);
  if (!c.thread.joinable()) return;
  // Writing 1 to the eventfd wakes the poll. The join comes before the closes so the thread never
  // polls closed descriptors.
  uint64_t one = 1;
  ssize_t n = ::write(c.stop, &one, sizeof one);
  (void)n;
  c.thread.join();
  ::close(c.fifo);
  ::close(c.stop);
  c.fifo = c.stop = -1;
}

}  // namespace platform
