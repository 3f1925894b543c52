#include "daemon/supervision.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "daemon/crashcount.h"
#include "daemon/panel/panel.h"
#include "daemon/signals.h"
#include "mail/notify.h"
#include "net/netif.h"
#include "params/models.h"
#include "params/product.h"
#include "params/table.h"
#include "platform/paths.h"
#include "platform/sim/simulation.h"
#include "runtime/shutdown.h"
#include "runtime/streamconnection.h"
#include "runtime/syslog.h"
#include "runtime/sysetup.h"
#include "runtime/task.h"
#include "runtime/tick.h"
#include "usbsrv/usbsrv.h"

namespace {

constexpr int64_t kWorkPassTicks = 101;
constexpr int64_t kStopLimitTicks = 499;

// Simulated appliance only: a fault named in sim/fault ("segv", "fpe") is raised once by the
// supervision loop, so tests can check the crash report of a real fault.
__attribute__((no_sanitize_undefined)) void raiseSimulatedFault() {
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

void workPass() {
  raiseSimulatedFault();
  // Every second pass: the status display and the power-supply watch.
  frontPanelDisplayPass();
  const uint32_t linkMask = watchLink();
  // The link beep and the power-supply relay events.
  frontPanelWorkPass(linkMask);
}

}  // namespace

void superviseTasks() {
  lastLinkMask = fullLinkMask();
  int64_t lastWorkPass = tickCount();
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
  // The stops of the subsystems, latest start first where the exit sequence allows it: the front
  // panel goes dark before the syslog client says goodbye and before TLS ends.
  stopUsbServer();                                                      // no more port lines
  // 1, 2: the interface's addresses come down with the address subsystems.
  stopFrontPanel();                                                     // 3
  // 4-6: certificates, filter and address slots come with their subsystems.
  stopSysLog();                                                         // 7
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
