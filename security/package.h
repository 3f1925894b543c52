// Software packages: the tar archive in the payload of an "sw" update file, checked whole before
// anything is written, then extracted beneath the path root. /flash/kvd.cramfs is staged as
// /tmp/tmp.cramfs and /flash/lib/... as /tmp/lib/..., which start-up and the exit move into
// place; the valid tar header blocks go after the update header into /flash/software.bin.
#pragma once

#include <cstddef>
#include <cstdint>

#include "security/update_header.h"

// Results of installPackage.
inline constexpr int kPackageInstalled = 0;
inline constexpr int kPackageRefused = -1;  // an unsafe or malformed archive; nothing written
inline constexpr int kPackageFailed = -2;   // writing failed; the staged files are removed

// Installs the package whose payload (header.length() bytes) starts at offset 128 of the update
// file fd: walks the archive without writing, refuses it untouched when an entry is unsafe;
// else writes /flash/software.bin under a temporary name, removes /flash/application, extracts
// and renames software.bin into place on success. progress (may be null) is told the share
// of the payload read so far, in percent, after every read. buffer: at least kUpdateBufferSize
// bytes of the caller's.
int installPackage(int fd, const UpdateHeader& header, uint8_t* buffer, size_t bufferSize,
                   void (*progress)(int percent));

// The walk of installPackage alone: reads the length bytes of tar archive at offset of fd (with
// pread; the file position stays) and checks every header, name, type and size without writing.
// 0 when the archive may be extracted, kPackageRefused when an entry is unsafe or malformed.
// Relative names count from "/"; names with a ".." component, entries that reach through a
// symbolic link an earlier entry made, data past the end, a /flash/kvd.cramfs that is not a
// plain file, GNU long names above 4096 bytes and malformed pax records are refused. Blocks
// with bad octal fields are passed over, as the extractor does.
int checkPackageArchive(int fd, uint64_t offset, uint64_t length);
// The same with the caller's buffer (at least 512 bytes).
int checkPackageArchive(int fd, uint64_t offset, uint64_t length, uint8_t* buffer,
                        size_t bufferSize);

// The extractor: reads length bytes of tar archive from fd (at its current position) in pieces
// of bufferSize, appends every valid header block to headerCopyFd and extracts the entries.
// 0 when every entry was written, else a negative errno value of the first failure.
int untarPackage(int fd, uint64_t length, uint8_t* buffer, size_t bufferSize, int headerCopyFd,
                 void (*progress)(int percent));
