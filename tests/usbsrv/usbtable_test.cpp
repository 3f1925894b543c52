// The device table over the simulated USB layer: the scan of a fixture tree, plug and unplug
// through calls and the control file, matching of re-plugged devices, open failures, strings,
// getUsbPortInfo and port power.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "params/models.h"
#include "params/param.h"
#include "platform/usbfs.h"
#include "tests/usbsrv/usbtable_support.h"

namespace usbtabletest {
namespace {

// ------------------------------------------------------------------------------------------------
// The fixture tree: an internal hub, a device, a HID device, an external hub with a device behind
// it, and a SuperSpeed camera.

TEST_F(UsbTableTest, FixtureTreeSkipsHubsAndReadsEveryDevice) {
  plug("internal-hub.dev");
  platform::SimUsbPlugged loopback = plug("loopback.dev");
  plug("keyboard.dev");
  plug("external-hub.dev");
  plug("storage-behind-hub.dev");
  plug("webcam.dev");

  EXPECT_EQ(rescanUsbDevices(), 4);
  EXPECT_EQ(liveRecords(), 4);

  struct Expected {
    int port;
    int speed, level;
    uint32_t pathCode;
    int version[2];
    const char *manufacturer, *product, *serial;
    int configs, interfaces, video;
    uint8_t in[4], out[4];
  };
  const Expected cases[] = {
      // The camera has no manufacturer string: the id list names its vendor.
      {1, kSpeedSuper, 2, (1 << 4) ^ 1, {3, 0}, "Logitech, Inc.", "HD Webcam", "CAM-0001", 1, 3, 1,
       {1, 1, 0, 1}, {1, 0, 0, 0}},
      {2, kSpeedHigh, 2, (1 << 4) ^ 2, {2, 0}, "Kvd Test", "Loopback", "LB0001", 1, 2, 0,
       {1, 0, 2, 0}, {1, 0, 2, 0}},
      {3, kSpeedLow, 2, (1 << 4) ^ 3, {1, 10}, "Logitech", "USB Keyboard", "", 1, 1, 0,
       {1, 0, 0, 1}, {1, 0, 0, 0}},
      // Behind the external hub on port 4.
      {4, kSpeedHigh, 3, (((1 << 4) ^ 4) << 4) ^ 1, {2, 0}, "SanDisk", "Cruzer Blade",
       "4C530001230714110394", 1, 1, 0, {1, 0, 1, 0}, {1, 0, 1, 0}},
  };
  for (const Expected& e : cases) {
    SCOPED_TRACE("port " + std::to_string(e.port));
    int i = indexOnPort(e.port);
    ASSERT_GE(i, 0);
    UsbPortSnapshot s = snapshot(i);
    EXPECT_EQ(s.state, kPortPresent);
    EXPECT_EQ(s.dev.speed, e.speed);
    EXPECT_EQ(s.dev.level, e.level);
    EXPECT_EQ(s.dev.parent, -1);
    EXPECT_EQ(s.dev.pathCode, e.pathCode);
    EXPECT_EQ(s.dev.version[0], e.version[0]);
    EXPECT_EQ(s.dev.version[1], e.version[1]);
    EXPECT_STREQ(s.dev.manufacturer, e.manufacturer);
    EXPECT_STREQ(s.dev.productName, e.product);
    EXPECT_STREQ(s.dev.serial, e.serial);
    EXPECT_EQ(s.configCount, e.configs);
    EXPECT_EQ(s.interfaceCount, e.interfaces);
    EXPECT_EQ(s.video, e.video);
    for (int t = 0; t < 4; ++t) {
      EXPECT_EQ(s.endpointsIn[t], e.in[t]) << "IN type " << t;
      EXPECT_EQ(s.endpointsOut[t], e.out[t]) << "OUT type " << t;
    }
    EXPECT_EQ(info(i, 1), e.manufacturer);
    EXPECT_EQ(info(i, 2), e.product);
  }

  UsbPortSnapshot lb = snapshot(indexOnPort(2));
  EXPECT_EQ(lb.dev.bus, 1);
  EXPECT_EQ(lb.dev.devnum, loopback.devnum);
  EXPECT_EQ(lb.dev.vendor, 0x1d6b);
  EXPECT_EQ(lb.dev.product, 0x0104);
  EXPECT_EQ(lb.dev.revision[0], 1);
  EXPECT_EQ(lb.dev.revision[1], 0);
  EXPECT_EQ(lb.dev.maxPower, 100);
  EXPECT_EQ(lb.dev.major, 189);
  EXPECT_EQ(lb.dev.minor, loopback.devnum - 1);

  // The node was made with mode 0777 whatever the umask, and with the device's numbers.
  struct stat st;
  char node[64];
  snprintf(node, sizeof node, "/dev/bus/usb/001/%03d", loopback.devnum);
  ASSERT_EQ(stat(platform::kvdPath(node).c_str(), &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0777u);
  EXPECT_EQ(st.st_rdev, makedev(189, loopback.devnum - 1));
  ASSERT_EQ(stat(platform::kvdPath("/dev/bus/usb/001").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0777u);

  std::vector<std::string> seen = takeEvents();
  EXPECT_EQ(seen.size(), 4u);
  for (const std::string& e : seen) EXPECT_EQ(e.rfind("attached ", 0), 0u) << e;

  // A second scan finds nothing new and publishes nothing.
  EXPECT_EQ(rescanUsbDevices(), 0);
  EXPECT_TRUE(takeEvents().empty());
}

TEST_F(UsbTableTest, NamesComeFromSysfsThenTheIdListElseStayEmpty) {
  // No strings; the list knows vendor and product.
  plugText("id 046d:c31c\ndevpath 1.1\nconfig 1\n");
  // No strings; the list knows the vendor only.
  plugText("id 046d:fffe\ndevpath 1.2\nconfig 1\n");
  // Nothing known: the texts stay empty (publication shows "?").
  plugText("id fefe:0001\ndevpath 1.3\nconfig 1\n");
  // A product string of its own; the manufacturer from the list.
  plugText("id 046d:c31c\ndevpath 1.4\nproduct My Keys\nconfig 1\n");
  ASSERT_EQ(rescanUsbDevices(), 4);
  EXPECT_EQ(info(indexOnPort(1), 1), "Logitech, Inc.");
  EXPECT_EQ(info(indexOnPort(1), 2), "Keyboard K120");
  EXPECT_EQ(info(indexOnPort(2), 1), "Logitech, Inc.");
  EXPECT_EQ(info(indexOnPort(2), 2), "");
  EXPECT_EQ(info(indexOnPort(3), 1), "");
  EXPECT_EQ(info(indexOnPort(3), 2), "");
  EXPECT_EQ(info(indexOnPort(4), 1), "Logitech, Inc.");
  EXPECT_EQ(info(indexOnPort(4), 2), "My Keys");
}

TEST_F(UsbTableTest, HidDevicesFollowDyrHid) {
  plug("keyboard.dev");  // HID in its interface, on port 3
  plugText("id 1234:0003\nclass 3 0 0\ndevpath 1.2\nconfig 1\n");  // HID as device class
  plug("webcam.dev");  // no HID, on port 1
  for (bool on : {false, true}) {
    SCOPED_TRACE(on ? "dyr_hid on" : "dyr_hid off");
    paramTable().find("dyr_hid")->setFromString(on ? "on" : "off", -1);
    rescanUsbDevices();
    EXPECT_EQ(indexOnPort(3) >= 0, on);
    EXPECT_EQ(indexOnPort(2) >= 0, on);
    EXPECT_GE(indexOnPort(1), 0);
  }
}

TEST_F(UsbTableTest, SpeedTextsPathCodesAndPorts) {
  const std::pair<const char*, int> speeds[] = {{"1.5", 1},   {"12", 2},     {"480", 3},
                                                {"5000", 5},  {"10000", 5},  {"20000", 5},
                                                {"53.3", 2},  {"", 2},       {"unknown", 2}};
  for (auto [text, code] : speeds) EXPECT_EQ(speedFromText(text), code) << text;

  // The sysfs texts through a scan: one device per speed, two of them behind a hub on port 4.
  plugText("id 05e3:0608\nclass 9 0 1\ndevpath 1.4\nports 4\nconfig 1\n");
  const std::pair<const char*, int> plugged[] = {
      {"1.1", 1}, {"1.2", 12}, {"1.3", 480}, {"1.4.1", 5000}, {"1.4.2", 10000}};
  int product = 1;
  for (auto [devpath, speed] : plugged) {
    char speedText[16];
    snprintf(speedText, sizeof speedText, speed == 1 ? "1.5" : "%d", speed);
    plugText("id 1234:" + std::to_string(1000 + product++) + "\nspeed " + speedText +
             "\ndevpath " + devpath + "\nconfig 1\n");
  }
  ASSERT_EQ(rescanUsbDevices(), 5);
  std::vector<int> got;
  for (int i = 0; i < portRecordCount(); ++i) {
    UsbPortSnapshot s = snapshot(i);
    if (s.state == kPortPresent) got.push_back(s.dev.speed);
  }
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 5, 5}));

