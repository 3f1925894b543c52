// Path root and backend switch of the platform layer.
//
// Every absolute path of the daemon's own files and devices goes through kvdPath(), which maps it
// under the root directory named by the environment variable KVD_ROOT ("/" when unset, as on the
// appliance). Live kernel views (/proc/self, /proc/stat, /proc/meminfo, /proc/net, /sys/class/net)
// are not mapped. KVD_SIM selects the simulated hardware backends.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// The root directory without a trailing slash ("" for "/"), read once from KVD_ROOT.
const std::string& root();

// Maps an absolute path of the daemon's own files under the root; relative paths are returned
// unchanged.
std::string kvdPath(std::string_view absolute);

// True when KVD_SIM is set to anything but "" or "0": the simulated backends are used.
bool simulated();

// Re-reads KVD_ROOT and KVD_SIM; for tests that give every case its own root.
void reloadEnvironment();

}  // namespace platform
