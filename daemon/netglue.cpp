#include "daemon/netglue.h"

#include "daemon/runtimeglue.h"

#include "net/netif.h"
#include "params/models.h"
#include "params/param.h"
#include "params/product.h"
#include "params/table.h"
#include "runtime/netsettings.h"

namespace {

void fillNetSettings(NetSettings& out) {
  out = NetSettings{};
  out.vlanSlots = static_cast<int>(productInfo().usb_ports_phy);
  out.mgmtVlan = paramTable().intOr("ip4vlan_mgmt", 0) != 0;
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

}  // namespace

void installNetworkGlue() {
  setNetSettingsSource(fillNetSettings);
  installRuntimeGlue();
  PhyLinkModel model = PhyLinkModel::kSinglePhy;
  if (currentModelHas(kTraitTwoPhy)) model = PhyLinkModel::kTwoPhy;
  if (currentModelHas(kTraitCablelessWlan)) model = PhyLinkModel::kAlwaysLink;
  setPhyModel(static_cast<int>(productInfo().phy0_addr), model);
}
