// The simulated parts of the network device requests (platform/netdev.h) on the simulated
// appliance: VLAN interfaces as macvlans where the kernel refuses SIOCSIFVLAN, and the Ethernet
// PHY as a register file (platform/sim/phy.h) whose link bits follow the interface's carrier.
// Every request is logged to the shared request log (area "net", $KVD_ROOT/sim/net.log). Like
// the real requests they return 0 or -errno, with errno set as well.
#pragma once

#include <cstdint>

namespace platform {

// Whether the kernel's answer to SIOCSIFVLAN (an errno) means it has no VLAN support, so that
// the simulation stands in.
bool simVlanRefused(int error);
// Creates the macvlan "<device>.<id>" over the device (rtnetlink).
int simVlanAdd(const char* device, int vlanId);
// Deletes the macvlan of that name.
int simVlanDelete(const char* vlanName);

// Sets IFF_UP of every VLAN interface "<device>.<id>" to up, as the kernel's 802.1Q layer does
// when the device goes down or up (a macvlan would stay up and keep its routes).
void simVlansFollow(int sock, const char* device, bool up);

// One MII register request on the simulated PHY phy (0..31) of the interface, reg 0..31: a
// write stores *value, a read fills it in. -EINVAL for a PHY or register out of range, -ENODEV
// for a missing interface.
int simMiiRequest(int sock, const char* ifname, int phy, int reg, bool write, uint16_t* value);

}  // namespace platform
