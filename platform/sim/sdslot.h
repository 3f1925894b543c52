// The simulated SD card slot behind platform/sdslot.h (the kernel here has no SD card and no
// vfat). The card lives in files under the path root, which a test lays out:
//
//   sys/block/mmcblk0/device/cid    the card's CID text (the identity; a new text is a new card)
//   sys/block/mmcblk0/device/name   the card's product name, one line
//   proc/partitions                 the kernel's partition list, naming mmcblk0 and mmcblk0p1
//   dev/mmcblk0p1                   the card's FAT image (made with mkfs.fat), the device that
//                                   the volume label is written to
//   sim/sdcard/card/                the card's files: what the mount shows on /var/slot1
//   sim/sdcard/state                optional: "none" (no card, whatever the files say),
//                                   "unusable" (mounts neither way), "ro" (write-protected:
//                                   mounts read-only only, the device opens read-only only) or
//                                   "rw"; without it a card whose files exist is writable
//   sim/sdcard/ticks                optional: ticks the card's banner clock runs ahead
//   sim/sdcard.log                  one line per mount, unmount and device open
//
// The mount binds sim/sdcard/card on var/slot1 (read-only for a write-protected card, so that
// every write fails with EROFS, also for root). A bind would reach the whole machine from its
// own mount namespace, so mounts and unmounts are refused (-EPERM) there: the daemon runs under
// `ip netns exec`, and tests in children that have a mount namespace of their own.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// The card's state as sim/sdcard/state sets it.
enum class SimCardState { None, Unusable, ReadOnly, ReadWrite };

// The state of the simulated card; ReadWrite when the file is missing or says nothing known.
SimCardState simCardState();

// The directory that stands for the card's files (mapped under the root).
std::string simCardDirectory();

// The backend entry points of platform/sdslot.h.
int simOpenCardDevice(const char* device, int flags);
int simMountCard(const char* device, bool readOnly);
int simUnmountCard();
int64_t simCardClockAdvance();

// Whether the calling process has a mount namespace other than the machine's: pid 1's, or where
// that cannot be read, its parent's.
bool ownMountNamespace();

}  // namespace platform
