/*
 * Labels a FAT volume in three phases. checkVolume parses and checks the boot sector into a
 * FatGeometry, and on FAT32 also checks the backup and FSINFO sectors. queueBootLabel and
 * queueEntryLabel then queue the label into the boot sector, its backup and the root directory's
 * label entry, and flushChanges writes the queue. Every write first goes into the FatLabelJob's
 * change list, and fatRead lays that list over what it reads, so later steps see earlier queued
 * changes as if they were written. A failed check or read returns before flushChanges and leaves
 * the device untouched; once flushing starts, every change is attempted.
 */
#include "daemon/fatlabel.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/sdslot.h"
#include "runtime/byteorder.h"
#include "runtime/files.h"

namespace {

constexpr int kBootSize = 512;
constexpr int kEntrySize = 32;
constexpr int kLabelSize = 11;
// More clusters than 4084 need FAT16 and more than 65524 need FAT32; checkVolume picks or refuses
// the type with these limits.
constexpr int64_t kMaxFat16Clusters = 65524;
constexpr int64_t kMaxFat12Clusters = 4084;

// The two FSINFO signatures sit at offsets 0 and 484 and the boot signature at 510; offsets 488
// and 492 hold the free-cluster count and the next-free hint.
constexpr uint32_t kFsinfoLead = 0x41615252;
constexpr uint32_t kFsinfoStruct = 0x61417272;
constexpr uint16_t kBootSignature = 0xaa55;
constexpr int kFsinfoStructAt = 484;
constexpr int kFsinfoFreeAt = 488;
constexpr int kFsinfoNextAt = 492;
constexpr int kBootSignatureAt = 510;

// A long-name entry has the four low attribute bits set, which include the volume bit, so it must
// be skipped before that bit is tested.
constexpr uint8_t kAttrLongName = 0x0f;
constexpr uint8_t kAttrVolume = 0x08;

// Both entry points call this, so an over-long label is refused before the device is opened and
// before padding would run past the caller's 12-byte buffer.
bool labelTooLong(const char* label) {
  if (strlen(label) <= kLabelSize) return false;
  fputs("makelabel: labels can be no longer than 11 characters\n", stderr);
  return true;
}

// The volume must reach as far as its boot sector says: the last sector of an even count is read
// whole, or the volume is refused.
bool volumeEndReadable(int fd, const FatGeometry& g) {
  // Clears the low bit of the sector count and subtracts one: 1001 sectors of 512 bytes give (1000
  // - 1) * 512 = 511488. A count of 0 or 1 gives a negative position and refuses the volume.
  const int64_t last = ((g.totalSectors & ~int64_t{1}) - 1) * g.sectorSize;
  if (last < 0) return false;
  uint8_t sector[kFatMaxSector];
  return readAt(fd, sector, g.sectorSize, static_cast<uint64_t>(last)) == g.sectorSize;
}

// Steps through the boot sector's fields: false when the card gives no usable FAT volume.
bool readBootSector(const uint8_t* boot, FatGeometry& g, bool& fat32) {
  g.sectorSize = getLe16(boot + 0x0b);
  // Only multiples of 512 up to kFatMaxSector pass, which bounds every sector buffer that is sized
  // by sectorSize.
  if (g.sectorSize == 0 || g.sectorSize % 512 != 0 || g.sectorSize > kFatMaxSector) return false;
  g.clusterSize = int64_t{boot[0x0d]} * g.sectorSize;
  // Zero sectors per cluster would divide by zero in the cluster count below.
  if (g.clusterSize == 0) return false;
  g.fats = boot[0x10];
  if (g.fats != 1 && g.fats != 2) return false;
  g.reservedSectors = getLe16(boot + 0x0e);
  g.rootEntries = getLe16(boot + 0x11);
  const uint16_t total16 = getLe16(boot + 0x13);
  g.totalSectors = total16 != 0 ? total16 : getLe32(boot + 0x20);
  const uint16_t fat16 = getLe16(boot + 0x16);
  const uint32_t fat32Sectors = getLe32(boot + 0x24);
  g.fatSectors = fat16 != 0 ? fat16 : fat32Sectors;
  // FAT32 is recognized only by a zero 16-bit FAT size together with a nonzero 32-bit one. If both
  // are 0, fatSectors is 0, and the FAT-size check in checkVolume refuses the volume (0 - 2 allows
  // no clusters).
  fat32 = fat16 == 0 && fat32Sectors != 0;

  const int64_t s = g.sectorSize;
  g.fatStart = g.reservedSectors * s;
  g.rootStart = (g.reservedSectors + g.fats * g.fatSectors) * s;
  // The root area is rounded up to whole sectors: 512 entries of 32 bytes give exactly 32 sectors
  // of 512 bytes, while 10 entries (320 bytes) round up to 512.
  const int64_t rootBytes = (int64_t{g.rootEntries} * kEntrySize + s - 1) / s * s;
  g.dataStart = g.rootStart + rootBytes;
  g.volumeSize = g.totalSectors * s;
  // A layout that starts past the volume's end is refused, which keeps the cluster count from
  // going negative.
  if (g.dataStart > g.volumeSize) return false;
  g.clusters = (g.volumeSize - g.dataStart) / g.clusterSize;
  return true;
}

void printBackupDifferences(const uint8_t* boot, const uint8_t* backup) {
  puts("There are differences between boot sector and its backup.");
  printf("Differences: (offset:original/backup)\n  ");
  size_t column = 2;
  bool first = true;
  for (int i = 0; i < kBootSize; ++i) {
    if (boot[i] == backup[i]) continue;
    char item[32];
    snprintf(item, sizeof item, "%s%u:%02x/%02x", first ? "" : ", ", static_cast<unsigned>(i),
             boot[i], backup[i]);
    const size_t length = strlen(item);
    // column starts at 2 for the indent; an item that would push the line past 78 columns starts a
    // new indented line first.
    if (column + length > 78) {
      printf("\n  ");
      column = 2;
    }
    fputs(item, stdout);
    column += length;
    first = false;
  }
  printf("\n");
  puts("  Not automatically fixing this.");
}

bool checkBackup(FatLabelJob& job, const FatGeometry& g, const uint8_t* boot) {
  if (g.backupSector == 0) {
    puts("There is no backup boot sector.");
    if (g.reservedSectors <= 2)
      puts("And there is no space for creating one!");
    else
      puts("  Auto-creating backup boot block.");  // no backup is written: nothing says where
    return true;
  }
  uint8_t backup[kBootSize];
  // checkFat32 has already kept backupSector inside the reserved area, so this read stays in front
  // of the FAT.
  if (!fatRead(job, int64_t{g.backupSector} * g.sectorSize, kBootSize, backup)) return false;
  // A mismatch is only reported, and the volume is still accepted.
  if (memcmp(boot, backup, kBootSize) != 0) printBackupDifferences(boot, backup);
  return true;
}

// Repairs the FSINFO sector's signatures (the free count and next free cluster become unknown)
// through the pending writes.
bool checkFsinfo(FatLabelJob& job, const FatGeometry& g) {
  if (g.fsinfoSector == 0) {
    puts("No FSINFO sector");
    puts("  Not automatically creating it.");
    return true;
  }
  const int64_t position = int64_t{g.fsinfoSector} * g.sectorSize;
  uint8_t info[kBootSize];
  if (!fatRead(job, position, kBootSize, info)) return false;
  const uint32_t lead = getLe32(info);
  const uint32_t structure = getLe32(info + kFsinfoStructAt);
  const uint16_t signature = getLe16(info + kBootSignatureAt);
  // All three signatures must match for the sector to be left alone; any mismatch rewrites all
  // three and resets both counters.
  if (lead == kFsinfoLead && structure == kFsinfoStruct && signature == kBootSignature) return true;
  puts("FSINFO sector has bad magic number(s):");
  if (lead != kFsinfoLead)
    printf("  Offset %lu: 0x%08x != expected 0x%08x\n", 0UL, lead, kFsinfoLead);
  if (structure != kFsinfoStruct)
    printf("  Offset %lu: 0x%08x != expected 0x%08x\n", static_cast<unsigned long>(kFsinfoStructAt),
           structure, kFsinfoStruct);
  if (signature != kBootSignature)
    printf("  Offset %lu: 0x%04x != expected 0x%04x\n",
           static_cast<unsigned long>(kBootSignatureAt), signature, kBootSignature);
  puts("  Auto-correcting it.");
  putLe32(info, kFsinfoLead);
  putLe32(info + kFsinfoStructAt, kFsinfoStruct);
  putLe16(info + kBootSignatureAt, kBootSignature);
  // 0xffffffff is the FAT value for an unknown free count, and the hint restarts at cluster 2, the
  // first data cluster.
  putLe32(info + kFsinfoFreeAt, 0xffffffff);
  putLe32(info + kFsinfoNextAt, 2);
  // Only queued here; the sector reaches the device in flushChanges, after the label steps have
  // also succeeded.
  return fatQueueWrite(job, position, kBootSize, info);
}

bool checkFat32(FatLabelJob& job, FatGeometry& g, const uint8_t* boot) {
  g.fatBits = 32;
  g.rootCluster = getLe32(boot + 0x2c);
  g.fsinfoSector = getLe16(boot + 0x30);
  g.backupSector = getLe16(boot + 0x32);
  // Both live in the reserved area; anything else would put a signature or a boot sector into
  // the FAT or the data of a damaged card.
  if (g.fsinfoSector >= g.reservedSectors || g.backupSector >= g.reservedSectors) return false;
  // A zero root cluster is accepted only with a fixed root area (rootEntries above 0), which
  // fatFindLabelEntry then searches instead.
  if (g.rootCluster == 0) {
    if (g.rootEntries == 0) return false;
    puts("Warning: FAT32 root dir not in cluster chain! Compatibility mode...");
  } else if (g.rootEntries != 0) {
    puts("Warning: FAT32 root dir is in a cluster chain, but a separate root dir\n"
         "  area is defined. Cannot fix this easily.");
  }
  // The root cluster must end inside the volume: cluster n ends n - 1 clusters after dataStart.
  // For example, with 4096-byte clusters, cluster 2 ends 4096 bytes past dataStart.
  if (g.rootCluster >= 2 &&
      g.dataStart + (g.rootCluster - 1) * g.clusterSize > g.volumeSize)
    return false;
  if (g.clusters <= kMaxFat16Clusters)
    printf("Warning: Filesystem is FAT32 according to fat_length and fat32_length fields,\n"
           "  but has only %lu clusters, less than the required minimum of %d.\n"
           "  This may lead to problems on some systems.\n",
           static_cast<unsigned long>(g.clusters), static_cast<int>(kMaxFat16Clusters + 1));
  // checkFsinfo runs only after the backup read succeeded; a failure of either read refuses the
  // volume.
  return checkBackup(job, g, boot) && checkFsinfo(job, g);
}

// The checks of the boot sector, the backup and the FSINFO sector; false refuses the volume.
bool checkVolume(FatLabelJob& job, const uint8_t* boot, FatGeometry& g) {
  bool fat32 = false;
  if (!readBootSector(boot, g, fat32)) return false;
  // The end-of-volume read comes before the FAT32 checks, so a card shorter than its boot sector
  // claims is refused before anything is queued.
  if (!volumeEndReadable(job.fd, g)) return false;
  if (fat32) {
    if (!checkFat32(job, g, boot)) return false;
  } else {
    if (g.clusters > kMaxFat16Clusters) return false;
    // Without FAT32 fields the type follows the cluster count alone: 4084 or fewer is FAT12, and
    // up to 65524 is FAT16.
    g.fatBits = g.clusters <= kMaxFat12Clusters ? 12 : 16;
  }
  const int64_t fatSize = g.fatSectors * g.sectorSize;
  // The FAT must hold an entry for every cluster plus the two reserved ones. For example, 9
  // sectors of 512 bytes at 12 bits give 36864 / 12 - 2 = 3070 clusters at most.
  if (g.clusters > fatSize * 8 / g.fatBits - 2) return false;
  if (g.rootEntries == 0 && g.rootCluster == 0) return false;
  // The root entry count must fill whole 512-byte sectors of 16 entries each.
  return g.rootEntries % 16 == 0;
}

// Sets the extended boot record (when it has none) and the label, and queues the boot sector
// and the FAT32 backup.
bool queueBootLabel(FatLabelJob& job, const FatGeometry& g, const char* label) {
  uint8_t boot[kBootSize];
  if (!fatRead(job, 0, kBootSize, boot)) return false;
  const bool fat32 = g.fatBits == 32;
  // The extended boot record starts at 0x26 (FAT12/16) or 0x42 (FAT32). The 0x29 signature is
  // followed by a 4-byte serial, then the 11-byte label at 0x2b / 0x47, then the 8-byte type at
  // 0x36 / 0x52.
  const int signatureAt = fat32 ? 0x42 : 0x26;
  if (boot[signatureAt] != 0x29) {
    boot[signatureAt] = 0x29;
    memset(boot + signatureAt + 1, 0, 4);
    const char* type = fat32 ? "FAT32   " : g.fatBits == 16 ? "FAT16   " : "FAT12   ";
    memcpy(boot + (fat32 ? 0x52 : 0x36), type, 8);
  }
  memcpy(boot + (fat32 ? 0x47 : 0x2b), label, kLabelSize);
  if (!fatQueueWrite(job, 0, kBootSize, boot)) return false;
  // The backup receives the same bytes, including a newly built extended record, so the boot
  // sector and its backup keep matching.
  if (fat32 && g.backupSector != 0)
    return fatQueueWrite(job, int64_t{g.backupSector} * g.sectorSize, kBootSize, boot);
  return true;
}

bool queueEntryLabel(FatLabelJob& job, const FatGeometry& g, const char* label) {
  uint8_t entry[kEntrySize];
  const int64_t position = fatFindLabelEntry(job, g, entry, 1);
  // ioError separates a failed search, which refuses the operation, from a search that found no
  // slot (position 0 with the flag clear).
  if (job.ioError) return false;
  if (position == 0) return true;  // a full root directory: the boot sector names the volume
  memcpy(entry, label, kLabelSize);
  // Setting the attribute makes the slot a volume-label entry even when the search returned a free
  // slot.
  entry[11] = kAttrVolume;
  uint16_t timeWord = 0;
  uint16_t dateWord = 0;
  fatEntryTimeDate(time(nullptr), &timeWord, &dateWord);
  // Offsets 22 and 24 are the entry's write time and date.
  putLe16(entry + 22, timeWord);
  putLe16(entry + 24, dateWord);
  return fatQueueWrite(job, position, kEntrySize, entry);
}

// Writes the pending changes in order; false when any of them did not reach the device whole.
bool flushChanges(FatLabelJob& job) {
  bool ok = true;
  // Changes go out in queue order, so where two overlap, the later one lands last, as fatRead
  // shows them.
  for (const FatChange& change : job.changes) {
    const long position = static_cast<long>(change.position);
    const int size = static_cast<int>(change.data.size());
    // A failed seek skips only this change; the rest are still tried, and the result reports
    // failure.
    if (lseek(job.fd, change.position, SEEK_SET) != change.position) {
      fprintf(stderr, "Seek to %ld failed: %m\n  Did not write %d bytes.\n", position, size);
      ok = false;
      continue;
    }
    ssize_t written;
    // Only EINTR is retried; a short write is not continued but reported as a failure.
    do {
      written = write(job.fd, change.data.data(), change.data.size());
    } while (written < 0 && errno == EINTR);
    if (written < 0) {
      fprintf(stderr, "Writing %d bytes at %ld ret:%d failed:%m\n", size, position,
              static_cast<int>(written));
      ok = false;
    } else if (written != size) {
      fprintf(stderr, "Wrote %d bytes instead of %d bytes at %ld.\n", static_cast<int>(written),
              size, position);
      ok = false;
    }
  }
  // The queue is emptied even after a failure, so the job holds nothing pending afterwards.
  job.changes.clear();
  return ok;
}

}  // namespace

