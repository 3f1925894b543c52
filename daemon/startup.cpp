#include "daemon/startup.h"

#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "daemon/crashcount.h"
#include "daemon/netglue.h"
#include "daemon/panel/panel.h"
#include "daemon/sdcard.h"
#include "daemon/signals.h"
#include "daemon/state.h"
#include "daemon/supervision.h"
#include "daemon/sysinfo.h"
#include "discovery/mdns.h"
#include "discovery/slp.h"
#include "mail/commands.h"
#include "mail/compose.h"
#include "mail/notify.h"
#include "mail/traps.h"
#include "net/arpping.h"
#include "net/dhcp.h"
#include "net/filter.h"
#include "net/ipsetup.h"
#include "net/ipv6.h"
#include "net/netif.h"
#include "net/ntp.h"
#include "params/models.h"
#include "params/product.h"
#include "params/table.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "platform/sim/simulation.h"
#include "platform/system.h"
#include "runtime/lazyhub.h"
#include "runtime/netaddress.h"
#include "runtime/shutdown.h"
#include "runtime/streamconnection.h"
#include "runtime/sysetup.h"
#include "runtime/syslog.h"
#include "runtime/text.h"
#include "security/cert.h"
#include "security/certimport.h"
#include "snmp/snmp.h"
#include "usbsrv/usbsrv.h"
#include "usbsrv/usbtable.h"
#include "web/seams.h"
#include "web/session.h"
#include "web/web.h"
#include "wlan/wlan.h"

DaemonState daemonState;

