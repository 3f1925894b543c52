/*
 * Runs the Notify task and owns the process-wide event ring that event sources write into.
 * reportEvent queues an event under the ring lock, but only while a Notify is registered, then
 * wakes the task by message. The task loop polls the mailbox, applies parameter changes, waits,
 * and then sends one event mail for all pending slots and the scheduled status mail. Registration
 * is set by checkMailConfig and cleared by the destructor or a restart, always under the ring
 * lock, so no event is queued half-way through a change.
 */
#include "mail/notify.h"

#include <cstring>
#include <mutex>

#include "params/param.h"
#include "params/product.h"
#include "params/table.h"
#include "runtime/random.h"
#include "runtime/shutdown.h"
#include "runtime/tick.h"

NotifyCounters notifyCounters;

namespace {

// ---- The event ring ---------------------------------------------------------------------------

struct EventRing {
  std::mutex lock;
  // Each bit of pendingMail and pendingTraps stands for one slot: bit i is slot i. The mail and
  // the trap side each clear their own mask.
  NotifyEvent slots[kRingSlots];  // guarded by lock
  int index = 0;                  // next slot to write
  uint32_t pendingMail = 0;
  uint32_t pendingTraps = 0;
};

EventRing ring;
std::atomic<bool> registered{false};
// Holds the id of the one running Notify, or -1 when none runs; run claims it by compare-exchange.
std::atomic<int> notifyTaskId{-1};

void storeText(char* field, size_t size, const char* text) {
  // snprintf cuts an over-long text to the field size, and a NULL text is stored as "-?-".
  snprintf(field, size, "%s", text ? text : "-?-");
}

// The running Notify task's id while it runs; -1 otherwise.
void setNotifyTaskId(int id) { notifyTaskId.store(id); }


bool paramFilled(const char* name) { return !paramTable().textOf(name).empty(); }

}  // namespace

int notifyPostEvent(uint32_t bit, int32_t argument, const char* text1, const char* text2,
                    const char* text3, const char* text4) {
  // The lock is taken before the flag is read, so an unregistration made under the same lock can't
  // pass between the check and the write.
  std::lock_guard guard(ring.lock);
  if (!registered.load()) return 0;
  // When all 16 slots are pending, the oldest slot is overwritten and its bits are set again. For
  // example, index 15 writes slot 15, sets bit 0x8000 and wraps index to 0.
  const int slot = ring.index;
  NotifyEvent& event = ring.slots[slot];
  event.bit = bit;
  event.argument = argument;
  if (bit != kEventPowerSupply && bit != kEventLink) {
    storeText(event.text1, sizeof event.text1, text1);
    storeText(event.text2, sizeof event.text2, text2);
    storeText(event.text3, sizeof event.text3, text3);
    storeText(event.text4, sizeof event.text4, text4);
  }
  ring.pendingMail |= 1u << slot;
  ring.pendingTraps |= 1u << slot;
  ring.index = (slot + 1) % kRingSlots;
  return 1;
}

int postNotifyMessage(uint32_t bits) {
  const int id = notifyTaskId.load();
  if (id < 0) return 0;
  TaskMessage message{0, kMsgNotify, bits, 0};
  // Returns 1 only when sendToTaskById reports 0.
  return sendToTaskById(id, message) == 0 ? 1 : 0;
}

int reportEvent(uint32_t bit, int32_t argument, const char* text1, const char* text2,
                const char* text3, const char* text4) {
  if (!notifyPostEvent(bit, argument, text1, text2, text3, text4)) return 0;
  // The message is sent only when the event was queued, so an unregistered ring never wakes the
  // task.
  postNotifyMessage(bit);
  return 1;
}

// On true the caller holds the lock and must release it with unlockNotifyRing. On false nothing is
// held.
bool lockNotifyRing() {
  ring.lock.lock();
  if (registered.load()) return true;
  ring.lock.unlock();
  return false;
}

void unlockNotifyRing() { ring.lock.unlock(); }

// Any non-negative slot wraps, so 17 gives slot 1.
NotifyEvent& notifyRingSlot(int slot) { return ring.slots[slot % kRingSlots]; }
uint32_t& notifyPendingMail() { return ring.pendingMail; }
uint32_t& notifyPendingTraps() { return ring.pendingTraps; }

// ---- The Notify task --------------------------------------------------------------------------

