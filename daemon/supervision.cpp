#include "daemon/supervision.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "daemon/crashcount.h"
#include "daemon/panel/panel.h"
#include "daemon/signals.h"
#include "daemon/state.h"
#include "daemon/sysinfo.h"
#include "mail/notify.h"
#include "net/filter.h"
#include "net/ipv6.h"
#include "net/netif.h"
#include "params/models.h"
#include "params/product.h"
#include "params/table.h"
#include "platform/paths.h"
#include "platform/sim/simulation.h"
#include "runtime/netaddress.h"
#include "runtime/shutdown.h"
#include "runtime/streamconnection.h"
#include "runtime/syslog.h"
#include "runtime/sysetup.h"
#include "runtime/task.h"
#include "runtime/tick.h"
#include "security/cert.h"
#include "snmp/snmp.h"
#include "usbsrv/usbsrv.h"
#include "web/web.h"

namespace {

constexpr int64_t kWorkPassTicks = 101;
constexpr int64_t kStopLimitTicks = 499;

// Simulated appliance only: a fault named in sim/fault ("segv", "fpe") is raised once by the
// supervision loop, so tests can check the crash report of a real fault.
__attribute__((no_sanitize("undefined"))) void raiseSimulatedFault() {
  if (!platform::simulated()) return;
  const std::string path = platform::kvdPath("/sim/fault");
  FILE* file = fopen(path.c_str(), "r");
  if (!file) return;
  char name[16] = {};
  const bool read = fgets(name, sizeof name, file) != nullptr;
  fclose(file);
  unlink(path.c_str());
  if (!read) return;
  const std::string fault(name, strcspn(name, "\r\n"));
  if (fault == "segv") {
    volatile int* volatile nowhere = nullptr;
    *nowhere = 1;
  } else if (fault == "fpe") {
    volatile int one = 1;
    volatile int zero = 0;
    volatile int result = one / zero;
    (void)result;
  }
}

// The Ethernet link as the supervision loop saw it last; every connector linked at first.
uint32_t lastLinkMask = 0;

// Reads the link mask and reports a change; returns the mask.
uint32_t watchLink() {
  uint32_t mask = 0;
  if (!currentModelHas(kTraitCablelessWlan)) eth0Interface().phyLinkMask(&mask);
  if (mask == lastLinkMask) return mask;
  reportEvent(kEventLink, static_cast<int32_t>(mask));
  frontPanelLinkChanged(mask);
  relayOnEvent(mask == 0 ? 2 : 4);
  lastLinkMask = mask;
  return mask;
}

// Compares the cable's link with the wired choice; a difference on a WLAN model with wifi on
// counts one stop request, after which the device starts again on the other medium.
void watchCable() {
  if (!daemonState.cableWatch) return;
  const bool linked = eth0Interface().phyLinkMask(nullptr);
  if (cableWatchWantsRestart(daemonState.cableWatch, isWlanCompat(productInfo().compat_id),
                             paramTable().isOn("wifi"), linked, daemonState.wired))
    stopState.shutdowns.fetch_add(1);
}

// One work pass, one line per step; the last step, the pass's time stamp, is the caller's.
void workPass() {
  raiseSimulatedFault();
  loadSamplerPass();                                                    // 1
  watchCable();                                                         // 2
  // Every second pass: the status display and the power-supply watch.
  frontPanelDisplayPass();                                              // 3
  const uint32_t linkMask = watchLink();                                // 4
  // The link beep and the power-supply relay events.
  frontPanelWorkPass(linkMask);                                         // 5, 6
}

// Orderly exit step 1: the active interface loses its IPv4 address and goes down.
void releaseActiveInterface() {
  NetInterface* iface = activeInterface();
  NetAddress none;
  none.setIpv4(0);
  iface->setAddress(none);
  iface->down();
}

// Orderly exit step 2: on an IPv6 model the static IPv6 address and route that start-up installed
// go. What was installed is remembered, so this holds even when ipv6 was switched off meanwhile
// (nothing was installed: nothing goes).
void removeIpv6Setup() {
  if (!hasIpv6Compat(productInfo().compat_id)) return;
  setIpv6Address(*activeInterface(), false);
  setIpv6GatewayRoute(*activeInterface(), false);
}

// Orderly exit step 6: the address slots of the active interface go. The IPv4 VLAN sets use
// them too, so a model with those releases them even without the port access control bit.
void releaseAddressSlots() {
  if (swFeatures() & (kFeatureAccessControl | kFeatureIp4Vlan))
    activeInterface()->releaseAllSlots();
}

}  // namespace

bool cableWatchWantsRestart(bool cableWatch, bool wlanModel, bool wifiOn, bool linked,
                            bool wired) {
  return cableWatch && wlanModel && wifiOn && linked != wired;
}

void superviseTasks() {
  lastLinkMask = fullLinkMask();
  int64_t lastWorkPass = tickCount();  // the first stamp: the end of start-up
  bool stopTaskCreated = false;
  for (;;) {
    printSignalLog();
    // A task still in its destructors may use the parameters: it counts until it is through.
    if (countTaskThreads() == 0) break;
    const int64_t stamp = stopState.stopStamp.load();
    if (stamp != 0 && tickCount() - stamp > kStopLimitTicks) break;
    if (tickCount() - lastWorkPass >= kWorkPassTicks) {
      workPass();
      lastWorkPass = tickCount();
    }
    if (!stopTaskCreated && stopState.shutdowns.load() >= 1) {
      stopTaskCreated = true;
      requestShutdown(1);
    }
    // Ports whose timed power-off has run out are switched on again.
    pollPortPowerOff();
    usleep(100000);
  }
  printSignalLog();
}

int orderlyExit() {
  // The stops of the subsystems in the order of the exit sequence, with four moved ahead: the
  // USB server (no more port lines), the web server (what it keeps is saved while the files are
  // there), the SNMP agent (its library writes its state while the files are there, and the
  // process must not end in the middle of that), and the syslog client, whose goodbye needs the
  // interface's address. The interface's address goes while the front panel can still show it.
  stopUsbServer();
  stopWebServer();
  stopSnmpAgent();
  stopSysLog();                                                         // 7
  releaseActiveInterface();                                             // 1
  removeIpv6Setup();                                                    // 2
  stopFrontPanel();                                                     // 3
  stopCertificates();                                                   // 4
  flushInputChains();                                                   // 5
  releaseAddressSlots();                                                // 6
  unmountRomfs();                                                       // 8
  if (platform::simulated()) platform::stopSimulation();
  sslTeardown();                                                        // 9
  const int remaining = countTaskThreads();
  if (remaining == 0) {
    destroyTaskTableLock();                                             // 10
    paramTable().clear();                                               // 11
  }
  clearenv();                                                           // 12
  removeRunMarker();                                                    // 13
  const int action = stopState.restartAction.load();
  fflush(stdout);
  fflush(stderr);
  // Tasks that did not quit in time may still use the task table and the parameters: end the
  // process without running destructors under them.
  if (remaining != 0) _exit(action);
  return action;                                                        // 14
}
