#include "security/update.h"

#include <unistd.h>

#include <cstdio>

UpdateTask::UpdateTask(int fd, bool restart) : Task("Update"), fd_(fd), restart_(restart) {}

UpdateTask::~UpdateTask() {
  if (fd_ >= 0) close(fd_);
}

void UpdateTask::run() { updateStop(kUpdateIdle, 0); }

void UpdateTask::updateStop(int state, int error) {
  setUpdateError(error);
  setUpdateState(state);
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  exit();
}

int startUpdateTask(int fd, bool) {
  if (fd >= 0) close(fd);
  releaseUpdateClaim();
  return -1;
}

int updateStateText(char*, size_t) { return 0; }

void setUpdateDisplayHook(void (*)()) {}
