// Kernel set-up requests of the daemon: loop devices, mounts and writes into kernel tunables.
// Every request returns 0 or -errno.
//
// Real backend: the appliance's loop driver, mount(2) and the files under /proc and /sys.
// Simulated backend (platform::simulated()): loop and mount requests are logged one line each to
// $KVD_ROOT/sim/system.log and succeed when their files exist; a mount target stands for the
// mounted image when it is a plain directory (/romfs built from the source tree). Kernel tunables
// other than the per-namespace ones under /proc/sys/net are files under the root.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// The kernel tunable that limits the memory of all usbfs transfers together, in MiB (16 when the
// kernel was not told otherwise; 0 for no limit).
inline constexpr const char* kUsbfsMemoryTunable = "/sys/module/usbcore/parameters/usbfs_memory_mb";

// The file that a write of the appliance path reaches: /proc/sys/net/... is live in both backends
// (it belongs to the caller's network namespace); other /proc and /sys paths are live in the real
// backend and under the root in the simulated one; every other absolute path goes through kvdPath.
std::string systemPath(std::string_view path);

// Writes text into the file at the appliance path (fopen "w", fputs, fclose); 0, or -errno after
// perror(path) when it cannot be opened or written. The simulated backend creates the parent
// directories of a tunable under the root.
int writeProcValue(const char* path, const char* text);

// The outcome of a silent write: whether the file could be opened, and 0 or -errno.
struct ProcWrite {
  bool opened = false;
  int result = 0;
};
// writeProcValue without any report, for callers that act on a failing open themselves.
ProcWrite writeProcValueSilently(const char* path, const char* text);

// Attaches the file (from offset bytes on) read-only to the loop device (LOOP_SET_FD and
// LOOP_SET_STATUS, the file name as lo_name); clears the device again when the status request
// fails. Paths are appliance paths. 0 when both requests succeeded, else -errno (the simulated
// backend: -ENOENT for a missing file).
[[nodiscard]] int attachLoop(const char* device, const char* file, long offset);
// Detaches the loop device (LOOP_CLR_FD); 0 or -errno.
int detachLoop(const char* device);

// Mounts source on target (appliance paths) read-only with the file system type; 0 or -errno.
int mountReadOnly(const char* source, const char* target, const char* type);
// Unmounts target; 0 or -errno.
int unmountPath(const char* target);

// Mounts sysfs ("none", type "sysfs") on target. The simulated backend never mounts: it logs the
// request and answers 0. 0 or -errno.
int mountSysfs(const char* target);

}  // namespace platform
