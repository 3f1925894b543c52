// The network parameters that the socket layer reads, as one record. The daemon installs a source
// that fills it from the parameter store; until then (and in tests without a source) the
// catalogue's defaults are used.
#pragma once

#include "runtime/netaddress.h"

inline constexpr int kMaxVlanSlots = 20;

// One IPv4 VLAN set n (ip4vlan_on_n, ip4vlan_id_n, ip4vlan_addr_n).
struct VlanSetting {
  bool on = false;
  int id = 1;
  NetAddress address;
};

struct NetSettings {
  int vlanSlots = 0;          // N: the device's physical USB port count (usb_ports_phy)
  bool mgmtVlan = false;      // ip4vlan_mgmt
  bool mgmtAny = false;       // ip4vlan_mgmt_any: management also on every VLAN set
  bool mgmtUntagged = true;   // ip4vlan_mgmt_untag
  int mgmtVlanId = 1;         // ip4vlan_mgmt_id
  VlanSetting vlan[kMaxVlanSlots + 1];  // index 1..N; entries above N do not exist
  int tcpMaxseg = 0;          // tcp_maxseg
  bool dns = true;            // dns
  bool ipv6 = false;          // ipv6

  // N clamped to 0..20.
  int slotCount() const;
  // The VLAN set n when it exists on this device (1 <= n <= N), else nullptr.
  const VlanSetting* vlanSet(int n) const;
};

// Installs the function that fills the record from the parameters (nullptr: defaults).
void setNetSettingsSource(void (*fill)(NetSettings& out));
// The current settings: the source's, or the defaults.
NetSettings netSettings();
