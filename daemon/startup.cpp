#include "daemon/startup.h"

#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "daemon/crashcount.h"
#include "daemon/panel/gpio.h"
#include "daemon/panel/panel.h"
#include "daemon/netglue.h"
#include "daemon/signals.h"
#include "daemon/state.h"
#include "daemon/supervision.h"
#include "mail/notify.h"
#include "net/netif.h"
#include "params/models.h"
#include "params/product.h"
#include "params/table.h"
#include "platform/paths.h"
#include "platform/system.h"
#include "platform/sim/simulation.h"
#include "usbsrv/usbsrv.h"
#include "usbsrv/usbtable.h"
#include "runtime/lazyhub.h"
#include "runtime/shutdown.h"
#include "runtime/streamconnection.h"
#include "runtime/syslog.h"
#include "runtime/sysetup.h"
#include <unistd.h>
#include "runtime/text.h"

DaemonState daemonState;

namespace {

constexpr const char* kProgram = "kvd";

// After a network change: the resolver configuration follows (the DNS-SD responder comes back
// here too once it exists).
void networkChanged() {
  ResolverSettings resolver;
  resolver.dns = paramTable().isOn("dns");
  resolver.domain = paramTable().textOf("dns_domain");
  resolver.primary.fromText(paramTable().textOf("dns_primary").c_str());
  resolver.secondary.fromText(paramTable().textOf("dns_secondary").c_str());
  resolver.gateway.fromText(paramTable().textOf("ip_gate").c_str());
  writeResolvConf(resolver);
}

// Whether the cable shows a link: the two-PHY model asks the running flag, every other model
// its PHY.
bool cableLinked(NetInterface& eth0) {
  return currentModelHas(kTraitTwoPhy) ? eth0.isRunning() : eth0.phyLinkMask(nullptr);
}

void chooseWiredOrWireless(NetInterface& eth0) {
  const bool wlanModel = isWlanCompat(productInfo().compat_id);
  daemonState.wired = !wlanModel || !paramTable().isOn("wifi");
  if (daemonState.wired) {
    // Without a cable start-up goes no further, unless a stop is requested.
    while (!cableLinked(eth0) && !stopRequested()) usleep(500000);
    daemonState.cableWatch = true;
    return;
  }
  daemonState.cableWatch = true;
  if (currentModelHas(kTraitPhyProbeWlan)) daemonState.cableWatch = eth0.phyResponds();
  if (currentModelHas(kTraitCablelessWlan)) daemonState.cableWatch = false;
  for (int attempt = 0; daemonState.cableWatch && attempt < 4 && !stopRequested(); ++attempt) {
    if (eth0.phyLinkMask(nullptr)) {
      daemonState.wired = true;
      break;
    }
    sleep(1);
  }
}

int dailyRestartHour() { return paramTable().intOr("dailyrestart", -1); }

// The front panel as the USB server drives it.
UsbServerPanel usbServerPanelOfGpio() {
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

void startServiceTasks() {
  LazyHubHooks hooks;
  hooks.networkChanged = networkChanged;
  hooks.dailyRestartHour = dailyRestartHour;
  // Step 23.6: the USB server listener.
  startUsbServer(&eth0Interface(), usbServerPanelOfGpio());
  if (swFeatures() & kFeatureMail) (new Notify(false, NotifyHooks{}))->start(kDefaultStack);
  // Step 23.9: the status LED task where the legacy LED driver cannot play patterns itself.
  startBlinker({&ledTestCount, installTestSignalHandler});
  auto* watcher = new LazyHubWatcher(hooks);
  watcher->start(kDefaultStack);
}

// On the simulated appliance: the simulated hardware stands for this model's, the USB devices
// follow the port power of the GPIO outputs, and plug commands arrive through the control pipe.
void startSimulation() {
  if (!platform::simulated()) return;
  const PanelHardware panel = frontPanelHardware();
  platform::SimulationSetup setup;
  setup.gpioLegacy = panel.legacyDriver;
  setup.gpioLineMask = panel.lineMask;
  setup.usbPortOf = portFromDevpath;
  if (const int rc = platform::startSimulation(setup); rc < 0)
    fprintf(stderr, "simulation: no USB control pipe (%d)\n", rc);
}

void printBanner() {
  fprintf(stderr,
          "\n#\n##\n#### %s Master running on %s ip:%s/%s HTTP/s:%d/%d KickOff:%d ShutDownOk:%d "
          "Crashes:%d ####\n##\n#\n",
          kProgram, activeInterface()->name(), paramTable().textOf("ip_addr").c_str(),
          paramTable().textOf("ip_mask").c_str(),
          daemonState.httpPort, daemonState.httpsPort, daemonState.kickOff,
          daemonState.cleanStop ? 1 : 0, daemonState.crashes);
}

}  // namespace

int daemonMain() {
  // Step 1: environment, file mode mask (set once, never changed at run time), handlers.
  const char* kickOff = getenv("KickOff");
  umask(077);
  // Transfer buffers of up to 64 KiB are taken and given back for every piece a session moves.
  // With glibc's default, dynamic thresholds the pages of a freed buffer go back to the kernel
  // at once and fault in again for the next one; fixed thresholds keep a few MiB for reuse.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  mallopt(M_TRIM_THRESHOLD, 4 << 20);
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
  // The syslog client: what its alive line tells, and its restart on a change of its settings.
  setSysLogRunInfo({daemonState.kickOff, daemonState.crashes, daemonState.cleanStop});
  for (const char* name : {"syslog", "syslog_ipa", "syslog_upo"})
    paramTable().onChange(name, [](Param& changed) { restartSysLog(changed.name()); });
  // The relay follows its mode and rule settings.
  startRelay();

  // Step 4: write back dirty pages within a second.
  platform::writeProcValue("/proc/sys/vm/dirty_expire_centisecs", "100");
  platform::writeProcValue("/proc/sys/vm/dirty_writeback_centisecs", "100");

  // Step 5 (the SD card task) comes in with the SD card.

  // Step 6: one more start in the parameter life; save what start-up changed.
  if (Param* life = paramTable().findAny("life")) life->setInt(life->intValue() + 1);
  if (paramTable().resetModified() & kActionSave) paramTable().save();

  startSimulation();

  // Step 7: the GPIO device and the GPio task (driver generation, walk test, buttons, port
  // power in groups).
  const bool gpioTaskStarted = startFrontPanel(daemonState.kickOff);

  // Step 8: Ethernet up; wait until it runs (relay event 2 while waiting, 4 after).
  NetInterface& eth0 = eth0Interface();
  eth0.setName("eth0");
  eth0.openSocket();
  eth0.up();
  while (!eth0.isUp(nullptr, true) && !stopRequested()) {
    relayOnEvent(2);
    usleep(100000);
  }
  relayOnEvent(4);

  // Step 9: wired or wireless operation; a wired device waits for its cable.
  chooseWiredOrWireless(eth0);

  // Step 10: stop signals.
  routeStopSignals();

  // Step 11: the interface the services use (wireless operation comes with the WLAN glue).
  setActiveInterface(&eth0);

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

  // Step 16: TLS. The certificate files' repair and the first self-signed certificate come in
  // with the certificate subsystem.
  initSsl();

  // Step 17: message catalogue.
  initMessageCatalogue();

  // Step 18: the active interface up again and the resolver configuration.
  activeInterface()->up();
  networkChanged();

  // Step 19: the legacy LED driver's start values, once the GPio task has told the driver
  // generation (a bounded wait).
  startLegacyLed(gpioTaskStarted);

  // Steps 20 and 21 (IPv4 address, filter) come in with their subsystems.

  // Step 22: the remote syslog client.
  SysLog::start(activeInterface());

  if (!stopRequested()) startServiceTasks();

  // Step 24: the start event for the relay.
  relayOnEvent(1);

  superviseTasks();
  return orderlyExit();
}
