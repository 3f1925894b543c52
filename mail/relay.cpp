// The relay's rules (modes "fix", "stat" and event mode): what an event and what a change of the
// relay's settings switch, and the relay event table.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "mail/notify.h"
#include "params/param.h"
#include "params/product.h"
#include "params/table.h"
#include "runtime/tick.h"

namespace {

// A rule: the list parameter and the key it must hold. A USB rule (port "1" or "2") also
// matches the key "any".
struct RelayRule {
  const char* param = nullptr;  // nullptr: no rule
  const char* key = nullptr;
  bool usb = false;
};

struct RelayCode {
  uint32_t code;
  const char* label;
  RelayRule event;     // event mode
  RelayRule own;       // status mode: switches on
  RelayRule opposite;  // status mode: switches off
  uint32_t oppositeCode;
};

constexpr RelayRule usbRule(const char* param, const char* port) { return {param, port, true}; }

constexpr RelayCode kCodes[] = {
    {0x1, "Restart", {"relay_eve_start", "warm"}, {}, {}, 0},
    {0x2, "Network connection interrupted", {"relay_eve_net", "netoff"},
     {"relay_stat_net", "netoff"}, {"relay_stat_net", "neton"}, 0x4},
    {0x4, "Network connection established", {"relay_eve_net", "neton"},
     {"relay_stat_net", "neton"}, {"relay_stat_net", "netoff"}, 0x2},
    {0x10, "Power supply 1 established", {"relay_eve_1pwr", "pwron"}, {}, {}, 0},
    {0x20, "Power supply 2 established", {"relay_eve_2pwr", "pwron"}, {}, {}, 0},
    {0x40, "Power supply 1 interrupted", {"relay_eve_1pwr", "pwroff"}, {}, {}, 0},
    {0x80, "Power supply 2 interrupted", {"relay_eve_2pwr", "pwroff"}, {}, {}, 0},
    {0x100, "SD card connected", {"relay_eve_sd", "sdin"}, {}, {}, 0},
    {0x200, "SD card disconnected", {"relay_eve_sd", "sdout"}, {}, {}, 0},
    {0x400, "SD card cannot be used", {"relay_eve_sd", "sderr"}, {}, {}, 0},
    {0x1000, "USB device connected (port 1)", usbRule("relay_eve_ucon", "1"),
     usbRule("relay_stat_ucon", "1"), usbRule("relay_stat_udis", "1"), 0x2000},
    {0x2000, "USB device disconnected (port 1)", usbRule("relay_eve_udis", "1"),
     usbRule("relay_stat_udis", "1"), usbRule("relay_stat_ucon", "1"), 0x1000},
    {0x4000, "USB device activated (port 1)", usbRule("relay_eve_uact", "1"),
     usbRule("relay_stat_uact", "1"), usbRule("relay_stat_udea", "1"), 0x8000},
    {0x8000, "USB device deactivated (port 1)", usbRule("relay_eve_udea", "1"),
     usbRule("relay_stat_udea", "1"), usbRule("relay_stat_uact", "1"), 0x4000},
    {0x10000, "USB device connected (port 2)", usbRule("relay_eve_ucon", "2"),
     usbRule("relay_stat_ucon", "2"), usbRule("relay_stat_udis", "2"), 0x20000},
    {0x20000, "USB device disconnected (port 2)", usbRule("relay_eve_udis", "2"),
     usbRule("relay_stat_udis", "2"), usbRule("relay_stat_ucon", "2"), 0x10000},
    {0x40000, "USB device activated (port 2)", usbRule("relay_eve_uact", "2"),
     usbRule("relay_stat_uact", "2"), usbRule("relay_stat_udea", "2"), 0x80000},
    {0x80000, "USB device deactivated (port 2)", usbRule("relay_eve_udea", "2"),
     usbRule("relay_stat_udea", "2"), usbRule("relay_stat_uact", "2"), 0x40000},
};
constexpr int kCodeCount = sizeof kCodes / sizeof kCodes[0];

// relay_eves is read, changed and written under this lock, so concurrent events lose no bit;
// it also guards the times of the table.
std::mutex relayLock;
int64_t lastTimes[kCodeCount];
std::atomic<void (*)(int)> relayOutput{nullptr};

bool matches(const RelayRule& rule) {
  if (!rule.param) return false;
  const P3List* list = paramTable().findList(rule.param);
  if (!list) return false;
  return list->isKey(rule.key) || (rule.usb && list->isKey("any"));
}

int64_t eventTime() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local.tm_year + 1900 >= 2016 ? static_cast<int64_t>(now) : tickCount() / 100;
}