  struct PathCase {
    const char* devpath;
    int level;
    uint32_t code;
  };
  for (const PathCase& c : {PathCase{"1", 1, 1}, PathCase{"1.4.2", 3, (((1 << 4) ^ 4) << 4) ^ 2},
                            PathCase{"12", 1, 12 ^ 2}, PathCase{"", 1, 0}}) {
    int32_t level;
    uint32_t code;
    portPathCode(c.devpath, &level, &code);
    EXPECT_EQ(level, c.level) << c.devpath;
    EXPECT_EQ(code, c.code) << c.devpath;
  }
  // The demo model: the second number is the port, up to its four ports.
  EXPECT_EQ(portFromDevpath(1, "1.3"), 3);
  EXPECT_EQ(portFromDevpath(1, "1.4.2"), 4);
  EXPECT_LT(portFromDevpath(1, "1.5"), 0);
  EXPECT_LT(portFromDevpath(1, "1"), 0);
}

TEST_F(UsbTableTest, SkippedDeviceAndConfigurationQuirk) {
  plugText("id 0424:2740\ndevpath 1.1\nconfig 1\n");  // never listed
  plugText("id 04b4:1235\ndevpath 1.2\nconfig 1\n");
  plugText("id 04b4:1236\ndevpath 1.3\nconfig 1\n");
  EXPECT_EQ(rescanUsbDevices(), 2);
  EXPECT_LT(indexOnPort(1), 0);
  EXPECT_EQ(portRec(indexOnPort(2))->currentConfig, 0);
  EXPECT_EQ(portRec(indexOnPort(3))->currentConfig, -1);
}

TEST_F(UsbTableTest, UnknownModelsRefuseEveryDeviceWithAReason) {
  testing::internal::CaptureStderr();
  useModel("unknown");
  std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("USB model 99 of product 999 is not in the model table"), std::string::npos)
      << said;
  EXPECT_EQ(portRecordCount(), kDefaultUsbRecords);
  plug("loopback.dev");
  EXPECT_EQ(rescanUsbDevices(), 0);
  EXPECT_EQ(liveRecords(), 0);

