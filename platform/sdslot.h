// The SD card slot: the card's block device and its vfat mount on /var/slot1. Every request
// returns a descriptor or 0, else -errno. Paths are appliance paths.
//
// Real backend: open(2), mount(2) with "vfat" and "utf8=1", umount2 with MNT_FORCE.
#pragma once

namespace platform {

// Opens the card's block device with the open flags (close-on-exec added).
int openCardDevice(const char* device, int flags);

}  // namespace platform
