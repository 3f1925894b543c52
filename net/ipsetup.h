// IPv4 set-up: the store's address, netmask, gateway and VLAN sets applied to an interface. Every
// source of an address (start-up, DHCP/BOOTP, ArpPing, SLP, the VLAN page, the supplicant's
// interface restart) goes through these few operations. They keep no state of their own; given an
// IPv6 address they return 0 and change nothing.
#pragma once

#include <mutex>

#include "net/netif.h"
#include "runtime/netaddress.h"
#include "runtime/netsettings.h"

// Fills the socket layer's network settings from the parameter store and the device identity:
// the VLAN sets 1..N (N = usb_ports_phy), the management VLAN, TCP segment size, DNS and IPv6.
// The daemon installs it with setNetSettingsSource.
void netSettingsFromParams(NetSettings& out);

// The stored value of the IPv4 parameter name (ip_addr, ip_mask, ip_gate); 0.0.0.0 when it is
// missing or holds no address.
NetAddress storedIp4(const char* name);

// Held around a whole set-up sequence (address, mask and gateway; a restart; the VLAN sets), so
// that two sources do not interleave their steps. Recursive: the operations below take it too.
std::recursive_mutex& ipSetupMutex();

// The class mask of an IPv4 address by its first octet: /8 below 128, /16 below 192, /24 below
// 224, else 0.0.0.0. An IPv6 address gives an unset value and the line "! ERROR, mask() no valid
// call for IPv6 !" on standard error.
NetAddress classfulNetmask(const NetAddress& address);

// Sets the interface address, then the netmask: ip_mask when set and the address is not
// link-local, else the class mask (stored into ip_mask). With save, ip_addr (and ip_setby when
// origin is given) are stored once the kernel took the address. 1, or 0 when the kernel refused
// it or for IPv6.
int applyIpAddress(const NetAddress& address, NetInterface& iface, const char* origin, bool save);

// With save stores ip_mask; then NetInterface::setNetmask. Its result (0 for IPv6).
int applyNetmask(const NetAddress& mask, NetInterface& iface, bool save);

// With save stores ip_gate; a set gateway that is not link-local first removes the interface's
// default route; then a default route through the gateway (a device route for 0.0.0.0). The
// route's result (0 for IPv6).
int applyGateway(const NetAddress& gateway, NetInterface& iface, bool save);

// The default route of the stored settings, as start-up and NetInterface::restart apply it: for
// a link-local ip_addr NetInterface::setupLinkLocal and the line "### ZeroConf IP:%s setup
// linklocal configuration ###"; otherwise, when ip_gate is set, applyGateway (save) and the line
// "### Non Zeronf IP:%s setup default Gate:%s ###". Under ipSetupMutex.
void setupStoredRoute(NetInterface& iface);

// The VLAN sets and the management VLAN of the store on the interface's address slots; broadcasts
// the network-changed message once when a slot changed. 0 on a model without IPv4 VLANs, else 1.
int setupIp4Vlans(NetInterface& iface);
