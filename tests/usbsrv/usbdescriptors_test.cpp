// The walk over a device's descriptor stream, with sound and corrupt streams: from memory and
// through the simulated usbfs by a scan.
#include <string>
#include <vector>

#include "tests/support/memory_source.h"
#include "tests/usbsrv/usbtable_support.h"

namespace usbtabletest {
namespace {

using Bytes = std::vector<uint8_t>;

// Appends b to the copy a, so descriptors can be chained left to right into one stream without
// changing either operand.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Builds an 18-byte device descriptor whose last byte is the announced configuration count; the
// cases use 0, 1, 2 and 33 to probe the accepted range.
Bytes device(int configurations) {
  return {18, 1, 0x00, 0x02, 0, 0, 0, 64, 0x34, 0x12, 0x01, 0x00, 0x00, 0x01, 0, 0, 0,
          static_cast<uint8_t>(configurations)};
}
// Builds a 9-byte configuration descriptor with totalLength stored little-endian in bytes 2 and 3,
// and the string index iConfiguration in byte 6.
Bytes config(int totalLength = 32, uint8_t iConfiguration = 0) {
  return {9, 2, static_cast<uint8_t>(totalLength), static_cast<uint8_t>(totalLength >> 8), 1, 1,
          iConfiguration, 0x80, 50};
}
// Builds a 9-byte interface descriptor: number in byte 2, alternate setting in byte 3, class in
// byte 5 and string index iInterface in byte 8.
Bytes interface(int number, int alt = 0, int cls = 0xff, uint8_t iInterface = 0) {
  return {9, 4, static_cast<uint8_t>(number), static_cast<uint8_t>(alt), 2,
          static_cast<uint8_t>(cls), 0, 0, iInterface};
}
// The resize pads or cuts the 7 listed bytes to the declared length: endpoint(0x81, 2, 9) gains
// two zero bytes, and a length below 7 drops trailing bytes.
Bytes endpoint(uint8_t address, uint8_t attributes, uint8_t length = 7) {
  Bytes e = {length, 5, address, attributes, 0x00, 0x02, 0};
  e.resize(length);
  return e;
}

// One stream and what the walk should report for it; result is also the expected return of a
// rescan when the stream is plugged into the simulator.
struct Case {
  const char* name;
  Bytes stream;
  int result;
  int configs, interfaces;  // counted
  // Compared only when at least one configuration was recorded.
  int listed;               // interface numbers listed for the first configuration
  int bulkIn, bulkOut;      // endpoints counted
};

std::vector<Case> cases() {
  Bytes sound = device(1) + config() + interface(0) + endpoint(0x81, 2) + endpoint(0x02, 2);
  Bytes many = device(1) + config();
  // Interfaces 0 through 64 make 65 numbered interfaces; the alternate setting added in the last
  // case brings the expected count to 66, while only 64 numbers are expected in the first
  // configuration's list.
  for (int i = 0; i < 65; ++i) many = many + interface(i);
  return {
      {"sound", sound, 1, 1, 1, 1, 1, 1},
      {"bLength0", device(1) + config() + Bytes{0, 4, 1, 2, 3, 4, 5, 6, 7}, 1, 1, 0, 0, 0, 0},
      {"bLength1", device(1) + config() + Bytes{1, 4, 1, 2, 3}, 1, 1, 0, 0, 0, 0},
      {"bLength0First", device(1) + Bytes{0, 0}, 1, 0, 0, 0, 0, 0},
      {"bLength255PastTheEnd", device(1) + config() + Bytes{255, 0x24, 1, 2, 3}, 1, 1, 0, 0, 0, 0},
      {"interfaceOf255", device(1) + config() + Bytes{255, 4, 0, 0, 1, 3, 0, 0, 0}, 1, 1, 1, 1, 0,
       0},
      {"interfaceOf255Short", device(1) + config() + Bytes{255, 4, 0, 0}, 0, 1, 0, 0, 0, 0},
      {"configurations0", device(0) + config(), 0, 0, 0, 0, 0, 0},
      {"configurations33", device(33) + config(), 0, 0, 0, 0, 0, 0},
      {"wTotalLength0", device(1) + config(0) + interface(0) + endpoint(0x81, 2), 1, 1, 1, 1, 1, 0},
      {"beforeAnyConfiguration",
       device(1) + interface(0) + endpoint(0x81, 2) + config() + interface(1) + endpoint(0x02, 2), 1,
       1, 1, 1, 0, 1},
      {"longInterface",
       device(1) + config() + Bytes{12, 4, 0, 0, 1, 0xff, 0, 0, 0, 0xaa, 0xbb, 0xcc} +
           endpoint(0x81, 2),
       1, 1, 1, 1, 1, 0},
      {"shortInterface", device(1) + config() + Bytes{5, 4, 0, 0, 1} + endpoint(0x81, 2), 1, 1, 0, 0,
       1, 0},
      {"endpointLengths",
       device(1) + config() + interface(0) + endpoint(0x81, 2, 8) + endpoint(0x82, 2, 9), 1, 1, 1, 1,
       1, 0},
      {"moreConfigurationsThanAnnounced", device(1) + config() + config(), 0, 1, 0, 0, 0, 0},
      {"configurationOf7", device(1) + Bytes{7, 2, 0, 0, 0, 0, 0} + config() + interface(0), 1, 1, 1,
       1, 0, 0},
      {"shortConfiguration", device(1) + Bytes{9, 2, 0, 0}, 0, 0, 0, 0, 0, 0},
      {"halfAHeader", device(1) + config() + Bytes{9}, 0, 1, 0, 0, 0, 0},
      {"notADeviceDescriptor", Bytes{18, 2, 0, 2, 0, 0, 0, 64, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 0, 0, 0,
       0, 0, 0},
      {"shortDeviceDescriptor", Bytes{18, 1, 0, 2, 0, 0}, 0, 0, 0, 0, 0, 0},
      {"alternateSettingsAndManyInterfaces",
       many + interface(1, 1) + endpoint(0x81, 2), 1, 1, 66, 64, 1, 0},
  };
}

TEST(UsbDescriptorWalk, SoundAndCorruptStreams) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    UsbPortRec rec;
    // The walk reads through the source of an in-memory stream, so each case sees exactly its own
    // bytes and nothing after them.
    MemoryStream stream{c.stream.data(), c.stream.size()};
    EXPECT_EQ(fetchDescriptorsFrom(rec, stream.source()), c.result);
    EXPECT_EQ(rec.configCount, c.configs);
    EXPECT_EQ(rec.interfaceCount, c.interfaces);
    if (!rec.configs.empty()) {
      EXPECT_EQ(rec.configs[0].interfaceCount, c.listed);
    }
    // Index 2 matches the attributes value 2 that every endpoint() call in the cases passes.
    EXPECT_EQ(rec.endpointsIn[2], c.bulkIn);
    EXPECT_EQ(rec.endpointsOut[2], c.bulkOut);
    // Every case, even one whose walk fails, expects exactly one entry at index 0 in each
    // direction.
    EXPECT_EQ(rec.endpointsIn[0], 1);
    EXPECT_EQ(rec.endpointsOut[0], 1);
  }
}

TEST(UsbDescriptorWalk, TableVideoFlagAndStringIndexes) {
  Bytes stream = device(2) + config(32, 5) + interface(0, 0, 0x0e, 6) + interface(1, 0, 0xff, 200) +
                 interface(1, 1, 0xff, 7) + config(32, 0) + interface(3);
  UsbPortRec rec;
  MemoryStream s{stream.data(), stream.size()};
  ASSERT_EQ(fetchDescriptorsFrom(rec, s.source()), 1);
  // The first 18 bytes of the stream must be stored unchanged as the device descriptor.
  EXPECT_EQ(memcmp(rec.deviceDescriptor, stream.data(), 18), 0);
  ASSERT_EQ(rec.configs.size(), 2u);
  EXPECT_EQ(rec.configCount, 2);
  EXPECT_EQ(rec.configs[0].descriptor[6], 5);
  EXPECT_EQ(rec.configs[0].interfaceCount, 2);
  // Interface 1 appears twice, as settings 0 and 1, yet adds a single entry, so the first
  // configuration lists 2 numbers rather than 3.
  EXPECT_EQ(rec.configs[0].interfaces[1], 1);
  EXPECT_EQ(rec.configs[1].interfaceCount, 1);
  EXPECT_EQ(rec.configs[1].interfaces[0], 3);
  // Set by the first interface, whose class is 0x0e.
  EXPECT_EQ(rec.video, 1);
  // Names 1..127 are cached: not 200, not 0.
  EXPECT_EQ(s.strings, (std::vector<uint8_t>{5, 6, 7}));
}

// The same streams as devices of the simulator: a scan ends for each (a walk that did not would
// hold the scan mutex and the test until its time-out), offering the device exactly when its
// descriptors could be read.
TEST_F(UsbTableTest, ScansOfCorruptDevicesEndAndOfferOnlyReadableOnes) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    std::string hex;
    // "%02x " writes three characters plus the terminating NUL, which is why the buffer holds 4.
    char two[4];
    for (uint8_t b : c.stream) {
      snprintf(two, sizeof two, "%02x ", b);
      hex += two;
    }
    // The stream goes in as space-separated hex after "raw", behind an id and a device path ending
    // in port 2.
    platform::SimUsbPlugged p = plugText("id 1234:5678\ndevpath 1.2\nconfig 1\nraw " + hex + "\n");
    ASSERT_GT(p.devnum, 0);
    EXPECT_EQ(rescanUsbDevices(), c.result);
    // A record on port 2 must exist exactly when the scan reports 1.
    EXPECT_EQ(indexOnPort(2) >= 0, c.result == 1);
    ASSERT_EQ(platform::simUsbUnplug("1-1.2"), 0);
    rescanUsbDevices();
    // Gone records are aged by kUsbGoneTicks so that the next rescan can clear them before the
    // following case plugs its device.
    for (int i = 0; i < portRecordCount(); ++i)
      if (portState(i) == kPortGone) ageRecord(i, kUsbGoneTicks);
    rescanUsbDevices();
  }
}

}  // namespace
}  // namespace usbtabletest