  // Every model of the test fixtures and the demo model is known.
  for (const char* model : {"dyr-1002w", "dyr-1101w", "dyr-6004", "dyr-d4", "dyr-k2", "dyr-k3",
                            "dyr-r4"}) {
    testing::internal::CaptureStderr();
    useModel(model);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << model;
  }
}

// ------------------------------------------------------------------------------------------------
// Plug, unplug and re-plug

TEST_F(UsbTableTest, PlugAndUnplugThroughTheControlFile) {
  ASSERT_EQ(platform::simUsbStartControl(), 0);
  auto command = [&](const std::string& line) {
    int fd = open(platform::kvdPath("/sim/usb/control").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::string text = line + "\n";
    ASSERT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
    close(fd);
  };
  // As the listener does, but every 10 ms: the record appears at the first scan after the plug.
  auto scanUntil = [&](const std::function<bool()>& done) {
    return waitFor([&] {
      rescanUsbDevices();
      return done();
    });
  };
  command("plug " + fixture("loopback.dev"));
  ASSERT_TRUE(scanUntil([] { return indexOnPort(2) >= 0; }));
  int index = indexOnPort(2);
  EXPECT_EQ(takeEvents(), std::vector<std::string>{"attached " + std::to_string(index)});
  EXPECT_EQ(info(index, 2), "Loopback");

  command("unplug 1-1.2");
  ASSERT_TRUE(scanUntil([&] { return portState(index) == kPortGone; }));
  // Published while it was still readable, revoked (it was not attached), then gone.
  EXPECT_EQ(takeEvents(), (std::vector<std::string>{"removed " + std::to_string(index) + " Loopback",
                                                    "revoke " + std::to_string(index)}));
  for (int item = 1; item <= 7; ++item) EXPECT_EQ(info(index, item), "<-1>") << item;
  EXPECT_FALSE(checkPortRef(index, 2));

  // Gone for at least 100 ticks: still gone well before, freed by the first scan after 100.
  // (Real time passes between the unplug and these scans, so the first age keeps a margin.)
  ageRecord(index, kUsbGoneTicks - 50);
  rescanUsbDevices();
  EXPECT_EQ(portState(index), kPortGone);
  ageRecord(index, 50);
  rescanUsbDevices();
  EXPECT_EQ(portState(index), kPortEmpty);
  EXPECT_TRUE(takeEvents().empty());
}

struct ReplugCase {
  const char* model;
  int matchLevel;
  bool keeps;  // a device at level 2 keeps its record over a re-plug
};

class UsbTableReplug : public UsbTableTest, public testing::WithParamInterface<ReplugCase> {};

TEST_P(UsbTableReplug, ReplugBetweenTwoScans) {
  const ReplugCase& c = GetParam();
  useModel(c.model);
  ASSERT_EQ(portMatchLevel(), c.matchLevel);
  ASSERT_EQ(platform::simUsbStartControl(), 0);
  platform::SimUsbPlugged first = plug("loopback.dev");  // 1.2: level 2
  ASSERT_EQ(rescanUsbDevices(), 1);
  int index = indexOnPort(2);
  takeEvents();

  std::string commands = "unplug 1-1.2\nplug " + fixture("loopback.dev") + "\n";
  int fd = open(platform::kvdPath("/sim/usb/control").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, commands.data(), commands.size()), ssize_t(commands.size()));
  close(fd);
  ASSERT_TRUE(waitFor([&] {
    int devnum = platform::simUsbDevnum("1-1.2");
    return devnum > 0 && devnum != first.devnum;
  }));
  int devnum = platform::simUsbDevnum("1-1.2");

  if (c.keeps) {
    EXPECT_EQ(rescanUsbDevices(), 0);
    EXPECT_EQ(indexOnPort(2), index);
    EXPECT_EQ(snapshot(index).dev.devnum, devnum);
    EXPECT_TRUE(takeEvents().empty());
    // The record works with the new device number.
    UsbPortRec& rec = *portRec(index);
    ASSERT_EQ(openDevice(rec, O_RDWR, nullptr), 1);
    EXPECT_EQ(closeDevice(rec), 1);
  } else {
    EXPECT_EQ(rescanUsbDevices(), 1);
    int now = indexOnPort(2);
    EXPECT_NE(now, index);
    EXPECT_EQ(snapshot(now).dev.devnum, devnum);
    EXPECT_EQ(portState(index), kPortGone);
    std::vector<std::string> seen = takeEvents();
    EXPECT_EQ(seen, (std::vector<std::string>{"attached " + std::to_string(now),
                                              "removed " + std::to_string(index) + " Loopback",
                                              "revoke " + std::to_string(index)}));
  }
}

