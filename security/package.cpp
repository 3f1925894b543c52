#include "security/package.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/failpoint.h"
#include "platform/paths.h"
#include "runtime/files.h"
#include "security/update.h"

namespace {

constexpr size_t kBlock = 512;
constexpr size_t kMaxLongName = 4096;  // GNU 'L'/'K' names and pax path/linkpath values
constexpr size_t kMaxPaxData = 65536;  // one pax extended header's records
constexpr const char* kStagedImage = "/tmp/tmp.cramfs";
constexpr const char* kStagedLib = "/tmp/lib";
constexpr const char* kStagingSuffix = ".part";

// ---------------------------------------------------------------------------------------------
// Reading the archive.

// The payload of the update file, read with pread in pieces of the buffer's size.
struct ArchiveReader {
  int fd;
  uint64_t start;   // file offset of the payload
  uint64_t length;  // payload bytes
  uint8_t* buffer;
  size_t capacity;
  void (*progress)(int percent);
  uint64_t pos = 0;       // payload offset of the next byte to take
  uint64_t bufStart = 0;  // the buffer holds payload bytes [bufStart, bufStart + fill)
  size_t fill = 0;

  uint64_t left() const { return pos < length ? length - pos : 0; }

  // Reads from pos on; false on a read error or a short read.
  bool refill() {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(capacity, left()));
    const ssize_t got = readAt(fd, buffer, want, start + pos);
    if (got != static_cast<ssize_t>(want)) {
      if (got >= 0) errno = EIO;  // the file ends before the payload does
      return false;
    }
    bufStart = pos;
    fill = want;
    if (progress && length > 0) progress(static_cast<int>((bufStart + fill) * 100 / length));
    return true;
  }

  // n bytes (n <= capacity and <= left()) at pos, or nullptr when they cannot be read.
  const uint8_t* peek(size_t n) {
    if (pos < bufStart || pos + n > bufStart + fill) {
      if (!refill() || fill < n) return nullptr;
    }
    return buffer + (pos - bufStart);
  }

  // The bytes at pos that are in the buffer (refilled when none are), at most want; nullptr on
  // a read failure. pos is not moved.
  const uint8_t* take(uint64_t want, size_t& got) {
    if (pos < bufStart || pos >= bufStart + fill) {
      if (!refill() || fill == 0) return nullptr;
    }
    got = static_cast<size_t>(std::min<uint64_t>(want, bufStart + fill - pos));
    return buffer + (pos - bufStart);
  }
};

// The bytes of whole blocks that size bytes of data take.
uint64_t paddedSize(uint64_t size) {
  return (size + kBlock - 1) & ~static_cast<uint64_t>(kBlock - 1);
}

// What a header block is.
enum class BlockKind { End, Empty, Bad, Header };

struct TarHeader {
  std::string name;  // prefix joined for POSIX ustar headers
  std::string link;
  uint8_t type = 0;
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  uint64_t size = 0;
  int64_t mtime = 0;
};

// Leading blanks, octal digits, then only blanks or NUL.
bool parseOctal(const uint8_t* field, size_t width, uint64_t& out) {
  size_t i = 0;
  while (i < width && field[i] == ' ') ++i;
  uint64_t value = 0;  // at most 12 digits: 36 bits
  for (; i < width && field[i] >= '0' && field[i] <= '7'; ++i) value = value * 8 + (field[i] - '0');
  for (; i < width; ++i)
    if (field[i] != ' ' && field[i] != 0) return false;
  out = value;
  return true;
}

std::string boundedText(const uint8_t* field, size_t width) {
  const char* text = reinterpret_cast<const char*>(field);
  return std::string(text, strnlen(text, width));
}

