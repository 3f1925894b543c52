// The update task: installs one update file that a receiver (the web upload, an update mail) has
// claimed with precheckUpdateFile. It verifies the checksum and the compatibility, writes a
// firmware image to the flash partition or installs a software package, reports its progress in
// the shared update state (security/update_header.h) and sets the daemon's exit status, so that
// the start script does the rest after the stop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "runtime/task.h"
#include "security/update_header.h"

inline constexpr size_t kUpdateBufferSize = 16384;

// Error codes of state kUpdateFailed besides the compatibility test's kUpdateRefused.
inline constexpr int kUpdateErrorFile = 7;      // header unreadable, wrong magic, checksum
inline constexpr int kUpdateErrorDevice = 101;  // the file or the device could not be used

class UpdateTask : public Task {
 public:
  // fd: the update file, claimed by precheckUpdateFile; the task owns it from here on (closed by
  // the task, or by the destructor when the task never ran). restart: start a ShutDown task when
  // the update is written.
  UpdateTask(int fd, bool restart);
  ~UpdateTask() override;
  void run() override;

 private:
  // Stores the error code and the state, closes the update file and ends the task.
  [[noreturn]] void updateStop(int state, int error);

  std::unique_ptr<uint8_t[]> buffer_;
  UpdateHeader header_{};
  int fd_;
  bool restart_;
};

// Creates and starts an update task on a claimed update file (stack 20480). When the task
// cannot be made or started (or the daemon is stopping), the file is closed and the claim given
// back (releaseUpdateClaim). The task id, or -1.
int startUpdateTask(int fd, bool restart);

// The text of the update state into buffer (see the state table): "Prenatal", "Error:%d Done:%d",
// "Alive", "Verifying", "Working", "Waiting for Restart", "Restart", else "Unexpected!?". Writes
// nothing when the text does not fit; returns the length written, 0 when it did not fit.
int updateStateText(char* buffer, size_t size);

// Called by the update task when it starts, where the device has a status display (shows the
// code DL). Set once by start-up.
void setUpdateDisplayHook(void (*showUpdate)());
