#include "runtime/netsettings.h"

#include <algorithm>
#include <atomic>

namespace {
std::atomic<void (*)(NetSettings&)> settingsSource{nullptr};

NetSettings defaults() {
  NetSettings settings;
  for (VlanSetting& vlan : settings.vlan) vlan.address.setOctets(192, 168, 0, 0);
  return settings;
}
}  // namespace

int NetSettings::slotCount() const { return std::clamp(vlanSlots, 0, kMaxVlanSlots); }

const VlanSetting* NetSettings::vlanSet(int n) const {
  // Set 0 is never returned.
  return n >= 1 && n <= slotCount() ? &vlan[n] : nullptr;
}

void setNetSettingsSource(void (*fill)(NetSettings& out)) { settingsSource.store(fill); }

NetSettings netSettings() {
  NetSettings settings = defaults();
  if (auto fill = settingsSource.load()) fill(settings);
  return settings;
}
