/*
 * Applies the stored IPv4 settings to a NetInterface and writes the applied values back into the
 * parameter table. Address, mask and gateway each go through their own apply function, and
 * applyIpAddress chains into applyNetmask. Every operation that touches the interface takes one
 * process-wide recursive mutex, so nested calls on the same thread lock it again without deadlock,
 * such as restart into setupStoredRoute into applyGateway. restart brings the interface down and
 * up, then restores the default route, the slot routes and the VLAN slots, in that order.
 */
#include "net/ipsetup.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <cstdio>

#include "net/ipv6.h"
#include "params/models.h"
#include "params/param.h"
#include "params/product.h"
#include "params/table.h"
#include "runtime/netsettings.h"
#include "runtime/task.h"

namespace {

bool isIpv4(const NetAddress& address) { return address.sa.sa_family == AF_INET; }

// The IPv4 parameter of that name (or family prefix and number); nullptr when it is missing,
// absent on this device or of another kind.
Ip4Param* ip4Param(const char* name, int index = kExactName) {
  // Anything that is not an Ip4 parameter is treated as missing.
  Param* param = paramTable().find(name, -1, index);
  return param && param->type() == ParamType::Ip4 ? static_cast<Ip4Param*>(param) : nullptr;
}

// Does nothing when the parameter is missing.
void storeIp4(const char* name, const NetAddress& value) {
  if (Ip4Param* param = ip4Param(name)) param->setAddress(value);
}

// Slot n of the VLAN sets when it is on and complete; its values into the out-arguments.
bool vlanSet(int n, NetAddress& address, NetAddress& mask, NetAddress& gateway, int& vlanId) {
  const Ip4Param* addressParam = ip4Param("ip4vlan_addr_", n);
  const Ip4Param* maskParam = ip4Param("ip4vlan_mask_", n);
  const Ip4Param* gatewayParam = ip4Param("ip4vlan_gate_", n);
  const Param* idParam = paramTable().find("ip4vlan_id_", -1, n);
  // Only the address must hold a value. Mask and gateway need only exist, and their values are
  // taken as they stand.
  if (!addressParam || !maskParam || !gatewayParam || !idParam || !addressParam->hasValue())
    return false;
  address = addressParam->address();
  mask = maskParam->address();
  gateway = gatewayParam->address();
  vlanId = idParam->intValue();
  return true;
}

}  // namespace

NetAddress storedIp4(const char* name) {
  const Ip4Param* param = ip4Param(name);
  // A missing parameter reads as the zero IPv4 address.
  return param ? param->address() : ipv4Zero();
}

void netSettingsFromParams(NetSettings& out) {
  // Resets first, so every field not read below keeps its default. Slots start at index 1, and
  // each absent parameter takes the given default, such as untagged management on and VLAN ids of
  // 1.
  out = NetSettings{};
  out.vlanSlots = static_cast<int>(productInfo().usb_ports_phy);
  out.mgmtVlan = paramTable().intOr("ip4vlan_mgmt", 0) != 0;
  out.mgmtAny = paramTable().intOr("ip4vlan_mgmt_any", 0) != 0;
  out.mgmtUntagged = paramTable().intOr("ip4vlan_mgmt_untag", 1) != 0;
  out.mgmtVlanId = paramTable().intOr("ip4vlan_mgmt_id", 1);
  for (int n = 1; n <= out.slotCount(); ++n) {
    VlanSetting& set = out.vlan[n];
    set.on = paramTable().intOr("ip4vlan_on_", 0, n) != 0;
    set.id = paramTable().intOr("ip4vlan_id_", 1, n);
    if (const Param* address = paramTable().find("ip4vlan_addr_", -1, n))
      set.address.fromText(address->text().c_str());
  }
  out.tcpMaxseg = paramTable().intOr("tcp_maxseg", 0);
  out.dns = paramTable().intOr("dns", 1) != 0;
  out.ipv6 = paramTable().intOr("ipv6", 0) != 0;
}

std::recursive_mutex& ipSetupMutex() {
  // Recursive because the apply functions call one another while holding it.
  static std::recursive_mutex mutex;
  return mutex;
}

NetAddress classfulNetmask(const NetAddress& address) {
  NetAddress mask;
  if (!isIpv4(address)) {
    fprintf(stderr, "! ERROR, mask() no valid call for IPv6 !\n");
    mask.clear(true);
    return mask;
  }
  const uint32_t first = ntohl(address.ipv4Value()) >> 24;
  if (first < 128)
    mask.setOctets(255, 0, 0, 0);
  else if (first < 192)
    mask.setOctets(255, 255, 0, 0);
  else if (first < 224)
    mask.setOctets(255, 255, 255, 0);
  else
    mask.setOctets(0, 0, 0, 0);
  return mask;
}

int applyIpAddress(const NetAddress& address, NetInterface& iface, const char* origin, bool save) {
  if (!isIpv4(address)) return 0;
  std::lock_guard lock(ipSetupMutex());
  // The store names the interface's address: nothing is stored for one the kernel refused.
  if (!iface.setAddress(address)) return 0;
  if (save) {
    storeIp4("ip_addr", address);
    if (origin)
      if (Param* setBy = paramTable().find("ip_setby")) setBy->set(origin, -1);
  }
  // A stored mask is kept unless the new address is link-local, in which case a classful mask
  // applies, so 169.254.x.x gets 255.255.0.0. Either way the mask is stored, because save is
  // passed as true.
  const NetAddress stored = storedIp4("ip_mask");
  if (!address.isLinkLocal() && stored.isSet())
    applyNetmask(stored, iface, true);
  else
    applyNetmask(classfulNetmask(address), iface, true);
  return 1;
}