BlockKind readHeader(const uint8_t* block, TarHeader& h) {
  h.name = boundedText(block, 100);
  if (h.name.empty()) {
    return std::all_of(block, block + kBlock, [](uint8_t b) { return b == 0; }) ? BlockKind::End
                                                                                : BlockKind::Empty;
  }
  uint64_t mode = 0, uid = 0, gid = 0, mtime = 0;
  if (!parseOctal(block + 100, 8, mode) || !parseOctal(block + 108, 8, uid) ||
      !parseOctal(block + 116, 8, gid) || !parseOctal(block + 124, 12, h.size))
    return BlockKind::Bad;
  if (!parseOctal(block + 136, 12, mtime)) mtime = 0;
  h.mode = static_cast<mode_t>(mode);
  h.uid = static_cast<uid_t>(uid);
  h.gid = static_cast<gid_t>(gid);
  h.mtime = static_cast<int64_t>(mtime);
  h.type = block[156];
  h.link = boundedText(block + 157, 100);
  // The prefix field exists only in POSIX ustar headers; GNU headers keep other fields there.
  if (memcmp(block + 257, "ustar", 6) == 0) {
    const std::string prefix = boundedText(block + 345, 155);
    if (!prefix.empty()) h.name = prefix + "/" + h.name;
  }
  return BlockKind::Header;
}

enum class Kind { File, Directory, Symlink, HardLink, Fifo, None, LongName, LongLink, Pax };

Kind kindOf(const TarHeader& h) {
  Kind kind = Kind::None;
  switch (h.type) {
    case '1':
    case 1:
      return Kind::HardLink;
    case '2':
    case 2:
      return Kind::Symlink;
    case 'L':
      return Kind::LongName;
    case 'K':
      return Kind::LongLink;
    case 'x':
      return Kind::Pax;
    case '5':
      kind = Kind::Directory;
      break;
    case '6':
      kind = Kind::Fifo;
      break;
    case '0':
    case 0:
      switch (h.mode & S_IFMT) {
        case S_IFDIR:
          kind = Kind::Directory;
          break;
        case S_IFIFO:
          kind = Kind::Fifo;
          break;
        case S_IFCHR:
        case S_IFBLK:
        case S_IFSOCK:
          kind = Kind::None;
          break;
        default:
          kind = Kind::File;
          break;
      }
      break;
    default:  // devices, contiguous files, pax globals, GNU extensions: not created
      return Kind::None;
  }
  if (!h.name.empty() && h.name.back() == '/') kind = Kind::Directory;
  return kind;
}

// "/a/b" from a tar name: counted from "/", "." and empty components dropped; false for "..".
bool normalizePath(std::string_view name, std::string& out) {
  out.clear();
  size_t i = 0;
  while (i < name.size()) {
    size_t end = name.find('/', i);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(i, end - i);
    if (part == "..") return false;
    if (!part.empty() && part != ".") {
      out += '/';
      out += part;
    }
    i = end + 1;
  }
  return true;
}

// The staged places of the application image and the libraries.
std::string mapStaged(const std::string& path) {
  if (path == "/flash/kvd.cramfs") return kStagedImage;
  constexpr std::string_view lib = "/flash/lib";
  if (path.compare(0, lib.size(), lib) == 0 &&
      (path.size() == lib.size() || path[lib.size()] == '/'))
    return kStagedLib + path.substr(lib.size());
  return path;
}

// Takes the path and linkpath records of a pax extended header; false when malformed.
bool parsePax(const std::string& data, std::string& path, std::string& linkpath) {
  size_t i = 0;
  while (i < data.size()) {
    if (data[i] == 0) break;  // padding
    size_t digitsEnd = i;
    uint64_t length = 0;
    while (digitsEnd < data.size() && data[digitsEnd] >= '0' && data[digitsEnd] <= '9' &&
           digitsEnd - i < 8)
      length = length * 10 + static_cast<uint64_t>(data[digitsEnd++] - '0');
    if (digitsEnd == i || digitsEnd >= data.size() || data[digitsEnd] != ' ') return false;
    if (length <= digitsEnd - i + 1 || length > data.size() - i || data[i + length - 1] != '\n')
      return false;
    const std::string_view record(data.data() + digitsEnd + 1, i + length - 1 - (digitsEnd + 1));
    const size_t eq = record.find('=');
    if (eq == std::string_view::npos) return false;
    const std::string_view key = record.substr(0, eq), value = record.substr(eq + 1);
    if ((key == "path" || key == "linkpath") && value.size() > kMaxLongName) return false;
    if (key == "path") path = std::string(value.substr(0, value.find('\0')));
    if (key == "linkpath") linkpath = std::string(value.substr(0, value.find('\0')));
    i += length;
  }
  return true;
}

// One archive entry ready to be created.
struct Entry {
  Kind kind = Kind::None;
  TarHeader h;
  std::string path;  // normalized, staged places mapped
  std::string link;  // a symlink's target as given; a hard link's target mapped like path
  uint64_t dataStart = 0;
};

