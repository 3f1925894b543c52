// Connects the socket and interface layers to the parameter store and the model table.
#pragma once

// Installs the source of the network settings (VLAN sets, management VLAN, TCP segment size,
// DNS, IPv6) read from the parameters, and the PHY link model of the device's model.
void installNetworkGlue();

// On the simulated appliance of a WLAN model: the WLAN settings page reads the simulated WLAN
// card (platform/sim/wlan.h) until the WLAN subsystem exists. Nothing on other models.
void installSimulatedWlan();
