// Names a FAT12, FAT16 or FAT32 volume on a raw block device: checks the boot sector (and on
// FAT32 its backup and the FSINFO sector, repairing a damaged FSINFO sector), then writes the
// label into the boot sector (and its FAT32 backup) and into the root directory's volume-label
// entry. Every write waits in a list that later reads see, and reaches the device only when the
// whole operation succeeded.
//
// The card is untrusted: every number of its boot sector is checked before it sizes a buffer or
// places a read or write (sector sizes 512 to 4096, positions in signed 64 bits, nothing beyond
// the volume, the FSINFO and backup sectors inside the reserved area). The pending writes, the
// descriptor and the error flag live in one FatLabelJob per operation; only the SD card task
// writes labels.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <vector>

// The largest sector size accepted; every sector buffer has this size.
inline constexpr int kFatMaxSector = 4096;

// One pending write: a copy of the bytes and where they go on the device.
struct FatChange {
  int64_t position = 0;
  std::vector<uint8_t> data;
};

// One label operation: the open device, the pending writes in the order queued, and whether a
// read of the directory search failed.
struct FatLabelJob {
  int fd = -1;
  std::vector<FatChange> changes;
  bool ioError = false;
};

// The volume's layout as its boot sector gives it; positions and sizes in bytes.
struct FatGeometry {
  int sectorSize = 0;
  int64_t clusterSize = 0;
  int reservedSectors = 0;
  int fats = 0;
  int rootEntries = 0;
  int64_t totalSectors = 0;  // the 16-bit count, or the 32-bit one when that is 0
  int64_t fatSectors = 0;    // the 16-bit count, or the FAT32 one when that is 0
  int64_t fatStart = 0;
  int64_t rootStart = 0;
  int64_t dataStart = 0;
  int64_t volumeSize = 0;    // total sectors × sector size
  int64_t clusters = 0;
  int64_t rootCluster = 0;   // FAT32 only; 0 for a fixed root directory
  int fatBits = 0;           // 12, 16 or 32
  int fsinfoSector = 0;      // FAT32 only
  int backupSector = 0;      // FAT32 only
};

// Writes label (at most 11 characters; padded with spaces to 11 in the caller's buffer, which
// holds 12 bytes) on the device (an appliance path). True when the label was written and the
// device closed without error; a refused volume is left unchanged. A longer label is refused
// with a message on standard error before the device is opened.
bool fatSetVolumeLabel(const char* device, char* label);

// The same on a device already open for reading and writing, which stays open. True when every
// check passed and every pending write reached the device.
bool fatWriteVolumeLabel(int fd, char* label);

// Appends a pending write of size bytes (1 to kFatMaxSector) at position (not negative) with a
// copy of data. False for a size or position out of range.
bool fatQueueWrite(FatLabelJob& job, int64_t position, size_t size, const void* data);

// Reads exactly size bytes at position from the job's device, then lays every pending write
// that overlaps them over the buffer, in the order queued (later writes win). False for a
// negative position, an error or a short read.
bool fatRead(FatLabelJob& job, int64_t position, size_t size, void* buffer);

// Mode 1: the position of the slot for the volume-label entry in the root directory (the fixed
// root area, or on FAT32 the first cluster of the root directory only), with the slot's 32 bytes
// in entry; 0 when there is none. A failed read, or a search area beyond the volume, sets the
// job's error flag and gives 0. Other modes give 0.
int64_t fatFindLabelEntry(FatLabelJob& job, const FatGeometry& geometry, uint8_t* entry,
                          int mode);

// The directory entry's time and date words for the local time of when, the date clamped to
// the range a directory entry holds (1980-01-01 00:00:00 to 2107-12-31 23:59:58).
void fatEntryTimeDate(time_t when, uint16_t* timeWord, uint16_t* dateWord);