enum class Step { Entry, End, Refused, ReadFailed, CopyFailed };

// Reads headers from r.pos up to the next entry. Long names and pax records are taken into the
// entry that follows them. Every valid header block goes to headerCopyFd when it is not -1. On
// Entry, r.pos is at the entry's data.
Step nextEntry(ArchiveReader& r, Entry& e, bool& inBadRun, int headerCopyFd, bool verbose) {
  std::string longName, longLink, paxPath, paxLink;
  for (;;) {
    if (r.left() < kBlock) return Step::End;
    const uint8_t* block = r.peek(kBlock);
    if (!block) return Step::ReadFailed;
    TarHeader h;
    const BlockKind bk = readHeader(block, h);
    if (bk == BlockKind::End) return Step::End;
    if (bk == BlockKind::Empty || bk == BlockKind::Bad) {
      if (bk == BlockKind::Bad && !inBadRun && verbose) fputs("Bad tar header, skipping\n", stderr);
      inBadRun = inBadRun || bk == BlockKind::Bad;
      r.pos += kBlock;
      continue;
    }
    inBadRun = false;
    if (headerCopyFd >= 0 && !writeAll(headerCopyFd, block, kBlock)) return Step::CopyFailed;
    r.pos += kBlock;
    if (h.size > r.left()) return Step::Refused;  // data past the end of the payload
    const Kind kind = kindOf(h);
    if (kind == Kind::LongName || kind == Kind::LongLink || kind == Kind::Pax) {
      if (h.size > (kind == Kind::Pax ? kMaxPaxData : kMaxLongName + 1)) return Step::Refused;
      std::string data;
      while (data.size() < h.size) {
        size_t got = 0;
        const uint8_t* p = r.take(h.size - data.size(), got);
        if (!p) return Step::ReadFailed;
        data.append(reinterpret_cast<const char*>(p), got);
        r.pos += got;
      }
      r.pos += paddedSize(h.size) - h.size;
      if (kind == Kind::Pax) {
        if (!parsePax(data, paxPath, paxLink)) return Step::Refused;
      } else {
        (kind == Kind::LongName ? longName : longLink) =
            data.substr(0, strnlen(data.c_str(), data.size()));
      }
      continue;
    }
    e.h = std::move(h);
    if (!paxPath.empty())
      e.h.name = paxPath;
    else if (!longName.empty())
      e.h.name = longName;
    if (!paxLink.empty())
      e.h.link = paxLink;
    else if (!longLink.empty())
      e.h.link = longLink;
    e.kind = kindOf(e.h);
    e.dataStart = r.pos;
    std::string path;
    if (!normalizePath(e.h.name, path)) return Step::Refused;
    if (path.empty()) {
      // The root itself: nothing to create for a directory; anything else has no name.
      if (e.kind != Kind::Directory) return Step::Refused;
      e.kind = Kind::None;
    }
    e.path = mapStaged(path);
    // The image that the exit installs is a plain file or nothing.
    if (e.path == kStagedImage && e.kind != Kind::File) return Step::Refused;
    e.link.clear();
    if (e.kind == Kind::Symlink) {
      if (e.h.link.empty()) return Step::Refused;
      e.link = e.h.link;
    } else if (e.kind == Kind::HardLink) {
      std::string target;
      if (!normalizePath(e.h.link, target) || target.empty()) return Step::Refused;
      e.link = mapStaged(target);
      if (e.link == e.path) return Step::Refused;  // a link to itself would remove its target
    }
    return Step::Entry;
  }
}

// The symbolic links made by earlier entries of the archive: no entry may reach through one.
struct LinkGuard {
  std::set<std::string> links;

  bool throughLink(const std::string& path) const {
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1))
      if (links.count(path.substr(0, slash))) return true;
    return false;
  }
  // False when the entry runs through an earlier link; else notes what it makes.
  bool admit(const Entry& e) {
    if (e.kind == Kind::None) return true;
    if (throughLink(e.path)) return false;
    if (e.kind == Kind::HardLink && (throughLink(e.link) || links.count(e.link))) return false;
    if (e.kind == Kind::Symlink)
      links.insert(e.path);
    else
      links.erase(e.path);
    return true;
  }
};

