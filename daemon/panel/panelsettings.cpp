/*
 * Keeps the GPIO device's port power and status display in step with five parameter patterns.
 * subscribePanelSettings registers one change handler per pattern on the process-wide table and
 * keeps the returned tokens under a lock, so that unsubscribePanelSettings can end them. Each
 * display handler removes its codes when its setting is turned off. When the setting is on, it
 * adds a blinking code only if the condition the code reports holds at that moment. sdCardState
 * reads its source through an atomic pointer that setSdCardStateSource installs.
 */
#include "daemon/panel/panelsettings.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/panel/display.h"
#include "daemon/panel/gpio.h"
#include "net/netif.h"
#include "params/param.h"
#include "params/product.h"
#include "params/table.h"

namespace {

// Every code these handlers add is shown blinking.
constexpr int kAddBlink = kDisplayAdd | kDisplayBlink;

void show(char first, char second, int options) {
  gpioDevice().display().showCode(first, second, options);
}

// A port is powered while its power-off setting is off.
void portPowerChanged(Param& changed) {
  if (!changed.hasAnyFlag(kFeaturePortPower)) return;
  // "dyr_poff_3" gives port 3, which drives output 2. A value of 0, one above usb_ports_phy, or a
  // non-numeric tail (which atoi turns into 0) changes nothing.
  const int port = atoi(changed.name() + strlen("dyr_poff_"));
  if (port >= 1 && static_cast<uint32_t>(port) <= productInfo().usb_ports_phy)
    gpioDevice().setOutput(port - 1, changed.isOff());
}

void defaultTextChanged(Param& changed) {
  const std::string text = changed.text();
  show(text.size() > 0 ? text[0] : ' ', text.size() > 1 ? text[1] : ' ', 0);
}

void supplyCodeChanged(Param& changed) {
  if (changed.isOff()) {
    // Turning the setting off removes E1 whatever the supplies are doing.
    show('E', '1', kDisplayRemove);
    return;
  }
  // Only the supply bits: handing the held flag on would make the code hold the display.
  const int missing =
      static_cast<int>(gpioDevice().display().flags() & (kSupply1Missing | kSupply2Missing));
  if (missing) show('E', '1', missing | kAddBlink);
}

void linkCodeChanged(Param& changed) {
  if (changed.isOff()) {
    show('E', '5', kDisplayRemove);
    return;
  }
  // Compared with the model's own full mask: a single-PHY model never reads 0x11. Without the
  // interface the mask stays full.
  uint32_t mask = fullLinkMask();
  eth0Interface().phyLinkMask(&mask);
  if ((mask & fullLinkMask()) != fullLinkMask()) show('E', '5', kAddBlink);
}

void cardCodeChanged(Param& changed) {
  if (changed.isOff()) {
    show('E', '2', kDisplayRemove);
    show('E', '3', kDisplayRemove);
    show('E', '4', kDisplayRemove);
    return;
  }
  // State 3 (read-write) adds no code.
  switch (sdCardState()) {
    case 0: show('E', '4', kAddBlink); break;
    case 1: show('E', '2', kAddBlink); break;
    case 2: show('E', '3', kAddBlink); break;
    default: break;
  }
}

std::atomic<int (*)()> cardStateSource{nullptr};

std::mutex subscriptionLock;
std::vector<int> subscriptions;  // guarded by subscriptionLock

}  // namespace

void subscribePanelSettings() {
  // Earlier tokens are ended first, so a second call does not register every handler twice.
  unsubscribePanelSettings();
  struct Setting {
    const char* pattern;
    void (*changed)(Param&);
  };
  static constexpr Setting kSettings[] = {
      {"dyr_poff_*", portPowerChanged}, {"disp_def", defaultTextChanged},
      {"disp_pwr", supplyCodeChanged},  {"disp_lnk", linkCodeChanged},
      {"disp_sdc", cardCodeChanged},
  };
  std::lock_guard guard(subscriptionLock);
  for (const Setting& setting : kSettings)
    subscriptions.push_back(paramTable().onChange(setting.pattern, setting.changed));
}

void unsubscribePanelSettings() {
  std::lock_guard guard(subscriptionLock);
  for (int token : subscriptions) paramTable().unsubscribe(token);
  subscriptions.clear();
}

int sdCardState() {
  const auto source = cardStateSource.load();
  // Without a source, the state reads as 0.
  return source ? source() : 0;
}

void setSdCardStateSource(int (*state)()) { cardStateSource.store(state); }
