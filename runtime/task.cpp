#include "runtime/task.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/failpoint.h"
#include "runtime/inbox.h"
#include "runtime/tick.h"

namespace {

pthread_mutex_t TLOCK = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
Task* taskTable[kTaskSlots];  // guarded by TLOCK

pthread_key_t taskKey;
pthread_once_t taskKeyOnce = PTHREAD_ONCE_INIT;
// The same pointer as the key's value, readable from a signal handler.
thread_local Task* threadTask = nullptr;

std::atomic<int> idCounter{0};
// Task threads started and not yet through their task's destruction.
std::atomic<int> liveThreads{0};

// Alternate signal stack of every task thread, so that a stack overflow still gets its report.
constexpr size_t kAltStackSize = 64 * 1024;

}  // namespace

// Runs when a task's thread ends. The task leaves the table before its destructors run, so that
// no other thread posts to it (a virtual call) while its derived parts are being destroyed.
void taskKeyDestructor(void* value) {
  threadTask = nullptr;
  auto* task = static_cast<Task*>(value);
  task->leaveTable();
  delete task;
  liveThreads.fetch_sub(1, std::memory_order_acq_rel);
}

namespace {

void createTaskKey() {
  if (int rc = pthread_key_create(&taskKey, taskKeyDestructor); rc != 0) {
    fprintf(stderr, "could not create task context key !! %s\n", strerror(rc));
    ::exit(-1);
  }
  pthread_setspecific(taskKey, nullptr);
}

// Ids run 1, 2, 3, ...; after INT32_MAX the next id is 1 again, never 0 or negative.
int nextTaskId() {
  int current = idCounter.load(std::memory_order_relaxed);
  int next;
  do {
    next = current == INT_MAX ? 1 : current + 1;
  } while (!idCounter.compare_exchange_weak(current, next, std::memory_order_relaxed));
  return next;
}

int64_t monotonicMillis() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

namespace task_detail {
Task* slotAt(int index) { return taskTable[index]; }
}  // namespace task_detail

int lockTaskTable() {
  if (pthread_mutex_lock(&TLOCK) != 0) {
    fprintf(stderr, "TLOCK[%d] failed!\n", currentTaskId());
    return 0;
  }
  return 1;
}

void unlockTaskTable() { pthread_mutex_unlock(&TLOCK); }

void destroyTaskTableLock() { pthread_mutex_destroy(&TLOCK); }

void* taskThreadEntry(void* argument) {
  Task* task = static_cast<Task*>(argument);
  pthread_setspecific(taskKey, task);
  threadTask = task;
  task->pid_ = getpid();
  task->ppid_ = getppid();
  task->threadSelf_ = pthread_self();
  prctl(PR_SET_NAME, task->name_, 0, 0, 0);

  stack_t current{};
  if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE)) {
    if (void* stack = malloc(kAltStackSize)) {
      stack_t alt{};
      alt.ss_sp = stack;
      alt.ss_size = kAltStackSize;
      if (sigaltstack(&alt, nullptr) == 0)
        task->altStack_ = stack;
      else
        free(stack);
    }
  }

  // Start barrier: the creator holds TLOCK until it has left Task::start.
  if (!lockTaskTable()) {
    fprintf(stderr, "**** thread start synchronisation failed %p *****\n",
            static_cast<void*>(task));
    return nullptr;
  }
  unlockTaskTable();
  task->run();
  return nullptr;
}

Task::Task(const char* name) : name_(name) {
  startTick_.store(tickCount(), std::memory_order_relaxed);
  pthread_once(&taskKeyOnce, createTaskKey);

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) < 0) {
    fprintf(stderr, "%s:%d: could not create message pipe:\n", "task.cpp", __LINE__);
    ::exit(-1);
  }
  pipeRead_ = fds[0];
  pipeWrite_ = fds[1];
  // The write end never blocks: a receiver that does not read must not stall its senders, who
  // may hold TLOCK (a full pipe makes that post fail instead). Nor does the read end: readiness
  // seen by one wait can be stale by the time it is served (a callback of the same epoll batch
  // may already have read the message), and the task must then go on rather than sleep in read.
  fcntl(pipeWrite_, F_SETFL, fcntl(pipeWrite_, F_GETFL) | O_NONBLOCK);
  fcntl(pipeRead_, F_SETFL, fcntl(pipeRead_, F_GETFL) | O_NONBLOCK);
  pthread_mutex_init(&postLock_, nullptr);

  epollFd_ = epoll_create1(EPOLL_CLOEXEC);
  if (epollFd_ < 0) {
    fprintf(stderr, "%s:%d: epoll error: %s !!\n", "task.cpp", __LINE__, strerror(errno));
    ::exit(-1);
  }
  pipeHandler_ = {this, &Task::onPipeEvent, pipeRead_};
  addHandler(&pipeHandler_, EPOLLIN | EPOLLHUP);

  if (lockTaskTable()) {
    for (int i = 0; i < kTaskSlots; ++i) {
      if (!taskTable[i]) {
        taskTable[i] = this;
        slot_ = i;
        break;
      }
    }
    unlockTaskTable();
  }
}

