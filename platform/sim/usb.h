// The USB simulator: plugged devices, their sysfs entries and an in-process usbfs.
//
// Devices are described by text files (platform/sim/usbdesc.h). Plugging one gives it the next free
// device number of its bus (2..127, going round as the kernel does) and lays out its sysfs entries
// as the kernel does: the device directory under /sys/devices/simusb/<generation>/<name> with its
// attribute files and interface directories ("1-1.4:1.0"), linked in as
// /sys/bus/usb/devices/<name> and /sys/bus/usb/devices/<name>:<config>.<interface>. The
// directory is written aside and the links are renamed in, the device's link last, so a scan sees
// a device completely or not at all. Unplugging removes the device's link first. A hub's unplug
// takes the devices behind it (devpath below its own) with it. Root hubs (usbN) are not laid out.
// USBDEVFS_SETCONFIGURATION and SETINTERFACE change the kernel's view (endpoints, sysfs); the
// standard requests sent through USBDEVFS_CONTROL reach only the device, as in the kernel.
//
// The usbfs side serves the node /dev/bus/usb/BBB/DDD under the path root: the node must exist
// (created with mknod by whoever lays out /dev, major 189, minor (bus-1)*128 + device-1) and is
// identified by its device number, never opened through the kernel. Each open descriptor is one
// end of a UNIX socket pair: it is made writable exactly while a completed URB waits to be reaped
// and, once the device is gone, reports EPOLLHUP|EPOLLERR (together with EPOLLOUT, EPOLLIN and
// EPOLLRDHUP, which the kernel would not give); completed URBs stay reapable and reaping then
// gives ENODEV. Requests follow the kernel's rules: ioctls need a descriptor opened for writing;
// URBs are checked as the kernel checks them (flags, lengths, endpoint in the active alternate
// setting, types, 1..128 isochronous packets of at most 98304 bytes, usbfs memory within the
// usbfs_memory_mb tunable under the root, 16 MiB when it is missing) and claim their interface
// implicitly; results reach the caller's URB and buffer only when it is
// reaped; discarded and killed URBs complete with -ENOENT; URBs in flight when the device goes
// complete with -ESHUTDOWN; a reset releases every claim and kills the URBs of the claimed
// interfaces. Requests that would wait (control timeouts) fail at once. Not simulated: signals on
// completion, the blocking USBDEVFS_REAPURB, streams, and other ioctls (they answer -ENOTTY).
//
// Every request and every plug, unplug and power change is logged as one line to the shared
// request log (platform/sim/log.h, area "usb": /sim/usb/log under the path root), for instance:
//   plug 1-1.4 001/002 1234:5678          unplug 1-1.4 001/002
//   open /dev/bus/usb/001/002 rw -> 0     close 001/002 -> 0
//   read 001/002 pos=0 len=18 -> 18       lseek 001/002 off=18 whence=0 -> 18
//   control 001/002 80 06 0300 0409 len=255 -> -EPIPE   (OUT data follows as " out=HEX")
//   submiturb 001/002 bulk ep=81 len=512 -> 0            (" flags=0x.." and " packets=N" when set)
//   reapurbndelay 001/002 -> 0 bulk ep=81 status=0 actual=512
//   discardurb 001/002 ep=81 -> 0         claiminterface 001/002 if=0 -> 0
//   releaseinterface 001/002 if=0 -> 0    setinterface 001/002 if=0 alt=1 -> 0
//   setconfiguration 001/002 value=1 -> 0 clear_halt 001/002 ep=81 -> 0
//   resetep 001/002 ep=81 -> 0            reset 001/002 -> 0
//   ioctl 001/002 0x5520 -> -ENOTTY       power 4 off
//   plug 1-1.4.2 held on port 4           unplug 1-1.4.2 held
//   report 1-1.3 ep=81 len=8              halt 1-1.2 ep=81
// Results are numbers or negative errno names. Control-file commands that fail are logged as
// "error <command>: <reason>".
// With KVD_SIM_USB_QUIET set (and not "0") in the process's environment, usbfs ioctls, reads
// and seeks are neither formatted nor logged; opens, closes and device events still are.
// Benchmarks set it so that their figures hold the daemon's work, not the log's.
//
// Control file: /sim/usb/control under the path root is a named pipe read by a thread of the
// simulator (simUsbStartControl). It takes one command per line:
//   plug FILE            plug the device described by FILE (relative paths from /sim/usb)
//   unplug NAME          unplug the device with that sysfs name (e.g. 1-1.4)
//   report NAME EP HEX   queue an interrupt report on IN endpoint EP
//   halt NAME EP         halt endpoint EP (the device stalls it until a clear-halt)
//
// All functions are thread-safe; one lock guards the whole simulator.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct UsbDeviceDesc;

