/*
 * Gives file and directory helpers to the rest of the daemon: copies with an optional CRC,
 * whole-file replacement through a synced temporary and a rename, reads of short files and lines,
 * descriptor flag changes, and directory listings. A DirList holds its mutex from scan until
 * release, so a listing must be released before another DirList can scan. listProcesses builds on
 * DirList, readFirstLine and the status files of /proc.
 */
#include "runtime/files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/failpoint.h"
#include "platform/netdev.h"
#include "platform/paths.h"
#include "runtime/task.h"

namespace {

constexpr size_t kCopyChunk = 4096;

// Built once, on the first call (a static local's initializer), for the reflected polynomial:
// entry i is i after eight shift-and-conditional-XOR steps.
const std::array<uint32_t, 256>& crcTable() {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  return table;
}

// Closes the descriptor on every return path; a negative value is ignored, so a failed open can be
// wrapped directly.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) close(fd);
  }
};

}  // namespace

// Reads with pread at offset + done, so the file position never moves. A zero read means end of
// file, so with 60 bytes left past offset and size 100 it returns 60.
ssize_t readAt(int fd, void* data, size_t size, uint64_t offset) {
  auto* at = static_cast<char*>(data);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = pread(fd, at + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

bool writeAll(int fd, const void* data, size_t length) {
  const auto* at = static_cast<const char*>(data);
  while (length > 0) {
    const ssize_t n = write(fd, at, length);
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write would loop forever, so it is turned into a failure with errno EIO for the
    // caller.
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    at += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

uint32_t crcUpdate(uint32_t crc, const void* data, size_t length) {
  const auto& table = crcTable();
  const auto* bytes = static_cast<const uint8_t*>(data);
  // The low byte of the running crc XOR the input byte picks the table entry; the caller supplies
  // the start value and nothing is XORed at the end.
  for (size_t i = 0; i < length; ++i) crc = table[(bytes[i] ^ crc) & 0xff] ^ (crc >> 8);
  return crc;
}

bool copyFile(const char* source, const char* destination, uint32_t* crcOut) {
  // Zeroed first, so every failing return leaves 0 in crcOut.
  if (crcOut) *crcOut = 0;
  struct stat st;
  if (!source || !destination || stat(source, &st) != 0) return false;
  FdCloser in{open(source, O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return false;
  // Example: a source with mode 0640 lacks S_IROTH and gives 0600; 0604 gives 0644.
  const mode_t mode = (st.st_mode & S_IROTH) ? 0644 : 0600;
  // Truncated: a shorter copy must not keep the old file's tail. The mode is set explicitly, not
  // through the process-wide umask, which other threads may be creating files under.
  FdCloser out{open(destination, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode)};
  if (out.fd < 0) return false;
  // open applies its mode only when it creates the file, so an existing destination would keep its
  // old mode without this; the result is not checked.
  fchmod(out.fd, mode);
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[kCopyChunk]);
  if (!buffer) return false;
  uint32_t crc = 0;
  for (;;) {
    const ssize_t n = read(in.fd, buffer.get(), kCopyChunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    if (!writeAll(out.fd, buffer.get(), static_cast<size_t>(n))) return false;
    // The CRC covers exactly the bytes just written, in order.
    if (crcOut) crc = crcUpdate(crc, buffer.get(), static_cast<size_t>(n));
  }
  if (crcOut) *crcOut = crc;
  return true;
}

bool copyFileReplacing(const char* source, const char* destination) {
  if (!source || !destination) return false;
  // copyFile closes its descriptors, so the temporary is opened again only to fsync its data
  // before the rename.
  const std::string temporary = std::string(destination) + ".new";
  bool ok = copyFile(source, temporary.c_str(), nullptr);
  if (ok) {
    FdCloser fd{open(temporary.c_str(), O_WRONLY | O_CLOEXEC)};
    ok = fd.fd >= 0 && fsync(fd.fd) == 0;
  }
  ok = ok && rename(temporary.c_str(), destination) == 0;
  if (!ok) {
    unlink(temporary.c_str());
    return false;
  }
  // The directory sync result is not checked; true is returned once the rename succeeded.
  syncDirectoryOf(destination);
  return true;
}

bool syncDirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string directory =
      slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  FdCloser fd{open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  return fd.fd >= 0 && fsync(fd.fd) == 0;
}

bool replaceFileWith(const std::string& path, std::string_view content, mode_t mode) {
  const std::string temporary = path + ".tmp";
  // O_NOFOLLOW refuses to open through a symbolic link at the temporary path.
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return false;
  bool ok = fchmod(fd, mode) == 0 && writeAll(fd, content.data(), content.size()) &&
            fsync(fd) == 0;
  // close is checked because it can report a write error that the earlier calls did not.
  if (close(fd) != 0) ok = false;
  // A true fail point takes the same path as a failed rename: the temporary is removed and path
  // keeps its old content.
  if (ok && (platform::failPoint("file.rename") || rename(temporary.c_str(), path.c_str()) != 0))
    ok = false;
  if (!ok) {
    unlink(temporary.c_str());
    return false;
  }
  return syncDirectoryOf(path);
}

long long fileSize(const char* path, char* timeText, size_t timeSize, bool* archiveOut) {
  struct stat st;
  if (!path || stat(path, &st) != 0) return -1;
  if (timeText && timeSize > 0) {
    tm local;
    localtime_r(&st.st_mtime, &local);
    // When strftime cannot fit the text it returns 0, and the buffer is emptied rather than left
    // undefined.
    if (strftime(timeText, timeSize, "%Y-%m-%d %H:%M", &local) == 0) timeText[0] = '\0';
  }
  if (archiveOut) {
    *archiveOut = false;
    FdCloser fd{open(path, O_RDONLY | O_CLOEXEC)};
    uint32_t attributes = 0;
    if (fd.fd < 0 || platform::fatGetAttributes(fd.fd, &attributes) != 0)
      perror("fileSize");
    else
      *archiveOut = (attributes & 0x20) != 0;
  }
  // A directory reports 1 instead of its size, so callers cannot tell its size from this value.
  if (S_ISDIR(st.st_mode)) return 1;
  return static_cast<long long>(st.st_size);
}

bool isSymlinkTo(const char* a, const char* b) {
  struct stat sa, sb, la;
  return a && b && stat(a, &sa) == 0 && stat(b, &sb) == 0 && sa.st_ino == sb.st_ino &&
         sa.st_dev == sb.st_dev && lstat(a, &la) == 0 && S_ISLNK(la.st_mode);
}

int openAnonymousTempFile() {
  std::string name = platform::kvdPath("/tmp/temp.XXXXXX");
  const int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    perror("mkstemp");
    return -1;
  }
  // Unlinked at once, so the file vanishes when the last descriptor closes; if the unlink fails,
  // the descriptor is closed as well.
  if (unlink(name.c_str()) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool readNumberFile(long* out, const char* path, bool hex) {
  // One byte beyond the 128 that are read, for the terminator.
  char text[129];
  FdCloser fd{path ? open(path, O_RDONLY | O_CLOEXEC) : -1};
  if (fd.fd < 0) return false;
  const ssize_t n = read(fd.fd, text, 128);
  if (n <= 0) return false;
  text[n] = '\0';
  if (text[n - 1] == '\n') text[n - 1] = '\0';
  *out = strtol(text, nullptr, hex ? 16 : 10);
  return true;
}

bool readFirstLine(char* buffer, int size, const char* path) {
  if (!buffer || !path || size < 1) return false;
  buffer[0] = '\0';
  // O_NONBLOCK keeps a FIFO or device without data from blocking; a single read is taken.
  FdCloser fd{open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
  if (fd.fd < 0) return false;
  const ssize_t n = read(fd.fd, buffer, static_cast<size_t>(size - 1));
  if (n < 0) return false;
  // Always terminated, even when nothing was read (a kernel thread's empty cmdline).
  buffer[n] = '\0';
  if (char* newline = static_cast<char*>(memchr(buffer, '\n', static_cast<size_t>(n))))
    *newline = '\0';
  return true;
}

// Example: size 4 and input "abcdef\n" leave "abc" and return 2. A last line without '\n' still
// returns 1, and "\n" gives an empty line with 1.
int readBoundedLine(FILE* file, char* line, size_t size) {
  if (size == 0) return 0;
  size_t n = 0;
  bool tooLong = false;
  int c;
  while ((c = getc(file)) != EOF && c != '\n') {
    if (n < size - 1) line[n++] = static_cast<char>(c);
    else tooLong = true;
  }
  line[n] = '\0';
  if (c == EOF && n == 0 && !tooLong) return 0;
  return tooLong ? 2 : 1;
}

bool readLastLine(int fd, char* buffer, int size) {
  // Example: size 8 over a file ending "xx\nabcd\n" searches back from index 6, skipping the last
  // byte, finds '\n' at 2 and moves the 5 bytes "abcd\n" to the start.
  if (fd < 0 || size < 2 || lseek(fd, -static_cast<off_t>(size), SEEK_END) < 0) return false;
  if (read(fd, buffer, static_cast<size_t>(size)) != size) return false;
  int i = size - 2;
  while (i >= 0 && buffer[i] != '\n') --i;
  // i == size - 2 means the newline sits just before the final byte, so there is no line text
  // there.
  if (i < 0 || i == size - 2) return false;
  const int length = size - (i + 1);
  memmove(buffer, buffer + i + 1, static_cast<size_t>(length));
  buffer[length] = '\0';
  return true;
}

bool isBlocking(int fd) {
  if (fd < 0) return false;
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && !(flags & O_NONBLOCK);
}

bool setNonBlocking(int fd, bool on) {
  if (fd < 0) return false;
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  const int wanted = on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK;
  // F_SETFL is skipped when the flag already has the wanted value.
  return wanted == flags || fcntl(fd, F_SETFL, wanted) == 0;
}

int skipDotEntries(const dirent* entry) {
  return entry && entry->d_name[0] != '\0' && entry->d_name[0] != '.';
}

int dirsFirstCompare(const dirent** a, const dirent** b) {
  if (!a || !b || !*a || !*b) return 0;
  // Only d_type is tested, so an entry whose type the file system leaves unknown sorts with the
  // files.
  const bool dirA = (*a)->d_type == DT_DIR, dirB = (*b)->d_type == DT_DIR;
  if (dirA != dirB) return dirA ? -1 : 1;
  return alphasort(a, b);
}

int globErr(const char* path, int error) {
  fprintf(stderr, "% 4d %s(%s,%d) %m\n", 639, "globErr", path, error);
  return 0;
}

DirList::~DirList() {
  release();
  pthread_mutex_destroy(&lock);
}

int DirList::scan(const char* directory, int (*compare)(const dirent**, const dirent**)) {
  // Releasing an earlier listing also unlocks, so the trylock below succeeds for this object.
  if (count >= 0) release();
  if (!locked) {
    // Retries until the mutex is free, pausing 50 ticks on a task thread or half a second
    // elsewhere; the lock then stays held until release, even when scandir fails.
    while (pthread_mutex_trylock(&lock) != 0) {
      perror("Param lock Mutex:");
      if (Task* task = currentTask())
        task->wait(50, -1);
      else
        usleep(500000);
    }
    locked = true;
  }
  count = scandir(directory, &entries, filter, compare);
  if (count < 0) {
    entries = nullptr;
    return 0;
  }
  return count;
}

int DirList::scanSorted(const char* directory) { return scan(directory, dirsFirstCompare); }

void DirList::release() {
  if (entries) {
    // scandir allocates each entry and the array with malloc, so each is freed with free.
    for (int i = 0; i < count; ++i) free(entries[i]);
    free(entries);
  }
  entries = nullptr;
  count = -1;
  // Unlocks only what this object locked, so a second release does nothing.
  if (locked) {
    if (pthread_mutex_unlock(&lock) != 0) perror("Param unlock Mutex:");
    locked = false;
  }
}

const char* DirList::entryName(int i) const {
  if (!entries || i < 0 || i >= count) return nullptr;
  return entries[i]->d_name;
}

namespace {
bool allDigits(const char* text) {
  if (!*text) return false;
  for (; *text; ++text)
    if (!isdigit(static_cast<unsigned char>(*text))) return false;
  return true;
}

// The value after "Key:" and its blanks, without the line end.
std::string valueAfter(const char* line, const char* key) {
  // Callers test the line with strstr first, so the key is present.
  const char* p = strstr(line, key) + strlen(key);
  while (*p == ' ' || *p == '\t') ++p;
  std::string value = p;
  while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
  return value;
}
}  // namespace

int listProcesses(std::vector<ProcessInfo>& out) {
  out.clear();
  DirList list;
  const int count = list.scanSorted("/proc/");
  for (int i = 0; i < count; ++i) {
    const char* name = list.entryName(i);
    // Only numeric names are process directories; the default filter already drops dot entries.
    if (!allDigits(name)) continue;
    ProcessInfo process;
    process.pid = atoi(name);
    char path[64], line[129];
    snprintf(path, sizeof path, "%s%d/cmdline", "/proc/", process.pid);
    // cmdline separates arguments with NUL bytes, so the string copy stops at the first one and
    // keeps only the program path.
    if (readFirstLine(line, sizeof line, path) && line[0]) process.command = line;
    snprintf(path, sizeof path, "%s%d/status", "/proc/", process.pid);
    if (FILE* status = fopen(path, "re")) {
      while (fgets(line, sizeof line, status)) {
        if (strstr(line, "Name:"))
          process.name = valueAfter(line, "Name:");
        else if (strstr(line, "SleepAVG:"))
          process.sleepAvg = atoi(valueAfter(line, "SleepAVG:").c_str());
        else if (strstr(line, "PPid:"))
          process.ppid = atoi(valueAfter(line, "PPid:").c_str());
        if (strstr(line, "Threads:")) process.threads = atoi(valueAfter(line, "Threads:").c_str());
      }
      fclose(status);
    }
    out.push_back(std::move(process));
  }
  // Unlocks the directory list before returning; the destructor would release it again without
  // effect.
  list.release();
  return static_cast<int>(out.size());
}
