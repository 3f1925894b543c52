// Tasks: every thread of the daemon but the initial one is a Task with a message pipe and an
// epoll set, entered in a 64-slot table under TLOCK. Tasks talk through 16-byte messages; work
// that carries more goes through a task's inbox (runtime/inbox.h).
//
// The daemon's lock order, with this module's mutexes in it: "Lock order" in DESIGN.md.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <vector>

// Message flags.
enum : uint32_t {
  kMsgQuit = 0x2,             // the receiving thread ends inside its wait
  kMsgNotify = 0x10,          // a notification event was queued; word 2 holds its bits
  kMsgAddressChanged = 0x1000,// an interface's IPv4 address was replaced: re-open sockets
  kMsgNetChanged = 0x4000,    // the network configuration changed
  kMsgWlanUp = 0x8000,        // the WLAN link came up
  kMsgEndsWait = 0xC010,      // handler results with any of these bits end Task::wait with 2
};

// One message as written into a task's pipe: receiver id, flags, two parameter words.
struct TaskMessage {
  int32_t id = 0;
  uint32_t flags = 0;
  uint32_t param1 = 0;
  uint32_t param2 = 0;
};
static_assert(sizeof(TaskMessage) == 16);

// A record registered with a task's epoll set; the event's data pointer is the record itself.
// An owner of nullptr disarms the record: dispatch skips it.
struct EpollHandler {
  void* owner = nullptr;
  int (*callback)(EpollHandler* record, uint32_t events) = nullptr;
  int fd = -1;
};

inline constexpr int kTaskSlots = 64;
inline constexpr int kDefaultStack = 20480;

class Task {
 public:
  // Constructs the task and enters it in the first free table slot; it does not run yet.
  // A task without pipe or epoll set ends the process with exit(-1).
  explicit Task(const char* name);
  // Removes the task from the table and closes its descriptors. Runs in the task's own thread
  // (through the thread key) once the task has started.
  virtual ~Task();
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  // Creates the thread with at least minStack bytes of stack; returns the new id, or -1 (id -1).
  int start(int minStack = kDefaultStack, bool joinable = false);

  // The thread body.
  virtual void run() = 0;
  // Ends the calling thread (pthread_exit: a forced unwind runs the destructors of its frames).
  [[noreturn]] virtual void exit();
  // Serves one message; returns the result word (by default the flags unchanged).
  virtual uint32_t handleMessage(const TaskMessage& message);
  // Writes the message into the pipe (word 0 := this task's id); 0 on success, -1 when the
  // write failed or the pipe is full. Not virtual: senders reach a task through the table while
  // its derived parts may still be under construction, which a virtual call would race with.
  int post(TaskMessage& message);

  // Reads and serves one message; returns 0 when none is waiting. A short read or a quit
  // message ends the thread.
  uint32_t readMessage();
  // Waits up to ticks (0 poll, <0 forever) for a message or the extra descriptor (>0).
  // Returns 0 on a failed wait (EINTR included), 1 on timeout, 2 when a served message's result
  // has a bit of 0xC010, 3 when the extra descriptor is readable.
  int wait(int64_t ticks, int extraFd);
  // Waits the whole ticks, serving messages meanwhile: a message that ends a wait early does not
  // shorten it, a quit message ends the thread inside it.
  void waitOut(int64_t ticks);
  // Serves one waiting message if any; returns 1 when one was served, else 0.
  int pollMessage();

  // epoll_ctl ADD of the record's fd with the record as data; returns the epoll_ctl result.
  int addHandler(EpollHandler* record, uint32_t events);
  // epoll_ctl DEL of the fd. Only for a record that the running batch cannot hold (outside
  // dispatchEvents, or the caller's own record before it returns); else use retireHandler.
  int removeHandler(int fd);
  // The retire rule of the dispatch loop. A record taken out of use while a dispatchEvents batch
  // runs (by its own callback or by another callback of the same batch) may still stand in that
  // batch's later events, and the memory of a freed record could be reused for a new one. So a
  // record is retired, never freed, while a batch may hold it: retireHandler removes its fd
  // from the epoll set (unless fd < 0: a descriptor already closed has left the set by itself;
  // its number may be in use again), disarms it (owner := nullptr, so the rest of the batch
  // skips it) and calls release with its former owner once the running batch has ended, or at
  // once when no batch runs. Records still pending are released in ~Task. A record already
  // disarmed is left alone; release may be null. Owner thread only.
  void retireHandler(EpollHandler* record, void (*release)(void* owner));
  // One epoll wait of at most timeoutMs (-1 forever) and dispatch of up to 4 events; returns
  // the event count, -1 when the wait failed.
  int dispatchEvents(int timeoutMs);
  // Callback of the task's own pipe record.
  static int onPipeEvent(EpollHandler* record, uint32_t events);