int applyNetmask(const NetAddress& mask, NetInterface& iface, bool save) {
  if (!isIpv4(mask)) return 0;
  std::lock_guard lock(ipSetupMutex());
  // The mask is stored before the kernel call, so it stays stored even when setNetmask fails.
  if (save) storeIp4("ip_mask", mask);
  return iface.setNetmask(mask);
}

int applyGateway(const NetAddress& gateway, NetInterface& iface, bool save) {
  if (!isIpv4(gateway)) return 0;
  std::lock_guard lock(ipSetupMutex());
  if (save) storeIp4("ip_gate", gateway);
  // The old default route is removed only for a real gateway. A zero gateway still adds a default
  // route through the zero address.
  if (gateway.isSet() && !gateway.isLinkLocal()) iface.deleteDefaultRoute(ipv4Zero());
  // Returns the route addition's result; the stored gateway does not depend on it.
  return iface.addRoute(ipv4Zero(), gateway, ipv4Zero());
}

int setupIp4Vlans(NetInterface& iface) {
  // Returns 0 only when the product lacks the VLAN feature; otherwise it returns 1, whatever the
  // slots did.
  if (!(swFeatures() & kFeatureIp4Vlan)) return 0;
  std::lock_guard lock(ipSetupMutex());
  const int last = netSettings().slotCount();
  const bool management = paramTable().isOn("ip4vlan_mgmt");
  bool changed = false;
  // Slots are released before any are configured. Slot 0 is the management VLAN, and slots 1..last
  // are the numbered sets.
  if (!management) changed |= iface.releaseSlot(0) != 0;
  for (int n = 1; n <= last; ++n)
    if (!paramTable().isOn("ip4vlan_on_", n)) changed |= iface.releaseSlot(n) != 0;
  if (management) {
    // The device's own address on the management VLAN too; without one the slot stays free.
    const NetAddress address = storedIp4("ip_addr");
    if (address.isSet())
      changed |= iface.configureSlot(0, address, storedIp4("ip_mask"), storedIp4("ip_gate"),
                                     paramTable().intOr("ip4vlan_mgmt_id", 1)) != 0;
    else
      changed |= iface.releaseSlot(0) != 0;
  }
  for (int n = 1; n <= last; ++n) {
    NetAddress address, mask, gateway;
    int vlanId = -1;
    if (paramTable().isOn("ip4vlan_on_", n) && vlanSet(n, address, mask, gateway, vlanId))
      changed |= iface.configureSlot(n, address, mask, gateway, vlanId) != 0;
  }
  // Other tasks hear of this only when some release or configure reported a change.
  if (changed) {
    TaskMessage message;
    message.flags = kMsgNetChanged;
    broadcastMessage(message);
  }
  return 1;
}

// --- NetInterface operations that act on the stored settings -------------------------------------

int NetInterface::setupLinkLocal() {
  std::lock_guard lock(ipSetupMutex());
  NetAddress current;
  current.clear(false);
  // Acts only while the interface already holds a link-local address; then a zero gateway is
  // stored and routed.
  if (!getAddress(current) || !current.isLinkLocal()) return 0;
  return applyGateway(ipv4Zero(), *this, true);
}

void setupStoredRoute(NetInterface& iface) {
  std::lock_guard lock(ipSetupMutex());
  const std::string address = paramTable().textOf("ip_addr");
  // A link-local stored address returns early, so no gateway and no IPv6 setup follow.
  if (storedIp4("ip_addr").isLinkLocal()) {
    iface.setupLinkLocal();
    fprintf(stderr, "### ZeroConf IP:%s setup linklocal configuration ###\n", address.c_str());
    return;
  }
  const NetAddress gateway = storedIp4("ip_gate");
  if (gateway.isSet()) {
    applyGateway(gateway, iface, true);
    fprintf(stderr, "### Non Zeronf IP:%s setup default Gate:%s ###\n", address.c_str(),
            paramTable().textOf("ip_gate").c_str());
  }
  // A device on a ZeroConf address keeps the kernel's IPv6 defaults.
  if (hasIpv6Compat(productInfo().compat_id) && paramTable().isOn("ipv6")) setupIpv6(iface);
}

int NetInterface::restart() {
  std::lock_guard lock(ipSetupMutex());
  int flags = 0;
  // Without the current flags, nothing is touched and 0 is returned.
  if (!getFlags(flags)) return 0;
  // Down and up drops the kernel's routes, those of the VLAN interfaces too; addresses stay.
  setFlags(flags & ~IFF_UP);
  // The second call restores the original flags with IFF_UP set, even if the interface was down
  // before.
  setFlags(flags | IFF_UP);
  setupStoredRoute(*this);
  // Slots that setupIp4Vlans finds unchanged are left alone: their routes come back here.
  restoreSlotRoutes();
  setupIp4Vlans(*this);
  return 1;
}
