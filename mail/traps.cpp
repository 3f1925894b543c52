#include "mail/traps.h"

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "mail/notify.h"
#include "params/table.h"
#include "runtime/syslog.h"
#include "snmp/snmp.h"
#include "usbsrv/usbtable.h"

namespace {

// The event branch of the trap varbinds: .1.3.6.1.4.1.32473.2.51.<n>.
constexpr oid kEventBranch[] = {1, 3, 6, 1, 4, 1, 32473, 2, 51, 0};
constexpr size_t kEventBranchLength = sizeof kEventBranch / sizeof kEventBranch[0];

// Events whose bit has none of these set are USB device events and carry the device texts.
constexpr uint32_t kNoDeviceTexts = 0xfe00000;
// Ticks a pass waits with link traps on, so that the link settles before the trap leaves.
constexpr int64_t kLinkSettleTicks = 50;
// The generic trap numbers of the start trap and the enterprise-specific number of the events.
constexpr int kColdStart = 0;
constexpr int kWarmStart = 1;
constexpr int kEnterpriseSpecific = 6;
constexpr int kEventSpecific = 51;

struct EventKind {
  uint32_t bit;
  int code;
  const char* text;
};

constexpr EventKind kEventKinds[] = {
    {kEventUsbClaimed, 5, "device connected: "},
    {kEventUsbReleased, 6, "device disconnected"},
    {kEventUsbPlugged, 3, "device attached"},
    {kEventUsbRemoved, 4, "device detached"},
    {kEventPowerSupply, 11, "power supply event"},
    {kEventSdInserted, 12, " SDCard is plugged in"},
    {kEventSdRemoved, 13, " SDCard is plugged out"},
    {kEventSdMissing, 14, " SDCard is missing"},
    {kEventSdUnusable, 15, " SDCard is unusable"},
    {kEventSdWriteProtected, 16, " SDCard is write protected"},
    {kEventLink, 17, "network link event"},
};
constexpr EventKind kUnknownEvent{0, 1, "device unknown event"};

const EventKind& kindOf(uint32_t bit) {
  for (const EventKind& kind : kEventKinds)
    if (kind.bit == bit) return kind;
  return kUnknownEvent;
}

// The client address of the record attached on the port ("%03d.%03d.%03d.%03d"), or empty. The
// event names a front-panel port, the table is indexed by record: the record is looked up.
void clientAddressOfPort(int port, char* out, int size) {
  out[0] = '\0';
  if (port <= 0) return;
  for (int index = 0; index < portRecordCount(); ++index) {
    UsbPortSnapshot snapshot;
    if (!copyPortRec(index, &snapshot)) continue;
    if (snapshot.state != kPortAttached || snapshot.dev.port != port) continue;
    if (getUsbPortInfo(index, 4, out, size) < 0) out[0] = '\0';
    return;
  }
}

void addVariable(variable_list** list, int item, u_char type, const void* value, size_t length) {
  oid name[kEventBranchLength];
  memcpy(name, kEventBranch, sizeof name);
  name[kEventBranchLength - 1] = static_cast<oid>(item);
  snmp_varlist_add_variable(list, name, kEventBranchLength, type,
                            static_cast<const u_char*>(value), length);
}

void addInteger(variable_list** list, int item, long value) {
  addVariable(list, item, ASN_INTEGER, &value, sizeof value);
}

void addString(variable_list** list, int item, const char* text) {
  addVariable(list, item, ASN_OCTET_STR, text, strnlen(text, 256));
}

// Adds count to both trap counters; a counter holding -1 (no destination in that slot) stays so,
// also when a configuration rewrite sets it while the count is added.
void countTraps(int count) {
  if (count <= 0) return;
  for (std::atomic<int>& counter : notifyCounters.trapsSent) {
    int value = counter.load();
    while (value != -1 && !counter.compare_exchange_weak(value, value + count)) {
    }
  }
}

// Whether the agent library can take a trap now.
bool libraryUp() {
  std::lock_guard library(snmpLibraryMutex());
  return snmpLibraryUp();
}

// Sends one event trap with the varbinds of the slot copy; whether it was handed to the library.
bool sendEventTrap(const NotifyEvent& event) {
  std::lock_guard library(snmpLibraryMutex());
  if (!snmpLibraryUp()) return false;
  variable_list* varbinds = trapVarbinds(event);
  send_trap_vars(kEnterpriseSpecific, kEventSpecific, varbinds);
  snmp_free_varbind(varbinds);
  return true;
}

bool sendStartTrap() {
  const int specific = static_cast<int>(paramTable().intOr("life", 0));
  const int generic = sysLogRunInfo().kickOff > 0 ? kWarmStart : kColdStart;
  std::lock_guard library(snmpLibraryMutex());
  if (!snmpLibraryUp()) return false;
  send_easy_trap(generic, specific);
  return true;
}

// The event bits whose traps are switched off.
uint32_t suppressedBits() {
  const ParamTable& table = paramTable();
  uint32_t mask = 0;
  if (!table.isOn("trapdev")) mask |= kEventUsbPlugged | kEventUsbRemoved;
  if (!table.isOn("trapact")) mask |= kEventUsbClaimed | kEventUsbReleased;
  if (!table.isOn("trap_pwr")) mask |= kEventPowerSupply;
  if (!table.isOn("trap_sdunusable"))
    mask |= kEventSdMissing | kEventSdUnusable | kEventSdWriteProtected;
  if (!table.isOn("trap_sdinout")) mask |= kEventSdInserted | kEventSdRemoved;
  if (!table.isOn("trap_lnk")) mask |= kEventLink;
  return mask;
}

// Set while this thread's pass waits for the link to settle. Messages served in that wait call
// sendTraps again; such a call leaves the slots to the waiting pass, which sends every pending
// slot after its wait, so a stream of events cannot nest waits without end.
thread_local bool passWaiting = false;

// Takes the first pending, unsuppressed slot from `from` on: copies it and clears its pending
// bit under the ring lock. The slot's index, kRingSlots when none is left, -1 when the ring lock
// could not be had.
int takePendingSlot(int from, uint32_t suppressed, NotifyEvent* copy) {
  if (!lockNotifyRing()) return -1;
  int slot = from;
  const uint32_t pending = notifyPendingTraps();
  for (; slot < kRingSlots; ++slot) {
    const NotifyEvent& event = notifyRingSlot(slot);
    if (!(pending & (1u << slot)) || (event.bit & suppressed)) continue;
    *copy = event;
    notifyPendingTraps() &= ~(1u << slot);
    break;
  }
  unlockNotifyRing();
  return slot;
}

}  // namespace

