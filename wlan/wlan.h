// WLAN client management, as start-up sees it: the supplicant for one interface (Debian's
// wpa_supplicant, run as a child process), the WLan task attached to its control socket and the
// WpaCfg task that adds the one network from the parameters. Everything else talks to the
// supplicant over its control socket only. There is no stop of its own: the tasks end on the
// quit broadcast, and the supplicant's task ends its child then.
#pragma once

// What the WLAN tasks need of the front panel; start-up installs it before startWlanClient.
struct WlanHooks {
  // The WLAN LED: 0 off, 1 ad-hoc link, 2 steady (linked in infrastructure mode), 3 WPS running.
  bool (*setLed)(int mode) = nullptr;
};
void setWlanHooks(const WlanHooks& hooks);
// Sets the WLAN LED through the installed hook; false without one.
bool setWlanLed(int mode);

// Start-up steps 11 and 12. wireless: the supplicant for "wlan0", else for "eth0" (wired
// 802.1X), and a WLan task on that interface's control socket; configure: also a WpaCfg task
// that adds the network. Whether this call started the supplicant (a second call starts none).
bool startWlanClient(bool wireless, bool configure);