namespace {

constexpr const char* kProgram = "kvd";

// After a network change: the resolver configuration follows, and the DNS-SD responder comes back
// when it is wanted and none runs.
void networkChanged() {
  ResolverSettings resolver;
  resolver.dns = paramTable().isOn("dns");
  resolver.domain = paramTable().textOf("dns_domain");
  resolver.primary.fromText(paramTable().textOf("dns_primary").c_str());
  resolver.secondary.fromText(paramTable().textOf("dns_secondary").c_str());
  resolver.gateway.fromText(paramTable().textOf("ip_gate").c_str());
  writeResolvConf(resolver);
  if (paramTable().isOn("bonjour") && !bonjourRunning()) startBonjourResponder(activeInterface());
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

// The housekeeping after network changes and the optional daily restart. The address client
// started before the watcher: a lease it saved in between was broadcast to no watcher, so the
// watcher's first pass rewrites the resolver configuration anyway.
void startLazyHubWatcher() {
  LazyHubHooks hooks;
  hooks.networkChanged = networkChanged;
  hooks.dailyRestartHour = dailyRestartHour;
  (new LazyHubWatcher(hooks, true))->start(kDefaultStack);
}

// The mail pages show the mail client's status words, counters and last ciphers.
void installMailPageSources() {
  MailPageSources pages;
  pages.statusText = [](int which, char* buffer, int size) {
    std::atomic<int>* const words[] = {&mailStatus.pop3Progress, &mailStatus.pop3Error,
                                       &mailStatus.smtpProgress, &mailStatus.smtpError};
    if (which < 0 || which > 3 || size <= 0) return 0;
    const int length = snprintf(buffer, static_cast<size_t>(size), "%s",
                                mailStatusText(words[which]->load()));
    return std::clamp(length, 0, size - 1);
  };
  pages.counter = [](int which) -> unsigned long {
    if (which == 0) return mailStatus.mailsProcessed.load();
    return which == 2 ? mailStatus.mailsSent.load() : 0;  // no spam filter: none taken for spam
  };
  pages.cipherDescription = [](int which, char* buffer, int size) {
    return size > 0 ? mailCipherText(which, buffer, static_cast<size_t>(size)) : 0;
  };
  setMailPageSources(pages);
}

// The Notify task, on devices that send mails; trapSinks: the agent configuration names a trap
// destination.
void startNotify(bool trapSinks) {
  if (!(swFeatures() & kFeatureMail)) return;
  installMailPageSources();
  setSmimeSigner(smimeForMail);
  NotifyHooks hooks;
  hooks.sendEventMail = sendEventMail;
  hooks.sendTraps = sendTraps;
  hooks.processMail = processCommandMail;
  hooks.takeSdState = takeSdSlotState;
  hooks.reportSdState = reportSdSlotState;
  (new Notify(trapSinks, hooks))->start(kDefaultStack);
}

// The SNMP agent library reads the MIB files named in MIBS; the daemon's MIBs are compiled in and
// the device has no MIB files. Set before any thread starts (setenv is not thread-safe).
void keepMibFilesOut() { setenv("MIBS", "", 1); }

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


// The process's own settings: environment, file mode mask (set once, never changed at run
// time), memory thresholds and signal handlers.
void prepareProcess() {
  const char* kickOff = getenv("KickOff");
  umask(077);
  // Transfer buffers of up to 64 KiB are taken and given back for every piece a session moves.
  // With glibc's default, dynamic thresholds the pages of a freed buffer go back to the kernel
  // at once and fault in again for the next one; fixed thresholds keep a few MiB for reuse.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  mallopt(M_TRIM_THRESHOLD, 4 << 20);
  installSignalHandlers();
  daemonState.kickOff = kickOff ? atoi(kickOff) : -1;
}

void countCrashes() {
  const CrashRecord record = updateCrashRecord();
  daemonState.crashes = record.crashes;
  daemonState.cleanStop = record.cleanStop;
}

// The device identity, every parameter with its default, then /etc/params.dat and the model's
// adaptations; the glue that hands parameters to the runtime; the subscriptions of the syslog
// client and the relay.
void loadParameters() {
  initParamStore();
  paramTable().load();
  setRuntimeEnv(paramTable());
  installNetworkGlue();
  // The syslog client: what its alive line tells, and its restart on a change of its settings.
  setSysLogRunInfo({daemonState.kickOff, daemonState.crashes, daemonState.cleanStop});
  // The web server's page table keeps the saved login sessions unless this is a fresh start.
  setSessionKickOff(daemonState.kickOff);
  // The information pages show the start count, the crashes and how the previous run ended.
  setInfoRunRecord({daemonState.kickOff, daemonState.crashes, daemonState.cleanStop});
  for (const char* name : {"syslog", "syslog_ipa", "syslog_upo"})
    paramTable().onChange(name, [](Param& changed) { restartSysLog(changed.name()); });
  startRelay();
}

// The start page's view of the supplies: the GPIO device's word and the display's flags.
void installPanelSources() {
  PanelSources panel;
  panel.supplyWord = frontPanelSuppliesMissing;
  panel.powerStatus = frontPanelPowerStatus;
  setPanelSources(panel);
}

// The certificate pages' template variables and the EAP root choice of the WLAN page.
void installCertificateSources() {
  setCertVarSource(getCertVar);
  setLinkRootCertSource([](const char* name) {
    if (!name || strnlen(name, 16) > 10) return 0;
    return linkRootCert((std::string("/flash/") + name).c_str());
  });
}

// The information pages' load chart, flash partitions and SD card slot.
void installInfoSources() {
  InfoSources info;
  info.clearLoadHistory = clearLoadHistory;
  info.writeLoadChart = writeLoadChartFile;
  info.mtdPartition = mtdPartition;
  info.sdSlotState = sdSlotState;
  info.sdStale = sdSlotStale;
  info.sdVolumeLabel = sdSlotLabel;
  setInfoSources(info);
}

// Steps 11 and 12: on a WLAN model with wifi on, the supplicant and the WLan task for wlan0, and
// when the appliance works over WLAN the network configuration, with wlan0 as the active
// interface; on a model without WLAN, wired 802.1X when an EAP method is chosen.
void startWlanOrDot1x(NetInterface& eth0) {
  setActiveInterface(&eth0);
  const bool wlanModel = isWlanCompat(productInfo().compat_id);
  if (wlanModel && paramTable().isOn("wifi")) {
    NetInterface& wlan0 = wlan0Interface();
    wlan0.setName("wlan0");
    wlan0.openSocket();
    startWlanClient(true, !daemonState.wired);
    if (!daemonState.wired) setActiveInterface(&wlan0);
    if (Param* onAir = paramTable().find("wifi_onair")) onAir->setInt(daemonState.wired ? 0 : 1);
  } else if (const std::string eap = paramTable().textOf("auth_typ");
             !wlanModel && !eap.empty() && eap != "---") {
    startWlanClient(false, true);
  }
}

// Dirty pages are written back within a second.
void writeBackQuickly() {
  platform::writeProcValue("/proc/sys/vm/dirty_expire_centisecs", "100");
  platform::writeProcValue("/proc/sys/vm/dirty_writeback_centisecs", "100");
}

// One more start in the parameter life; what start-up changed is saved.
void countLifeAndSave() {
  if (Param* life = paramTable().findAny("life")) life->setInt(life->intValue() + 1);
  if (paramTable().resetModified() & kActionSave) paramTable().save();
}

// Whether this model configures IPv6 (the IPv6 bit of compat_id).
bool ipv6Model() { return hasIpv6Compat(productInfo().compat_id); }

// Ethernet up; waits until it runs (relay event 2 while waiting, 4 after). On an IPv6 model the
// interface's autoconfiguration follows ipv6_auto before it first goes up: the kernel must not
// take an address from a router advertisement the administrator switched off.
void bringUpEthernet(NetInterface& eth0) {
  eth0.setName("eth0");
  eth0.openSocket();
  if (ipv6Model()) setIpv6Autoconf(eth0);
  eth0.up();
  while (!eth0.isUp(nullptr, true) && !stopRequested()) {
    relayOnEvent(2);
    usleep(100000);
  }
  relayOnEvent(4);
}

void chooseDefaultPorts() {
  if (daemonState.httpPort < 0) daemonState.httpPort = 80;
  if (daemonState.httpsPort < 0) daemonState.httpsPort = 443;
  if (daemonState.snmpAgentPort < 0) daemonState.snmpAgentPort = 161;
}

// The application image on /romfs; a pending image is moved into place first when the mount
// fails.
void mountApplicationImage() {
  if (mountRomfs()) return;
  unmountRomfs();
  mountRomfs();
}

// The texts the daemon shows come out in the device's language, now and after every change of
// the language parameter.
void followDeviceLanguage() {
  setCatalogueLanguage(paramTable().textOf("language").c_str());
  paramTable().onChange("language",
                        [](Param& changed) { setCatalogueLanguage(changed.text().c_str()); });
}

// The active interface up again, the resolver configuration, and on an IPv6 model the kernel's
// IPv6 switch.
void restartActiveInterface() {
  activeInterface()->up();
  networkChanged();
  if (ipv6Model()) setIpv6Enabled(*activeInterface(), paramTable().isOn("ipv6"));
}

// Step 20: the stored IPv4 address on the active interface (a ZeroConf pick when there is none),
// then its default route or the link-local set-up.
void setupIpv4Address() {
  NetInterface& iface = *activeInterface();
  Param* stored = paramTable().find("ip_addr");
  NetAddress address = storedIp4("ip_addr");
  if (!address.isSet()) {
    pickZeroConfAddress(address, iface.name());
    if (stored) stored->set(address.str(), -1);
    if (Param* setBy = paramTable().find("ip_setby")) setBy->set("zconf", -1);
  }
  applyIpAddress(address, iface, nullptr, true);
  setupStoredRoute(iface);
  if (address.isLinkLocal() && paramTable().isOn("ip_auto")) startArpPing(&iface);
}

// Step 21: the packet filter and the IPv4 VLANs.
void setupFilterAndVlans() {
  buildFilterRules();
  setupIp4Vlans(*activeInterface());  // nothing on a model without IPv4 VLANs
}

// The neighbours learn ip_addr and the interface's MAC at once: one gratuitous ARP on the active
// interface (nothing when ip_addr holds no IPv4 address).
void announceAddress() {
  NetAddress address;
  if (!address.fromText(paramTable().textOf("ip_addr").c_str()) || address.isV6() ||
      !address.isSet())
    return;
  sendGratuitousArp(activeInterface()->name(), address);
}

// The DHCP/BOOTP client when either protocol is on, once the interface runs (a stop request ends
// the wait).
void startAddressClient(NetInterface& iface) {
  if (!paramTable().isOn("ip_dhcp") && !paramTable().isOn("ip_bootp")) return;
  while (!iface.isRunning()) {
    if (stopRequested()) return;
    sleep(1);
  }
  startBootpClient(&iface);
}

// The DNS-SD responder when it is wanted.
void startDnsSd(NetInterface& iface) {
  bonjourSetPorts(daemonState.httpPort, daemonState.httpsPort);
  if (paramTable().isOn("bonjour")) startBonjourResponder(&iface);
}

// The clock is the machine's own: only the appliance itself sets it.
void allowClockOnAppliance() {
  if (!platform::simulated()) platform::allowClockSetting();
}

// usbfs may hold 128 MiB of transfer buffers instead of the kernel's default 16 MiB, so that one
// transfer of 16 MiB fits beside the URB records.
void raiseUsbfsMemoryLimit() { platform::writeProcValue(platform::kUsbfsMemoryTunable, "128"); }

}  // namespace

// Start-up, one line per step in the order the system needs them; steps that come with later
// subsystems are named where they will stand.
int daemonMain() {
  prepareProcess();                                                     // 1
  keepMibFilesOut();
  initProcessTimeZone();
  allowClockOnAppliance();
  countCrashes();                                                       // 2
  loadParameters();                                                     // 3
  writeBackQuickly();                                                   // 4
  startSdCard(daemonState.kickOff);                                     // 5
  countLifeAndSave();                                                   // 6
  startSimulation();
  const bool gpioTaskStarted = startFrontPanel(daemonState.kickOff);    // 7
  installPanelSources();
  NetInterface& eth0 = eth0Interface();
  bringUpEthernet(eth0);                                                // 8
  chooseWiredOrWireless(eth0);                                          // 9
  routeStopSignals();                                                   // 10
  startWlanOrDot1x(eth0);                                               // 11, 12
  chooseDefaultPorts();                                                 // 13
  printBanner();                                                        // 14
  mountApplicationImage();                                              // 15
  startCertificates();                                                  // 16
  installCertificateSources();
  installInfoSources();
  followDeviceLanguage();                                               // 17
  restartActiveInterface();                                             // 18
  startLegacyLed(gpioTaskStarted);                                      // 19
  {
    // Steps 20 and 21 are one sequence for the other sources of an address (the supplicant's
    // interface restart may already run).
    std::lock_guard ipSetup(ipSetupMutex());
    setupIpv4Address();                                                 // 20
    setupFilterAndVlans();                                              // 21
  }
  SysLog::start(activeInterface());                                     // 22
  if (!stopRequested()) {
    startWebServer(activeInterface(), daemonState.httpPort, daemonState.httpsPort);  // 23.1
    startNtpClient(activeInterface());                                  // 23.2
    startAddressClient(*activeInterface());                             // 23.3
    startSlpResponder(activeInterface());                               // 23.4
    startDnsSd(*activeInterface());                                     // 23.5
    startUsbServer(&eth0Interface(), frontPanelForUsbServer());         // 23.6
    const bool trapSinks = startSnmpAgent(daemonState.snmpAgentPort);   // 23.7
    startNotify(trapSinks);                                             // 23.8
    startBlinker({&ledTestCount, installTestSignalHandler});            // 23.9
    startLazyHubWatcher();                                              // 23.10
  }
  relayOnEvent(1);                                                      // 24
  // The first work-pass stamp is taken as the supervision loop begins.
  announceAddress();
  raiseUsbfsMemoryLimit();
  superviseTasks();                                                     // 25
  return orderlyExit();
}