INSTANTIATE_TEST_SUITE_P(Models, UsbTableReplug,
                         testing::Values(ReplugCase{"dyr-6004", 1, true},
                                         ReplugCase{"dyr-d4", 2, false}),
                         [](const testing::TestParamInfo<ReplugCase>& i) {
                           return std::string(i.param.keeps ? "Keeps" : "Replaces") + "Level" +
                                  std::to_string(i.param.matchLevel);
                         });

TEST_F(UsbTableTest, ReplugMatchingAGoneRecordWaitsUntilItIsFreed) {
  plug("loopback.dev");
  ASSERT_EQ(rescanUsbDevices(), 1);
  int index = indexOnPort(2);
  ASSERT_EQ(platform::simUsbUnplug("1-1.2"), 0);
  rescanUsbDevices();
  ASSERT_EQ(portState(index), kPortGone);
  plug("loopback.dev");
  EXPECT_EQ(rescanUsbDevices(), 0);
  EXPECT_LT(indexOnPort(2), 0);
  ageRecord(index, kUsbGoneTicks);
  EXPECT_EQ(rescanUsbDevices(), 1);
  EXPECT_EQ(indexOnPort(2), index);
}

TEST_F(UsbTableTest, AttachedDeviceThatVanishesIsRevokedBeforeItIsGone) {
  plug("loopback.dev");
  ASSERT_EQ(rescanUsbDevices(), 1);
  int index = indexOnPort(2);
  FakePeer peer = ipv4Peer("198.51.100.7");
  setPortOwner(index, asWatch(&peer));
  setPortState(index, kPortAttached);
  takeEvents();
  ASSERT_EQ(platform::simUsbUnplug("1-1.2"), 0);
  rescanUsbDevices();
  EXPECT_EQ(takeEvents(), (std::vector<std::string>{"removed " + std::to_string(index) + " Loopback",
                                                    "revoke " + std::to_string(index)}));
  UsbPortSnapshot s = snapshot(index);
  EXPECT_EQ(s.state, kPortGone);
  EXPECT_FALSE(s.hasOwner);
}

