// Connects the socket and interface layers to the parameter store and the model table.
#pragma once

// Installs the source of the network settings (VLAN sets, management VLAN, TCP segment size,
// DNS, IPv6) read from the parameters, and the PHY link model of the device's model.
void installNetworkGlue();
