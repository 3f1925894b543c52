#include "daemon/netglue.h"

#include "daemon/runtimeglue.h"

#include "net/ipsetup.h"
#include "net/netif.h"
#include "params/models.h"
#include "params/product.h"

void installNetworkGlue() {
  setNetSettingsSource(netSettingsFromParams);
  installRuntimeGlue();
  PhyLinkModel model = PhyLinkModel::kSinglePhy;
  if (currentModelHas(kTraitTwoPhy)) model = PhyLinkModel::kTwoPhy;
  if (currentModelHas(kTraitCablelessWlan)) model = PhyLinkModel::kAlwaysLink;
  setPhyModel(static_cast<int>(productInfo().phy0_addr), model);
}