TEST_F(UsbTableTest, OnlyAMissingDeviceMakesAFailedOpenARemoval) {
  platform::SimUsbPlugged lb = plug("loopback.dev");
  plug("keyboard.dev");
  plug("storage-behind-hub.dev");
  ASSERT_EQ(rescanUsbDevices(), 3);
  takeEvents();

  // Out of descriptors: the open fails, the record stays.
  int index = indexOnPort(2);
  UsbPortRec& rec = *portRec(index);
  int probe = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(probe, 0);
  rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(probe);  // no descriptor from probe on can be opened
  close(probe);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  int opened = openDevice(rec, O_RDWR, nullptr);
  setrlimit(RLIMIT_NOFILE, &old);
  EXPECT_EQ(opened, 0);
  EXPECT_EQ(countLog("open /dev/bus/usb/001/" + std::string(3 - std::to_string(lb.devnum).size(), '0') +
                     std::to_string(lb.devnum) + " rw -> -EMFILE"),
            1);
  EXPECT_EQ(portState(index), kPortPresent);
  EXPECT_TRUE(takeEvents().empty());

  // Open already: nothing is opened.
  ASSERT_EQ(openDevice(rec, O_RDWR, nullptr), 1);
  EXPECT_EQ(openDevice(rec, O_RDWR, nullptr), 0);
  int second = -1;
  EXPECT_EQ(openDevice(rec, O_RDONLY, &second), 1);
  EXPECT_GE(second, 0);
  platform::usbfsClose(second);
  EXPECT_EQ(closeDevice(rec), 1);
  EXPECT_EQ(closeDevice(rec), 0);

  // The device left (ENODEV): published, revoked and gone at once, before any scan.
  ASSERT_EQ(platform::simUsbUnplug("1-1.2"), 0);
  EXPECT_EQ(openDevice(rec, O_RDWR, nullptr), 0);
  EXPECT_EQ(portState(index), kPortGone);
  EXPECT_EQ(takeEvents(), (std::vector<std::string>{"removed " + std::to_string(index) + " Loopback",
                                                    "revoke " + std::to_string(index)}));
  // The scan that follows does not publish it again.
  rescanUsbDevices();
  EXPECT_TRUE(takeEvents().empty());

  // The node is missing (ENOENT), for an attached record: revoked as well.
  int kb = indexOnPort(3);
  FakePeer peer = ipv4Peer("198.51.100.9");
  setPortOwner(kb, asWatch(&peer));
  setPortState(kb, kPortAttached);
  UsbPortSnapshot s = snapshot(kb);
  char node[64];
  snprintf(node, sizeof node, "/dev/bus/usb/%03d/%03d", s.dev.bus, s.dev.devnum);
  ASSERT_EQ(unlink(platform::kvdPath(node).c_str()), 0);
  EXPECT_EQ(openDevice(*portRec(kb), O_RDWR, nullptr), 0);
  EXPECT_EQ(portState(kb), kPortGone);
  EXPECT_FALSE(snapshot(kb).hasOwner);
  EXPECT_EQ(takeEvents(), (std::vector<std::string>{"removed " + std::to_string(kb) + " USB Keyboard",
                                                    "revoke " + std::to_string(kb)}));
}