bool fatQueueWrite(FatLabelJob& job, int64_t position, size_t size, const void* data) {
  if (position < 0 || size == 0 || size > kFatMaxSector) return false;
  const auto* bytes = static_cast<const uint8_t*>(data);
  job.changes.push_back(FatChange{position, std::vector<uint8_t>(bytes, bytes + size)});
  return true;
}

bool fatRead(FatLabelJob& job, int64_t position, size_t size, void* buffer) {
  if (position < 0) return false;
  if (readAt(job.fd, buffer, size, static_cast<uint64_t>(position)) !=
      static_cast<ssize_t>(size))
    return false;
  auto* bytes = static_cast<uint8_t*>(buffer);
  const int64_t end = position + static_cast<int64_t>(size);
  // Each queued change is clipped to its overlap [from, to) with the read. For example, a 512-byte
  // read at 0 and a 32-byte change at 480 give from 480 and to 512, which copies 32 bytes to
  // buffer offset 480.
  for (const FatChange& change : job.changes) {
    const int64_t changeEnd = change.position + static_cast<int64_t>(change.data.size());
    const int64_t from = std::max(position, change.position);
    const int64_t to = std::min(end, changeEnd);
    if (from >= to) continue;
    memcpy(bytes + (from - position), change.data.data() + (from - change.position),
           static_cast<size_t>(to - from));
  }
  return true;
}

