#include "daemon/startup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "daemon/crashcount.h"
#include "daemon/frontpanel.h"
#include "daemon/netglue.h"
#include "daemon/settings.h"
#include "daemon/signals.h"
#include "daemon/state.h"
#include "daemon/supervision.h"
#include "params/product.h"
#include "params/table.h"
#include "platform/system.h"
#include "runtime/lazyhub.h"
#include "runtime/shutdown.h"
#include "runtime/sysetup.h"
#include "runtime/text.h"

DaemonState daemonState;

namespace {

constexpr const char* kProgram = "kvd";

// After a network change: the resolver configuration and the DNS-SD responder follow.
void networkChanged() {}

int dailyRestartHour() { return settingInt("dailyrestart", -1); }

void startServiceTasks() {
  // Step 23.9: the status LED task where the legacy LED driver cannot play patterns itself.
  startBlinker();

  LazyHubHooks hooks;
  hooks.networkChanged = networkChanged;
  hooks.dailyRestartHour = dailyRestartHour;
  auto* watcher = new LazyHubWatcher(hooks);
  watcher->start(kDefaultStack);
}

void printBanner() {
  fprintf(stderr,
          "\n#\n##\n#### %s Master running on %s ip:%s/%s HTTP/s:%d/%d KickOff:%d ShutDownOk:%d "
          "Crashes:%d ####\n##\n#\n",
          kProgram, "eth0", settingText("ip_addr").c_str(), settingText("ip_mask").c_str(),
          daemonState.httpPort, daemonState.httpsPort, daemonState.kickOff,
          daemonState.cleanStop ? 1 : 0, daemonState.crashes);
}

}  // namespace

int daemonMain() {
  // Step 1: environment, file mode mask (set once, never changed at run time), handlers.
  const char* kickOff = getenv("KickOff");
  umask(077);
  installSignalHandlers();
  daemonState.kickOff = kickOff ? atoi(kickOff) : -1;

  // Step 2: crash bookkeeping.
  const CrashRecord record = updateCrashRecord();
  daemonState.crashes = record.crashes;
  daemonState.cleanStop = record.cleanStop;

  // Step 3: the device identity, every parameter with its default, then /etc/params.dat and
  // the model's adaptations.
  initParamStore();
  paramTable().load();
  setRuntimeEnv(paramTable());
  installNetworkGlue();

  // Step 4: write back dirty pages within a second.
  platform::writeProcValue("/proc/sys/vm/dirty_expire_centisecs", "100");
  platform::writeProcValue("/proc/sys/vm/dirty_writeback_centisecs", "100");

  // Step 5 (the SD card task) comes in with the SD card.

  // Step 6: one more start in the parameter life; save what start-up changed.
  if (Param* life = paramTable().findAny("life")) life->setInt(life->intValue() + 1);
  if (paramTable().resetModified() & kActionSave) paramTable().save();

  // Step 7: the GPIO device and the GPio task (driver generation, walk test, buttons, port
  // power in groups).
  const bool gpioTaskStarted = startFrontPanel(daemonState.kickOff);

  // Steps 8 and 9 (Ethernet and the choice of wired or wireless operation) come in with their
  // subsystems; the waits for link and cable give up when a stop is requested.

  // Step 10: stop signals.
  routeStopSignals();

  // Step 13: default ports.
  if (daemonState.httpPort < 0) daemonState.httpPort = 80;
  if (daemonState.httpsPort < 0) daemonState.httpsPort = 443;
  if (daemonState.snmpAgentPort < 0) daemonState.snmpAgentPort = 161;

  printBanner();

  // Step 15: the application image on /romfs; a pending image is moved into place first when
  // the mount fails.
  if (!mountRomfs()) {
    unmountRomfs();
    mountRomfs();
  }

  // Step 17: message catalogue.
  initMessageCatalogue();

  // Step 19: the legacy LED driver's start values, once the GPio task has told the driver
  // generation (a bounded wait).
  startLegacyLed(gpioTaskStarted);

  // Steps 18 to 22 (interfaces, addresses, filter, syslog) come in with their subsystems.
  if (!stopRequested()) startServiceTasks();

  superviseTasks();
  return orderlyExit();
}