Task::~Task() {
  closeInbox(this);
  dispatchDepth_ = 0;
  releaseRetired();
  if (epollFd_ >= 0 && pipeHandler_.fd >= 0) {
    removeHandler(pipeHandler_.fd);
    pipeHandler_ = {};
  }
  leaveTable();
  for (int* fd : {&epollFd_, &pipeRead_, &pipeWrite_}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
  pthread_mutex_destroy(&postLock_);
  if (altStack_) {
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    free(altStack_);
    altStack_ = nullptr;
  }
}

void Task::leaveTable() {
  if (slot_ >= 0 && lockTaskTable()) {
    if (taskTable[slot_] == this) taskTable[slot_] = nullptr;
    slot_ = -1;
    unlockTaskTable();
  }
}

int Task::start(int minStack, bool joinable) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return -1;
  size_t defaultStack = 0;
  if (pthread_attr_getstacksize(&attr, &defaultStack) != 0) {
    pthread_attr_destroy(&attr);
    return -1;
  }
  const size_t size = std::max(static_cast<size_t>(std::max(minStack, 0)), defaultStack);
  stackSize_ = static_cast<uint32_t>(size);
  pthread_attr_setstacksize(&attr, size);
  if (!joinable) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);

  const int newId = nextTaskId();
  id_.store(newId, std::memory_order_relaxed);
  const bool locked = lockTaskTable();
  liveThreads.fetch_add(1, std::memory_order_acq_rel);
  const int rc = platform::failPoint("task.start")
                     ? EAGAIN
                     : pthread_create(&thread_, &attr, taskThreadEntry, this);
  pthread_attr_destroy(&attr);
  if (rc == 0) {
    started_.store(true, std::memory_order_release);
  } else {
    liveThreads.fetch_sub(1, std::memory_order_acq_rel);
    id_.store(-1, std::memory_order_relaxed);
  }
  // Once TLOCK is released the new thread may run, end and delete this object.
  if (locked) unlockTaskTable();
  return rc == 0 ? newId : -1;
}

void Task::exit() { pthread_exit(nullptr); }

uint32_t Task::handleMessage(const TaskMessage& message) { return message.flags; }

int Task::post(TaskMessage& message) {
  message.id = id();
  pthread_mutex_lock(&postLock_);
  const ssize_t written = write(pipeWrite_, &message, sizeof message);
  const int error = errno;
  bool report = false;
  if (written < 0 && error == EAGAIN) {
    const int64_t now = tickCount();
    if (now - lastFullReport_ >= 100) {
      lastFullReport_ = now;
      report = true;
    }
  }
  pthread_mutex_unlock(&postLock_);
  if (written == static_cast<ssize_t>(sizeof message)) return 0;
  if (report)
    fprintf(stderr, "task %s[%d]: message pipe full, message 0x%x dropped\n", name_, id(),
            message.flags);
  return -1;
}

uint32_t Task::readMessage() {
  TaskMessage message{};
  const ssize_t got = read(pipeRead_, &message, sizeof message);
  if (got < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
  if (got != static_cast<ssize_t>(sizeof message)) exit();
  if (message.flags & kMsgQuit) exit();
  return handleMessage(message);
}

int Task::wait(int64_t ticks, int extraFd) {
  const int64_t deadline = ticks > 0 ? monotonicMillis() + ticks * 10 : 0;
  pollfd fds[2] = {{pipeRead_, POLLIN, 0}, {extraFd, POLLIN, 0}};
  const nfds_t count = extraFd > 0 ? 2 : 1;
  for (;;) {
    int timeout = -1;
    if (ticks == 0) {
      timeout = 0;
    } else if (ticks > 0) {
      // The remaining time is kept across passes: serving messages does not extend the wait.
      const int64_t left = deadline - monotonicMillis();
      timeout = static_cast<int>(std::clamp<int64_t>(left, 0, INT_MAX));
    }
    const int ready = poll(fds, count, timeout);
    if (ready < 0) return 0;
    if (ready == 0) return 1;
    if (count == 2 && (fds[1].revents & POLLNVAL)) return 0;
    if (fds[0].revents) {
      const uint32_t result = readMessage();
      if (result & kMsgEndsWait) return 2;
    }
    if (count == 2 && fds[1].revents) return 3;
  }
}

void Task::waitOut(int64_t ticks) {
  const int64_t end = tickCount() + ticks;
  for (int64_t left = ticks; left > 0; left = end - tickCount())
    if (wait(left, -1) == 1) return;
}

int Task::pollMessage() {
  int waiting = 0;
  if (pipeRead_ < 0 || ioctl(pipeRead_, FIONREAD, &waiting) < 0 || waiting <= 0) return 0;
  readMessage();
  return 1;
}

int Task::addHandler(EpollHandler* record, uint32_t events) {
  epoll_event event{};
  event.events = events;
  event.data.ptr = record;
  return epoll_ctl(epollFd_, EPOLL_CTL_ADD, record->fd, &event);
}

int Task::removeHandler(int fd) { return epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr); }

