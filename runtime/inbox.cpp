#include "runtime/inbox.h"

#include <errno.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <mutex>
#include <new>
#include <vector>

#include "runtime/task.h"

namespace {

struct Inbox {
  Task* task = nullptr;
  int efd = -1;
  EpollHandler handler;             // {this inbox, onInboxEvent, efd}
  std::mutex lock;
  std::vector<InboxWork> items;     // guarded by lock
};

// One inbox per task at most. A plain array: it is never destroyed, so a task thread that
// outlives the end of main still finds it.
std::mutex registryLock;
Inbox* registry[kTaskSlots];       // guarded by registryLock

Inbox** findLocked(const Task* task) {
  for (Inbox*& inbox : registry)
    if (inbox && inbox->task == task) return &inbox;
  return nullptr;
}

void freeInbox(void* owner) {
  auto* inbox = static_cast<Inbox*>(owner);
  if (inbox->efd >= 0) close(inbox->efd);
  delete inbox;
}

int onInboxEvent(EpollHandler* record, uint32_t) {
  auto* inbox = static_cast<Inbox*>(record->owner);
  if (!inbox) return 0;
  uint64_t count;
  if (read(inbox->efd, &count, sizeof count) < 0 && errno != EAGAIN) return 0;
  std::vector<InboxWork> items;
  {
    std::lock_guard guard(inbox->lock);
    items.swap(inbox->items);
  }
  for (InboxWork& work : items) work(true);
  return 0;
}

}  // namespace

int openInbox(Task* task) {
  if (!task) return 0;
  {
    std::lock_guard guard(registryLock);
    if (findLocked(task)) return 1;
  }
  auto* inbox = new (std::nothrow) Inbox;
  if (!inbox) return 0;
  inbox->task = task;
  inbox->efd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  inbox->handler = {inbox, onInboxEvent, inbox->efd};
  if (inbox->efd < 0 || task->addHandler(&inbox->handler, EPOLLIN) != 0) {
    freeInbox(inbox);
    return 0;
  }
  {
    std::lock_guard guard(registryLock);
    for (Inbox*& slot : registry) {
      if (!slot) {
        slot = inbox;
        return 1;
      }
    }
  }
  task->retireHandler(&inbox->handler, freeInbox);  // every slot taken
  return 0;
}

void closeInbox(Task* task) {
  Inbox* inbox = nullptr;
  {
    std::lock_guard guard(registryLock);
    Inbox** slot = findLocked(task);
    if (!slot) return;
    inbox = *slot;
    *slot = nullptr;
  }
  // Nobody can post any more.
  std::vector<InboxWork> items;
  {
    std::lock_guard guard(inbox->lock);
    items.swap(inbox->items);
  }
  for (InboxWork& work : items) work(false);
  task->retireHandler(&inbox->handler, freeInbox);
}

bool postToInbox(Task* task, InboxWork work) {
  if (!work) return false;
  std::lock_guard guard(registryLock);
  Inbox** slot = findLocked(task);
  if (!slot) return false;
  Inbox* inbox = *slot;
  {
    std::lock_guard items(inbox->lock);
    inbox->items.push_back(std::move(work));
  }
  // The counter only wakes the owner; a full counter (EAGAIN) has woken it already. Once
  // queued the work runs or is discarded at close, so the post has succeeded either way.
  const uint64_t one = 1;
  (void)!write(inbox->efd, &one, sizeof one);
  return true;
}