int walkArchive(ArchiveReader& r) {
  LinkGuard guard;
  bool inBadRun = false;
  for (;;) {
    Entry e;
    switch (nextEntry(r, e, inBadRun, -1, false)) {
      case Step::End:
        return 0;
      case Step::Entry:
        break;
      default:
        return kPackageRefused;
    }
    if (!guard.admit(e)) return kPackageRefused;
    r.pos = e.dataStart + paddedSize(e.h.size);
  }
}

// ---------------------------------------------------------------------------------------------
// Writing beneath the path root.

int openBeneath(int rootFd, const std::string& relative, uint64_t flags) {
  open_how how{};
  how.flags = flags | O_CLOEXEC;
  how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    const long fd =
        syscall(SYS_openat2, rootFd, relative.empty() ? "." : relative.c_str(), &how, sizeof how);
    if (fd >= 0 || errno != EAGAIN) return static_cast<int>(fd);
  }
}

void closeFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// The directory relative (no leading '/') beneath the root, made where missing (0755). An O_PATH
// descriptor or -1.
int makePath(int rootFd, const std::string& relative) {
  int fd = openBeneath(rootFd, relative, O_PATH | O_DIRECTORY);
  if (fd >= 0 || errno != ENOENT) return fd;
  fd = openBeneath(rootFd, "", O_PATH | O_DIRECTORY);
  size_t i = 0;
  while (fd >= 0 && i < relative.size()) {
    size_t end = relative.find('/', i);
    if (end == std::string::npos) end = relative.size();
    const std::string part = relative.substr(i, end - i);
    int next = openBeneath(rootFd, relative.substr(0, end), O_PATH | O_DIRECTORY);
    if (next < 0 && errno == ENOENT) {
      if (mkdirat(fd, part.c_str(), 0700) != 0 && errno != EEXIST) {
        closeFd(fd);
        return -1;
      }
      const int made = openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (made >= 0) {
        if (fchmod(made, 0755) != 0) { /* the directory stays 0700 */
        }
        close(made);
      }
      next = openBeneath(rootFd, relative.substr(0, end), O_PATH | O_DIRECTORY);
    }
    closeFd(fd);
    fd = next;
    i = end + 1;
  }
  return fd;
}

// The directory holding path (made when create), and the last component in base.
int openParent(int rootFd, const std::string& path, std::string& base, bool create) {
  const size_t slash = path.rfind('/');
  base = path.substr(slash + 1);
  const std::string parent = slash == 0 ? std::string() : path.substr(1, slash - 1);
  return create ? makePath(rootFd, parent) : openBeneath(rootFd, parent, O_PATH | O_DIRECTORY);
}

// Owner, mode and time on an open descriptor.
void setAttributes(int fd, const TarHeader& h) {
  if (fchown(fd, h.uid, h.gid) != 0) { /* not fatal: the owner may not exist here */
  }
  if (fchmod(fd, h.mode & 07777) != 0) { /* not fatal */
  }
  const timespec times[2] = {{static_cast<time_t>(h.mtime), 0}, {static_cast<time_t>(h.mtime), 0}};
  futimens(fd, times);
}

// Owner, mode and time of the entry at base, never through a symbolic link.
void setAttributesAt(int dirFd, const std::string& base, const TarHeader& h) {
  const int fd = openat(dirFd, base.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) {
    setAttributes(fd, h);
    close(fd);
    return;
  }
  if (fchownat(dirFd, base.c_str(), h.uid, h.gid, AT_SYMLINK_NOFOLLOW) != 0) { /* not fatal */
  }
}

// Removes a non-directory of that name so that a new entry replaces it instead of writing
// through it. False when something other than a missing name stops it.
bool removeName(int dirFd, const std::string& base) {
  struct stat st;
  if (fstatat(dirFd, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return false;
  }
  return unlinkat(dirFd, base.c_str(), 0) == 0 || errno == ENOENT;
}

// Writes the data of one file entry to out; after a failure the rest is consumed unwritten.
// 0 or -errno of the failure.
int copyData(ArchiveReader& r, const Entry& e, int out) {
  uint64_t left = e.h.size;
  int result = 0;
  while (left > 0) {
    size_t got = 0;
    const uint8_t* p = r.take(left, got);
    if (!p) return -errno;
    if (result == 0) {
      errno = EIO;
      if (platform::failPoint("package.write") || !writeAll(out, p, got)) {
        result = -errno;
        fprintf(stderr, "fullWrite(%d,%p,%d): %m)\n", out, static_cast<const void*>(p),
                static_cast<int>(got));
      }
    }
    r.pos += got;
    left -= got;
  }
  return result;
}

}  // namespace