variable_list* trapVarbinds(const NotifyEvent& event) {
  const EventKind& kind = kindOf(event.bit);
  variable_list* list = nullptr;
  addInteger(&list, 1, kind.code);
  addInteger(&list, 2, event.argument);
  if (event.bit == kEventUsbClaimed) {
    char address[kUsbTextSize];
    clientAddressOfPort(event.argument, address, sizeof address);
    char text[sizeof address + 32];
    snprintf(text, sizeof text, "%s%s", kind.text, address);
    addString(&list, 3, text);
  } else {
    addString(&list, 3, kind.text);
  }
  if (!(event.bit & kNoDeviceTexts)) {
    addString(&list, 4, event.text1);
    addString(&list, 6, event.text2);
    addString(&list, 8, event.text3);
  }
  return list;
}

int sendTraps(Notify& notify, uint32_t bits) {
  if (!notify.trapsConfigured()) {
    if (!lockNotifyRing()) return 0;
    notifyPendingTraps() = 0;
    unlockNotifyRing();
    return 0;
  }
  if (bits & kEventStart) {
    if (paramTable().isOn("trappup") && sendStartTrap()) countTraps(1);
    return 1;
  }
  if (passWaiting) return 1;
  const uint32_t suppressed = suppressedBits();
  if (!(suppressed & kEventLink)) {
    struct WaitMark {
      WaitMark() { passWaiting = true; }
      ~WaitMark() { passWaiting = false; }  // also when a quit ends the thread in the wait
    } mark;
    // A served message may end a wait early (a network change does): the whole time is waited.
    notify.waitOut(kLinkSettleTicks);
  }
  // Slots stay pending while the library is down; they leave with a pass once it is up.
  if (!libraryUp()) return 0;
  int sent = 0;
  NotifyEvent copy;
  for (int slot = takePendingSlot(0, suppressed, &copy); slot < kRingSlots;
       slot = takePendingSlot(slot + 1, suppressed, &copy)) {
    if (slot < 0) {
      countTraps(sent);
      return 0;
    }
    if (sendEventTrap(copy)) ++sent;
  }
  countTraps(sent);
  return 1;
}