// The output last switched to (-1: none yet). Events may come before the front panel's device
// is ready (the SD card task starts before the panel): the panel switches the output to it once
// it can (applyRequestedRelayOutput), so that no switch is lost.
std::mutex outputLock;     // orders the switches; taken after relayLock, never before
int requestedOutput = -1;  // guarded by outputLock

void switchRelay(int on) {
  std::lock_guard guard(outputLock);
  requestedOutput = on;
  if (auto set = relayOutput.load()) set(on);
}

// A change of the mode or of a rule setting: mode "fix" follows relay_on; leaving or entering a
// mode forgets the recorded events; a rule setting of the current mode releases the relay, which
// the events switch from then on.
void relaySettingChanged(Param& changed) {
  const P3List* mode = paramTable().findList("relay_ctrl");
  if (!mode) return;
  const char* name = changed.name();
  if (strcmp(name, "relay_ctrl") == 0) {
    switchRelay(std::max(relayFixedOutput(), 0));
    if (Param* eves = paramTable().findAny("relay_eves")) eves->setInt(0);
  } else if (mode->isKey("fix")) {
    if (strcmp(name, "relay_on") == 0) switchRelay(changed.isOn());
  } else if ((mode->isKey("stat") && strncmp(name, "relay_stat_", 11) == 0) ||
             (mode->isKey("eve") && strncmp(name, "relay_eve_", 10) == 0)) {
    switchRelay(0);
  }
}

std::mutex subscriptionLock;
std::vector<int> subscriptions;  // guarded by subscriptionLock

}  // namespace

void startRelay() {
  stopRelay();
  std::lock_guard guard(subscriptionLock);
  for (const char* pattern : {"relay_ctrl", "relay_on", "relay_stat_*", "relay_eve_*"})
    subscriptions.push_back(paramTable().onChange(pattern, relaySettingChanged));
}

void stopRelay() {
  std::lock_guard guard(subscriptionLock);
  for (int token : subscriptions) paramTable().unsubscribe(token);
  subscriptions.clear();
}

int relayFixedOutput() {
  const P3List* mode = paramTable().findList("relay_ctrl");
  if (!mode || !mode->isKey("fix")) return -1;
  return paramTable().isOn("relay_on") ? 1 : 0;
}

bool relayInEventMode() {
  const P3List* mode = paramTable().findList("relay_ctrl");
  return (swFeatures() & kFeatureRelay) && mode && mode->isKey("eve");
}

void setRelayOutputHook(void (*setRelay)(int on)) { relayOutput.store(setRelay); }

void applyRequestedRelayOutput() {
  std::lock_guard guard(outputLock);
  if (requestedOutput < 0) return;
  if (auto set = relayOutput.load()) set(requestedOutput);
}

void clearRelayEvents() {
  std::lock_guard guard(relayLock);
  if (Param* eves = paramTable().findAny("relay_eves")) eves->setInt(0);
  switchRelay(0);
}

uint32_t relayOnEvent(uint32_t code) {
  if (!(swFeatures() & kFeatureRelay)) return 0;
  const P3List* mode = paramTable().findList("relay_ctrl");
  Param* eves = paramTable().find("relay_eves");
  if (!mode || !eves || mode->isKey("fix")) return 0;
  const bool statusMode = mode->isKey("stat");

  int index = 0;
  while (index < kCodeCount && kCodes[index].code != code) ++index;

  std::lock_guard guard(relayLock);
  uint32_t word = static_cast<uint32_t>(eves->intValue());
  if (index == kCodeCount) return word;
  const RelayCode& entry = kCodes[index];

  int output = -1;  // -1: nothing to switch
  if (statusMode) {
    if (!entry.own.param) return word;
    word &= ~entry.oppositeCode;
    if (matches(entry.own))
      output = 1;
    else if (matches(entry.opposite))
      output = 0;
  } else if (matches(entry.event)) {
    output = 1;
  }
  if (output < 0 || (word & code)) return static_cast<uint32_t>(eves->intValue());

  word |= code;
  const Limits limits = eves->limits();
  if (eves->kind() == 0 || (static_cast<int64_t>(word) >= limits.min &&
                            static_cast<int64_t>(word) <= limits.max))
    eves->setValue(static_cast<int32_t>(word));
  switchRelay(output);
  lastTimes[index] = eventTime();
  return word;
}

std::vector<RelayEventRow> relayEventRows() {
  std::lock_guard guard(relayLock);
  std::vector<RelayEventRow> rows;
  for (int i = 0; i < kCodeCount; ++i) rows.push_back({kCodes[i].code, lastTimes[i], kCodes[i].label});
  return rows;
}