// Where a plugged device sits.
struct SimUsbPlugged {
  std::string name;  // sysfs name "<bus>-<devpath>"
  int bus = 0;
  int devnum = 0;
};

// Plugs a device from a parsed description. Returns 0, -EEXIST when a device sits at that
// bus and devpath, -ENOSPC without a free device number, -EIO when sysfs cannot be written.
// A device whose port is powered off (simUsbPortPower) waits for power and gives 0 with
// devnum 0.
int simUsbPlug(const UsbDeviceDesc& desc, SimUsbPlugged* plugged = nullptr);
// The same from description text; -EINVAL (reason on standard error) when it does not parse.
int simUsbPlugText(std::string_view text, SimUsbPlugged* plugged = nullptr);
// The same from a description file; -errno when it cannot be read.
int simUsbPlugFile(const std::string& path, SimUsbPlugged* plugged = nullptr);

// Unplugs the device with that sysfs name and the devices behind it. Returns 0 or -ENOENT.
int simUsbUnplug(std::string_view name);

// The device number of the plugged device with that sysfs name, or -ENOENT.
int simUsbDevnum(std::string_view name);

// Queues an interrupt report on an IN endpoint of the device (model reports). Returns 0,
// -ENOENT for an unknown device or endpoint, -EINVAL for a report above 1024 bytes.
int simUsbQueueReport(std::string_view name, uint8_t endpoint, const std::vector<uint8_t>& report);

// Halts an endpoint: its transfers fail with -EPIPE until a clear-halt. Returns 0 or -ENOENT.
int simUsbHaltEndpoint(std::string_view name, uint8_t endpoint);

// Maps a device (bus number, sysfs devpath such as "1.4.2") to the port it hangs on; negative
// for none. It is called under the simulator's lock and must not call the simulator.
using SimUsbPortMap = std::function<int(int bus, std::string_view devpath)>;

// Port power: off unplugs every device that portOf puts on the port (and the devices behind
// them) and holds them, and devices plugged later onto it, until power returns; on plugs them
// again, each with a new device number. The mapping given last is kept for later plugs.
// Returns the number of devices unplugged or plugged.
int simUsbPortPower(int port, bool on, const SimUsbPortMap& portOf);

// Runs one control-file command line. Returns 0 or -errno (the reason is logged).
int simUsbCommand(std::string_view line);

// Creates /sim/usb/control as a named pipe when missing and starts the thread that reads it.
// Returns 0 (also when already running) or -errno.
int simUsbStartControl();
// Stops the control thread; the pipe stays.
void simUsbStopControl();

// Stops the control thread, unplugs every device, forgets held devices, power state and
// device numbers, and closes the log. Open descriptors stay valid (their device is gone) until
// closed.
void simUsbClear();

// The log file's path under the current root.
std::string simUsbLogPath();

// The simulated backend of platform/usbfs.h.
int simUsbfsOpen(const char* path, int flags);
int simUsbfsClose(int fd);
ssize_t simUsbfsRead(int fd, void* buffer, size_t length);
off_t simUsbfsLseek(int fd, off_t offset, int whence);
int simUsbfsIoctl(int fd, unsigned long request, void* argument);

}  // namespace platform