TEST_F(UsbTableTest, PortPowerOffUnplugsThePortAndOnBringsItBackRenumbered) {
  plug("internal-hub.dev");
  plug("loopback.dev");
  plug("external-hub.dev");
  platform::SimUsbPlugged stick = plug("storage-behind-hub.dev");
  ASSERT_EQ(rescanUsbDevices(), 2);
  int index = indexOnPort(4);
  takeEvents();
  // The GPIO device's power output of port 4, with the model's port mapping.
  auto portOf = [](int bus, std::string_view devpath) {
    return portFromDevpath(bus, std::string(devpath).c_str());
  };
  EXPECT_EQ(platform::simUsbPortPower(4, false, portOf), 2);  // the hub and the stick
  rescanUsbDevices();
  EXPECT_EQ(portState(index), kPortGone);
  EXPECT_EQ(takeEvents(), (std::vector<std::string>{"removed " + std::to_string(index) + " Cruzer Blade",
                                                    "revoke " + std::to_string(index)}));
  EXPECT_GE(indexOnPort(2), 0);

  EXPECT_EQ(platform::simUsbPortPower(4, true, portOf), 2);
  int devnum = platform::simUsbDevnum("1-1.4.1");
  ASSERT_GT(devnum, 0);
  EXPECT_NE(devnum, stick.devnum);
  // On this model a device behind a hub matches its gone record: it returns once that is freed.
  rescanUsbDevices();
  ageRecord(index, kUsbGoneTicks);
  EXPECT_EQ(rescanUsbDevices(), 1);
  int back = indexOnPort(4);
  ASSERT_GE(back, 0);
  EXPECT_EQ(snapshot(back).dev.devnum, devnum);
  EXPECT_EQ(info(back, 2), "Cruzer Blade");
}

// ------------------------------------------------------------------------------------------------
// getUsbPortInfo, getOwnerAddr, checkPortRef

TEST_F(UsbTableTest, PortInfoItems) {
  plug("loopback.dev");
  ASSERT_EQ(rescanUsbDevices(), 1);
  int i = indexOnPort(2);
  struct Item {
    int item, size;
    const char* text;
  };
  const Item present[] = {
      {1, 64, "Kvd Test"}, {1, 9, "Kvd Test"}, {1, 8, ""},  // only when shorter than size
      {2, 64, "Loopback"}, {3, 64, "LB0001"},  {4, 64, "----"}, {4, 3, "--"},
      {5, 64, ""},         {6, 64, "0x0104"},  {7, 64, "0x1D6B"}, {0, 64, "id err !!"},
      {8, 64, "id err !!"}, {8, 4, "id "},
  };
  for (const Item& c : present) EXPECT_EQ(info(i, c.item, c.size), c.text) << c.item << "/" << c.size;
  EXPECT_EQ(info(i, 1, 0), "<-1>");
  EXPECT_EQ(info(-1, 1), "<-1>");
  EXPECT_EQ(info(portRecordCount(), 1), "<-1>");
  EXPECT_EQ(info(i + 1, 1), "<-1>");  // empty record

  EXPECT_TRUE(checkPortRef(i, 2));
  EXPECT_FALSE(checkPortRef(i, 3));
  EXPECT_FALSE(checkPortRef(-1, 2));
  EXPECT_TRUE(isPortIndex(portRecordCount() - 1));
  EXPECT_FALSE(isPortIndex(portRecordCount()));

  uint8_t addr[9];
  EXPECT_EQ(getOwnerAddr(*portRec(i), addr, sizeof addr), 0);  // not attached

  FakePeer v4 = ipv4Peer("198.51.100.7");
  FakePeer v6 = ipv6Peer("fd42:6b76:64::7");
  FakePeer none;
  setPortState(i, kPortAttached);
  setPortOwner(i, asWatch(&v4));
  EXPECT_EQ(info(i, 4), "198.051.100.007");
  EXPECT_EQ(info(i, 5), "1");
  EXPECT_EQ(info(i, 5, 1), "");
  EXPECT_TRUE(checkPortRef(i, 2));
  ASSERT_EQ(getOwnerAddr(*portRec(i), addr, sizeof addr), 9);
  EXPECT_EQ(std::vector<uint8_t>(addr, addr + 9),
            (std::vector<uint8_t>{3, 4, 0, 0, 0, 198, 51, 100, 7}));
  EXPECT_EQ(getOwnerAddr(*portRec(i), addr, 8), 0);
  UsbPortSnapshot s = snapshot(i);
  EXPECT_EQ(s.ownerAddrLength, 9);

  setPortOwner(i, asWatch(&v6));
  EXPECT_EQ(info(i, 4), "");
  EXPECT_EQ(getOwnerAddr(*portRec(i), addr, sizeof addr), 0);
  setPortOwner(i, asWatch(&none));
  EXPECT_EQ(info(i, 4), "----");
  setPortOwner(i, nullptr);
  EXPECT_EQ(info(i, 4), "----");
}