Notify::Notify(bool trapsConfigured, const NotifyHooks& hooks)
    : MailClient(this), Task("Notify"), hooks_(hooks), trapsConfigured_(trapsConfigured) {
  // Empties the ring but leaves registration alone; only checkMailConfig sets it.
  std::lock_guard guard(ring.lock);
  for (NotifyEvent& event : ring.slots) event = NotifyEvent{};
  ring.index = 0;
  ring.pendingMail = ring.pendingTraps = 0;
}

Notify::~Notify() {
  // The running Notify (or one that never ran) takes the registration with it; a second Notify
  // that ended at once leaves the first one's alone.
  int self = id();
  // An id of 0 or less takes the registration with it. Otherwise the flag is cleared only when
  // this task still holds notifyTaskId. A second Notify that exited in run never held it, so it
  // leaves the first one's registration.
  if (self <= 0 || notifyTaskId.compare_exchange_strong(self, -1)) {
    std::lock_guard guard(ring.lock);
    registered.store(false);
  }
}

uint32_t Notify::handleMessage(const TaskMessage& message) {
  if (message.flags & kMsgNotify) {
    const uint32_t bits = message.param1;
    // Setting the poll second to now makes pollDue true within a second, which ends waitSeconds
    // early and lets the loop poll.
    if (bits == kNotifyPollNow) {
      notifyCounters.nextPollSecond.store(tickCount() / 100);
    } else if (bits & kImmediateTrapBits) {
      if (hooks_.sendTraps) hooks_.sendTraps(*this, bits & kImmediateTrapBits);
    } else if ((bits & kNotifySendTrapsNow) && !(bits & (kEventStatusMail | kEventStart))) {
      if (hooks_.sendTraps) hooks_.sendTraps(*this, kNotifySendTrapsNow);
    }
  }
  if (message.flags & kMsgNetChanged) networkChanged_.store(true);
  // kMsgNotify is removed from the returned flags; the other flags are passed on.
  return message.flags & ~kMsgNotify;
}

bool Notify::checkMailConfig() {
  const bool mailIn =
      paramTable().isOn("pop3") && paramFilled("pop3_srv") && paramFilled("pop3_usr") && paramFilled("pop3_pwd");
  bool notify = trapsConfigured_;
  for (const char* slot : {"1", "2"}) {
    // Stops at the first mailto slot that is filled and has any of the four notification kinds on.
    if (notify) break;
    const std::string to = std::string("mailto_") + slot;
    if (!paramFilled(to.c_str())) continue;
    for (const char* kind : {"noti_dev_", "noti_act_", "noti_stat_", "noti_pup_"})
      notify = notify || paramTable().isOn((std::string(kind) + slot).c_str());
  }
  notifyReady_ = notify;
  {
    std::lock_guard guard(ring.lock);
    // A Notify with only the mailbox configured still registers, so command mails are polled even
    // when no notification is configured.
    registered.store(notify || mailIn);
  }
  // The start trap and mail go out only once for each Notify object.
  if ((notify || mailIn) && !startSent_) {
    startSent_ = true;
    if (hooks_.sendTraps) hooks_.sendTraps(*this, kEventStart);
    if (hooks_.sendEventMail) hooks_.sendEventMail(*this, kEventStart);
  }
  return notify || mailIn;
}

void Notify::statusSchedule() {
  if (recompute_.exchange(false)) {
    // The minute setting counts tens of minutes: notistat_tm 3 gives a window from minute 30 to
    // minute 39.
    minute_ = 10 * paramTable().intOr("notistat_tm", 0);
    hour_ = paramTable().intOr("notistat_h", 0);
    if (const P3List* day = paramTable().findList("notistat_d")) {
      // Indexed like tm_wday, then 7 for every day: the catalogue's keys.
      static constexpr const char* kDays[] = {"su", "mo", "tu", "we", "th", "fr", "sa", "al"};
      const std::string key = day->currentKey() ? day->currentKey() : "";
      for (int i = 0; i < 8; ++i) {
        // When no day key matches, dayIndex_ keeps its earlier value.
        if (key.find(kDays[i]) != std::string::npos) {
          dayIndex_ = i;
          break;
        }
      }
    }
    return;
  }
  const std::tm local = localNow();
  // A year before 2010 is taken to mean the clock is not set, so no mail is sent.
  if (local.tm_year + 1900 < 2010) return;
  if (dayIndex_ != 7 && dayIndex_ != local.tm_wday) return;
  if (local.tm_hour != hour_ || local.tm_min < minute_ || local.tm_min > minute_ + 9) return;
  if (hooks_.sendEventMail) hooks_.sendEventMail(*this, kEventStatusMail);
  // Calls come 6 minutes apart, so a 10-minute window can hold two of them. Setting recompute_
  // makes the next call recompute instead of sending a second mail.
  recompute_.store(true);
}