int checkPackageArchive(int fd, uint64_t offset, uint64_t length, uint8_t* buffer,
                        size_t bufferSize) {
  if (!buffer || bufferSize < kBlock) return kPackageRefused;
  ArchiveReader r{fd, offset, length, buffer, bufferSize, nullptr};
  return walkArchive(r);
}

int checkPackageArchive(int fd, uint64_t offset, uint64_t length) {
  std::vector<uint8_t> buffer(kUpdateBufferSize);
  return checkPackageArchive(fd, offset, length, buffer.data(), buffer.size());
}

namespace {

// Creates one entry beneath the root; its data (files) is consumed from r. 0 or -errno.
int extractEntry(ArchiveReader& r, int rootFd, const Entry& e) {
  std::string base;
  int dirFd = -1;
  int result = 0;
  switch (e.kind) {
    case Kind::Directory: {
      dirFd = openParent(rootFd, e.path, base, true);
      if (dirFd < 0) break;
      struct stat st;
      if (fstatat(dirFd, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode))
        unlinkat(dirFd, base.c_str(), 0);
      if (mkdirat(dirFd, base.c_str(), 0700) != 0 && errno != EEXIST) {
        result = -errno;
        fprintf(stderr, "mkdir(%s): %m\n", e.path.c_str());
        break;
      }
      const int fd = openat(dirFd, base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) {
        result = -errno;
        fprintf(stderr, "mkdir(%s): %m\n", e.path.c_str());
        break;
      }
      setAttributes(fd, e.h);
      close(fd);
      break;
    }
    case Kind::Symlink:
      dirFd = openParent(rootFd, e.path, base, true);
      if (dirFd < 0) break;
      removeName(dirFd, base);
      if (symlinkat(e.link.c_str(), dirFd, base.c_str()) != 0) {
        result = -errno;
        fprintf(stderr, "symlink(%s,%s): %m\n", e.link.c_str(), e.path.c_str());
        break;
      }
      if (fchownat(dirFd, base.c_str(), e.h.uid, e.h.gid, AT_SYMLINK_NOFOLLOW) != 0) {
        // not fatal: the owner may not exist here
      }
      break;
    case Kind::HardLink: {
      std::string targetBase;
      const int targetDir = openParent(rootFd, e.link, targetBase, false);
      dirFd = openParent(rootFd, e.path, base, true);
      if (targetDir < 0 || dirFd < 0 || !removeName(dirFd, base) ||
          linkat(targetDir, targetBase.c_str(), dirFd, base.c_str(), 0) != 0) {
        result = -errno;
        fprintf(stderr, "link(%s,%s): %m\n", e.link.c_str(), e.path.c_str());
      } else {
        setAttributesAt(dirFd, base, e.h);
      }
      if (targetDir >= 0) close(targetDir);
      if (result != 0 && dirFd >= 0) {
        close(dirFd);
        return result;
      }
      break;
    }
    case Kind::Fifo:
      dirFd = openParent(rootFd, e.path, base, true);
      if (dirFd < 0) break;
      if (!removeName(dirFd, base) || mkfifoat(dirFd, base.c_str(), 0600) != 0) {
        result = -errno;
        fprintf(stderr, "mkfifo/open(%s): %m\n", e.path.c_str());
        break;
      }
      setAttributesAt(dirFd, base, e.h);
      break;
    case Kind::File: {
      dirFd = openParent(rootFd, e.path, base, true);
      if (dirFd < 0) break;
      // The image is written under another name and takes its own only when complete.
      const bool staged = e.path == kStagedImage;
      const std::string name = staged ? base + kStagingSuffix : base;
      int out = -1;
      if (removeName(dirFd, name))
        out =
            openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (out < 0) {
        result = -errno;
        fprintf(stderr, "mkfifo/open(%s): %m\n", e.path.c_str());
        close(dirFd);
        return result;  // the caller skips the data
      }
      result = copyData(r, e, out);
      if (result == 0) setAttributes(out, e.h);
      if (close(out) != 0 && result == 0) {
        result = -errno;
        fprintf(stderr, "close(%d): %m\n", out);
      }
      if (staged && result == 0 && renameat(dirFd, name.c_str(), dirFd, base.c_str()) != 0)
        result = -errno;
      if (staged && result != 0) unlinkat(dirFd, name.c_str(), 0);
      close(dirFd);
      return result;
    }
    case Kind::None:
    case Kind::LongName:
    case Kind::LongLink:
    case Kind::Pax:
      return 0;
  }
  if (dirFd < 0) {
    result = -errno;
    fprintf(stderr, "mkdir(%s): %m\n", e.path.c_str());
  } else {
    close(dirFd);
  }
  return result;
}

// The path root's directory.
int openRoot() {
  const std::string& root = platform::root();
  return open(root.empty() ? "/" : root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

// Removes what a failed installation staged for the exit to move into place.
void removeStagedFiles() {
  const std::string image = platform::kvdPath(kStagedImage);
  unlink(image.c_str());
  unlink((image + kStagingSuffix).c_str());
  std::error_code ignored;
  std::filesystem::remove_all(platform::kvdPath(kStagedLib), ignored);
}

}  // namespace

int untarPackage(int fd, uint64_t length, uint8_t* buffer, size_t bufferSize, int headerCopyFd,
                 void (*progress)(int percent)) {
  if (!buffer || bufferSize < kBlock) return -EINVAL;
  const off_t start = lseek(fd, 0, SEEK_CUR);
  if (start < 0) return -errno;
  const int rootFd = openRoot();
  if (rootFd < 0) return -errno;
  ArchiveReader r{fd, static_cast<uint64_t>(start), length, buffer, bufferSize, progress};
  if (progress && length == 0) progress(100);
  LinkGuard guard;
  bool inBadRun = false;
  int result = 0;
  for (bool more = true; more;) {
    Entry e;
    int failure = 0;
    switch (nextEntry(r, e, inBadRun, headerCopyFd, true)) {
      case Step::End:
        more = false;
        break;
      case Step::Entry:
        if (!guard.admit(e)) {
          fprintf(stderr, "untar: %s runs through a link, skipped\n", e.path.c_str());
          failure = -ELOOP;
        } else {
          failure = extractEntry(r, rootFd, e);
        }
        r.pos = e.dataStart + paddedSize(e.h.size);
        break;
      case Step::Refused:
        fputs("untar: malformed archive\n", stderr);
        failure = -EINVAL;
        more = false;
        break;
      case Step::ReadFailed:
      case Step::CopyFailed:
        failure = errno ? -errno : -EIO;
        more = false;
        break;
    }
    if (result == 0) result = failure;
  }
  close(rootFd);
  lseek(fd, static_cast<off_t>(start + std::min<uint64_t>(r.pos, length)), SEEK_SET);
  return result;
}

int installPackage(int fd, const UpdateHeader& header, uint8_t* buffer, size_t bufferSize,
                   void (*progress)(int percent)) {
  const uint64_t length = header.length();
  if (checkPackageArchive(fd, kUpdateHeaderSize, length, buffer, bufferSize) != 0)
    return kPackageRefused;

  const std::string target = platform::kvdPath("/flash/software.bin");
  const std::string temp = target + ".tmp";
  unlink(temp.c_str());
  int out = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (out < 0) {
    fprintf(stderr, "open(%s): %m\n", temp.c_str());
    return kPackageFailed;
  }
  bool ok = fchmod(out, 0644) == 0 && writeAll(out, header.bytes, sizeof header.bytes) &&
            lseek(fd, kUpdateHeaderSize, SEEK_SET) == static_cast<off_t>(kUpdateHeaderSize);
  if (ok) {
    const std::string application = platform::kvdPath("/flash/application");
    if (remove(application.c_str()) != 0 && errno != ENOENT)
      fprintf(stderr, "remove(%s): %m\n", application.c_str());
    ok = untarPackage(fd, length, buffer, bufferSize, out, progress) == 0;
  }
  ok = ok && fsync(out) == 0;
  ok = close(out) == 0 && ok;
  if (ok && rename(temp.c_str(), target.c_str()) == 0) {
    syncDirectoryOf(target);
    return kPackageInstalled;
  }
  unlink(temp.c_str());
  removeStagedFiles();
  return kPackageFailed;
}