// ------------------------------------------------------------------------------------------------
// Strings

TEST_F(UsbTableTest, StringsAreCachedOnceAndFailuresWithLengthZero) {
  platform::SimUsbPlugged lb = plug("loopback.dev");
  plug("webcam.dev");
  plug("keyboard.dev");
  ASSERT_EQ(rescanUsbDevices(), 3);
  char id[16];
  snprintf(id, sizeof id, "001/%03d", lb.devnum);
  // String 0 once, then each of the three strings and string 0xEE, which this device stalls.
  EXPECT_EQ(countLog(std::string("control ") + id + " 80 06 0300 0000"), 1);
  for (const char* s : {"0301 0409", "0302 0409", "0303 0409", "03ee 0409 len=255 -> -EPIPE"})
    EXPECT_EQ(countLog(std::string("control ") + id + " 80 06 " + s), 1) << s;

  UsbPortRec& rec = *portRec(indexOnPort(2));
  uint8_t buffer[255];
  EXPECT_EQ(findCachedString(rec, 0, 0xee, buffer, sizeof buffer), 0);  // cached failure
  EXPECT_EQ(findCachedString(rec, 0x0409, 2, buffer, sizeof buffer), 18);  // "Loopback"
  EXPECT_EQ(buffer[0], 18);
  EXPECT_EQ(findCachedString(rec, 0, 2, buffer, 4), 4);
  EXPECT_EQ(findCachedString(rec, 0x0407, 2, buffer, sizeof buffer), -1);
  EXPECT_EQ(findCachedString(rec, 0, 0x42, buffer, sizeof buffer), -1);
  // The configuration has no name; the interface's name was cached during the walk.
  EXPECT_EQ(findCachedString(rec, 0x0409, 4, buffer, sizeof buffer), 28);  // "Loopback data"

  // A string the device does not have: asked once, then answered from the cache.
  ASSERT_EQ(openDevice(rec, O_RDWR, nullptr), 1);
  EXPECT_EQ(getStringDescriptor(rec, rec.fd, 0x0409, 0x42, buffer, sizeof buffer), 0);
  EXPECT_EQ(getStringDescriptor(rec, rec.fd, 0x0409, 0x42, buffer, sizeof buffer), 0);
  EXPECT_EQ(countLog(std::string("control ") + id + " 80 06 0342"), 1);
  char text[64];
  EXPECT_EQ(getStringAscii(rec, 3, text, sizeof text), 6);
  EXPECT_STREQ(text, "LB0001");
  EXPECT_EQ(getStringAscii(rec, 3, text, 4), 3);
  EXPECT_STREQ(text, "LB0");
  EXPECT_EQ(getStringAscii(rec, 0x42, text, sizeof text), -1);
  EXPECT_EQ(countLog(std::string("control ") + id + " 80 06 0303"), 1);
  // Requests in any number of languages are answered; the cache stays bounded.
  for (int language = 1; language <= 300; ++language)
    EXPECT_EQ(getStringDescriptor(rec, rec.fd, static_cast<uint16_t>(language), 1, buffer,
                                  sizeof buffer),
              18);
  EXPECT_LE(rec.strings.size(), kUsbMaxCachedStrings);
  closeDevice(rec);

  // The camera (USB 3) answers string 0xEE; the keyboard (USB 1.1) is not asked.
  UsbPortRec& cam = *portRec(indexOnPort(1));
  EXPECT_EQ(findCachedString(cam, 0, 0xee, buffer, sizeof buffer), 18);
  EXPECT_EQ(buffer[2], 'M');
  EXPECT_EQ(findCachedString(*portRec(indexOnPort(3)), 0, 0xee, buffer, sizeof buffer), -1);
}

