// The SD card slot of the models that have one: the SD card task ("SND") watches the slot,
// mounts a card on /var/slot1 (read-write when it can), names its FAT volume after the device,
// reports every state change (notification event, relay, status display), imports a card's
// configuration at a fresh start and mirrors the parameter and certificate files while the card
// is writable.
//
// Threads: the task writes the slot; the Notify task reports its state once at its start; the
// parameter writer, the certificate writers, the front panel and the pages read it. The state is
// an atomic; the card's texts and every report are under the slot's lock, and readers get
// copies. Under that lock a report takes the event ring, the task table, the display and the
// relay (see "Lock order" in DESIGN.md); no I/O on the card runs under it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "runtime/task.h"

// A card as the identity readers find it; also the card part of the slot.
struct SdCardIdentity {
  int kind = 0;          // 0 none, 2 the on-board card, 3 a card reader of /proc/scsi/scsi
  char name[16] = "";    // block device name ("mmcblk0")
  char suffix[16] = "";  // partition suffix ("p1")
  char driver[32] = "";  // "mvsdio" for the on-board card; a reader's vendor
  char model[32] = "";   // "SD " and the card's name; a reader's model
  char identity[33] = "";  // the card's CID text
};

// The slot: the card in it, whether it is mounted, and its state.
class SdSlot {
 public:
  // Reports a new state: notification event (texts driver, model, label), status display codes
  // (disp_sdc on) and relay event, then stores it. State 1 while the state is 1 changes nothing.
  // Returns state.
  int reportState(int state);
  // Reports state 0; a mounted card is force-unmounted, and when that fails the card data stays
  // (false). Otherwise the slot is emptied: true.
  bool unmount();
  // Whether the card in the slot has this identity text (compared as 32 characters at most).
  bool sameCard(const char* identity) const;
  // Takes a card into an empty slot and mounts it (partition, else the whole device) and reports
  // the state reached; the card and its identity stay in the slot whatever the mount gave, so
  // that an unusable card is reported once and not tried again until it is taken out. Whether it
  // was mounted; false also when the slot already holds a card.
  bool attach(const SdCardIdentity& card);
  // Mounts the card's device with the suffix on /var/slot1, read-write when possible, else
  // read-only; names the volume "<default_name>_SD" when mounted; reports the state. Whether it
  // is mounted.
  bool mount(const char* suffix);
  // Writes the volume label on the card's device (the partition, or the whole device when
  // /proc/partitions lists only that); the slot keeps it (trailing spaces cut) or an empty one.
  bool setVolumeLabel(const char* label);

  // The state: 0 no card, 1 unusable, 2 mounted read-only, 3 mounted read-write.
  int state() const { return state_.load(); }
  // Sets the state to 0 and returns the previous one (the Notify task's re-report).
  int takeState() { return state_.exchange(0); }
  bool stale() const { return stale_.load(); }
  bool mounted() const;
  // Copies of the card part and of the label.
  SdCardIdentity card() const;
  std::string label() const;
  // Empties the slot without any report or unmount (tests).
  void clear();

 private:
  // mount without the report: the state reached (1 when it did not mount).
  int mountDevice(const char* suffix);

  mutable std::mutex lock_;
  std::atomic<int> state_{0};
  std::atomic<bool> stale_{false};
  SdCardIdentity card_;   // guarded by lock_
  bool mounted_ = false;  // guarded by lock_
  char label_[12] = "";   // guarded by lock_
};

// The process-wide slot.
SdSlot& sdSlot();

// Reads the on-board card's identity ("cid", "name") into record: kind 2, "mmcblk0", "p1",
// "mvsdio", "SD <name>". False when a file does not open or reads nothing (no card).
bool readCardIdentity(SdCardIdentity& record);
// readCardIdentity into records[0]. Card readers of /proc/scsi/scsi are not served: the slot
// record has room for the on-board card only, so count is that of the caller's array and no
// record past records[0] is written. Whether a card was found.
bool readScsiIdentity(SdCardIdentity* records, int count);

// Copies a file below /flash (a path such as "/flash/cert_fpkey.pem") to the card, only on a
// model with the slot, autoSync on and a read-write card; the copy replaces the card's file
// whole or not at all. Then the banner log. Whether it was copied. The certificate writers reach
// it through security's mirrorToSdCard (installed by startSdCard).
bool mirrorFileToSdCard(const char* path);
// Deletes the card's copy of a file below /flash under the same conditions; whether it did.
bool removeSdCardCopy(const char* path);
// Mirrors certificate files 1 to 8 but 3, then every "/flash/????????.0"; stops at the first
// failure (false). True at once without the slot feature or with autoSync off.
bool mirrorCertsToSdCard();
// Writes "<directory>/<default_name>.log", the device banner (CRLF lines), at most once per
// 6000 ticks of the banner clock counted from tick 0. True when nothing was due or every write
// succeeded.
bool writeBannerLog(const char* directory);
// The same at the given tick (tests).
bool writeBannerLogAt(const char* directory, int64_t now);
// Forgets the last banner (tests): the next is due 6000 ticks after tick 0 again.
void resetBannerLog();

// The SD card task: one pass every half second.
class SdCardTask : public Task {
 public:
  // firstPass: import the card's configuration in the first pass (KickOff 0).
  explicit SdCardTask(bool firstPass);
  // Empties the slot (reporting state 0).
  ~SdCardTask() override;
  void run() override;
  // One pass over the slot (what run does between its waits).
  void pass();

 private:
  bool firstPass_;
};

// Start-up step 5: on a model with the SD slot and autoSync on, the SD card task (stack 65536),
// followed by a 1 s pause when kickOff is 0; installs the slot's readers for the parameter writer,
// the certificate writer and the front panel. Whether the task was started.
bool startSdCard(int kickOff);

// The slot's state: 0 no card, 1 unusable, 2 mounted read-only, 3 mounted read-write.
int sdSlotState();
// Whether a mount left over at /var/slot1 was removed before the card was mounted.
bool sdSlotStale();
// The volume label as written into buffer (NUL-terminated); its length, 0 when none.
int sdSlotLabel(char* buffer, int size);

// For the notification task's start: takes the slot's state (setting it to 0) and reports a state
// once more, so that a state reached before the task ran gets its event.
int takeSdSlotState();
void reportSdSlotState(int state);
