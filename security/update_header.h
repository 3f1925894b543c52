// The update file: its 128-byte big-endian header, the payload checksum, the receivers' quick
// pre-check and the compatibility test, and the update state shared with the update task and
// the web pages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Header words.
inline constexpr uint32_t kUpdateMagic = 0x4C425052;         // "LBPR"
inline constexpr uint32_t kUpdateTypeFirmware = 0x66770000;  // "fw" and two zero bytes
inline constexpr uint32_t kUpdateTypeSoftware = 0x73770000;  // "sw" and two zero bytes
inline constexpr uint32_t kUpdateTypeFpga = 0x66706761;      // "fpga"
inline constexpr uint32_t kUpdateTypeSerb = 0x73657262;      // "serb"
inline constexpr size_t kUpdateHeaderSize = 128;

// Results of checkUpdateHeader.
inline constexpr int kUpdateAccepted = 0;
inline constexpr int kUpdateRefused = 255;

// The 128-byte header of an update file; every word is big-endian.
struct UpdateHeader {
  uint8_t bytes[kUpdateHeaderSize];

  // Zeroes the header and stores magic and type when they are non-zero.
  void init(uint32_t magic, uint32_t type);
  // The big-endian word at a byte offset (0, 4, ... 124).
  uint32_t word(size_t offset) const;
  // Stores a big-endian word at a byte offset.
  void setWord(size_t offset, uint32_t value);

  // The header fields.
  uint32_t magic() const { return word(0); }
  uint32_t type() const { return word(4); }
  uint32_t crc() const { return word(8); }
  uint32_t length() const { return word(12); }       // payload bytes after the header
  uint32_t compatId() const { return word(16); }     // bit mask of the products it is for
  uint32_t compatLevel() const { return word(20); }
  uint32_t softwareId() const { return word(24); }
  uint32_t versionMajor() const { return word(32); }
  uint32_t versionMinor() const { return word(36); }
  uint32_t versionBuild() const { return word(40); }
};
static_assert(sizeof(UpdateHeader) == kUpdateHeaderSize);

// Whether the first word is "LBPR".
bool hasUpdateMagic(const UpdateHeader& header);

// Continues the payload checksum crc (0 to start) over size bytes: the reflected IEEE 802.3
// table (0xEDB88320), initial value 0, no final XOR ("abc" gives 0xCA6598D0).
uint32_t updateCrc32(uint32_t crc, const void* data, size_t size);

// Update states (updateState).
enum UpdateStateValue : int {
  kUpdateIdle = 0,            // "Prenatal"
  kUpdateFailed = 1,          // error code and percent tell why
  kUpdateAlive = 2,           // claimed by a receiver / the task has started
  kUpdateVerifying = 3,
  kUpdateWorking = 4,
  kUpdateWaitingRestart = 5,
  kUpdateRestarting = 6,
};

// The receivers' check of an open update file. It claims the update: on success the state is
// kUpdateAlive and belongs to the caller, which either hands the file to the update task (which
// runs on that claim) or gives it back with releaseUpdateClaim. So two receivers never both
// pass. Results: 0; -EBADF for a descriptor below 1; -E2BIG while an update is claimed, running
// or waiting for its restart (the state is left alone); -ECHILD when 128 header bytes cannot be
// read; -EAGAIN when the file is shorter than the header's length + 128; -ENOMEM for a wrong
// magic. Every failure after the claim returns the state to kUpdateIdle.
int precheckUpdateFile(int fd);
// Returns a claim of precheckUpdateFile that is not handed to the update task (state back to
// kUpdateIdle, only from kUpdateAlive).
void releaseUpdateClaim();

// Tests the header against the device identity: kUpdateAccepted or kUpdateRefused, with an
// information text (at most size bytes) in either case.
int checkUpdateHeader(const UpdateHeader& header, char* text, size_t size);

// The shared update state (atomics; the web pages read them without a lock).
int updateState();
void setUpdateState(int state);
// Tests: called with every state that setUpdateState stores (nullptr: none).
void setUpdateStateObserver(void (*observer)(int state));
int updateError();
void setUpdateError(int error);
int updatePercent();
void setUpdatePercent(int percent);
// A copy of the information text of the current update.
std::string updateInfoText();
// Replaces the information text.
void setUpdateInfoText(const char* text);
