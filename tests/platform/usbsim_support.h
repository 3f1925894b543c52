// Test fixture for the USB simulator: a root of its own, simulated backends, device nodes.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <linux/usbdevice_fs.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "platform/usbfs.h"
#include "platform/sim/usb.h"
#include "tests/platform/sim_root.h"

namespace platform {

// Tests open descriptors through open(), which records them in fds_. TearDown closes any still
// listed before simUsbClear removes the simulated devices, and then the root fixture tears down.
class UsbSimTest : public SimRootTest {
 protected:
  void TearDown() override {
    for (int fd : fds_) usbfsClose(fd);
    simUsbClear();
    SimRootTest::TearDown();
  }

  static std::string fixturePath(const std::string& name) {
    return std::string(KVD_SOURCE_DIR) + "/tests/fixtures/usb/" + name;
  }

  // Plugs a fixture and creates its device node, as the device table will.
  SimUsbPlugged plug(const std::string& fixture) {
    SimUsbPlugged p;
    // A failed plug is recorded without stopping the test. p then keeps its default numbers, and
    // makeNode skips it when devnum is not positive.
    EXPECT_EQ(simUsbPlugFile(fixturePath(fixture), &p), 0) << fixture;
    makeNode(p);
    return p;
  }

  SimUsbPlugged plugText(const std::string& text) {
    SimUsbPlugged p;
    EXPECT_EQ(simUsbPlugText(text, &p), 0);
    makeNode(p);
    return p;
  }

  static std::string nodePath(const SimUsbPlugged& p) {
    char path[64];
    // Bus and device numbers are zero-padded to three digits, so bus 1, device 2 gives
    // /dev/bus/usb/001/002.
    snprintf(path, sizeof path, "/dev/bus/usb/%03d/%03d", p.bus, p.devnum);
    return path;
  }

  void makeNode(const SimUsbPlugged& p) {
    // A devnum of 0 or less has no node; a device held on an unpowered port reports 0.
    if (p.devnum <= 0) return;
    std::string path = kvdPath(nodePath(p));
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    ::unlink(path.c_str());
    // The node is character major 189 with minor (bus - 1) * 128 + devnum - 1, so bus 3, device 2
    // gives minor 257. ASSERT here ends only makeNode, not the calling test.
    ASSERT_EQ(::mknod(path.c_str(), S_IFCHR | 0666, makedev(189, (p.bus - 1) * 128 + p.devnum - 1)), 0)
        << path << ": " << strerror(errno);
  }

  // Opens the device; the descriptor is closed at the end of the test.
  int open(const SimUsbPlugged& p, int flags = O_RDWR) {
    int fd = usbfsOpen(nodePath(p).c_str(), flags);
    if (fd >= 0) fds_.push_back(fd);
    return fd;
  }

  int close(int fd) {
    // Removing the descriptor from fds_ keeps TearDown from closing it a second time.
    fds_.erase(std::remove(fds_.begin(), fds_.end(), fd), fds_.end());
    return usbfsClose(fd);
  }

  std::string sysfs(const std::string& relative) {
    std::ifstream in(kvdPath("/sys/bus/usb/devices/" + relative));
    // A missing attribute reads as "<missing>", which tests tell apart from an empty file.
    if (!in) return "<missing>";
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  bool sysfsExists(const std::string& relative) {
    struct stat st;
    return ::stat(kvdPath("/sys/bus/usb/devices/" + relative).c_str(), &st) == 0;
  }

  static std::vector<std::string> logLines() {
    std::ifstream in(simUsbLogPath());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // The log lines written since the last call.
  std::vector<std::string> newLogLines() {
    std::vector<std::string> all = logLines();
    // std::min keeps the start inside the log if it now has fewer lines than were already seen.
    std::vector<std::string> fresh(all.begin() + std::min(seen_, all.size()), all.end());
    seen_ = all.size();
    return fresh;
  }

  std::vector<int> fds_;
  // Counts the log lines newLogLines has already handed out.
  size_t seen_ = 0;
};

// A URB with room for isochronous packet descriptors.
struct TestUrb {
  // Zeroed, URB-aligned storage for the URB header and room for 16 isochronous packet descriptors
  // reached through iso_frame_desc.
  alignas(usbdevfs_urb) unsigned char storage[sizeof(usbdevfs_urb) + 16 * sizeof(usbdevfs_iso_packet_desc)] = {};
  usbdevfs_urb* operator->() { return reinterpret_cast<usbdevfs_urb*>(storage); }
  usbdevfs_urb* get() { return reinterpret_cast<usbdevfs_urb*>(storage); }
};

// Only type, endpoint, buffer and length are set. Every other field, including flags, packet count
// and signr, stays zero.
inline TestUrb makeUrb(unsigned char type, unsigned char endpoint, void* buffer, int length) {
  TestUrb u;
  u->type = type;
  u->endpoint = endpoint;
  u->buffer = buffer;
  u->buffer_length = length;
  return u;
}

}  // namespace platform
