// The Notify task and its event ring, and the relay's event rules.
//
// Event sources (USB publication, power watch, SD card, supervision loop) queue events in a
// 16-slot ring; the Notify task turns them into notification mails and SNMP traps, sends the
// scheduled status mail, polls the mailbox for command mails and applies the parameter changes
// those commands make. The ring lives for the whole process, so a source never touches a task
// object that may be ending; whether events are taken is the registration flag.
//
// The daemon's lock order, with this module's mutexes in it: "Lock order" in DESIGN.md.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <vector>

#include "mail/mailclient.h"
#include "runtime/task.h"

// Notification event bits.
enum : uint32_t {
  kEventUsbClaimed = 0x100,
  kEventUsbReleased = 0x200,
  kEventUsbPlugged = 0x400,
  kEventUsbRemoved = 0x800,
  kEventStatusMail = 0x1000,
  kEventStart = 0x2000,
  kEventPowerSupply = 0x200000,
  kEventSdInserted = 0x400000,
  kEventSdRemoved = 0x800000,
  kEventSdMissing = 0x1000000,
  kEventSdUnusable = 0x2000000,
  kEventSdWriteProtected = 0x4000000,
  kEventLink = 0x8000000,
};
// Message-only bits of postNotifyMessage.
inline constexpr uint32_t kNotifyPollNow = 0x8000;
inline constexpr uint32_t kNotifySendTrapsNow = 0x10000;
// Event bits that go out as traps at once when their message arrives.
inline constexpr uint32_t kImmediateTrapBits = 0xff20f00;

inline constexpr int kRingSlots = 16;

// One slot of the event ring; texts are always NUL-terminated.
struct NotifyEvent {
  uint32_t bit = 0;
  int32_t argument = -1;  // -1 in an empty slot
  char text1[129] = "";
  char text2[129] = "";
  char text3[33] = "";
  char text4[65] = "";
};

// Queues an event when a Notify task has registered; returns 1 when queued, else 0. A NULL text
// is stored as "-?-"; the power-supply and link events store no texts.
int notifyPostEvent(uint32_t bit, int32_t argument, const char* text1 = nullptr,
                    const char* text2 = nullptr, const char* text3 = nullptr,
                    const char* text4 = nullptr);
// Posts {flags 0x10, word 2 = bits} to the Notify task; 1 when posted, 0 when none runs.
int postNotifyMessage(uint32_t bits);
// notifyPostEvent, then postNotifyMessage when it was queued: what every event source does.
int reportEvent(uint32_t bit, int32_t argument, const char* text1 = nullptr,
                const char* text2 = nullptr, const char* text3 = nullptr,
                const char* text4 = nullptr);

// Takes the ring lock; returns false (nothing locked) when no Notify task is registered. The
// mail and trap writers hold it while they read slots and clear their bits.
bool lockNotifyRing();
// Releases the ring lock taken by lockNotifyRing.
void unlockNotifyRing();
// The slot (0..15) under the ring lock.
NotifyEvent& notifyRingSlot(int slot);
// The pending-mail and pending-trap masks (bit i = slot i), under the ring lock.
uint32_t& notifyPendingMail();
uint32_t& notifyPendingTraps();

// Counters shown by the web pages.
struct NotifyCounters {
  std::atomic<int> mailsSent[2];
  std::atomic<int> mailsFailed[2];
  std::atomic<int> trapsSent[2];
  std::atomic<int> commandsDone;
  std::atomic<int> commandsRejected;
  std::atomic<int64_t> nextPollSecond;  // uptime second of the next mailbox poll
};
extern NotifyCounters notifyCounters;

class Notify;

