// Task inboxes: how another thread hands work to a task. The poster queues a closure; the
// task's own thread runs it from its epoll set (an eventfd record), inside dispatchEvents.
//
// Lock rules: the registry mutex (which task has an open inbox) is taken before an inbox's
// item mutex, never the other way round. A post holds the registry mutex from the look-up until
// its eventfd write, so an inbox is never freed under a poster. No work ever runs under either
// mutex: the owner takes the queue out under the item mutex, then runs it unlocked, so work may
// post again (to any task, its own included).
//
// The daemon's lock order, with this module's mutexes in it: "Lock order" in DESIGN.md.
#pragma once

#include <functional>

class Task;

// Work for a task's thread. Called with live = true on that thread; called once with
// live = false instead, on the closing thread, when the inbox closes before the work ran, so
// that it can free what it carries.
using InboxWork = std::function<void(bool live)>;

// Opens the task's inbox (an eventfd record in its epoll set). Call on the task's thread or
// before it starts. Returns 1, also when it is open already, or 0 when it could not be made.
[[nodiscard]] int openInbox(Task* task);
// Closes the task's inbox: posts fail from now on, the work still queued is called with
// live = false, and the eventfd record is retired. Owner thread (its destructors included);
// nothing happens when the task has no open inbox. ~Task closes it as well.
void closeInbox(Task* task);
// Queues work for the task's thread; true when queued, false when the task has no open inbox
// (the work is then dropped uncalled: the caller frees what it wanted to hand over).
[[nodiscard]] bool postToInbox(Task* task, InboxWork work);
