// The sysfs entries of simulated USB devices, laid out as the kernel lays them out under
// /sys/bus/usb/devices (all paths under the path root).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/sim/usbdesc.h"

namespace platform {

// What sysfs shows of one plugged device.
struct UsbSysfsView {
  const UsbDeviceDesc* desc = nullptr;
  std::string name;  // "<bus>-<devpath>"
  int bus = 0;
  int devnum = 0;
  int config = -1;             // index of the active configuration, -1 unconfigured
  std::map<int, int> alts;     // interface number → current alternate setting
  const std::vector<uint8_t>* stream = nullptr;  // the "descriptors" file
};

// Writes the device directory of generation gen aside and links it and its interfaces in, the
// device's link last; the interface links of the previous layout (oldLinks) that the new one
// lacks are removed afterwards. Returns 0 or -errno (nothing is linked in on failure); links
// receives the names of the interface links made.
int usbSysfsPublish(const UsbSysfsView& view, unsigned gen, const std::vector<std::string>& oldLinks,
                    std::vector<std::string>& links);

// Unlinks the device (its link first), then its interface links, then removes its directory of
// generation gen.
void usbSysfsRemove(const std::string& name, unsigned gen, const std::vector<std::string>& links);

// Removes the directory of generation gen only (after a re-publication).
void usbSysfsRemoveGeneration(const std::string& name, unsigned gen);

}  // namespace platform