void Task::retireHandler(EpollHandler* record, void (*release)(void* owner)) {
  if (!record || !record->owner) return;
  if (record->fd >= 0) removeHandler(record->fd);
  void* owner = record->owner;
  record->owner = nullptr;
  if (dispatchDepth_ > 0) {
    retired_.push_back({owner, release});
    return;
  }
  if (release) release(owner);
}

void Task::releaseRetired() {
  // A release may retire further records; those are released at once (no batch runs).
  std::vector<Retired> due;
  due.swap(retired_);
  for (const Retired& r : due)
    if (r.release) r.release(r.owner);
}

int Task::onPipeEvent(EpollHandler* record, uint32_t) {
  if (!record->owner) return 0;
  return static_cast<int>(static_cast<Task*>(record->owner)->readMessage());
}

int Task::dispatchEvents(int timeoutMs) {
  epoll_event events[4];
  const int count = epoll_wait(epollFd_, events, 4, timeoutMs);
  if (count < 0) return -1;
  // A quit message ends the thread inside a callback: the forced unwind runs no code here, and
  // ~Task releases what was retired.
  ++dispatchDepth_;
  for (int i = 0; i < count; ++i) {
    auto* record = static_cast<EpollHandler*>(events[i].data.ptr);
    if (!record || !record->owner) continue;
    // The callback may free its record: keep the owner for the disarming below.
    void* owner = record->owner;
    if (record->callback(record, events[i].events) < 0) {
      for (int j = i + 1; j < count; ++j) {
        auto* later = static_cast<EpollHandler*>(events[j].data.ptr);
        if (later && later->owner == owner) later->owner = nullptr;
      }
    }
  }
  if (--dispatchDepth_ == 0 && !retired_.empty()) releaseRetired();
  return count;
}

Task* currentTask() { return threadTask; }

int currentTaskId() {
  const Task* task = currentTask();
  return task ? task->id() : -1;
}

const char* currentTaskName() {
  const Task* task = currentTask();
  return task ? task->name() : "NoTask";
}

void shiftTaskStartTimes(int64_t delta) {
  forEachTask([delta](Task& task) { task.startTick_.fetch_add(delta, std::memory_order_relaxed); });
}

int signalTasks(const char* name, int signal) {
  int signalled = 0;
  const Task* self = currentTask();
  forEachTask([&](Task& task) {
    if (&task == self || !task.started()) return;
    if (name && strcmp(task.name(), name) != 0) return;
    if (pthread_kill(task.thread_, signal) == 0) ++signalled;
  });
  return signalled;
}

int countTaskThreads() { return liveThreads.load(std::memory_order_acquire); }

int countTasks() {
  const bool locked = lockTaskTable();
  int count = 0;
  for (Task* task : taskTable)
    if (task) ++count;
  if (locked) unlockTaskTable();
  return count;
}

int sendToTaskById(int id, TaskMessage& message) {
  if (!lockTaskTable()) return -1;
  int result = -1;
  for (Task* task : taskTable) {
    if (task && task->id() == id) {
      result = task->post(message);
      break;
    }
  }
  unlockTaskTable();
  return result;
}

int sendToTaskByName(const char* name, TaskMessage& message) {
  int found = 0;
  forEachTask([&](Task& task) {
    if (strcmp(task.name(), name) == 0) {
      task.post(message);
      ++found;
    }
  });
  return found;
}

int broadcastMessage(TaskMessage& message) {
  int result = 0;
  forEachTask([&](Task& task) { result |= task.post(message); });
  return result;
}
