/*
 * Runs one claimed update file through verification and installation on its own task. run re-reads
 * the 128-byte header, checks the payload checksum and checkUpdateHeader, then writes a firmware
 * image with writeFirmware or hands a software package to installPackage. Progress, error code and
 * state go into the shared update state, and every early end passes through updateStop, which
 * closes the file and ends the task. startUpdateTask owns the claim until the task starts; after
 * that the task's states take it over.
 */
#include "security/update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "platform/flash.h"
#include "runtime/files.h"
#include "runtime/shutdown.h"
#include "security/package.h"

namespace {

// Loaded once at the start of each run; null means no display is told.
std::atomic<void (*)()> displayHook{nullptr};

constexpr int kRestartDelaySeconds = 3;
// The room the error text "Error:%d Done:%d" is given.
constexpr size_t kErrorTextRoom = 33;

// An empty total counts as finished; otherwise, for example, done 16384 of total 65536 gives 25.
int percentOf(uint64_t done, uint64_t total) {
  return total ? static_cast<int>(done * 100 / total) : 100;
}

// Whether the first total bytes of the partition equal those of the update file.
bool readsBack(int flash, int fd, uint64_t total, uint8_t* buffer) {
  std::unique_ptr<uint8_t[]> written(new (std::nothrow) uint8_t[kUpdateBufferSize]);
  if (!written) return false;
  for (uint64_t done = 0; done < total;) {
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(kUpdateBufferSize, total - done));
    if (readAt(fd, buffer, piece, done) != static_cast<ssize_t>(piece) ||
        platform::readFirmwarePartition(flash, done, written.get(), piece) !=
            static_cast<ssize_t>(piece) ||
        memcmp(buffer, written.get(), piece) != 0)
      return false;
    done += piece;
  }
  return true;
}

// Copies header and image (total bytes from the start of the update file) onto the partition
// and reads them back. 0, or the error code of state kUpdateFailed.
int writeFirmware(int fd, uint64_t total, uint64_t fileSize, uint8_t* buffer) {
  const int flash = platform::openFirmwarePartition();
  if (flash < 0) {
    fprintf(stderr, "Update: firmware partition: %s\n", strerror(-flash));
    return kUpdateErrorDevice;
  }
  const int64_t room = platform::firmwarePartitionSize(flash);
  // A negative size is a device failure; an image that does not fit is refused as incompatible.
  if (room < 0 || total > static_cast<uint64_t>(room)) {
    fprintf(stderr, "Update: image of %llu bytes, partition of %lld\n",
            static_cast<unsigned long long>(total), static_cast<long long>(room));
    close(flash);
    return room < 0 ? kUpdateErrorDevice : kUpdateRefused;
  }
  int result = 0;
  for (uint64_t done = 0; done < total && result == 0;) {
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(kUpdateBufferSize, total - done));
    if (readAt(fd, buffer, piece, done) != static_cast<ssize_t>(piece)) {
      result = kUpdateErrorDevice;
    } else if (platform::writeFirmwarePartition(flash, buffer, piece) !=
               static_cast<ssize_t>(piece)) {
      fprintf(stderr, "Update: write at %llu failed\n", static_cast<unsigned long long>(done));
      result = kUpdateErrorDevice;
    } else {
      done += piece;
      setUpdatePercent(percentOf(done, fileSize));
    }
  }
  if (result == 0 && !readsBack(flash, fd, total, buffer)) {
    fprintf(stderr, "Update: the partition does not read back as written\n");
    result = kUpdateErrorDevice;
  }
  if (close(flash) != 0 && result == 0) result = kUpdateErrorDevice;
  return result;
}

}  // namespace

UpdateTask::UpdateTask(int fd, bool restart) : Task("Update"), fd_(fd), restart_(restart) {}

// A task that never ran still holds the file here. A finished task in kUpdateWaitingRestart moves
// on to kUpdateRestarting when it is destroyed.
UpdateTask::~UpdateTask() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  // Only this task writes the state from 5 on (the pre-check refuses it).
  if (updateState() == kUpdateWaitingRestart) setUpdateState(kUpdateRestarting);
}

