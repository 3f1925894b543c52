// Connects the socket and interface layers to the parameter store and the model table.
#pragma once

// Installs the source of the network settings (VLAN sets, management VLAN, TCP segment size,
// DNS, IPv6) read from the parameters, the PHY link model of the device's model and, on a WLAN
// model, the WLAN sources of the web pages (installWlanSources).
void installNetworkGlue();

// On a WLAN model: the WLAN pages read the link, the scan list and the card's MAC through the
// WLAN readings (wlan/wlaninfo.h) and ask the supplicant for a scan. Nothing on other models.
void installWlanSources();
