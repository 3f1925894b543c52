// The SD card slot: the card's identity files, its block device and its vfat mount on
// /var/slot1. Every request returns a count, a descriptor or 0, else -errno. Paths are appliance
// paths.
//
// Real backend: the files of /sys/block/mmcblk0/device, open(2), mount(2) with "vfat" and
// "utf8=1" (read-write, or MS_RDONLY), umount2 with MNT_FORCE.
// Simulated backend (platform::simulated()): platform/sim/sdslot.h.
#pragma once

#include <cstdint>

namespace platform {

// Where the card is mounted.
inline constexpr const char* kCardMountPoint = "/var/slot1";
// The directory of the on-board card's identity files.
inline constexpr const char* kCardSysDirectory = "/sys/block/mmcblk0/device";

// Opens the card's block device with the open flags (close-on-exec added). A write-protected
// card refuses write access with -EROFS.
[[nodiscard]] int openCardDevice(const char* device, int flags);

// Reads at most size bytes of the identity file name ("cid", "name") of the on-board card into
// buffer (not terminated); the count read, -errno when there is no such file (no card).
[[nodiscard]] int readCardAttribute(const char* name, char* buffer, int size);

// Mounts the card's device on /var/slot1 as vfat with "utf8=1", read-only when asked. 0 or -errno.
[[nodiscard]] int mountCard(const char* device, bool readOnly);

// Force-unmounts /var/slot1. 0 or -errno (-EINVAL when nothing is mounted there).
[[nodiscard]] int unmountCard();

// Ticks the card's banner clock runs ahead of the tick clock: 0 on the appliance; the simulated
// slot reads them from its files, so that a test needs not wait for the banner's minute.
int64_t cardClockAdvance();

}  // namespace platform
