/*
 * Holds the update state shared by receivers, the update task and the web pages in atomics, with
 * the information text under a mutex. precheckUpdateFile claims the state by compare-and-exchange
 * from idle or failed to kUpdateAlive, and releaseUpdateClaim or the update task then owns it.
 * Header words are read and written big-endian through word and setWord. checkUpdateHeader
 * compares those words with the product and firmware identity and writes a text for the web pages.
 */
#include "security/update_header.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "params/product.h"
#include "runtime/files.h"
#include "runtime/text.h"

namespace {

std::atomic<int> state{kUpdateIdle};
std::atomic<int> error{0};
std::atomic<int> percent{0};
std::atomic<void (*)(int)> stateObserver{nullptr};
// Guards info; the atomics above need no lock.
std::mutex infoLock;
std::string info;

// Reads exactly size bytes from the start of the file; false on a short read.
bool readHeader(int fd, UpdateHeader* header) {
  size_t done = 0;
  while (done < sizeof header->bytes) {
    // pread leaves the file position alone. EINTR retries, and end of file before 128 bytes counts
    // as a short read.
    const ssize_t n = pread(fd, header->bytes + done, sizeof header->bytes - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Whether a translated format has the conversions "%x %d %d %d %d" in this order and no others,
// so that it can be used with the arguments of the English one.
bool softwareFormatUsable(const char* format) {
  // Digits and dots after a percent sign are skipped, so "%08x" and "%.2d" pass, while flags,
  // length modifiers or any sixth conversion fail. A doubled percent sign counts as no conversion,
  // and a trailing percent sign fails because the NUL matches nothing.
  const char expected[] = {'x', 'd', 'd', 'd', 'd'};
  size_t n = 0;
  for (const char* p = format; *p; ++p) {
    if (*p != '%') continue;
    ++p;
    if (*p == '%') continue;
    while (*p == '.' || (*p >= '0' && *p <= '9')) ++p;
    if (n >= sizeof expected || *p != expected[n]) return false;
    ++n;
  }
  return n == sizeof expected;
}

}  // namespace

void UpdateHeader::init(uint32_t magic, uint32_t type) {
  memset(bytes, 0, sizeof bytes);
  if (magic) setWord(0, magic);
  if (type) setWord(4, type);
}

uint32_t UpdateHeader::word(size_t offset) const {
  const uint8_t* p = bytes + offset;
  // Bytes 00 00 01 00 give 256.
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

void UpdateHeader::setWord(size_t offset, uint32_t value) {
  bytes[offset] = static_cast<uint8_t>(value >> 24);
  bytes[offset + 1] = static_cast<uint8_t>(value >> 16);
  bytes[offset + 2] = static_cast<uint8_t>(value >> 8);
  bytes[offset + 3] = static_cast<uint8_t>(value);
}

bool hasUpdateMagic(const UpdateHeader& header) { return header.magic() == kUpdateMagic; }

uint32_t updateCrc32(uint32_t crc, const void* data, size_t size) {
  return crcUpdate(crc, data, size);
}

int precheckUpdateFile(int fd) {
  if (fd < 1) return -EBADF;
  int current = state.load();
  // A failed compare-and-exchange reloads current and tests it again, so a receiver never takes a
  // state above kUpdateFailed. Two racing receivers cannot both leave the loop.
  do {
    if (current > kUpdateFailed) return -E2BIG;
  } while (!state.compare_exchange_weak(current, kUpdateAlive));
  setUpdateInfoText("");
  percent.store(0);
  error.store(0);

  auto refuse = [](int code) {
    state.store(kUpdateIdle);
    return code;
  };
  struct stat st;
  UpdateHeader header;
  // Every refusal from here on gives the claim back.
  if (fstat(fd, &st) != 0 || !readHeader(fd, &header)) return refuse(-ECHILD);
  // Receivers get the file back at its start.
  lseek(fd, 0, SEEK_SET);
  // The length is the file's own word: add the header size in 64 bits.
  const uint64_t needed = uint64_t(header.length()) + kUpdateHeaderSize;
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) < needed) return refuse(-EAGAIN);
  if (!hasUpdateMagic(header)) return refuse(-ENOMEM);
  return 0;
}

void releaseUpdateClaim() {
  // Only kUpdateAlive is reset, so a state the update task has already advanced stays as it is.
  int expected = kUpdateAlive;
  state.compare_exchange_strong(expected, kUpdateIdle);
}

int checkUpdateHeader(const UpdateHeader& header, char* text, size_t size) {
  const ProductInfo& product = productInfo();
  const uint32_t productCompat = product.compat_id;
  if (!hasUpdateMagic(header)) {
    snprintf(text, size, "incompatible");
    return kUpdateRefused;
  }
  const uint32_t type = header.type();
  // Every bit of the product's id must be set in the file's id; extra bits are allowed.
  const bool compatible = (header.compatId() & productCompat) == productCompat;
  if (type == kUpdateTypeFirmware) {
    if (!compatible) {
      fprintf(stderr, "invalid compat_id:%08x (product:%08x)\n", header.compatId(), productCompat);
      snprintf(text, size, "incompatible firmware id");
      return kUpdateRefused;
    }
    const uint32_t level = firmwareInfo().compat_level;
    // A firmware must be at least at the running firmware's level; equal levels pass.
    if (header.compatLevel() < level) {
      fprintf(stderr, "invalid compat_level:%d (firmware:%d)\n", static_cast<int>(header.compatLevel()),
              static_cast<int>(level));
      snprintf(text, size, "incompatible firmware level");
      return kUpdateRefused;
    }
    snprintf(text, size, "firmware %x.%d", header.compatId(), static_cast<int>(header.compatLevel()));
    return kUpdateAccepted;
  }
  if (type == kUpdateTypeSoftware) {
    if (!compatible) {
      fprintf(stderr, "invalid compat_id:%08x (product:%08x)\n", header.compatId(), productCompat);
      snprintf(text, size, "incompatible software/product id");
      return kUpdateRefused;
    }
    // Unlike compatId, the software id must match exactly.
    if (header.softwareId() != product.software_id) {
      snprintf(text, size, "incompatible software id");
      return kUpdateRefused;
    }
    static const char kFormat[] = "Software: %x.%d Version: %d.%d.%d";
    // A translation whose conversions differ would misuse the arguments, so the English format is
    // used instead.
    const char* format = getmuText(kFormat);
    if (!softwareFormatUsable(format)) format = kFormat;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    snprintf(text, size, format, header.compatId(), static_cast<int>(header.softwareId()),
             static_cast<int>(header.versionMajor()), static_cast<int>(header.versionMinor()),
             static_cast<int>(header.versionBuild()));
#pragma GCC diagnostic pop
    return kUpdateAccepted;
  }
  // These types pass without any identity test.
  if (type == kUpdateTypeSerb) {
    snprintf(text, size, "serboard");
    return kUpdateAccepted;
  }
  if (type == kUpdateTypeFpga) {
    snprintf(text, size, "fpga image info not supported");
    return kUpdateAccepted;
  }
  snprintf(text, size, "incompatible type:%d", static_cast<int>(type));
  return kUpdateRefused;
}

int updateState() { return state.load(); }
void setUpdateState(int value) {
  state.store(value);
  // The observer runs on the caller's thread, after the store.
  if (auto observe = stateObserver.load()) observe(value);
}
void setUpdateStateObserver(void (*observer)(int state)) { stateObserver.store(observer); }
int updateError() { return error.load(); }
void setUpdateError(int value) { error.store(value); }
int updatePercent() { return percent.load(); }
void setUpdatePercent(int value) { percent.store(value); }

std::string updateInfoText() {
  std::lock_guard guard(infoLock);
  // Returned by value, so the caller keeps a copy that later setters do not change.
  return info;
}

void setUpdateInfoText(const char* text) {
  std::lock_guard guard(infoLock);
  info = text ? text : "";
}
