// The USB simulator: sysfs layout, the usbfs byte stream and control requests, URBs with the
// kernel's rules, epoll readiness, unplug, port power and the control file.
#include <glob.h>
#include <linux/usb/ch9.h>
#include <poll.h>
#include <sys/epoll.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/sim/usbdesc.h"
#include "tests/platform/usbsim_support.h"

namespace platform {
namespace {

using Bytes = std::vector<uint8_t>;

// The events epoll reports for the descriptor armed as the transfer engine arms it.
uint32_t pollEvents(int fd, int timeoutMs = 0) {
  // A fresh level-triggered epoll instance on each call reports the current readiness, not edges.
  // EPOLLOUT means a completed URB waits to be reaped and EPOLLHUP means the device is gone. The
  // result is 0 on timeout or when nothing is ready.
  int ep = epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLOUT | EPOLLHUP;
  ev.data.fd = fd;
  epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
  epoll_event out{};
  int n = epoll_wait(ep, &out, 1, timeoutMs);
  ::close(ep);
  return n == 1 ? out.events : 0;
}

int submit(int fd, TestUrb& u) { return usbfsIoctl(fd, USBDEVFS_SUBMITURB, u.get()); }

// The nonblocking reap. *out is written even when the call fails, and then holds whatever the call
// left in p, nullptr if untouched.
int reap(int fd, usbdevfs_urb** out) {
  void* p = nullptr;
  int r = usbfsIoctl(fd, USBDEVFS_REAPURBNDELAY, &p);
  *out = static_cast<usbdevfs_urb*>(p);
  return r;
}

int control(int fd, uint8_t type, uint8_t request, uint16_t value, uint16_t index, void* data,
            uint16_t length) {
  // The aggregate follows usbdevfs_ctrltransfer's order: bRequestType, bRequest, wValue, wIndex,
  // wLength, a 1000 ms timeout, then the data pointer.
  usbdevfs_ctrltransfer c{type, request, value, index, length, 1000, data};
  return usbfsIoctl(fd, USBDEVFS_CONTROL, &c);
}

// Claim, release, configuration and endpoint requests take a pointer to an unsigned value, so the
// value is passed by address.
int ioctlValue(int fd, unsigned long request, unsigned value) {
  return usbfsIoctl(fd, request, &value);
}

// ------------------------------------------------------------------------------------------------
// sysfs

using UsbSimSysfs = UsbSimTest;

TEST_F(UsbSimSysfs, PlugLaysOutTheKernelsAttributes) {
  SimUsbPlugged k = plug("keyboard.dev");
  // The keyboard fixture sits at devpath 1.3 on bus 1, which gives the name "1-1.3".
  EXPECT_EQ(k.name, "1-1.3");
  EXPECT_EQ(k.devnum, 2);  // the root hub has 1
  // Classes print as two hex digits, and some fields carry a leading space from width-2 padding:
  // bNumInterfaces, version and bAlternateSetting. dev 189:1 follows from (1 - 1) * 128 + 2 - 1,
  // and an absent serial has no file at all.
  struct {
    const char* file;
    const char* text;
  } expected[] = {
      {"busnum", "1\n"},           {"devnum", "2\n"},           {"devpath", "1.3\n"},
      {"idVendor", "046d\n"},      {"idProduct", "c31c\n"},     {"bcdDevice", "6400\n"},
      {"bDeviceClass", "00\n"},    {"bDeviceSubClass", "00\n"}, {"bNumConfigurations", "1\n"},
      {"bConfigurationValue", "1\n"}, {"bNumInterfaces", " 1\n"}, {"bmAttributes", "a0\n"},
      {"bMaxPower", "90mA\n"},     {"speed", "1.5\n"},          {"version", " 1.10\n"},
      {"dev", "189:1\n"},          {"bMaxPacketSize0", "8\n"},  {"maxchild", "0\n"},
      {"manufacturer", "Logitech\n"}, {"product", "USB Keyboard\n"}, {"serial", "<missing>"},
  };
  for (auto& e : expected) EXPECT_EQ(sysfs("1-1.3/" + std::string(e.file)), e.text) << e.file;
  // Each interface appears both directly under the devices directory and inside its device's
  // directory, with the same attributes in both places.
  for (const char* dir : {"1-1.3:1.0/", "1-1.3/1-1.3:1.0/"}) {
    EXPECT_EQ(sysfs(std::string(dir) + "bInterfaceClass"), "03\n");
    EXPECT_EQ(sysfs(std::string(dir) + "bInterfaceSubClass"), "01\n");
    EXPECT_EQ(sysfs(std::string(dir) + "bInterfaceNumber"), "00\n");
    EXPECT_EQ(sysfs(std::string(dir) + "bAlternateSetting"), " 0\n");
    EXPECT_EQ(sysfs(std::string(dir) + "bNumEndpoints"), "01\n");
    EXPECT_EQ(sysfs(std::string(dir) + "ep_81/type"), "Interrupt\n");
  }
  UsbDeviceDesc d;
  // The descriptors attribute must equal, byte for byte, the stream built from the same fixture.
  std::string error, text = sysfs("1-1.3/descriptors");
  std::ifstream in(fixturePath("keyboard.dev"));
  std::stringstream s;
  s << in.rdbuf();
  ASSERT_EQ(parseUsbDescription(s.str(), d, error), 0);
  Bytes stream = usbDescriptorStream(d);
  EXPECT_EQ(text, std::string(stream.begin(), stream.end()));

  // As in the kernel, the entries are links into the device tree.
  char target[256] = {};
  // One byte is kept back so target stays terminated, and rfind at 0 then tests for a prefix.
  ASSERT_GT(readlink(kvdPath("/sys/bus/usb/devices/1-1.3").c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(std::string(target).rfind("../../../devices/", 0), 0u) << target;
  EXPECT_EQ(newLogLines(), (std::vector<std::string>{"plug 1-1.3 001/002 046d:c31c"}));
}

TEST_F(UsbSimSysfs, SuperSpeedAndUnconfiguredDevices) {
  plug("webcam.dev");
  // At 5000 the speed and version come from the description, and bMaxPower shows 496 mA undivided.
  // No manufacturer means no file, and both webcam interfaces exist at alternate setting 0.
  EXPECT_EQ(sysfs("1-1.1/speed"), "5000\n");
  EXPECT_EQ(sysfs("1-1.1/version"), " 3.00\n");
  EXPECT_EQ(sysfs("1-1.1/bMaxPower"), "496mA\n");
  EXPECT_EQ(sysfs("1-1.1/manufacturer"), "<missing>");
  EXPECT_TRUE(sysfsExists("1-1.1:1.0"));
  EXPECT_EQ(sysfs("1-1.1:1.1/bAlternateSetting"), " 0\n");

  // activeconfig 0 leaves the device unconfigured: configuration value and power read empty, and
  // no interface directories are made.
  plugText("id 0001:0002\ndevpath 2\nactiveconfig 0\nconfig 1\ninterface 0\n");
  EXPECT_EQ(sysfs("1-2/bConfigurationValue"), "");
  EXPECT_EQ(sysfs("1-2/bMaxPower"), "");
  EXPECT_FALSE(sysfsExists("1-2:1.0"));
}

TEST_F(UsbSimSysfs, ScanSeesDevicesAndInterfacesOnly) {
  for (const char* f : {"internal-hub.dev", "loopback.dev", "keyboard.dev", "external-hub.dev",
                        "storage-behind-hub.dev"})
    plug(f);
  glob_t g;
  // The pattern keeps entries starting with a digit, which are the devices and interfaces. glob
  // sorts what it returns, so the list compares in a fixed order.
  ASSERT_EQ(glob(kvdPath("/sys/bus/usb/devices/[1-9]*").c_str(), 0, nullptr, &g), 0);
  std::vector<std::string> names;
  for (size_t i = 0; i < g.gl_pathc; ++i) names.push_back(std::filesystem::path(g.gl_pathv[i]).filename());
  globfree(&g);
  EXPECT_EQ(names, (std::vector<std::string>{"1-1", "1-1.2", "1-1.2:1.0", "1-1.3", "1-1.3:1.0", "1-1.4",
                                             "1-1.4.1", "1-1.4.1:1.0", "1-1.4:1.0", "1-1:1.0"}));
  EXPECT_EQ(sysfs("1-1.4/maxchild"), "4\n");
  // Numbers follow plug order after the root hub's 1: internal hub 2, loopback 3, keyboard 4,
  // external hub 5, so the storage device gets 6.
  EXPECT_EQ(sysfs("1-1.4.1/devnum"), "6\n");
}

TEST_F(UsbSimSysfs, UnplugRemovesTheDeviceAndEverythingBehindIt) {
  for (const char* f : {"external-hub.dev", "storage-behind-hub.dev", "loopback.dev"}) plug(f);
  newLogLines();
  // Unplugging a hub removes what sits behind it first, as the order of the two log lines shows.
  EXPECT_EQ(simUsbUnplug("1-1.4"), 0);
  EXPECT_EQ(newLogLines(), (std::vector<std::string>{"unplug 1-1.4.1 001/003", "unplug 1-1.4 001/002"}));
  for (const char* n : {"1-1.4", "1-1.4:1.0", "1-1.4.1", "1-1.4.1:1.0"}) EXPECT_FALSE(sysfsExists(n)) << n;
  EXPECT_TRUE(sysfsExists("1-1.2"));
  // A second unplug of the same name finds nothing.
  EXPECT_EQ(simUsbUnplug("1-1.4"), -ENOENT);
  auto count = [](const std::string& dir) {
    return std::distance(std::filesystem::directory_iterator(kvdPath(dir)),
                         std::filesystem::directory_iterator());
  };
  // After the hub and its child go, one entry remains under /sys/devices/simusb. simUsbClear
  // empties both that directory and the bus's devices directory.
  EXPECT_EQ(count("/sys/devices/simusb"), 1);
  simUsbClear();
  EXPECT_EQ(count("/sys/devices/simusb"), 0);
  EXPECT_EQ(count("/sys/bus/usb/devices"), 0);
}

TEST_F(UsbSimSysfs, DeviceNumbersAdvanceAndGoRound) {
  SimUsbPlugged first = plug("loopback.dev");
  // A name that is already plugged is refused with -EEXIST.
  EXPECT_EQ(simUsbPlugFile(fixturePath("loopback.dev")), -EEXIST);
  int last = first.devnum;
  for (int i = 0; i < 130; ++i) {
    ASSERT_EQ(simUsbUnplug("1-1.2"), 0);
    SimUsbPlugged again;
    ASSERT_EQ(simUsbPlugFile(fixturePath("loopback.dev"), &again), 0);
    // Each re-plug takes the next number, and after 127 it goes round to 2, skipping the root
    // hub's 1. Starting from 2, 130 rounds pass the wrap once.
    EXPECT_EQ(again.devnum, last == 127 ? 2 : last + 1);
    last = again.devnum;
  }
  // A number in use is skipped.
  ASSERT_EQ(simUsbUnplug("1-1.2"), 0);
  SimUsbPlugged kb = plug("keyboard.dev"), lb = plug("loopback.dev");
  EXPECT_EQ(lb.devnum, kb.devnum + 1);
  // Numbers are kept per bus, so the first device on bus 3 gets 2. Its dev minor is (3 - 1) * 128
  // + 2 - 1 = 257.
  EXPECT_EQ(plugText("id 0001:0002\nbus 3\ndevpath 1\nconfig 1\n").devnum, 2);
  EXPECT_EQ(sysfs("3-1/dev"), "189:257\n");
}

// ------------------------------------------------------------------------------------------------
// Open, read, lseek, control

using UsbSimFs = UsbSimTest;

TEST_F(UsbSimFs, OpenFindsTheDeviceByItsNode) {
  SimUsbPlugged p = plug("loopback.dev");
  // Open errors follow what lies at the path: no node gives -ENOENT, a regular file -ENXIO, a
  // directory -EISDIR, and a node whose number matches no device -ENODEV.
  EXPECT_EQ(usbfsOpen("/dev/bus/usb/001/077", O_RDWR), -ENOENT);
  std::string file = kvdPath("/dev/bus/usb/001/078");
  std::ofstream(file) << "x";
  EXPECT_EQ(usbfsOpen("/dev/bus/usb/001/078", O_RDWR), -ENXIO);
  EXPECT_EQ(usbfsOpen("/dev/bus/usb/001", O_RDWR), -EISDIR);
  // A node for bus 1, device 9, where nothing is plugged.
  SimUsbPlugged stale{"x", 1, 9};
  makeNode(stale);
  EXPECT_EQ(open(stale), -ENODEV);
  int fd = open(p);
  ASSERT_GE(fd, 0);
  // A number that is no usbfs descriptor gives -EBADF, and the log shows "-" in place of the
  // device.
  EXPECT_EQ(usbfsClose(fd + 1000), -EBADF);
  EXPECT_EQ(simUsbUnplug(p.name), 0);
  // The node survives the unplug, but no device answers behind it.
  EXPECT_EQ(open(p), -ENODEV);
  std::vector<std::string> log = newLogLines();
  // Skipping the first log line drops the plug entry.
  EXPECT_EQ(std::vector<std::string>(log.begin() + 1, log.end()),
            (std::vector<std::string>{"open /dev/bus/usb/001/077 rw -> -ENOENT",
                                      "open /dev/bus/usb/001/078 rw -> -ENXIO",
                                      "open /dev/bus/usb/001 rw -> -EISDIR",
                                      "open /dev/bus/usb/001/009 rw -> -ENODEV",
                                      "open /dev/bus/usb/001/002 rw -> 0", "close - -> -EBADF",
                                      "unplug 1-1.2 001/002",
                                      "open /dev/bus/usb/001/002 rw -> -ENODEV"}));
}

TEST_F(UsbSimFs, ReadAndLseekGiveTheDescriptorStream) {
  SimUsbPlugged p = plug("loopback.dev");
  std::string expected = sysfs("1-1.2/descriptors");
  int fd = open(p, O_RDONLY);
  ASSERT_GE(fd, 0);
  std::string got;
  // A 7-byte buffer makes the reads cross descriptor boundaries, and the loop ends when a read
  // returns 0 at the end of the stream.
  char buffer[7];
  ssize_t n;
  while ((n = usbfsRead(fd, buffer, sizeof buffer)) > 0) got.append(buffer, n);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(got, expected);
  // The 18-byte device descriptor is followed by a 55-byte configuration: 9 + 9 + 7 + 7 for
  // interface 0 and 9 + 7 + 7 for its alternate setting.
  EXPECT_EQ(got.size(), 18u + 9 + 9 + 7 + 7 + 9 + 7 + 7);

  // Offset 18 is where the configuration descriptor starts. After reading 4 bytes the position is
  // 22, so SEEK_CUR 5 gives 27.
  EXPECT_EQ(usbfsLseek(fd, 18, SEEK_SET), 18);
  unsigned char header[4];
  EXPECT_EQ(usbfsRead(fd, header, 4), 4);
  EXPECT_EQ(header[1], USB_DT_CONFIG);
  EXPECT_EQ(usbfsLseek(fd, 5, SEEK_CUR), 27);
  // SEEK_END is refused.
  EXPECT_EQ(usbfsLseek(fd, 0, SEEK_END), -EINVAL);
  // Seeking past the end is allowed, and a read there returns 0. lseek also accepts a negative
  // result (1000 - 2000 = -1000), but the next read then fails with -EINVAL.
  EXPECT_EQ(usbfsLseek(fd, 1000, SEEK_SET), 1000);
  EXPECT_EQ(usbfsRead(fd, buffer, 1), 0);
  EXPECT_EQ(usbfsLseek(fd, -2000, SEEK_CUR), -1000);
  EXPECT_EQ(usbfsRead(fd, buffer, 1), -EINVAL);

  // Requests need write access; reading needs read access.
  EXPECT_EQ(control(fd, 0x80, USB_REQ_GET_DESCRIPTOR, 0x0100, 0, buffer, 7), -EPERM);
  int wo = open(p, O_WRONLY);
  // wo was opened write-only, so reading from it is -EBADF.
  EXPECT_EQ(usbfsRead(wo, buffer, 1), -EBADF);

  usbfsLseek(fd, 0, SEEK_SET);
  ASSERT_EQ(simUsbUnplug(p.name), 0);
  // After the unplug, reads fail with -ENODEV, yet lseek still moves the position.
  EXPECT_EQ(usbfsRead(fd, buffer, 1), -ENODEV);
  EXPECT_EQ(usbfsLseek(fd, 3, SEEK_SET), 3);
}

// wValue's high byte is the descriptor type and its low byte the index. 0x0200 returns the 55-byte
// configuration, and 0x0201 stalls as -EPIPE because there is no second configuration. 0x0304
// returns the 28-byte interface name. 0x03ee stalls on the loopback device but returns the
// webcam's raw string. A wLength of 4097, over 4096, is -EINVAL.
TEST_F(UsbSimFs, ControlAnswersDescriptorsStringsAndVendorRequests) {
  SimUsbPlugged lb = plug("loopback.dev"), cam = plug("webcam.dev");
  int fd = open(lb), camFd = open(cam);
  unsigned char b[4096];
  // Each case gives the descriptor, the setup fields, the expected return and the leading answer
  // bytes. The vendor answer is cut to wLength, as request 1 with length 2 shows.
  struct Case {
    int fd;
    uint8_t type, request;
    uint16_t value, index, length;
    int result;
    Bytes head;  // first bytes of the answer
  } cases[] = {
      {fd, 0x80, 6, 0x0100, 0, 18, 18, {18, 1, 0x00, 0x02}},
      {fd, 0x80, 6, 0x0100, 0, 8, 8, {18, 1}},
      {fd, 0x80, 6, 0x0200, 0, 255, 55, {9, 2, 55, 0}},
      {fd, 0x80, 6, 0x0201, 0, 255, -EPIPE, {}},
      {fd, 0x80, 6, 0x0300, 0, 255, 4, {4, 3, 0x09, 0x04}},
      {fd, 0x80, 6, 0x0302, 0x0409, 255, 18, {18, 3, 'L', 0, 'o', 0}},
      {fd, 0x80, 6, 0x0304, 0x0409, 255, 28, {28, 3, 'L', 0}},  // the interface's name
      {fd, 0x80, 6, 0x0309, 0x0409, 255, -EPIPE, {}},
      {fd, 0x80, 6, 0x03ee, 0x0409, 255, -EPIPE, {}},
      {camFd, 0x80, 6, 0x03ee, 0x0000, 255, 18, {0x12, 3, 'M', 0}},
      {camFd, 0x80, 6, 0x0300, 0, 255, 4, {4, 3, 0x09, 0x04}},
      {fd, 0x80, 6, 0x0600, 0, 10, -EPIPE, {}},  // no device qualifier
      {fd, 0x80, 0, 0, 0, 2, 2, {0, 0}},
      {fd, 0x80, 8, 0, 0, 1, 1, {1}},
      {fd, 0xc0, 1, 0, 0, 64, 4, {'K', 'V', 'D', 1}},
      {fd, 0xc0, 1, 0x1234, 0x5678, 2, 2, {'K', 'V'}},
      {fd, 0xc0, 3, 0, 0, 4, -ETIMEDOUT, {}},
      {fd, 0xc0, 9, 0, 0, 4, -EPIPE, {}},
      {fd, 0x80, 6, 0x0100, 0, 4097, -EINVAL, {}},
      {fd, 0x82, 0, 0, 0x85, 2, -ENOENT, {}},  // no such endpoint
  };
  for (const Case& c : cases) {
    // Filling with 0xaa lets the check below confirm nothing was written past the returned length.
    memset(b, 0xaa, sizeof b);
    int r = control(c.fd, c.type, c.request, c.value, c.index, b, c.length);
    EXPECT_EQ(r, c.result) << std::hex << int(c.type) << " " << int(c.request) << " " << c.value;
    if (r > 0) {
      EXPECT_EQ(Bytes(b, b + c.head.size()), c.head) << std::hex << c.value;
    }
    if (r >= 0) {
      // b[r] is the first byte after the answer and must still hold the fill.
      EXPECT_EQ(b[r], 0xaa);
    }
  }
  Bytes out{1, 2, 3};
  newLogLines();
  // An OUT vendor request returns the number of bytes sent, while request 7 stalls. The log
  // records each request's fields in hex together with the OUT data.
  EXPECT_EQ(control(fd, 0x40, 2, 1, 0, out.data(), 3), 3);
  EXPECT_EQ(control(fd, 0x40, 7, 1, 0, out.data(), 3), -EPIPE);
  EXPECT_EQ(newLogLines(), (std::vector<std::string>{
                               "control 001/002 40 02 0001 0000 len=3 out=010203 -> 3",
                               "control 001/002 40 07 0001 0000 len=3 out=010203 -> -EPIPE"}));
}

// A GET_DESCRIPTOR addressed to interface 0 (type 0x22 in wValue) claims that interface for a. b's
// claim and b's own interface request then get -EBUSY.
TEST_F(UsbSimFs, InterfaceRequestsClaimTheInterface) {
  SimUsbPlugged k = plug("keyboard.dev");
  int a = open(k), b = open(k);
  unsigned char report[64];
  EXPECT_EQ(control(a, 0x81, 6, 0x2200, 0, report, sizeof report), 23);
  EXPECT_EQ(report[0], 0x05);
  EXPECT_EQ(ioctlValue(b, USBDEVFS_CLAIMINTERFACE, 0), -EBUSY);
  EXPECT_EQ(control(b, 0x81, 6, 0x2200, 0, report, sizeof report), -EBUSY);
  EXPECT_EQ(control(b, 0xc0, 0x55, 0, 0, report, 1), -EPIPE);  // vendor requests need no claim
  // Closing a gives interface 0 back.
  EXPECT_EQ(close(a), 0);
  EXPECT_EQ(ioctlValue(b, USBDEVFS_CLAIMINTERFACE, 0), 0);
  // Claiming an interface this descriptor already holds succeeds again.
  EXPECT_EQ(ioctlValue(b, USBDEVFS_CLAIMINTERFACE, 0), 0);
  // Interface 1 does not exist (-ENOENT), and 64 is out of range (-EINVAL).
  EXPECT_EQ(ioctlValue(b, USBDEVFS_CLAIMINTERFACE, 1), -ENOENT);
  EXPECT_EQ(ioctlValue(b, USBDEVFS_CLAIMINTERFACE, 64), -EINVAL);
  EXPECT_EQ(ioctlValue(b, USBDEVFS_RELEASEINTERFACE, 0), 0);
  // Releasing an interface not held is -EINVAL, a missing interface is -ENOENT, and a null
  // argument is -EFAULT.
  EXPECT_EQ(ioctlValue(b, USBDEVFS_RELEASEINTERFACE, 0), -EINVAL);
  EXPECT_EQ(ioctlValue(b, USBDEVFS_RELEASEINTERFACE, 3), -ENOENT);
  EXPECT_EQ(usbfsIoctl(b, USBDEVFS_CLAIMINTERFACE, nullptr), -EFAULT);
}

// ------------------------------------------------------------------------------------------------
// URBs and epoll

using UsbSimUrb = UsbSimTest;

// The loopback model completes an IN URB only once an OUT URB supplies data. Both then complete at
// the OUT's submit, and reap returns the OUT first.
TEST_F(UsbSimUrb, LoopbackResultsArriveAtReapAndDriveEpoll) {
  SimUsbPlugged p = plug("loopback.dev");
  int fd = open(p);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(pollEvents(fd), 0u);

  unsigned char in[512];
  memset(in, 0xaa, sizeof in);
  TestUrb inUrb = makeUrb(USBDEVFS_URB_TYPE_BULK, 0x81, in, sizeof in);
  inUrb->usercontext = &inUrb;
  // The 77 marks the status so the checks below can show the URB stays untouched until it is
  // reaped.
  inUrb->status = 77;
  ASSERT_EQ(submit(fd, inUrb), 0);
  usbdevfs_urb* done = nullptr;
  EXPECT_EQ(reap(fd, &done), -EAGAIN);
  EXPECT_EQ(pollEvents(fd), 0u);

  char hello[] = "hello";
  TestUrb outUrb = makeUrb(USBDEVFS_URB_TYPE_BULK, 0x01, hello, 5);
  ASSERT_EQ(submit(fd, outUrb), 0);
  memcpy(hello, "xxxxx", 5);  // usbfs took the data at submit
  // EPOLLOUT stays set while any completed URB waits.
  EXPECT_EQ(pollEvents(fd), uint32_t(EPOLLOUT));
  EXPECT_EQ(in[0], 0xaa);  // nothing reaches the caller before the reap
  EXPECT_EQ(inUrb->status, 77);

  ASSERT_EQ(reap(fd, &done), 0);
  EXPECT_EQ(done, outUrb.get());
  EXPECT_EQ(done->status, 0);
  EXPECT_EQ(done->actual_length, 5);
  // One completed URB is still queued, so EPOLLOUT remains.
  EXPECT_EQ(pollEvents(fd), uint32_t(EPOLLOUT));
  ASSERT_EQ(reap(fd, &done), 0);
  EXPECT_EQ(done, inUrb.get());
  EXPECT_EQ(done->usercontext, &inUrb);
  EXPECT_EQ(done->status, 0);
  EXPECT_EQ(done->actual_length, 5);
  // Only the 5 bytes sent land in the 512-byte buffer, and in[5] keeps its fill.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(in), 5), "hello");
  EXPECT_EQ(in[5], 0xaa);
  // With the queue empty, no readiness is reported and reap gives -EAGAIN.
  EXPECT_EQ(pollEvents(fd), 0u);
  EXPECT_EQ(reap(fd, &done), -EAGAIN);

  std::vector<std::string> log = newLogLines();
  // The first log line, the plug, is skipped.
  EXPECT_EQ(std::vector<std::string>(log.begin() + 1, log.end()),
            (std::vector<std::string>{
                "open /dev/bus/usb/001/002 rw -> 0", "submiturb 001/002 bulk ep=81 len=512 -> 0",
                "reapurbndelay 001/002 -> -EAGAIN", "submiturb 001/002 bulk ep=01 len=5 -> 0",
                "reapurbndelay 001/002 -> 0 bulk ep=01 status=0 actual=5",
                "reapurbndelay 001/002 -> 0 bulk ep=81 status=0 actual=5",
                "reapurbndelay 001/002 -> -EAGAIN"}));
}

TEST_F(UsbSimUrb, QuietSwitchKeepsOnlyOpensClosesAndDeviceEventsInTheLog) {
  // The switch is read once per process: the quiet one runs in a child of its own.
  const auto quietRun = [this] {
    setenv("KVD_SIM_USB_QUIET", "1", 1);
    SimUsbPlugged p = plug("loopback.dev");
    const int fd = open(p);
    char data[] = "hello";
    TestUrb out = makeUrb(USBDEVFS_URB_TYPE_BULK, 0x01, data, 5);
    usbdevfs_urb* done = nullptr;
    const bool moved = submit(fd, out) == 0 && reap(fd, &done) == 0 && done == out.get() &&
                       done->actual_length == 5 && reap(fd, &done) == -EAGAIN;
    close(fd);
    const std::vector<std::string> expected = {"plug 1-1.2 001/002 1d6b:0104",
                                               "open /dev/bus/usb/001/002 rw -> 0",
                                               "close 001/002 -> 0"};
    // _exit ends the death-test child without running the fixture's teardown. Its code carries the
    // result: 0 only if the transfer went through and the log holds just the plug, open and close
    // lines, with no submit or reap.
    _exit(moved && logLines() == expected ? 0 : 1);
  };
  // EXPECT_EXIT runs the lambda in a child process, expects exit code 0 and places no condition on
  // its output.
  EXPECT_EXIT(quietRun(), ::testing::ExitedWithCode(0), "");
}

TEST_F(UsbSimUrb, AWaitingThreadWakesOnCompletion) {
  SimUsbPlugged p = plug("loopback.dev");
  int fd = open(p);
  unsigned char in[64];
  TestUrb inUrb = makeUrb(USBDEVFS_URB_TYPE_BULK, 0x81, in, sizeof in);
  ASSERT_EQ(submit(fd, inUrb), 0);
  std::atomic<uint32_t> seen{0};
  // The waiter blocks in epoll for up to 10 s. The 50 ms sleep lets it start waiting before this
  // thread's OUT URB completes both transfers.
  std::thread waiter([&] { seen = pollEvents(fd, 10000); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  char byte = 'z';
  TestUrb out = makeUrb(USBDEVFS_URB_TYPE_BULK, 0x01, &byte, 1);
  ASSERT_EQ(submit(fd, out), 0);
  waiter.join();
  // The waiter saw a completion and no hangup.
  EXPECT_EQ(seen.load(), uint32_t(EPOLLOUT));
}

TEST_F(UsbSimUrb, UnplugWhileBusy) {
  SimUsbPlugged p = plug("loopback.dev");
  int fd = open(p), ro = open(p, O_RDONLY);
  unsigned char in[64];
  // The setup packet is a standard GET_DESCRIPTOR for the device descriptor (wValue 0x0100,
  // wLength 18), followed by room for the 18 answer bytes.
  unsigned char setup[8 + 18] = {0x80, 6, 0, 1, 0, 0, 18, 0};
  TestUrb pending = makeUrb(USBDEVFS_URB_TYPE_BULK, 0x81, in, sizeof in);
  TestUrb done1 = makeUrb(USBDEVFS_URB_TYPE_CONTROL, 0x00, setup, sizeof setup);
  ASSERT_EQ(submit(fd, pending), 0);
  ASSERT_EQ(submit(fd, done1), 0);  // completed, not reaped
  ASSERT_EQ(simUsbUnplug(p.name), 0);

  uint32_t hup = EPOLLHUP | EPOLLERR;
  // After the unplug, both the read-write and the read-only descriptor report EPOLLHUP with
  // EPOLLERR.
  EXPECT_EQ(pollEvents(fd) & hup, hup);
  EXPECT_EQ(pollEvents(ro) & hup, hup);
  usbdevfs_urb* done;
  // URBs completed before the unplug come back first with their results. The pending one follows
  // with -ESHUTDOWN and no data, and once the queue is empty reap reports -ENODEV.
  ASSERT_EQ(reap(fd, &done), 0);
  EXPECT_EQ(done, done1.get());
  EXPECT_EQ(done->status, 0);
  EXPECT_EQ(done->actual_length, 18);
  ASSERT_EQ(reap(fd, &done), 0);
  EXPECT_EQ(done, pending.get());
  EXPECT_EQ(done->status, -ESHUTDOWN);
  EXPECT_EQ(done->actual_length, 0);
  EXPECT_EQ(reap(fd, &done), -ENODEV);
  EXPECT_EQ(pollEvents(fd) & hup, hup);
  unsigned char b[18];
  // Every other request then fails with -ENODEV, while close still succeeds.
  EXPECT_EQ(control(fd, 0x80, 6, 0x0100, 0, b, 18), -ENODEV);
  EXPECT_EQ(ioctlValue(fd, USBDEVFS_CLAIMINTERFACE, 0), -ENODEV);
  EXPECT_EQ(submit(fd, pending), -ENODEV);
  EXPECT_EQ(close(fd), 0);
}

TEST_F(UsbSimUrb, SubmissionFollowsTheKernelsChecks) {
  SimUsbPlugged p = plug("loopback.dev"), k = plug("keyboard.dev"), cam = plug("webcam.dev");
  int fd = open(p), kfd = open(k), cfd = open(cam);
  // b starts with the same GET_DESCRIPTOR setup packet, so a control URB succeeds only when its
  // length leaves room for the 18-byte answer.
  unsigned char b[64] = {0x80, 6, 0, 1, 0, 0, 18, 0};
  // Reading the table: flags 0x100 is refused, as are a negative length and a null buffer with a
  // length. 0x85 names no endpoint, and 0x91 has a number above 15. A type not matching the
  // endpoint's type, or type 7, is -EINVAL, and so is a nonzero signr. Control URBs need endpoint
  // 0 and at least 8 + wLength bytes.
  struct Case {
    int fd;
    unsigned char type, endpoint;
    void* buffer;
    int length;
    unsigned flags;
    int packets;
    unsigned signr;
    int result;
  } cases[] = {
      {fd, USBDEVFS_URB_TYPE_BULK, 0x81, b, 64, 0x100, 0, 0, -EINVAL},
      {fd, USBDEVFS_URB_TYPE_BULK, 0x81, b, -1, 0, 0, 0, -EINVAL},
      {fd, USBDEVFS_URB_TYPE_BULK, 0x81, nullptr, 4, 0, 0, 0, -EINVAL},
      {fd, USBDEVFS_URB_TYPE_BULK, 0x85, b, 4, 0, 0, 0, -ENOENT},
      {fd, USBDEVFS_URB_TYPE_BULK, 0x91, b, 4, 0, 0, 0, -EINVAL},
      {fd, USBDEVFS_URB_TYPE_BULK, 0x82, b, 4, 0, 0, 0, -ENOENT},  // alternate setting 1 only
      {fd, USBDEVFS_URB_TYPE_BULK, 0x00, b, 4, 0, 0, 0, -ENOENT},
      {fd, USBDEVFS_URB_TYPE_INTERRUPT, 0x81, b, 4, 0, 0, 0, -EINVAL},
      {fd, USBDEVFS_URB_TYPE_ISO, 0x81, b, 4, 0, 1, 0, -EINVAL},
      {fd, 7, 0x81, b, 4, 0, 0, 0, -EINVAL},
      {fd, USBDEVFS_URB_TYPE_BULK, 0x81, b, 4, 0, 0, 10, -EINVAL},
      {fd, USBDEVFS_URB_TYPE_CONTROL, 0x00, b, 4, 0, 0, 0, -EINVAL},
      {fd, USBDEVFS_URB_TYPE_CONTROL, 0x00, b, 20, 0, 0, 0, -EINVAL},  // wLength 18 + 8 > 20
      {fd, USBDEVFS_URB_TYPE_CONTROL, 0x81, b, 26, 0, 0, 0, -EINVAL},
      {fd, USBDEVFS_URB_TYPE_CONTROL, 0x00, b, 26, 0, 0, 0, 0},
      {fd, USBDEVFS_URB_TYPE_BULK, 0x01, b, 0, 0, 0, 0, 0},
      {kfd, USBDEVFS_URB_TYPE_BULK, 0x81, b, 8, 0, 0, 0, 0},  // becomes an interrupt URB
      {cfd, USBDEVFS_URB_TYPE_ISO, 0x81, b, 0, 0, 1, 0, -ENOENT},  // not in alternate setting 0
      {cfd, USBDEVFS_URB_TYPE_INTERRUPT, 0x83, b, 16, 0, 0, 0, 0},
  };
  // The vector is sized once before any submit, so each URB's address stays fixed until it is
  // reaped.
  std::vector<TestUrb> urbs(std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    urbs[i] = makeUrb(c.type, c.endpoint, c.buffer, c.length);
    urbs[i]->flags = c.flags;
    urbs[i]->number_of_packets = c.packets;
    urbs[i]->signr = c.signr;
    // Iso cases get one packet of 4 bytes.
    if (c.packets) urbs[i]->iso_frame_desc[0].length = 4;
    EXPECT_EQ(submit(c.fd, urbs[i]), c.result) << "case " << i;
  }
  usbdevfs_urb* done;
  // The control URB was submitted before the zero-length OUT and is reaped first. Its answer lands
  // after the 8 setup bytes: b[8] is bLength 18 and b[9] the device descriptor type.
  ASSERT_EQ(reap(fd, &done), 0);
  EXPECT_EQ(done->actual_length, 18);  // the control URB
  EXPECT_EQ(b[8], 18);
  EXPECT_EQ(b[9], 1);
  ASSERT_EQ(reap(kfd, &done), 0);
  std::vector<std::string> log = newLogLines();
  // The keyboard's bulk URB on an interrupt endpoint is logged as an interrupt transfer.
  EXPECT_EQ(log.back(), "reapurbndelay 001/003 -> 0 interrupt ep=81 status=0 actual=8");

  // Isochronous packet limits.
  usbdevfs_setinterface streaming{1, 1};
  // Interface 1, alternate setting 1 carries the webcam's iso endpoint 0x81, which alternate
  // setting 0 lacks.
  ASSERT_EQ(usbfsIoctl(cfd, USBDEVFS_SETINTERFACE, &streaming), 0);
  // 0 and 129 packets are refused, and a packet of 98305 bytes is refused where 98304 is accepted.
  // The accepted URB is reaped before u and big go out of scope.
  for (auto [packets, length, result] : {std::tuple{0, 4u, -EINVAL}, std::tuple{129, 4u, -EINVAL},
                                         std::tuple{1, 98305u, -EINVAL}, std::tuple{1, 98304u, 0}}) {
    std::vector<unsigned char> big(98304);
    TestUrb u = makeUrb(USBDEVFS_URB_TYPE_ISO, 0x81, big.data(), 0);
    u->number_of_packets = packets;
    u->iso_frame_desc[0].length = length;
    EXPECT_EQ(submit(cfd, u), result) << packets << " " << length;
    if (result == 0) {
      ASSERT_EQ(reap(cfd, &done), 0);
    }
  }
}

TEST_F(UsbSimUrb, ClaimsKeepOtherDescriptorsOut) {
  SimUsbPlugged p = plug("loopback.dev");
  int a = open(p), b = open(p);
  unsigned char in[8];
  TestUrb u = makeUrb(USBDEVFS_URB_TYPE_BULK, 0x81, in, 8);
  ASSERT_EQ(submit(a, u), 0);  // claims interface 0 for a
  TestUrb v = makeUrb(USBDEVFS_URB_TYPE_BULK, 0x81, in, 8);
  EXPECT_EQ(submit(b, v), -EBUSY);
  // b did not make the claim, so it cannot release it.
  EXPECT_EQ(ioctlValue(b, USBDEVFS_RELEASEINTERFACE, 0), -EINVAL);
  usbdevfs_setinterface alt{0, 1};
  EXPECT_EQ(usbfsIoctl(b, USBDEVFS_SETINTERFACE, &alt), -EBUSY);
  // While a holds a claim, changing the configuration fails from any descriptor, including a
  // itself.
  EXPECT_EQ(ioctlValue(a, USBDEVFS_SETCONFIGURATION, 1), -EBUSY);
  EXPECT_EQ(ioctlValue(b, USBDEVFS_SETCONFIGURATION, 1), -EBUSY);
  // Closing gives the interface back and frees its URBs.
  EXPECT_EQ(close(a), 0);
  EXPECT_EQ(submit(b, v), 0);
}

TEST_F(UsbSimUrb, ReleaseAndDiscardKillPendingUrbs) {
  SimUsbPlugged p = plug("loopback.dev");
  int fd = open(p);
  unsigned char in[8];
  TestUrb u1 = makeUrb(USBDEVFS_URB_TYPE_BULK, 0x81, in, 8);
  TestUrb u2 = makeUrb(USBDEVFS_URB_TYPE_BULK, 0x81, in, 8);
  TestUrb u3 = makeUrb(USBDEVFS_URB_TYPE_BULK, 0x81, in, 8);
  ASSERT_EQ(submit(fd, u1), 0);
  ASSERT_EQ(submit(fd, u2), 0);
  ASSERT_EQ(submit(fd, u3), 0);
  // Discarding completes that URB at once and makes it reapable, while the other two stay pending.
  EXPECT_EQ(usbfsIoctl(fd, USBDEVFS_DISCARDURB, u2.get()), 0);
  EXPECT_EQ(pollEvents(fd), uint32_t(EPOLLOUT));
  EXPECT_EQ(usbfsIoctl(fd, USBDEVFS_DISCARDURB, u2.get()), -EINVAL);  // already completed
  usbdevfs_urb* done;
  ASSERT_EQ(reap(fd, &done), 0);
  EXPECT_EQ(done, u2.get());
  EXPECT_EQ(done->status, -ENOENT);
  // Releasing the interface kills the rest, the last submitted first.
  EXPECT_EQ(ioctlValue(fd, USBDEVFS_RELEASEINTERFACE, 0), 0);
  ASSERT_EQ(reap(fd, &done), 0);
  EXPECT_EQ(done, u3.get());
  EXPECT_EQ(done->status, -ENOENT);
  ASSERT_EQ(reap(fd, &done), 0);
  EXPECT_EQ(done, u1.get());
  // After u3 and u1 the queue is empty.
  EXPECT_EQ(reap(fd, &done), -EAGAIN);
  // u1 was already reaped, so discarding it fails.
  EXPECT_EQ(usbfsIoctl(fd, USBDEVFS_DISCARDURB, u1.get()), -EINVAL);
}

TEST_F(UsbSimUrb, HaltsStallUntilClearHalt) {
  SimUsbPlugged p = plug("loopback.dev");
  int fd = open(p);
  unsigned char in[8], status[2];
  char out[2] = {'o', 'k'};
  TestUrb pending = makeUrb(USBDEVFS_URB_TYPE_BULK, 0x81, in, 8);
  ASSERT_EQ(submit(fd, pending), 0);
  // Halting the device's 0x81 completes the pending URB with -EPIPE.
  ASSERT_EQ(simUsbHaltEndpoint(p.name, 0x81), 0);
  usbdevfs_urb* done;
  ASSERT_EQ(reap(fd, &done), 0);
  EXPECT_EQ(done->status, -EPIPE);
  // GET_STATUS to endpoint 0x81 sets bit 0 while the endpoint is halted.
  EXPECT_EQ(control(fd, 0x82, USB_REQ_GET_STATUS, 0, 0x81, status, 2), 2);
  EXPECT_EQ(status[0], 1);
  // RESETEP resets the host side only; the device still stalls.
  EXPECT_EQ(ioctlValue(fd, USBDEVFS_RESETEP, 0x81), 0);
  ASSERT_EQ(submit(fd, pending), 0);
  ASSERT_EQ(reap(fd, &done), 0);
  EXPECT_EQ(done->status, -EPIPE);
  EXPECT_EQ(ioctlValue(fd, USBDEVFS_CLEAR_HALT, 0x81), 0);
  // An unknown endpoint and endpoint 0 both give -ENOENT.
  EXPECT_EQ(ioctlValue(fd, USBDEVFS_CLEAR_HALT, 0x85), -ENOENT);
  EXPECT_EQ(ioctlValue(fd, USBDEVFS_CLEAR_HALT, 0x00), -ENOENT);
  // A halt set by a standard request.
  EXPECT_EQ(control(fd, 0x02, USB_REQ_SET_FEATURE, USB_ENDPOINT_HALT, 0x01, nullptr, 0), 0);
  // A SET_FEATURE halt on 0x01 stalls OUT transfers the same way.
  TestUrb o = makeUrb(USBDEVFS_URB_TYPE_BULK, 0x01, out, 2);
  ASSERT_EQ(submit(fd, o), 0);
  ASSERT_EQ(reap(fd, &done), 0);
  EXPECT_EQ(done->status, -EPIPE);
  EXPECT_EQ(control(fd, 0x02, USB_REQ_CLEAR_FEATURE, USB_ENDPOINT_HALT, 0x01, nullptr, 0), 0);
  // With 0x01 cleared, the OUT goes in before the IN. The second reap returns the IN with the two
  // bytes looped back.
  ASSERT_EQ(submit(fd, o), 0);
  ASSERT_EQ(submit(fd, pending), 0);
  ASSERT_EQ(reap(fd, &done), 0);
  ASSERT_EQ(reap(fd, &done), 0);
  EXPECT_EQ(done->status, 0);
  EXPECT_EQ(done->actual_length, 2);
}

TEST_F(UsbSimUrb, AlternateSettingsAndConfigurations) {
  SimUsbPlugged p = plug("loopback.dev");
  int fd = open(p);
  usbdevfs_setinterface alt{0, 1};
  // Alternate setting 1 of interface 0 swaps endpoint 0x81 for 0x82, as the sysfs value and the
  // submits show.
  ASSERT_EQ(usbfsIoctl(fd, USBDEVFS_SETINTERFACE, &alt), 0);
  EXPECT_EQ(sysfs("1-1.2:1.0/bAlternateSetting"), " 1\n");
  unsigned char in[100];
  TestUrb u = makeUrb(USBDEVFS_URB_TYPE_BULK, 0x82, in, sizeof in);
  ASSERT_EQ(submit(fd, u), 0);  // source/sink
  usbdevfs_urb* done;
  ASSERT_EQ(reap(fd, &done), 0);
  EXPECT_EQ(done->actual_length, 100);
  // The source fills the buffer with i % 63: byte 62 is 62, byte 63 wraps to 0, and all 100 bytes
  // are delivered.
  EXPECT_EQ(in[62], 62);
  EXPECT_EQ(in[63], 0);
  TestUrb gone = makeUrb(USBDEVFS_URB_TYPE_BULK, 0x81, in, 8);
  EXPECT_EQ(submit(fd, gone), -ENOENT);
  alt = {0, 5};
  // Setting 5 does not exist on interface 0 (-EINVAL), and interface 4 does not exist at all
  // (-ENOENT).
  EXPECT_EQ(usbfsIoctl(fd, USBDEVFS_SETINTERFACE, &alt), -EINVAL);
  alt = {4, 0};
  EXPECT_EQ(usbfsIoctl(fd, USBDEVFS_SETINTERFACE, &alt), -ENOENT);

  // Interface 0 is still claimed from the earlier submit, so the configuration change must wait
  // for the release.
  EXPECT_EQ(ioctlValue(fd, USBDEVFS_SETCONFIGURATION, 1), -EBUSY);
  ASSERT_EQ(ioctlValue(fd, USBDEVFS_RELEASEINTERFACE, 0), 0);
  // Configuration 0 unconfigures the device: the value reads empty and the interface directory
  // goes. Submits then fail with -ESRCH and claims with -ENOENT, and 7 names no configuration.
  ASSERT_EQ(ioctlValue(fd, USBDEVFS_SETCONFIGURATION, 0), 0);
  EXPECT_EQ(sysfs("1-1.2/bConfigurationValue"), "");
  EXPECT_FALSE(sysfsExists("1-1.2:1.0"));
  EXPECT_EQ(submit(fd, gone), -ESRCH);
  EXPECT_EQ(ioctlValue(fd, USBDEVFS_CLAIMINTERFACE, 0), -ENOENT);
  EXPECT_EQ(ioctlValue(fd, USBDEVFS_SETCONFIGURATION, 7), -EINVAL);
  // Returning to configuration 1 puts interface 0 back at alternate setting 0, so 0x81 works
  // again.
  ASSERT_EQ(ioctlValue(fd, USBDEVFS_SETCONFIGURATION, 1), 0);
  EXPECT_EQ(sysfs("1-1.2/bConfigurationValue"), "1\n");
  EXPECT_EQ(sysfs("1-1.2:1.0/bAlternateSetting"), " 0\n");
  EXPECT_EQ(submit(fd, gone), 0);
  // The configuration the device itself reports follows control requests.
  unsigned char value = 9;
  // SET_CONFIGURATION 0 sent as a control request changes what GET_CONFIGURATION returns, and
  // value 3 names no configuration, so it stalls.
  ASSERT_EQ(control(fd, 0x00, USB_REQ_SET_CONFIGURATION, 0, 0, nullptr, 0), 0);
  EXPECT_EQ(control(fd, 0x80, USB_REQ_GET_CONFIGURATION, 0, 0, &value, 1), 1);
  EXPECT_EQ(value, 0);
  EXPECT_EQ(control(fd, 0x00, USB_REQ_SET_CONFIGURATION, 3, 0, nullptr, 0), -EPIPE);
}

TEST_F(UsbSimUrb, ResetReleasesClaimsAndKillsTransfers) {
  SimUsbPlugged p = plug("loopback.dev");
  int fd = open(p), other = open(p);
  unsigned char in[8];
  TestUrb u = makeUrb(USBDEVFS_URB_TYPE_BULK, 0x81, in, 8);
  ASSERT_EQ(submit(fd, u), 0);
  ASSERT_EQ(simUsbHaltEndpoint(p.name, 0x01), 0);
  // A reset through another descriptor kills fd's pending URB with -ENOENT and keeps the device
  // number.
  EXPECT_EQ(usbfsIoctl(other, USBDEVFS_RESET, nullptr), 0);
  usbdevfs_urb* done;
  ASSERT_EQ(reap(fd, &done), 0);
  EXPECT_EQ(done->status, -ENOENT);
  EXPECT_EQ(simUsbDevnum(p.name), p.devnum);
  // fd's claim from the submit is gone after the reset, so other can claim interface 0.
  EXPECT_EQ(ioctlValue(other, USBDEVFS_CLAIMINTERFACE, 0), 0);
  char byte = 1;
  TestUrb o = makeUrb(USBDEVFS_URB_TYPE_BULK, 0x01, &byte, 1);
  ASSERT_EQ(submit(other, o), 0);
  ASSERT_EQ(reap(other, &done), 0);
  EXPECT_EQ(done->status, 0);  // the reset cleared the halt
  // Request 0x5520 is refused here with -ENOTTY, and the log shows the raw number.
  EXPECT_EQ(usbfsIoctl(fd, kUsbfsRequest5520, nullptr), -ENOTTY);
  EXPECT_EQ(newLogLines().back(), "ioctl 001/002 0x5520 -> -ENOTTY");
}

TEST_F(UsbSimUrb, RequestNumbersCarryThisPlatformsStructureSizes) {
  SimUsbPlugged p = plug("loopback.dev");
  int fd = open(p);
  unsigned char in[8];
  TestUrb u = makeUrb(USBDEVFS_URB_TYPE_BULK, 0x81, in, 8);
  // A 32-bit URB size (44 bytes) in the request number is another request on x86_64.
  EXPECT_EQ(usbfsIoctl(fd, _IOR('U', 10, char[44]), u.get()), -ENOTTY);
  // The request number with this platform's URB size is the one accepted.
  EXPECT_EQ(usbfsIoctl(fd, USBDEVFS_SUBMITURB, u.get()), 0);
  EXPECT_EQ(newLogLines().back(), "submiturb 001/002 bulk ep=81 len=8 -> 0");
}

TEST_F(UsbSimUrb, ResetAndRequest5520FollowTheDescription) {
  const std::string head = "id 0001:0002\nconfig 1\ninterface 0\n";
  struct Case {
    std::string lines;
    unsigned long request;
    int result;
    bool renumbered, gone;
  } cases[] = {
      {"reset fail EIO\n", USBDEVFS_RESET, -EIO, false, false},
      {"reset reenumerate\n", USBDEVFS_RESET, -ENODEV, true, false},
      {"reset gone\n", USBDEVFS_RESET, -ENODEV, false, true},
      {"ioctl5520 ok\n", kUsbfsRequest5520, 0, false, false},
      {"ioctl5520 fail EPROTO\n", kUsbfsRequest5520, -EPROTO, false, false},
      {"ioctl5520 reset\nreset reenumerate\n", kUsbfsRequest5520, -ENODEV, true, false},
      {"", USBDEVFS_RESET, 0, false, false},
  };
  // Each case plugs at its own root port, so the names 1-1 to 1-7 never collide. The ioctl5520
  // reset case follows the reset line's behaviour.
  int port = 1;
  for (const Case& c : cases) {
    std::string name = "1-" + std::to_string(port);
    SimUsbPlugged p = plugText(head + "devpath " + std::to_string(port++) + "\n" + c.lines);
    int fd = open(p);
    // Both requests are sent with a null argument.
    EXPECT_EQ(usbfsIoctl(fd, c.request, nullptr), c.result) << c.lines;
    int devnum = simUsbDevnum(name);
    if (c.gone) {
      EXPECT_EQ(devnum, -ENOENT);
    } else {
      // Renumbered means the same name now carries another device number, while gone means the
      // name is no longer found.
      EXPECT_EQ(devnum != p.devnum, c.renumbered) << c.lines;
    }
    // A renumbered or removed device hangs up the open descriptor, and every other case leaves it
    // ready for use.
    bool hungUp = (pollEvents(fd) & EPOLLHUP) != 0;
    EXPECT_EQ(hungUp, c.renumbered || c.gone) << c.lines;
  }
}

TEST_F(UsbSimUrb, IsochronousPacketsAndInterruptReports) {
  SimUsbPlugged cam = plug("webcam.dev"), kb = plug("keyboard.dev");
  int cfd = open(cam), kfd = open(kb);
  // Interface 1, alternate setting 1 holds the iso endpoint.
  usbdevfs_setinterface alt{1, 1};
  ASSERT_EQ(usbfsIoctl(cfd, USBDEVFS_SETINTERFACE, &alt), 0);
  std::vector<unsigned char> buffer(2150, 0xaa);
  TestUrb iso = makeUrb(USBDEVFS_URB_TYPE_ISO, 0x81, buffer.data(), 0);
  // The three packets ask for 100, 2000 and 50 bytes, and the 2150-byte buffer covers them laid
  // end to end.
  iso->number_of_packets = 3;
  iso->flags = USBDEVFS_URB_ISO_ASAP;
  iso->iso_frame_desc[0].length = 100;
  iso->iso_frame_desc[1].length = 2000;
  iso->iso_frame_desc[2].length = 50;
  ASSERT_EQ(submit(cfd, iso), 0);
  usbdevfs_urb* done;
  ASSERT_EQ(reap(cfd, &done), 0);
  // Packet 1 is capped at 1024, the endpoint's packet size, so the total is 100 + 1024 + 50 =
  // 1174.
  EXPECT_EQ(done->actual_length, 100 + 1024 + 50);
  EXPECT_EQ(done->iso_frame_desc[1].actual_length, 1024u);
  EXPECT_EQ(done->iso_frame_desc[2].status, 0u);
  // Within each packet the data runs i % 63 from the packet's start. Packets sit at their
  // requested offsets 0, 100 and 2100.
  EXPECT_EQ(buffer[99], 99 % 63);
  EXPECT_EQ(buffer[100 + 1023], 1023 % 63);
  EXPECT_EQ(buffer[100 + 1024], 0xaa);  // beyond packet 1's data
  EXPECT_EQ(buffer[2100], 0);           // packet 2 starts after packet 1's full length

  unsigned char report[8];
  TestUrb r = makeUrb(USBDEVFS_URB_TYPE_INTERRUPT, 0x81, report, 8);
  ASSERT_EQ(submit(kfd, r), 0);
  ASSERT_EQ(reap(kfd, &done), 0);
  EXPECT_EQ(done->actual_length, 8);
  // The first URB completes at once with an 8-byte report. The second finds nothing queued and
  // stays pending until simUsbQueueReport supplies one.
  EXPECT_EQ(report[2], 4);
  ASSERT_EQ(submit(kfd, r), 0);
  EXPECT_EQ(reap(kfd, &done), -EAGAIN);
  ASSERT_EQ(simUsbQueueReport(kb.name, 0x81, {0, 0, 5, 0, 0, 0, 0, 0}), 0);
  ASSERT_EQ(reap(kfd, &done), 0);
  EXPECT_EQ(report[2], 5);
  // A report longer than the buffer is babble.
  ASSERT_EQ(simUsbQueueReport(kb.name, 0x81, {1, 2, 3, 4, 5, 6, 7, 8}), 0);
  TestUrb shortUrb = makeUrb(USBDEVFS_URB_TYPE_INTERRUPT, 0x81, report, 4);
  ASSERT_EQ(submit(kfd, shortUrb), 0);
  ASSERT_EQ(reap(kfd, &done), 0);
  // The first 4 bytes fit, so actual is 4 and the status is -EOVERFLOW.
  EXPECT_EQ(done->status, -EOVERFLOW);
  EXPECT_EQ(done->actual_length, 4);
  // Reports go only to an IN endpoint of a plugged device.
  EXPECT_EQ(simUsbQueueReport(kb.name, 0x01, {1}), -ENOENT);
  EXPECT_EQ(simUsbQueueReport("9-9", 0x81, {1}), -ENOENT);
}

TEST_F(UsbSimUrb, ShortReadsFailWithShortNotOk) {
  SimUsbPlugged p = plug("loopback.dev");
  int fd = open(p);
  char data[3] = {1, 2, 3};
  unsigned char in[512];
  TestUrb o = makeUrb(USBDEVFS_URB_TYPE_BULK, 0x01, data, 3);
  TestUrb i = makeUrb(USBDEVFS_URB_TYPE_BULK, 0x81, in, 512);
  i->flags = USBDEVFS_URB_SHORT_NOT_OK;
  ASSERT_EQ(submit(fd, o), 0);
  // The OUT goes in first, so the IN completes at once with 3 of 512 bytes. SHORT_NOT_OK turns
  // that short read into -EREMOTEIO, with actual still 3.
  ASSERT_EQ(submit(fd, i), 0);
  usbdevfs_urb* done;
  ASSERT_EQ(reap(fd, &done), 0);
  ASSERT_EQ(reap(fd, &done), 0);
  EXPECT_EQ(done->status, -EREMOTEIO);
  EXPECT_EQ(done->actual_length, 3);
}

TEST_F(UsbSimUrb, UsbfsMemoryIsLimited) {
  SimUsbPlugged p = plugText("id 0001:0002\ndevpath 1\nconfig 1\ninterface 0\nendpoint 0x01 bulk 512\n");
  int fd = open(p);
  std::vector<unsigned char> buffer(1 << 20);
  std::vector<TestUrb> urbs(16);
  // Fifteen 1 MiB URBs fit and a sixteenth gets -ENOMEM, so the usbfs memory limit lies between 15
  // and 16 MiB.
  for (int i = 0; i < 15; ++i) {
    urbs[i] = makeUrb(USBDEVFS_URB_TYPE_BULK, 0x01, buffer.data(), 1 << 20);
    ASSERT_EQ(submit(fd, urbs[i]), 0) << i;
  }
  urbs[15] = makeUrb(USBDEVFS_URB_TYPE_BULK, 0x01, buffer.data(), 1 << 20);
  EXPECT_EQ(submit(fd, urbs[15]), -ENOMEM);
  ASSERT_EQ(usbfsIoctl(fd, USBDEVFS_DISCARDURB, urbs[0].get()), 0);
  EXPECT_EQ(submit(fd, urbs[15]), -ENOMEM);  // still counted until reaped
  usbdevfs_urb* done;
  ASSERT_EQ(reap(fd, &done), 0);
  // Reaping the discarded URB returns its memory.
  EXPECT_EQ(submit(fd, urbs[15]), 0);
  // Closing frees everything.
  EXPECT_EQ(close(fd), 0);
  fd = open(p);
  for (int i = 0; i < 15; ++i) ASSERT_EQ(submit(fd, urbs[i]), 0) << i;
}

// ------------------------------------------------------------------------------------------------
// Port power

using UsbSimPower = UsbSimTest;

// The front-panel port is the second number of the devpath (a hub inside on root port 1).
int secondNumber(int, std::string_view devpath) {
  // The bus argument is ignored. "1.4.1" gives 4, while a single number such as "1" gives -1 and
  // belongs to no front-panel port.
  int a = 0, b = 0;
  std::string text(devpath);
  return sscanf(text.c_str(), "%d.%d", &a, &b) == 2 ? b : -1;
}

TEST_F(UsbSimPower, PowerOffUnplugsThePortAndPowerOnRenumbers) {
  plug("internal-hub.dev");
  SimUsbPlugged lb = plug("loopback.dev");
  SimUsbPlugged hub = plug("external-hub.dev");
  SimUsbPlugged stick = plug("storage-behind-hub.dev");
  int fd = open(stick);
  newLogLines();
  // Powering port 4 off unplugs the hub at 1.4 and the device behind it, children first, and
  // returns 2. Devices on other ports stay.
  EXPECT_EQ(simUsbPortPower(4, false, secondNumber), 2);
  EXPECT_EQ(newLogLines(), (std::vector<std::string>{"power 4 off", "unplug 1-1.4.1 001/005",
                                                     "unplug 1-1.4 001/004"}));
  EXPECT_FALSE(sysfsExists("1-1.4"));
  EXPECT_FALSE(sysfsExists("1-1.4.1"));
  EXPECT_TRUE(sysfsExists("1-1.2"));
  // The open descriptor on the unplugged device hangs up.
  EXPECT_EQ(pollEvents(fd) & EPOLLHUP, uint32_t(EPOLLHUP));

  // A device plugged into the unpowered port waits for power.
  SimUsbPlugged held;
  // A plug into an unpowered port succeeds but is held, with devnum 0 and no sysfs entry.
  ASSERT_EQ(simUsbPlugText("id 0001:0002\ndevpath 1.4.2\nconfig 1\n", &held), 0);
  EXPECT_EQ(held.devnum, 0);
  EXPECT_FALSE(sysfsExists("1-1.4.2"));

  // Power on plugs all three in devpath order, with numbers continuing after 5: 6, 7 and 8.
  EXPECT_EQ(simUsbPortPower(4, true, secondNumber), 3);
  EXPECT_EQ(newLogLines(), (std::vector<std::string>{"plug 1-1.4.2 held on port 4", "power 4 on",
                                                     "plug 1-1.4 001/006 05e3:0608",
                                                     "plug 1-1.4.1 001/007 0781:5567",
                                                     "plug 1-1.4.2 001/008 0001:0002"}));
  EXPECT_EQ(sysfs("1-1.4.1/devnum"), "7\n");
  // Devices on other ports keep their numbers.
  EXPECT_EQ(simUsbDevnum(lb.name), lb.devnum);
  // Port 2 off unplugs the loopback device. Unplugging its name while the port is unpowered also
  // drops it, so power on returns 0 and brings nothing back.
  EXPECT_EQ(simUsbPortPower(2, false, secondNumber), 1);
  EXPECT_EQ(simUsbUnplug(lb.name), 0);  // pulled out while unpowered
  EXPECT_EQ(simUsbPortPower(2, true, secondNumber), 0);
  EXPECT_FALSE(sysfsExists("1-1.2"));
  (void)hub;
}

// ------------------------------------------------------------------------------------------------
// Control file

using UsbSimControl = UsbSimTest;

// Polls every 10 ms up to 500 times, about 5 s, and returns false if done never became true.
bool waitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST_F(UsbSimControl, CommandsThroughTheNamedPipe) {
  ASSERT_EQ(simUsbStartControl(), 0);
  // A second start succeeds as well.
  ASSERT_EQ(simUsbStartControl(), 0);
  // A relative plug path is resolved under /sim/usb in the root, so the fixture is copied there,
  // while an absolute path is used as given.
  std::filesystem::copy_file(fixturePath("keyboard.dev"), kvdPath("/sim/usb/kb.dev"));
  int pipe = ::open(kvdPath("/sim/usb/control").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(pipe, 0);
  std::string commands = "plug kb.dev\nplug " + fixturePath("loopback.dev") +
                         "\nreport 1-1.3 0x81 0102030405060708\nhalt 1-1.2 0x81\n"
                         "frobnicate\nplug missing.dev\nunplug 1-1.3\n";
  ASSERT_EQ(::write(pipe, commands.data(), commands.size()), ssize_t(commands.size()));
  ::close(pipe);
  // Commands run on the control thread in order. A failing command is logged as an error and the
  // rest still run, so seven log lines mark the end.
  ASSERT_TRUE(waitFor([&] { return logLines().size() >= 7; }));
  std::vector<std::string> log = logLines();
  EXPECT_EQ(log, (std::vector<std::string>{
                     "plug 1-1.3 001/002 046d:c31c", "plug 1-1.2 001/003 1d6b:0104",
                     "report 1-1.3 ep=81 len=8", "halt 1-1.2 ep=81",
                     "error frobnicate: unknown command",
                     "error plug missing.dev: No such file or directory", "unplug 1-1.3 001/002"}));
  EXPECT_FALSE(sysfsExists("1-1.3"));
  EXPECT_TRUE(sysfsExists("1-1.2"));
  simUsbStopControl();
  // After stopping, simUsbCommand runs the same command language directly and returns its result.
  // A missing argument is -EINVAL, and a halt on a device already unplugged is -ENOENT.
  EXPECT_EQ(simUsbCommand("unplug 1-1.2"), 0);
  EXPECT_EQ(simUsbCommand("unplug"), -EINVAL);
  EXPECT_EQ(simUsbCommand("halt 1-1.2 0x81"), -ENOENT);
}

// ------------------------------------------------------------------------------------------------
// Threads: transfers on session threads while devices come and go on another.

using UsbSimThreads = UsbSimTest;

TEST_F(UsbSimThreads, TransfersWhilePluggingAndUnplugging) {
  constexpr int kSessions = 4;
  std::vector<SimUsbPlugged> devices;
  // Each session gets its own loopback device on root ports 1 to 4.
  for (int i = 0; i < kSessions; ++i)
    devices.push_back(plugText("id 1d6b:0104\ndevpath " + std::to_string(i + 1) +
                               "\nconfig 1\ninterface 0 model loopback\n"
                               "endpoint 0x01 bulk 512\nendpoint 0x81 bulk 512\n"));
  std::atomic<bool> stop{false};
  std::atomic<int> gone{0};
  std::vector<int> fds;
  for (const SimUsbPlugged& d : devices) {
    // These descriptors bypass open() and fds_, because each session thread closes its own.
    fds.push_back(usbfsOpen(nodePath(d).c_str(), O_RDWR));
    ASSERT_GE(fds.back(), 0);
  }
  std::vector<std::thread> sessions;
  for (int i = 0; i < kSessions; ++i) {
    sessions.emplace_back([&, i] {
      int fd = fds[i];
      int ep = epoll_create1(EPOLL_CLOEXEC);
      epoll_event ev{};
      ev.events = EPOLLOUT | EPOLLHUP;
      epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
      char out[16] = "ping", in[16];
      // Each round submits the IN before the OUT, then waits on epoll and reaps until both are
      // back. -ENODEV marks the device gone, and a 2 s epoll timeout also ends the session.
      for (int round = 0; round < 300; ++round) {
        TestUrb o = makeUrb(USBDEVFS_URB_TYPE_BULK, 0x01, out, 4);
        TestUrb r = makeUrb(USBDEVFS_URB_TYPE_BULK, 0x81, in, sizeof in);
        if (usbfsIoctl(fd, USBDEVFS_SUBMITURB, r.get()) < 0) break;
        if (usbfsIoctl(fd, USBDEVFS_SUBMITURB, o.get()) < 0) break;
        int reaped = 0;
        bool dead = false;
        while (reaped < 2 && !dead) {
          epoll_event e{};
          if (epoll_wait(ep, &e, 1, 2000) != 1) break;
          void* p;
          int rr = usbfsIoctl(fd, USBDEVFS_REAPURBNDELAY, &p);
          if (rr == 0) ++reaped;
          dead = rr == -ENODEV;
        }
        if (dead || reaped < 2) {
          // Drain what is left before the URBs go out of scope.
          void* p;
          while (usbfsIoctl(fd, USBDEVFS_REAPURBNDELAY, &p) == 0) {
          }
          if (dead) ++gone;
          break;
        }
      }
      ::close(ep);
      usbfsClose(fd);
    });
  }
  // The plugger churns a keyboard at 1-1.3 with a queued report, then unplugs the last session's
  // device, so at most one session should see -ENODEV.
  std::thread plugger([&] {
    for (int i = 0; i < 100 && !stop; ++i) {
      simUsbPlugFile(fixturePath("keyboard.dev"));
      simUsbQueueReport("1-1.3", 0x81, {1});
      simUsbUnplug("1-1.3");
    }
    simUsbUnplug(devices[kSessions - 1].name);
  });
  for (std::thread& t : sessions) t.join();
  stop = true;
  plugger.join();
  // Only the device the plugger removed may end a session as gone.
  EXPECT_LE(gone.load(), 1);
}

// ------------------------------------------------------------------------------------------------
// The real backend: plain system calls on the mapped path.

TEST(UsbfsReal, SystemCallsOnTheMappedPath) {
  // Points KVD_ROOT at a fresh temporary directory and clears KVD_SIM. reloadEnvironment picks up
  // the change, so the usbfs calls act on a regular file under that root.
  char pattern[] = "/tmp/kvd-usbfs-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  setenv("KVD_ROOT", pattern, 1);
  unsetenv("KVD_SIM");
  reloadEnvironment();
  std::filesystem::create_directories(kvdPath("/dev/bus/usb/001"));
  std::ofstream(kvdPath("/dev/bus/usb/001/002")) << "descriptor";
  int fd = usbfsOpen("/dev/bus/usb/001/002", O_RDONLY);
  ASSERT_GE(fd, 0);
  char buffer[16] = {};
  // After seeking to 4, a 16-byte read returns the remaining 6 bytes of "descriptor".
  EXPECT_EQ(usbfsLseek(fd, 4, SEEK_SET), 4);
  EXPECT_EQ(usbfsRead(fd, buffer, sizeof buffer), 6);
  EXPECT_STREQ(buffer, "riptor");
  // The ioctl reaches a regular file, which fails it with -ENOTTY.
  EXPECT_EQ(usbfsIoctl(fd, USBDEVFS_RESET, nullptr), -ENOTTY);
  EXPECT_EQ(usbfsClose(fd), 0);
  // A second close of the same descriptor is -EBADF.
  EXPECT_EQ(usbfsClose(fd), -EBADF);
  EXPECT_EQ(usbfsOpen("/dev/bus/usb/001/003", O_RDONLY), -ENOENT);
  std::filesystem::remove_all(pattern);
  // The environment is restored and reloaded so later tests no longer see the temporary root.
  unsetenv("KVD_ROOT");
  reloadEnvironment();
}

}  // namespace
}  // namespace platform
