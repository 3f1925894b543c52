#include "daemon/panel/panel.h"

#include <cstdio>

#include "daemon/panel/blinker.h"
#include "daemon/panel/display.h"
#include "daemon/panel/gpio.h"
#include "daemon/panel/gpiotask.h"
#include "daemon/panel/panelsettings.h"
#include "daemon/panel/supply.h"
#include "mail/notify.h"
#include "net/netif.h"
#include "params/models.h"
#include "params/param.h"
#include "params/product.h"
#include "params/table.h"
#include "runtime/shutdown.h"
#include "security/update.h"
#include "usbsrv/usbtable.h"
#include "wlan/wlan.h"
#include "wlan/wps.h"

namespace {

// How long main waits for the GPio task's first request (1/100 s).
constexpr int64_t kDriverSettleTicks = 500;

// Whether every connector of the model has its link: both PHYs (0x11 with the PHY at address 4)
// on the two-PHY model, the one PHY on every other model. The cable-less model has no link to
// lose.
bool linkComplete(uint32_t mask) {
  if (currentModelHas(kTraitCablelessWlan)) return true;
  const uint32_t full = fullLinkMask();
  return full != 0 && (mask & full) == full;
}

void installHooks() {
  setShutdownDisplayHook(
      [] { gpioDevice().display().showCode('R', 'S', kDisplayHold | kDisplayBlink); });
  setUpdateDisplayHook(
      [] { gpioDevice().display().showCode('D', 'L', kDisplayHold | kDisplayBlink); });
  setRelayOutputHook([](int on) { gpioDevice().setRelay(on != 0); });
  setAddressLedHook([](bool configured) {
    if (configured)
      gpioDevice().ledAddressSet();
    else
      gpioDevice().ledAddressUnset();
  });
  WlanHooks wlan;
  wlan.setLed = [](int mode) { return gpioDevice().setWlanLed(mode); };
  setWlanHooks(wlan);
  // On the model whose button starts WPS, a short press asks the supplicant for it.
  setWpsStartHook(startWpsFromButton);
}

}  // namespace

bool startFrontPanel(int kickOff) {
  GpioDevice& device = gpioDevice();
  device.setModel(frontPanelModelOf(productInfo()));
  installHooks();
  subscribePanelSettings();
  if (!device.open()) return false;
  auto* task = new GpioTask(device, kickOff);
  if (task->start(kDefaultStack) < 0) {
    fprintf(stderr, "GPio: could not start the task\n");
    delete task;
    return false;
  }
  return true;
}

void startLegacyLed(bool gpioTaskStarted) {
  GpioDevice& device = gpioDevice();
  if (gpioTaskStarted && !device.waitDriverSettled(kDriverSettleTicks))
    fprintf(stderr, "GPio: driver generation not known after %lld ticks\n",
            static_cast<long long>(kDriverSettleTicks));
  if (device.extendedDriver()) return;
  device.setLegacyLed(0x228);
  device.setLegacyLed(0x3000000);
}

PanelHardware frontPanelHardware() {
  const FrontPanelModel model = frontPanelModelOf(productInfo());
  return {hasLegacyDriver(model), hardwareLineMask(model)};
}

void startBlinker(const LedTest& test) {
  if (gpioDevice().extendedDriver()) return;
  setUsbPortInfoHook(getUsbPortInfo);
  auto* blinker = new Blinker(gpioDevice(), test);
  if (blinker->start(kDefaultStack) < 0) delete blinker;
}

void frontPanelDisplayPass() {
  static int passes = 0;
  if (++passes % 2 == 0) gpioDevice().display().tick();
}

void frontPanelLinkChanged(uint32_t linkMask) {
  if (!paramTable().isOn("disp_lnk")) return;
  gpioDevice().display().showCode(
      'E', '5', linkComplete(linkMask) ? kDisplayRemove : kDisplayAdd | kDisplayBlink);
}

void frontPanelWorkPass(uint32_t linkMask) {
  static uint32_t lastSupplyBits = 0;
  GpioDevice& device = gpioDevice();

  if (!linkComplete(linkMask) && paramTable().isOn("beepLnk")) device.beep(0);

  if (relayInEventMode()) {
    uint32_t bits = 0;
    // A failed read tells nothing about the supplies: no events for it.
    if (device.readSupply(&bits) >= 0) {
      int events[2];
      const int count = supplyRelayEvents(lastSupplyBits, bits, events);
      for (int i = 0; i < count; ++i) relayOnEvent(static_cast<uint32_t>(events[i]));
      lastSupplyBits = bits;
    }
  }
}

bool frontPanelSuppliesMissing(uint32_t* word) {
  uint32_t present = 0;
  if (gpioDevice().readSupply(&present) < 0) return false;
  // The device sets a bit for a supply that is there.
  *word = ~present & (kSupply1Missing | kSupply2Missing);
  return true;
}

uint32_t frontPanelPowerStatus() {
  return gpioDevice().display().flags() & (kSupply1Missing | kSupply2Missing);
}

void stopFrontPanel() { gpioDevice().close(); }

UsbServerPanel frontPanelForUsbServer() {
  UsbServerPanel panel;
  panel.activity = [] { gpioDevice().ledActivity(); };
  panel.setPortLines = [](int portIndex, int mode) { gpioDevice().setPortLines(portIndex, mode, 0); };
  panel.showAddress = [] {
    ipAddressRoutable() ? gpioDevice().ledAddressSet() : gpioDevice().ledAddressUnset();
  };
  panel.beep = [] { gpioDevice().beep(0); };
  panel.setPortPower = [](int portIndex, bool on) { gpioDevice().setOutput(portIndex, on); };
  panel.ready = [] { return gpioDevice().initDone(); };
  return panel;
}