// What the Notify task does through the mail composition, the trap sender and the SD card task.
// The daemon installs the mail and trap writers; an empty member skips that work (the events
// stay as the ring keeps them). pop3Session replaces the mail client's own poll (tests).
struct NotifyHooks {
  // Composes and sends the event mail for the event bits (subject keyword from the bits).
  int (*sendEventMail)(Notify& notify, uint32_t bits) = nullptr;
  // Sends the traps for the event bits (kEventStart: the start trap; else every pending slot).
  int (*sendTraps)(Notify& notify, uint32_t bits) = nullptr;
  // Handles one command mail whose headers have been read (Notify::processMail); without it every
  // polled mail is deleted unanswered.
  bool (*processMail)(Notify& notify, const MailListEntry& entry) = nullptr;
  // One POP3 session instead of MailClient::pop3Session.
  int (*pop3Session)(Notify& notify) = nullptr;
  // Takes the SD card state kept by the SD card task (setting it to 0), and reports a state
  // again, so an SD event from before the start gets its mail.
  int (*takeSdState)() = nullptr;
  void (*reportSdState)(int state) = nullptr;
  // The local time; localtime_r of time() when empty.
  std::tm (*localNow)() = nullptr;
};

// The mail client is the primary base: its sessions run in this task, and command mails reach
// the task through processMail.
class Notify : public MailClient, public Task {
 public:
  // trapsConfigured: the agent's configuration has at least one trap destination.
  Notify(bool trapsConfigured, const NotifyHooks& hooks);
  // Unregisters the ring: no event is queued once the task has ended.
  ~Notify() override;
  void run() override;
  uint32_t handleMessage(const TaskMessage& message) override;
  // Hands a command mail to the processMail hook.
  int processMail(const MailListEntry& entry) override;

  // Decides whether the mailbox and the notifications are configured, registers or unregisters
  // the ring, and sends the start trap and mail the first time; returns whether either is ready.
  bool checkMailConfig();
  // One step of the status-mail schedule (every 6 minutes): recomputes the schedule when asked
  // to, else sends the status mail inside the configured window.
  void statusSchedule();
  // Whether notifications are configured (mails or traps).
  bool notifyReady() const { return notifyReady_; }
  // Whether the agent's configuration names a trap destination.
  bool trapsConfigured() const { return trapsConfigured_; }
  // The local time through the hook (tests), else localtime_r of time().
  std::tm localNow() const;

 private:
  void waitSeconds(int seconds);
  bool pollDue() const;

  NotifyHooks hooks_;
  bool trapsConfigured_;
  std::atomic<bool> recompute_{true};
  // Clear at first, so that nothing ends the start wait early; the first pass reads the mail
  // configuration after it anyway.
  std::atomic<bool> networkChanged_{false};
  int minute_ = 0;
  int hour_ = 0;
  int dayIndex_ = 0;
  bool notifyReady_ = false;
  bool startSent_ = false;
};

// The relay: one bit per relay event code that has occurred (relay_eves), the rules of the
// modes "fix", "stat" and event mode, and the time of each code's last occurrence.
struct RelayEventRow {
  uint32_t code;
  int64_t time;  // seconds since 1970 (clock set to 2016 or later), else seconds of uptime
  const char* label;
};

// Applies the relay rules to an event code; returns the new relay event word (0 without the
// relay feature or in mode "fix").
uint32_t relayOnEvent(uint32_t code);
// Subscribes the relay to changes of its mode (relay_ctrl), relay_on and its rule settings
// (relay_stat_*, relay_eve_*) on the process-wide table; start-up calls it once, a second call
// replaces the subscriptions.
void startRelay();
// Ends the subscriptions of startRelay.
void stopRelay();
// What mode "fix" sets the relay to: 1 when relay_on is on, 0 when off; -1 in any other mode.
int relayFixedOutput();
// Whether the model has the relay and it is in event mode (the power-supply events switch it).
bool relayInEventMode();
// Sets the relay output (the GPIO device's relay line); set once by main.
void setRelayOutputHook(void (*setRelay)(int on));
// Switches the output again to what the rules last switched it to (nothing when they never
// did): the front panel calls it once its device is ready, for switches that came before.
void applyRequestedRelayOutput();
// Forgets the recorded events (relay_eves 0, when its limits allow) and switches the relay
// output off: the relay page's clear action.
void clearRelayEvents();
// A copy of the 18 rows of the relay event table.
std::vector<RelayEventRow> relayEventRows();
// The relay event code of a USB event on a port: port 1 has its own codes, every other port
// shares the port-2 codes. base is the port-1 code (0x1000 connected, 0x2000 disconnected,
// 0x4000 activated, 0x8000 deactivated).
inline uint32_t relayUsbCode(uint32_t base, int port) { return port == 1 ? base : base << 4; }