int64_t fatFindLabelEntry(FatLabelJob& job, const FatGeometry& g, uint8_t* entry, int mode) {
  if (mode != 1) return 0;
  int64_t start = g.rootStart;
  int64_t size = int64_t{g.rootEntries} * kEntrySize;
  // With a root cluster, only that cluster is searched, not the rest of its chain; cluster 2
  // starts at dataStart.
  if (g.rootCluster != 0) {
    if (g.rootCluster < 2) return 0;
    start = g.dataStart + (g.rootCluster - 2) * g.clusterSize;
    size = g.clusterSize;
  }
  // A start of 0 would be the boot sector, so it is treated as an error, like an area that runs
  // past the volume.
  if (start <= 0 || size < 0 || start + size > g.volumeSize) {
    job.ioError = true;
    return 0;
  }
  for (int64_t offset = 0; offset + kEntrySize <= size; offset += kEntrySize) {
    if (!fatRead(job, start + offset, kEntrySize, entry)) {
      job.ioError = true;
      return 0;
    }
    const uint8_t first = entry[0];
    const uint8_t attribute = entry[11];
    if (attribute == kAttrLongName) continue;
    // An in-use entry that already carries the volume bit is the slot to overwrite; any other
    // in-use entry is passed over.
    if (first != 0) {
      const bool printable = first >= 0x20 && first < 0x7f;
      if (attribute == 0 || !printable) continue;  // deleted or empty
      if (attribute & kAttrVolume) return start + offset;
      continue;
    }
    // A first byte of 0 is returned when its attribute is 0 (a free slot) or has the volume bit;
    // any other attribute there is skipped and the scan goes on.
    if (attribute == 0 || (attribute & kAttrVolume)) return start + offset;
  }
  return 0;
}

