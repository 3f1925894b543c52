/*
 * Wires the parameter store, the model table and the WLAN readings into the network and web
 * layers. installNetworkGlue installs the settings source and the runtime glue, picks a PHY link
 * model, then calls installWlanSources. On WLAN models, installWlanSources hands the web pages
 * adapters that copy WLAN readings into the web layer's own types.
 */
#include "daemon/netglue.h"

#include <cstdio>
#include <string>
#include <vector>

#include "daemon/runtimeglue.h"

#include "net/ipsetup.h"
#include "net/netif.h"
#include "params/models.h"
#include "params/product.h"
#include "params/table.h"
#include "web/seams.h"
#include "wlan/wlaninfo.h"

void installNetworkGlue() {
  setNetSettingsSource(netSettingsFromParams);
  installRuntimeGlue();
  PhyLinkModel model = PhyLinkModel::kSinglePhy;
  if (currentModelHas(kTraitTwoPhy)) model = PhyLinkModel::kTwoPhy;
  // The checks run in order, so a model with both traits gets kAlwaysLink.
  if (currentModelHas(kTraitCablelessWlan)) model = PhyLinkModel::kAlwaysLink;
  setPhyModel(static_cast<int>(productInfo().phy0_addr), model);
  installWlanSources();
}

namespace {

bool readWlanLink(WlanLinkInfo* out) {
  WifiInfo info;
  if (readWifiInfo(&info) != 0) return false;
  *out = WlanLinkInfo{};
  wifiModeText(info, out->mode, sizeof out->mode);
  out->modeIndex = wifiModeIndex(info);
  wifiEssid(info, out->essid, sizeof out->essid);
  wifiBitrateText(info, out->bitrate, sizeof out->bitrate);
  out->quality = wifiQuality(info);
  wifiDriverName(out->driver, sizeof out->driver);
  return true;
}

std::vector<WlanScanEntry> copyWlanScanList() {
  std::vector<WlanScanEntry> list;
  // The entries are copied between lockScanList(1) and lockScanList(0), and the caller works on
  // its own copy afterwards.
  lockScanList(1);
  list.reserve(scanList().size());
  for (const ScanEntry& entry : scanList())
    list.push_back({entry.bssid, entry.freq, entry.channel, entry.level, entry.flags, entry.ssid});
  lockScanList(0);
  return list;
}

int wifiSerialText(char* buffer, int size) {
  if (size < 1 || !readWifiSerial()) return 0;
  const std::string serial = paramTable().textOf("wifi_serial");
  // Returns the serial's length when it fits, else size - 1, the count actually stored. For
  // example, size 8 and a 12-character serial give 7.
  return snprintf(buffer, static_cast<size_t>(size), "%s", serial.c_str()) < size
             ? static_cast<int>(serial.size())
             : size - 1;
}

}  // namespace

void installWlanSources() {
  if (!isWlanCompat(productInfo().compat_id)) return;
  WlanSources sources;
  sources.readLink = readWlanLink;
  sources.copyScanList = copyWlanScanList;
  sources.requestScan = requestWifiScan;
  setWlanSources(sources);
  setWifiSerialSource(wifiSerialText);
}