void UpdateTask::run() {
  setUpdateInfoText("");
  if (auto show = displayHook.load()) show();
  // The receiver's claim is the task's to run on; anything else is another update's.
  if (updateState() != kUpdateAlive) {
    close(fd_);
    fd_ = -1;
    Task::exit();
  }
  struct stat st {};
  // A file whose status cannot be read is shown as failed, not as idle.
  if (fstat(fd_, &st) != 0 || lseek(fd_, 0, SEEK_SET) != 0)
    updateStop(kUpdateFailed, kUpdateErrorDevice);
  // A size that is not positive becomes 0, and percentOf then reports 100.
  const uint64_t fileSize = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;

  buffer_.reset(new (std::nothrow) uint8_t[kUpdateBufferSize]);
  if (!buffer_) updateStop(kUpdateFailed, kUpdateErrorDevice);
  uint8_t* buffer = buffer_.get();
  setUpdateState(kUpdateVerifying);
  // The header is read again into header_ rather than taken from the pre-check, and every payload
  // check below uses this copy.
  if (readAt(fd_, header_.bytes, sizeof header_.bytes, 0) != sizeof header_.bytes ||
      !hasUpdateMagic(header_))
    updateStop(kUpdateFailed, kUpdateErrorFile);

  const uint64_t length = header_.length();
  uint32_t crc = 0;
  // The checksum starts at 0 and runs over exactly length bytes after the header, read with readAt
  // so that the file position is not relied on.
  for (uint64_t done = 0; done < length;) {
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(kUpdateBufferSize, length - done));
    if (readAt(fd_, buffer, piece, kUpdateHeaderSize + done) != static_cast<ssize_t>(piece))
      updateStop(kUpdateFailed, kUpdateErrorFile);
    crc = updateCrc32(crc, buffer, piece);
    done += piece;
  }
  if (crc != header_.crc()) {
    fprintf(stderr, "Update: checksum %08x, header says %08x\n", crc, header_.crc());
    updateStop(kUpdateFailed, kUpdateErrorFile);
  }

  char text[128];
  const int verdict = checkUpdateHeader(header_, text, sizeof text);
  // The text is published whether the header is accepted or refused.
  setUpdateInfoText(text);
  if (verdict != kUpdateAccepted) updateStop(kUpdateFailed, verdict);

  setUpdateState(kUpdateWorking);
  // installPackage reads the payload from the current position, so the file must sit at offset
  // 128; writeFirmware reads from 0 on its own.
  if (lseek(fd_, kUpdateHeaderSize, SEEK_SET) != static_cast<off_t>(kUpdateHeaderSize))
    updateStop(kUpdateFailed, kUpdateErrorDevice);
  const uint32_t type = header_.type();
  if (type == kUpdateTypeFirmware) {
    const int failed = writeFirmware(fd_, length + kUpdateHeaderSize, fileSize, buffer);
    if (failed) updateStop(kUpdateFailed, failed);
    stopState.restartAction.store(kRestartDevice);
  } else if (type == kUpdateTypeSoftware) {
    const int installed = installPackage(fd_, header_, buffer, kUpdateBufferSize, setUpdatePercent);
    // A refused archive is checked first so that it reports a file error; any other failure counts
    // as a device error.
    if (installed == kPackageRefused) updateStop(kUpdateFailed, kUpdateErrorFile);
    if (installed != kPackageInstalled) updateStop(kUpdateFailed, kUpdateErrorDevice);
    stopState.restartAction.store(kRestartPackageInstalled);
  }
  // "serb" and "fpga" updates are verified only; nothing is written.
  if (restart_) requestShutdown(kRestartDelaySeconds);
  // Error 0 with kUpdateWaitingRestart marks success; the destructor later moves the state to
  // kUpdateRestarting.
  updateStop(kUpdateWaitingRestart, 0);
}

void UpdateTask::updateStop(int state, int error) {
  // The error is stored before the state, so a reader that sees the new state also finds its
  // error.
  setUpdateError(error);
  setUpdateState(state);
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  Task::exit();
}

// The file and the claim belong to this function until start succeeds. On every failure the file
// is closed, by delete through the destructor, and releaseUpdateClaim returns kUpdateAlive to
// idle.
int startUpdateTask(int fd, bool restart) {
  auto* task = new (std::nothrow) UpdateTask(fd, restart);
  if (!task) {
    if (fd >= 0) close(fd);
    releaseUpdateClaim();
    return -1;
  }
  // A task that a beginning stop could miss, or that nothing could tell to quit, is dropped.
  int id = -1;
  if (!stopBegun() && task->inTable()) id = task->start(kDefaultStack);
  if (id < 0) {
    fprintf(stderr, "Update: could not start the update task\n");
    delete task;  // closes the file
    releaseUpdateClaim();
  }
  return id;
}

// States index kStateWords directly; its second entry is never read because kUpdateFailed takes
// the other branch. A buffer of less than kErrorTextRoom bytes gets nothing for a failure even
// when the text would fit, and a null buffer or a text of size bytes or more also returns 0.
int updateStateText(char* buffer, size_t size) {
  // The words of the states from kUpdateIdle to kUpdateRestarting; kUpdateFailed has its own.
  static constexpr const char* kStateWords[] = {
      "Prenatal", nullptr, "Alive", "Verifying", "Working", "Waiting for Restart", "Restart"};
  char text[64];
  const int state = updateState();
  if (state == kUpdateFailed) {
    if (size < kErrorTextRoom) return 0;
    snprintf(text, sizeof text, "Error:%d Done:%d", updateError(), updatePercent());
  } else {
    const bool known = state >= kUpdateIdle && state <= kUpdateRestarting;
    snprintf(text, sizeof text, "%s", known ? kStateWords[state] : "Unexpected!?");
  }
  const size_t length = strlen(text);
  if (!buffer || length >= size) return 0;
  memcpy(buffer, text, length + 1);
  return static_cast<int>(length);
}

void setUpdateDisplayHook(void (*showUpdate)()) { displayHook.store(showUpdate); }
