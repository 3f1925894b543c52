// Names a FAT12, FAT16 or FAT32 volume on a raw block device: checks the boot sector (and on
// FAT32 its backup and the FSINFO sector, repairing a damaged FSINFO sector), then writes the
// label into the boot sector (and its FAT32 backup) and into the root directory's volume-label
// entry. Every write waits in a list that later reads see, and reaches the device only when the
// whole operation succeeded.
#pragma once

// Writes label (at most 11 characters; padded with spaces to 11 in the caller's buffer, which
// holds 12 bytes) on the device (an appliance path). True when the label was written and the
// device closed without error; a refused volume is left unchanged.
bool fatSetVolumeLabel(const char* device, char* label);
