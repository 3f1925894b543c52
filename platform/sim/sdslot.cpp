/*
 * Backs the SD card slot with files under the root. simCardState reads the first word of
 * sim/sdcard/state, and device opens and mounts are refused or allowed by that state before any
 * system call. A mount bind-mounts the card directory onto the card mount point, and mounting or
 * unmounting is done only from a mount namespace that differs from the machine's. Every open,
 * mount and unmount is logged through simLog with its result.
 */
#include "platform/sim/sdslot.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/paths.h"
#include "platform/sdslot.h"
#include "platform/sim/log.h"
#include "platform/system.h"

namespace platform {
namespace {

// The first word of a small file under the root; "" when it cannot be read.
std::string firstWord(const char* appliancePath) {
  char text[32] = "";
  const int fd = open(kvdPath(appliancePath).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  // At most 31 bytes are read, which is enough for one short word.
  const ssize_t count = read(fd, text, sizeof text - 1);
  close(fd);
  if (count <= 0) return "";
  text[count] = '\0';
  const size_t start = strspn(text, " \t\r\n");
  // Leading blanks are skipped and the word ends at the next blank or at the end of the text.
  // Example: "  ro\n" gives "ro".
  return std::string(text + start, strcspn(text + start, " \t\r\n"));
}

const char* stateName(SimCardState state) {
  switch (state) {
    case SimCardState::None: return "none";
    case SimCardState::Unusable: return "unusable";
    case SimCardState::ReadOnly: return "ro";
    case SimCardState::ReadWrite: break;
  }
  return "rw";
}

// The identity of a namespace link ("mnt:[4026531840]"); "" when it cannot be read.
std::string namespaceOf(const char* link) {
  char target[64];
  // readlink writes no terminator, so the string is built from the returned length.
  const ssize_t length = readlink(link, target, sizeof target - 1);
  return length > 0 ? std::string(target, static_cast<size_t>(length)) : std::string();
}

}  // namespace

SimCardState simCardState() {
  const std::string word = firstWord("/sim/sdcard/state");
  if (word == "none") return SimCardState::None;
  if (word == "unusable") return SimCardState::Unusable;
  if (word == "ro") return SimCardState::ReadOnly;
  return SimCardState::ReadWrite;
}

std::string simCardDirectory() { return kvdPath("/sim/sdcard/card"); }

bool ownMountNamespace() {
  const std::string mine = namespaceOf("/proc/self/ns/mnt");
  if (mine.empty()) return false;
  // pid 1's namespace is the machine's; where it cannot be read (a container), the parent's
  // stands in: the test or the bed's "ip netns exec" gave this process a namespace of its own.
  const std::string machine = namespaceOf("/proc/1/ns/mnt");
  if (!machine.empty()) return mine != machine;
  const std::string parent =
      namespaceOf(("/proc/" + std::to_string(getppid()) + "/ns/mnt").c_str());
  // When the parent's namespace cannot be read either, the answer is false, which makes mounts
  // refuse with -EPERM.
  return !parent.empty() && mine != parent;
}

int simOpenCardDevice(const char* device, int flags) {
  const SimCardState state = simCardState();
  int result;
  // A missing card gives -ENOMEDIUM before the write-protect check. An open for writing on a
  // read-only card gives -EROFS. Otherwise the result is the descriptor or the open's -errno.
  if (state == SimCardState::None)
    result = -ENOMEDIUM;
  else if (state == SimCardState::ReadOnly && (flags & O_ACCMODE) != O_RDONLY)
    result = -EROFS;
  else if ((result = open(kvdPath(device).c_str(), flags | O_CLOEXEC)) < 0)
    result = -errno;
  simLog("sdcard", "open %s %s: %d", device, (flags & O_ACCMODE) == O_RDONLY ? "ro" : "rw",
         result < 0 ? result : 0);
  return result;
}

int simMountCard(const char* device, bool readOnly) {
  const SimCardState state = simCardState();
  const std::string target = kvdPath(kCardMountPoint);
  const std::string card = simCardDirectory();
  struct stat status;
  int result = 0;
  // The namespace check comes before any card check, so outside a private namespace even a missing
  // card reports -EPERM.
  if (root().empty() || !ownMountNamespace())
    result = -EPERM;  // never bind anything into the machine's own tree
  else if (state == SimCardState::None || stat(kvdPath(device).c_str(), &status) != 0)
    result = -ENOENT;
  else if (state == SimCardState::Unusable)
    result = -EINVAL;  // not a FAT file system
  else if (state == SimCardState::ReadOnly && !readOnly)
    result = -EROFS;
  if (result == 0) {
    // mkdir failures are ignored here, because an unusable directory makes the bind below fail
    // with its own errno.
    mkdir(kvdPath("/sim/sdcard").c_str(), 0755);
    mkdir(card.c_str(), 0755);
    if (mount(card.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      result = -errno;
    } else if (readOnly && mount(nullptr, target.c_str(), nullptr,
                                 MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
      result = -errno;
      umount2(target.c_str(), MNT_DETACH);
    }
  }
  simLog("sdcard", "mount %s %s (card %s): %d", device, readOnly ? "ro" : "rw", stateName(state),
         result);
  return result;
}

int simUnmountCard() {
  int result = 0;
  if (root().empty() || !ownMountNamespace())
    result = -EPERM;
  else if (umount2(kvdPath(kCardMountPoint).c_str(), MNT_FORCE) != 0)
    result = -errno;
  simLog("sdcard", "unmount: %d", result);
  return result;
}

int64_t simCardClockAdvance() {
  const std::string word = firstWord("/sim/sdcard/ticks");
  // strtoll without error checks, so text that is not a number gives 0.
  return word.empty() ? 0 : strtoll(word.c_str(), nullptr, 10);
}

}  // namespace platform
