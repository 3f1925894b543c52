// File and directory helpers: copying with an optional CRC, file status, temporary files,
// first and last lines, descriptor flags, directory listings and the process list.
//
// Paths are file-system paths as given: callers map the daemon's own absolute paths through
// platform::kvdPath first.
#pragma once

#include <dirent.h>
#include <pthread.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Copies source to destination (created, or truncated when it exists) until the end of the
// source; the destination's mode becomes 0644 when the source is readable by others, else 0600.
// With crcOut, the reflected CRC-32 (polynomial 0xedb88320, initial value 0, no final XOR) of the
// bytes. True when every byte was copied.
bool copyFile(const char* source, const char* destination, uint32_t* crcOut);
// The same, but through a temporary file beside the destination that is synced and renamed over
// it, so that the destination is never seen half-written. False (and no temporary file left)
// when any step fails.
bool copyFileReplacing(const char* source, const char* destination);
// Replaces path by content as a whole: the temporary file path + ".tmp" (mode, every write checked,
// synced) renamed over it, then the directory synced; one writer at a time per path. A reader, a
// crash or a power cut sees either the old file or the new one. False, with the temporary removed
// and path untouched, when any step before the rename fails; false as well when only the
// directory sync fails.
bool replaceFileWith(const std::string& path, std::string_view content, mode_t mode);
// Writes all length bytes (a write that EINTR cuts short goes on); false on an error, errno set
// (EIO when the file takes no more).
bool writeAll(int fd, const void* data, size_t length);
// Reads up to size bytes at offset (a read that EINTR cuts short goes on): the count read, short
// only at the end of the file, or -1 on an error (errno set).
ssize_t readAt(int fd, void* data, size_t size, uint64_t offset);
// Syncs the directory that holds path, so that a rename into it lasts. Whether it was synced.
bool syncDirectoryOf(const std::string& path);
// Updates a CRC of copyFile's kind with the bytes.
uint32_t crcUpdate(uint32_t crc, const void* data, size_t length);

// -1 when stat fails, 1 for a directory, else the size in bytes. With timeText, the modification
// time as "%Y-%m-%d %H:%M" (local time, at most timeSize bytes); with archiveOut, the FAT archive
// attribute (perror("fileSize") when it cannot be read).
long long fileSize(const char* path, char* timeText, size_t timeSize, bool* archiveOut);
// Whether a is a symbolic link to the same inode as b.
bool isSymlinkTo(const char* a, const char* b);
// An anonymous temporary file under the root's /tmp (already unlinked); its descriptor or -1.
int openAnonymousTempFile();
// Reads a decimal (or hex) number from the first 128 bytes of the file; false when it does not
// open or is empty.
bool readNumberFile(long* out, const char* path, bool hex);
// The first line of the file (at most size - 1 bytes, always terminated, newline dropped); false
// for bad arguments or a file that cannot be opened or read.
bool readFirstLine(char* buffer, int size, const char* path);
// Reads one line of at most size - 1 characters from the stream into line (NUL-terminated,
// without its '\n'). Returns 0 at end of file, 1 for a line, 2 for a longer line, which is
// consumed whole and not returned: its parts must not be taken for lines of their own.
int readBoundedLine(FILE* file, char* line, size_t size);
// The last line of the open file, taken from its last size bytes, with its final newline, into
// buffer (size + 1 bytes); false when the file is shorter or no complete last line is there.
bool readLastLine(int fd, char* buffer, int size);
// O_NONBLOCK clear; false for a negative descriptor or a failing fcntl.
bool isBlocking(int fd);
// Sets or clears O_NONBLOCK; true without a change when it already is so.
bool setNonBlocking(int fd, bool on);

// scandir filter: false for an empty name or one beginning with '.'.
int skipDotEntries(const dirent* entry);
// scandir order: directories first, then alphabetical.
int dirsFirstCompare(const dirent** a, const dirent** b);
// glob error callback: reports the path and error on stderr; 0 lets glob go on.
int globErr(const char* path, int error);

// A directory listing, held under its own lock from a scan until the release.
struct DirList {
  dirent** entries = nullptr;
  int count = -1;
  int (*filter)(const dirent*) = skipDotEntries;
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  bool locked = false;

  DirList() = default;
  explicit DirList(int (*filter_)(const dirent*)) : filter(filter_) {}
  ~DirList();
  DirList(const DirList&) = delete;
  DirList& operator=(const DirList&) = delete;

  // Lists the directory with the filter in the compare order; the entry count (0 on failure).
  int scan(const char* directory, int (*compare)(const dirent**, const dirent**));
  // scan with dirsFirstCompare.
  int scanSorted(const char* directory);
  // Frees the entries and releases the lock.
  void release();
  // Name of entry i, nullptr outside 0..count-1.
  const char* entryName(int i) const;
};

// One process of /proc.
struct ProcessInfo {
  int pid = 0;
  int ppid = -1;
  int sleepAvg = -1;
  int threads = -1;
  std::string command;  // first line of cmdline; empty for kernel threads
  std::string name;     // Name: of status
};
// Lists the processes of /proc into out; returns their number.
int listProcesses(std::vector<ProcessInfo>& out);