  int id() const { return id_.load(std::memory_order_relaxed); }
  const char* name() const { return name_; }
  int64_t startTick() const { return startTick_.load(std::memory_order_relaxed); }
  uint32_t stackSize() const { return stackSize_; }
  pid_t pid() const { return pid_; }
  pid_t ppid() const { return ppid_; }
  pthread_t threadSelf() const { return threadSelf_; }
  int pipeReadFd() const { return pipeRead_; }
  // Whether the thread was created (a failed or missing start leaves it false).
  bool started() const { return started_.load(std::memory_order_acquire); }
  // Whether construction found a free table slot. A task without one gets no message by id or
  // broadcast (not even the quit); its creator drops it. Read before start or on its own thread.
  bool inTable() const { return slot_ >= 0; }

 private:
  friend void shiftTaskStartTimes(int64_t delta);
  friend int signalTasks(const char* name, int signal);
  friend void* taskThreadEntry(void* argument);
  friend void taskKeyDestructor(void* value);

  // Clears the task's table slot, if it has one.
  void leaveTable();
  // Calls the release functions of the retired records (owner thread, outside any batch).
  void releaseRetired();

  // A retired record's former owner and its release function.
  struct Retired {
    void* owner;
    void (*release)(void* owner);
  };

  uint32_t stackSize_ = 0;
  std::atomic<int64_t> startTick_{0};
  pthread_t threadSelf_{};
  pid_t pid_ = 0;
  pid_t ppid_ = 0;
  std::atomic<int> id_{0};
  pthread_t thread_{};
  std::atomic<bool> started_{false};
  const char* name_;
  int epollFd_ = -1;
  pthread_mutex_t postLock_;
  int pipeRead_ = -1;
  int pipeWrite_ = -1;
  EpollHandler pipeHandler_;
  int slot_ = -1;
  void* altStack_ = nullptr;
  int64_t lastFullReport_ = -1000;
  int dispatchDepth_ = 0;           // running dispatchEvents batches (owner thread only)
  std::vector<Retired> retired_;    // waiting for the batch to end (owner thread only)
};

// TLOCK, the recursive mutex of the task table. lockTaskTable returns 1, or 0 after reporting.
int lockTaskTable();
void unlockTaskTable();
// Destroys TLOCK at the very end of the process; only when no task is left.
void destroyTaskTableLock();

// The calling thread's task, nullptr in the initial thread and in threads that are no tasks.
Task* currentTask();
// Its id (-1 without a task) and name ("NoTask" without a task).
int currentTaskId();
const char* currentTaskName();

// Adds delta ticks to the start tick of every task in the table.
void shiftTaskStartTimes(int64_t delta);
// Sends the signal to every started task in the table but the caller's own; only to tasks of
// the given name when name is not nullptr. Returns the number of tasks signalled.
int signalTasks(const char* name, int signal);
// Number of occupied table slots (reported and counted even when TLOCK fails).
int countTasks();
// Number of task threads started and not yet finished. A task leaves the table before its
// destructors run, so this also counts tasks that are still destroying themselves (and may still
// use shared state such as the parameters).
int countTaskThreads();
// Visits every task in the table under TLOCK.
template <typename F>
void forEachTask(F&& visit);

// Posts to the first task with the id; returns the post result, -1 when there is none.
int sendToTaskById(int id, TaskMessage& message);
// Posts to every task with the name; returns the number of tasks found.
int sendToTaskByName(const char* name, TaskMessage& message);
// Posts to every task, the caller's own included; returns the OR of the post results.
int broadcastMessage(TaskMessage& message);

namespace task_detail {
Task* slotAt(int index);
}

template <typename F>
void forEachTask(F&& visit) {
  if (!lockTaskTable()) return;
  for (int i = 0; i < kTaskSlots; ++i)
    if (Task* t = task_detail::slotAt(i)) visit(*t);
  unlockTaskTable();
}
