#include "daemon/netglue.h"

#include <cstdio>
#include <string>
#include <vector>

#include "daemon/runtimeglue.h"

#include "net/ipsetup.h"
#include "net/netif.h"
#include "params/models.h"
#include "params/product.h"
#include "platform/paths.h"
#include "platform/sim/wlan.h"
#include "web/seams.h"

void installNetworkGlue() {
  setNetSettingsSource(netSettingsFromParams);
  installRuntimeGlue();
  PhyLinkModel model = PhyLinkModel::kSinglePhy;
  if (currentModelHas(kTraitTwoPhy)) model = PhyLinkModel::kTwoPhy;
  if (currentModelHas(kTraitCablelessWlan)) model = PhyLinkModel::kAlwaysLink;
  setPhyModel(static_cast<int>(productInfo().phy0_addr), model);
}

namespace {

// Copies text into a fixed field, cut to its size.
template <size_t N>
void copyField(char (&field)[N], const std::string& text) {
  snprintf(field, N, "%s", text.c_str());
}

bool readSimulatedLink(WlanLinkInfo* out) {
  platform::SimWlanLink link;
  if (!platform::readSimWlanLink(&link)) return false;
  *out = WlanLinkInfo{};
  copyField(out->mode, link.mode);
  out->modeIndex = link.modeIndex;
  copyField(out->essid, link.essid);
  copyField(out->bitrate, link.bitrate);
  out->quality = link.quality;
  copyField(out->driver, link.driver);
  return true;
}

std::vector<WlanScanEntry> copySimulatedScan() {
  std::vector<WlanScanEntry> list;
  for (platform::SimWlanAp& ap : platform::readSimWlanScan())
    list.push_back({std::move(ap.bssid), std::move(ap.freq), ap.channel, ap.level,
                    std::move(ap.flags), std::move(ap.ssid)});
  return list;
}

}  // namespace

void installSimulatedWlan() {
  if (!platform::simulated() || !isWlanCompat(productInfo().compat_id)) return;
  WlanSources sources;
  sources.readLink = readSimulatedLink;
  sources.copyScanList = copySimulatedScan;
  sources.requestScan = platform::simWlanScanRequest;
  setWlanSources(sources);
}
