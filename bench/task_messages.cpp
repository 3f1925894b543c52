// Message round trips between two tasks (post, wait, handle) against the same number of round
// trips over two bare pipes between two plain threads, measured in the same run.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "runtime/task.h"

namespace {

constexpr int kRounds = 200000;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Times kRounds round trips of one TaskMessage-sized record. The main thread writes into ping and
// reads from pong, and the echo thread does the reverse, so each iteration is one full round trip.
// Returns 0 when a pipe cannot be made, and main then prints a ratio of 0.
double barePipes() {
  int ping[2], pong[2];
  if (pipe(ping) != 0 || pipe(pong) != 0) return 0;
  std::thread echo([&] {
    TaskMessage m;
    for (int i = 0; i < kRounds; ++i) {
      if (read(ping[0], &m, sizeof m) != sizeof m) break;
      if (write(pong[1], &m, sizeof m) != sizeof m) break;
    }
  });
  // The clock starts after the echo thread exists and stops before the join, so starting and
  // ending the thread stay out of the figure.
  const auto start = Clock::now();
  TaskMessage m{};
  for (int i = 0; i < kRounds; ++i) {
    if (write(ping[1], &m, sizeof m) != sizeof m) break;
    if (read(pong[0], &m, sizeof m) != sizeof m) break;
  }
  const double seconds = secondsSince(start);
  echo.join();
  for (int fd : {ping[0], ping[1], pong[0], pong[1]}) close(fd);
  return seconds;
}

// Answers every message with one to the sender, whose id travels in the first parameter word.
class Echo : public Task {
 public:
  Echo() : Task("Echo") {}
  void run() override {
    for (;;) wait(-1, -1);
  }
  uint32_t handleMessage(const TaskMessage& message) override {
    TaskMessage reply{0, 0x1, 0, 0};
    sendToTaskById(static_cast<int>(message.param1), reply);
    return message.flags;
  }
};

class Driver : public Task {
 public:
  Driver(int echoId, std::atomic<double>* seconds)
      : Task("Driver"), echoId_(echoId), seconds_(seconds) {}
  void run() override {
    const auto start = Clock::now();
    for (int i = 0; i < kRounds; ++i) {
      // Each round sends a message carrying this task's id, which Echo uses as the address of its
      // reply. It then waits once before the next round.
      TaskMessage message{0, 0x1, static_cast<uint32_t>(id()), 0};
      sendToTaskById(echoId_, message);
      wait(-1, -1);
    }
    // A non-zero store is what ends the polling loop in taskMessages.
    seconds_->store(secondsSince(start));
  }
  uint32_t handleMessage(const TaskMessage&) override { return kMsgNetChanged; }

 private:
  int echoId_;
  std::atomic<double>* seconds_;
};

// Echo starts first because the id that start returns is needed to build Driver. The function then
// polls every 10 ms until Driver has stored its time, broadcasts kMsgQuit, and polls until
// countTasks reports 0 before returning the time.
double taskMessages() {
  std::atomic<double> seconds{0};
  auto* echo = new Echo;
  const int echoId = echo->start();
  (new Driver(echoId, &seconds))->start();
  while (seconds.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  TaskMessage quit{0, kMsgQuit, 0, 0};
  broadcastMessage(quit);
  while (countTasks() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return seconds.load();
}

}  // namespace

int main() {
  const double bare = barePipes();
  const double tasks = taskMessages();
  printf("round trips: %d\n", kRounds);
  // The time per round trip is seconds * 1e6 / kRounds: 2 s over 200000 round trips prints 10.00
  // us.
  printf("bare pipes:    %8.3f s  %7.2f us/round trip\n", bare, bare * 1e6 / kRounds);
  printf("task messages: %8.3f s  %7.2f us/round trip\n", tasks, tasks * 1e6 / kRounds);
  printf("ratio task/bare: %.2f\n", bare > 0 ? tasks / bare : 0.0);
  return 0;
}
