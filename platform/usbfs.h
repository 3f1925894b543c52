// usbfs access of the daemon: the device files /dev/bus/usb/BBB/DDD and their requests.
//
// Every open, close, read, lseek and ioctl on a usbfs device goes through these functions. The
// real backend makes the system calls on the path mapped under the path root; the simulated one
// (platform::simulated()) serves them from the in-process USB simulator (platform/sim/usb.h),
// with the kernel's semantics: the same request numbers and structures of <linux/usbdevice_fs.h>,
// the same checks and error codes, and a descriptor that works with epoll as a usbfs one does
// (EPOLLOUT while a completed URB can be reaped, EPOLLHUP|EPOLLERR once the device is gone).
//
// All functions return a negative errno on failure, never -1 with errno.
#pragma once

#include <sys/ioctl.h>
#include <sys/types.h>
// The request numbers and structures (after sys/ioctl.h, which it needs).
#include <linux/usbdevice_fs.h>

#include <cstddef>

namespace platform {

// The appliance kernel's own usbfs request without argument; other kernels answer ENOTTY.
inline constexpr unsigned long kUsbfsRequest5520 = 0x5520;

// Opens the usbfs device file (a path such as "/dev/bus/usb/001/002", mapped under the root)
// with O_RDONLY, O_WRONLY or O_RDWR (close-on-exec is added). Returns the descriptor, or
// -ENOENT for a missing node, -ENODEV/-ENXIO for a device that is not there, another -errno.
// usbfs requests other than read need a descriptor opened for writing (else -EPERM).
int usbfsOpen(const char* path, int flags);

// Closes the descriptor: its claimed interfaces are released and its URBs discarded and freed.
// Returns 0 or -EBADF.
int usbfsClose(int fd);

// Reads the usbfs byte stream from the descriptor's position: the device descriptor followed by
// each configuration's full descriptor set. Returns the bytes read (0 at the end) or -errno
// (-ENODEV once the device is gone).
ssize_t usbfsRead(int fd, void* buffer, size_t length);

// Moves the descriptor's position (SEEK_SET or SEEK_CUR; SEEK_END is -EINVAL). Returns the new
// position or -errno.
off_t usbfsLseek(int fd, off_t offset, int whence);

// A usbfs request: USBDEVFS_CONTROL, SUBMITURB, REAPURBNDELAY, DISCARDURB, SETINTERFACE,
// SETCONFIGURATION, CLAIMINTERFACE, RELEASEINTERFACE, CLEAR_HALT, RESETEP, RESET or
// kUsbfsRequest5520 with the argument the kernel expects. Returns the request's non-negative
// result (bytes transferred for CONTROL) or -errno.
int usbfsIoctl(int fd, unsigned long request, void* argument);

}  // namespace platform