std::tm Notify::localNow() const {
  if (hooks_.localNow) return hooks_.localNow();
  std::tm local{};
  const std::time_t now = std::time(nullptr);
  localtime_r(&now, &local);
  return local;
}

bool Notify::pollDue() const {
  const int64_t next = notifyCounters.nextPollSecond.load();
  // A value of 0 means no poll is scheduled yet, so it never ends a wait.
  return next > 0 && next < tickCount() / 100;
}

void Notify::waitSeconds(int seconds) {
  const int64_t deadline = tickCount() + 100 * static_cast<int64_t>(seconds);
  for (int64_t now = tickCount(); now < deadline; now = tickCount()) {
    if (networkChanged_.load() || pollDue()) return;
    // At most a second at a time, so that a poll-now request is seen within a second.
    wait(deadline - now < 100 ? deadline - now : 100, -1);
  }
}

void Notify::run() {
  for (auto& counter : notifyCounters.mailsSent) counter = 0;
  for (auto& counter : notifyCounters.mailsFailed) counter = 0;
  int expected = -1;
  // If another Notify already holds the id, this task exits.
  if (!notifyTaskId.compare_exchange_strong(expected, id())) exit();  // only one Notify runs
  newTan(nullptr);
  waitSeconds(15);
  {
    std::lock_guard guard(ring.lock);
    // Clears the masks, so events queued before this point get no mail or trap.
    ring.pendingMail = ring.pendingTraps = 0;
  }
  networkChanged_.store(false);
  int64_t nextStatusCheck = checkMailConfig() ? tickCount() : INT64_MIN;
  if ((swFeatures() & kFeatureSdSlot) && hooks_.takeSdState && hooks_.reportSdState)
    hooks_.reportSdState(hooks_.takeSdState());

  for (;;) {
    if (tickCount() / 100 >= notifyCounters.nextPollSecond.load()) {
      if (hooks_.pop3Session) {
        hooks_.pop3Session(*this);
      } else {
        pop3Session();
      }
      // Rounds the uptime to the nearest second and adds pop3_poll minutes; the default of 15
      // gives 900 seconds.
      notifyCounters.nextPollSecond.store((tickCount() + 50) / 100 + 60 * paramTable().intOr("pop3_poll", 15));
    }
    if (takeApplyBits() != 0) {
      const int result = paramTable().resetModified();
      if (result & kActionSave) paramTable().save();
      // Before exiting, the task unregisters and gives up its id, so no later event is queued for
      // a task that has gone.
      if (result & kActionRestart) {
        requestShutdown(1);
        {
          std::lock_guard guard(ring.lock);
          registered.store(false);
        }
        setNotifyTaskId(-1);
        closeSessions();
        exit();
      }
      if (result & kActionReinit) {
        TaskMessage changed{0, kMsgNetChanged, 0, 0};
        broadcastMessage(changed);
      }
    }
    waitSeconds(30);
    if (networkChanged_.exchange(false)) {
      // Changed schedule parameters take effect at once, not after one more status mail.
      recompute_.store(true);
      if (checkMailConfig()) nextStatusCheck = tickCount();
    }
    uint32_t snapshot = 0;
    uint32_t bits = 0;
    if (notifyReady_) {
      std::lock_guard guard(ring.lock);
      snapshot = ring.pendingMail;
      for (int slot = 0; slot < kRingSlots; ++slot)
        if (snapshot & (1u << slot)) bits |= ring.slots[slot].bit;
    }
    if (snapshot) {
      if (hooks_.sendEventMail) hooks_.sendEventMail(*this, bits);
      // Only what was sent: events queued during the send wait for the next pass.
      std::lock_guard guard(ring.lock);
      ring.pendingMail &= ~snapshot;
    }
    if (notifyReady_ && tickCount() >= nextStatusCheck) {
      statusSchedule();
      // At 100 ticks a second, 36000 ticks is 6 minutes.
      nextStatusCheck = tickCount() + 36000;
    }
  }
}

int Notify::processMail(const MailListEntry& entry) {
  // Without the hook, 0 is returned.
  return hooks_.processMail && hooks_.processMail(*this, entry) ? 1 : 0;
}