TEST_F(UsbTableTest, UnicodeAndControlCharactersBecomeQuestionMarks) {
  // "A", U+00E9, U+4E2D, CR, "z"
  plugText("id 1234:0001\ndevpath 1.1\nstringraw 1 0c 03 41 00 e9 00 2d 4e 0d 00 7a 00\n"
           "config 1\n");
  ASSERT_EQ(rescanUsbDevices(), 1);
  UsbPortRec& rec = *portRec(indexOnPort(1));
  ASSERT_EQ(openDevice(rec, O_RDWR, nullptr), 1);
  char text[16];
  EXPECT_EQ(getStringAscii(rec, 1, text, sizeof text), 5);
  EXPECT_STREQ(text, "A???z");
  closeDevice(rec);
}

struct MsOsCase {
  const char* id;
  const char* version;
  bool asked;    // string 0xEE is read when the device is added
  bool refused;  // getStringDescriptor refuses 0xEE
};

class UsbTableMsOs : public UsbTableTest, public testing::WithParamInterface<MsOsCase> {};

TEST_P(UsbTableMsOs, StringEEOnlyWhereDevicesSurviveIt) {
  const MsOsCase& c = GetParam();
  platform::SimUsbPlugged p =
      plugText(std::string("id ") + c.id + "\nusb " + c.version +
               "\ndevpath 1.1\nmanufacturer M\nstringraw 0xee 04 03 4d 00\nconfig 1\n");
  ASSERT_EQ(rescanUsbDevices(), 1);
  char request[64];
  snprintf(request, sizeof request, "control 001/%03d 80 06 03ee", p.devnum);
  EXPECT_EQ(countLog(request), c.asked ? 1 : 0);
  UsbPortRec& rec = *portRec(indexOnPort(1));
  ASSERT_EQ(openDevice(rec, O_RDWR, nullptr), 1);
  uint8_t buffer[255];
  EXPECT_EQ(getStringDescriptor(rec, rec.fd, 0x0409, 0xee, buffer, sizeof buffer), c.refused ? -1 : 4);
  closeDevice(rec);
}

INSTANTIATE_TEST_SUITE_P(
    Devices, UsbTableMsOs,
    testing::Values(MsOsCase{"1234:0001", "2.00", true, false},
                    MsOsCase{"1234:0001", "1.10", false, false},
                    MsOsCase{"1bc0:8101", "2.00", false, true},
                    MsOsCase{"2bc5:060b", "3.00", false, true},
                    MsOsCase{"088e:5036", "2.00", false, false},
                    MsOsCase{"054c:0cb2", "2.00", false, false},
                    MsOsCase{"054c:0d10", "2.00", false, false}),
    [](const testing::TestParamInfo<MsOsCase>& i) {
      std::string name = std::string(i.param.id) + "_usb" + i.param.version;
      for (char& ch : name)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return name;
    });

// ------------------------------------------------------------------------------------------------
// Set-up of usbfs

TEST_F(UsbTableTest, PrepareUsbfsMakesTheDirectoriesWithTheirModes) {
  std::filesystem::remove_all(root_ + "/dev/bus");
  ASSERT_EQ(prepareUsbfs(), 1);
  for (const char* dir : {"/dev/bus", "/dev/bus/usb"}) {
    struct stat st;
    ASSERT_EQ(stat(platform::kvdPath(dir).c_str(), &st), 0) << dir;
    EXPECT_EQ(st.st_mode & 07777, 0777u) << dir;
  }
  EXPECT_EQ(prepareUsbfs(), 1);
  // A stale node of another device is replaced.
  plug("loopback.dev");
  UsbPortRec scratch;
  scratch.dev.bus = 1;
  scratch.dev.devnum = 2;
  scratch.dev.major = 189;
  scratch.dev.minor = 1;
  std::string node = platform::kvdPath("/dev/bus/usb/001/002");
  std::filesystem::create_directories(platform::kvdPath("/dev/bus/usb/001"));
  std::ofstream(node) << "not a node";
  EXPECT_EQ(makeDevNodes(scratch), 1);
  struct stat st;
  ASSERT_EQ(stat(node.c_str(), &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  EXPECT_EQ(st.st_rdev, makedev(189, 1));
}

}  // namespace
}  // namespace usbtabletest