void fatEntryTimeDate(time_t when, uint16_t* timeWord, uint16_t* dateWord) {
  tm local{};
  // A failed localtime_r is clamped to the earliest value, like a year before 1980.
  if (localtime_r(&when, &local) == nullptr || local.tm_year + 1900 < 1980) {
    local = tm{};
    local.tm_year = 80;
    local.tm_mday = 1;
  } else if (local.tm_year + 1900 > 2107) {
    local = tm{};
    local.tm_year = 207;
    local.tm_mon = 11;
    local.tm_mday = 31;
    local.tm_hour = 23;
    local.tm_min = 59;
    local.tm_sec = 58;
  }
  *timeWord = static_cast<uint16_t>(local.tm_sec / 2 + local.tm_min * 32 + local.tm_hour * 2048);
  *dateWord = static_cast<uint16_t>((local.tm_year + 1900 - 1980) * 512 +
                                    (local.tm_mon + 1) * 32 + local.tm_mday);
}

bool fatWriteVolumeLabel(int fd, char* label) {
  if (labelTooLong(label)) return false;
  FatLabelJob job;
  job.fd = fd;
  uint8_t boot[kBootSize];
  FatGeometry geometry;
  // The boot sector is checked before the label is padded, so a refused volume leaves the caller's
  // buffer unchanged.
  if (!fatRead(job, 0, kBootSize, boot) || !checkVolume(job, boot, geometry)) return false;
  const size_t length = strlen(label);
  // Pads with spaces to 11 bytes and terminates at index 11: "DATA" gets 7 spaces, so the caller's
  // buffer needs 12 bytes.
  memset(label + length, ' ', kLabelSize - length);
  label[kLabelSize] = '\0';
  if (!queueBootLabel(job, geometry, label) || !queueEntryLabel(job, geometry, label))
    return false;
  // Nothing reaches the device unless both label steps were queued without error.
  return flushChanges(job);
}

bool fatSetVolumeLabel(const char* device, char* label) {
  if (labelTooLong(label)) return false;
  const int fd = platform::openCardDevice(device, O_RDWR);
  if (fd < 0) return false;
  const bool written = fatWriteVolumeLabel(fd, label);
  // close runs even when writing failed; success needs both the writes and the close.
  return close(fd) == 0 && written;
}
