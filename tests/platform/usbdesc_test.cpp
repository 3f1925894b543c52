// Device descriptions: parsing and the descriptor bytes built from them.
#include "platform/sim/usbdesc.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <sstream>

namespace platform {
namespace {

using Bytes = std::vector<uint8_t>;

// Parses a description and records a nonfatal failure carrying the parser's message when the
// result is not 0. The description is returned either way, so the caller's later checks still run
// against whatever the parser filled in.
UsbDeviceDesc parse(const std::string& text) {
  UsbDeviceDesc d;
  std::string error;
  EXPECT_EQ(parseUsbDescription(text, d, error), 0) << error;
  return d;
}

// Reads a whole fixture from the source tree's tests/fixtures/usb directory. If the file cannot be
// opened, the stream copies nothing and the result is empty, so the problem surfaces as a parse
// error naming the fixture.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(KVD_SOURCE_DIR) + "/tests/fixtures/usb/" + name);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(UsbDescription, BuildsDeviceAndConfigurationDescriptors) {
  // The description mixes a comment line, two configurations, an interface with two alternate
  // settings, class-specific extra bytes and both bulk and interrupt endpoints, so one parse feeds
  // every builder checked below.
  UsbDeviceDesc d = parse(
      "# comment\n"
      "id 1d6b:0104\n"
      "usb 2.10\n"
      "bcddevice 1.23\n"
      "class 0xef 2 1\n"
      "devpath 1.2\n"
      "manufacturer \"Kvd Test\"\n"
      "product Loopback\n"
      "config 1 attributes 0xc0 maxpower 100\n"
      "interface 0 class 0xff 0 0 model loopback\n"
      "name Data\n"
      "extra 05 24 00 10 01\n"
      "endpoint 0x01 bulk 512\n"
      "endpoint 0x81 interrupt 64 interval 4\n"
      "interface 0 alt 1 class 0xff 1 2\n"
      "config 2\n"
      "interface 3 class 8 6 0x50\n");
  // Worked bytes: usb 2.10 becomes bcdUSB 0x0210, stored little-endian as 0x10 0x02. The id
  // 1d6b:0104 gives 0x6b 0x1d then 0x04 0x01, and bcddevice 1.23 gives 0x23 0x01. Manufacturer and
  // product take string indices 1 and 2, serial stays 0, and the last byte counts the two
  // configurations.
  EXPECT_EQ(usbDeviceDescriptor(d),
            (Bytes{18, 1, 0x10, 0x02, 0xef, 2, 1, 64, 0x6b, 0x1d, 0x04, 0x01, 0x23, 0x01, 1, 2, 0, 2}));
  // wTotalLength 46 is 9 for the configuration, then 9 + 5 + 7 + 7 for interface 0 with its extra
  // bytes and two endpoints, then 9 for alternate setting 1. bNumInterfaces is 1 because both
  // settings belong to interface 0. maxpower 100 mA is stored in 2 mA units as 50, and the bulk
  // size 512 appears as 0x00 0x02.
  EXPECT_EQ(usbConfigDescriptors(d, 0),
            (Bytes{9, 2, 46, 0, 1, 1, 0, 0xc0, 50,            // configuration
                   9, 4, 0, 0, 2, 0xff, 0, 0, 4,              // interface 0, name is string 4
                   5, 0x24, 0, 0x10, 1,                       // class-specific
                   7, 5, 0x01, 2, 0x00, 0x02, 0,              // bulk OUT
                   7, 5, 0x81, 3, 64, 0, 4,                   // interrupt IN
                   9, 4, 0, 1, 0, 0xff, 1, 2, 0}));           // alternate setting 1
  // The second configuration names no attributes or power and comes out as 0x80 and 50. Its total
  // of 18 is one configuration and one interface descriptor, and the interface's class triple
  // mixes decimal and hex.
  EXPECT_EQ(usbConfigDescriptors(d, 1), (Bytes{9, 2, 18, 0, 1, 2, 0, 0x80, 50, 9, 4, 3, 0, 0, 8, 6, 0x50, 0}));
  // Index 2 is past the two configurations, so nothing is built.
  EXPECT_TRUE(usbConfigDescriptors(d, 2).empty());
  EXPECT_EQ(d.texts[1], "Kvd Test");
  // Text strings become UTF-16LE descriptors. The eight characters of "Loopback" take 16 bytes,
  // and with the two header bytes bLength is 18.
  EXPECT_EQ(d.strings[2], (Bytes{18, 3, 'L', 0, 'o', 0, 'o', 0, 'p', 0, 'b', 0, 'a', 0, 'c', 0, 'k', 0}));
  // Because at least one string exists, string 0 lists one language, 0x0409, stored little-endian.
  EXPECT_EQ(usbLanguageDescriptor(d), (Bytes{4, 3, 0x09, 0x04}));

  // The stream is the device descriptor followed by every configuration in order, with no string
  // descriptors in it.
  Bytes expected = usbDeviceDescriptor(d);
  for (size_t i = 0; i < 2; ++i) {
    Bytes c = usbConfigDescriptors(d, i);
    expected.insert(expected.end(), c.begin(), c.end());
  }
  EXPECT_EQ(usbDescriptorStream(d), expected);
}

TEST(UsbDescription, SuperSpeedAddsCompanionsAndCountsPowerIn8mA) {
  UsbDeviceDesc d = parse(
      "id 046d:0892\nusb 3.00\nspeed 5000\ndevpath 2\n"
      "config 1 maxpower 496\ninterface 0\nendpoint 0x81 iso 1024\n");
  EXPECT_EQ(usbDeviceDescriptor(d)[7], 9);  // bMaxPacketSize0 as exponent
  // Power is counted in 8 mA units here, so maxpower 496 becomes 496 / 8 = 62. wTotalLength 31 is
  // 9 + 9 + 7 plus the 6-byte endpoint companion (type 0x30) that follows the iso endpoint.
  EXPECT_EQ(usbConfigDescriptors(d, 0),
            (Bytes{9, 2, 31, 0, 1, 1, 0, 0x80, 62, 9, 4, 0, 0, 1, 0, 0, 0, 0,
                   7, 5, 0x81, 1, 0x00, 0x04, 1, 6, 0x30, 0, 0, 0, 0}));
  EXPECT_TRUE(usbLanguageDescriptor(d).empty());  // no strings: string 0 stalls
}

TEST(UsbDescription, TextStringsAreUtf16AndRawOnesVerbatim) {
  UsbDeviceDesc d = parse(
      "id 0001:0002\ndevpath 1\nproduct Gr\xc3\xbc\xc3\x9f\xf0\x9f\x98\x80\n"
      "stringraw 0xee 12 03 4d 00\nlang 0x0409 0x0407\nconfig 1\n");
  // The product has five characters, and the last lies outside the Basic Multilingual Plane, so it
  // takes a surrogate pair. That makes six UTF-16 units, and bLength is 2 + 12 = 14.
  EXPECT_EQ(d.strings[2], (Bytes{14, 3, 'G', 0, 'r', 0, 0xfc, 0, 0xdf, 0, 0x3d, 0xd8, 0x00, 0xde}));
  // stringraw bytes are stored verbatim, even a length byte (0x12) that does not match the four
  // bytes given.
  EXPECT_EQ(d.strings[0xee], (Bytes{0x12, 3, 0x4d, 0}));
  // Two lang IDs give a 6-byte descriptor: two header bytes plus two 16-bit IDs.
  EXPECT_EQ(usbLanguageDescriptor(d), (Bytes{6, 3, 0x09, 0x04, 0x07, 0x04}));
}

TEST(UsbDescription, RawStreamReplacesTheBuiltOne) {
  UsbDeviceDesc d = parse("id 0001:0002\ndevpath 1\nconfig 1\nraw 12 01 00 02\nraw 0000\n");
  // raw lines are concatenated in order and replace the built stream entirely. "0000" is two zero
  // bytes, and the config statement adds nothing to the result.
  EXPECT_EQ(usbDescriptorStream(d), (Bytes{0x12, 1, 0, 2, 0, 0}));
}

TEST(UsbDescription, BehavioursAndAnswers) {
  // reset and ioctl5520 land in their own fields. In control answers a * for wValue is stored as
  // -1, an explicit index is kept, and the data hex becomes the answer bytes.
  UsbDeviceDesc d = parse(
      "id 0001:0002\ndevpath 1\nreset fail EIO\nioctl5520 reset\n"
      "control 0xc0 1 * 0x10 data 0102\ncontrol 0x40 2 3 * fail EPROTO\nconfig 1\n");
  EXPECT_EQ(d.reset.kind, UsbBehaviour::Fail);
  EXPECT_EQ(d.reset.error, EIO);
  EXPECT_EQ(d.request5520.kind, UsbBehaviour::Reset);
  ASSERT_EQ(d.answers.size(), 2u);
  EXPECT_EQ(d.answers[0].value, -1);
  EXPECT_EQ(d.answers[0].index, 0x10);
  EXPECT_EQ(d.answers[0].data, (Bytes{1, 2}));
  EXPECT_EQ(d.answers[1].kind, UsbControlAnswer::Fail);
  EXPECT_EQ(d.answers[1].error, EPROTO);
}

TEST(UsbDescription, FixturesParse) {
  // Every fixture must parse, and a failure message names the file along with the parser's error.
  for (const char* name : {"internal-hub.dev", "loopback.dev", "keyboard.dev", "external-hub.dev",
                           "storage-behind-hub.dev", "webcam.dev"}) {
    UsbDeviceDesc d;
    std::string error;
    EXPECT_EQ(parseUsbDescription(fixture(name), d, error), 0) << name << ": " << error;
  }
}

// Errors name the 1-based line. Missing statements (no id, no devpath, no configuration) are
// reported against the last line read, as the first three cases show.
TEST(UsbDescription, RejectsBadInputWithTheLine) {
  const std::string head = "id 0001:0002\ndevpath 1\n";
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"devpath 1\nconfig 1\n", "line 2: no id"},
      {"id 0001:0002\nconfig 1\n", "line 2: no devpath"},
      {head, "line 2: no configuration"},
      {"id 12345:1\n", "line 1: id wants VVVV:PPPP"},
      {"id 0001:0002\ndevpath 1..2\n", "line 2: bad devpath"},
      {"id 0001:0002\ndevpath 1.2.3.4.5.6.7.8\n", "line 2: devpath deeper than 7 tiers"},
      {"id 0001:0002\ndevpath 1.256\n", "line 2: bad devpath"},
      {head + "speed 400\n", "line 3: unknown speed \"400\""},
      {head + "usb 2.0\n", "line 3: usb wants M.mm"},
      {head + "bus 0\n", "line 3: bus wants 1..255"},
      {head + "frobnicate 1\n", "line 3: unknown statement \"frobnicate\""},
      {head + "interface 0\n", "line 3: interface outside a configuration"},
      {head + "config 1\nendpoint 0x81 bulk 64\n", "line 4: endpoint outside an interface"},
      {head + "config 1\nconfig 1\n", "line 4: configuration value given twice"},
      {head + "config 1\ninterface 0\nendpoint 0x00 bulk 64\n",
       "line 5: endpoint address must be 0x01..0x0f or 0x81..0x8f"},
      {head + "config 1\ninterface 0\nendpoint 0x81 control 64\n",
       "line 5: endpoint type must be bulk, interrupt or iso"},
      {head + "config 1\ninterface 0\nendpoint 0x81 bulk 64\nendpoint 0x81 bulk 64\n",
       "line 6: endpoint given twice in one alternate setting"},
      {head + "config 1\ninterface 0\ninterface 0\n", "line 5: interface and alternate setting given twice"},
      {head + "config 1\ninterface 0 alt 1\n", "line 4: an interface of configuration 1 has no alternate setting 0"},
      {head + "string 0 x\nconfig 1\n", "line 3: string index 0 is the language list"},
      {head + "product a\nstring 2 b\nconfig 1\n", "line 4: string 2 given twice"},
      {head + "product \xff\nconfig 1\n", "line 3: string is not UTF-8 or longer than 126 characters"},
      {head + "product " + std::string(127, 'x') + "\nconfig 1\n",
       "line 3: string is not UTF-8 or longer than 126 characters"},
      {head + "raw 0g\n", "line 3: bad raw bytes"},
      {head + "raw 012\n", "line 3: bad raw bytes"},
      {head + "control 0xc0 1 * * data 01\ncontrol 0xc0 1 * * maybe\n", "line 4: unknown answer \"maybe\""},
      {head + "control 0xc0 1 * * fail ENOPE\n", "line 3: fail wants an errno name"},
      {head + "reset sometimes\n", "line 3: bad reset mode"},
      {head + "ioctl5520 reenumerate\n", "line 3: bad ioctl5520 mode"},
      {head + "activeconfig 2\nconfig 1\n", "line 4: activeconfig names no configuration"},
      {head + "maxpacket0 010\n", ""},  // decimal, not octal: accepted
      {head + "class 0x100 0 0\n", "line 3: bad class \"0x100\""},
  };
  for (const Case& c : cases) {
    UsbDeviceDesc d;
    std::string error;
    // Cases expecting success get a config line appended so the text is a complete description.
    // Failing cases are parsed exactly as written.
    int r = parseUsbDescription(c.text + (c.error.empty() ? "config 1\n" : ""), d, error);
    if (c.error.empty()) {
      EXPECT_EQ(r, 0) << c.text << error;
      continue;
    }
    // Every rejection returns -EINVAL and leaves its message in error.
    EXPECT_EQ(r, -EINVAL) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
  }
}

TEST(UsbDescription, ConfigurationsAreBounded) {
  std::string text = "id 0001:0002\ndevpath 1\n";
  for (int i = 1; i <= 33; ++i) text += "config " + std::to_string(i) + "\n";
  UsbDeviceDesc d;
  std::string error;
  EXPECT_EQ(parseUsbDescription(text, d, error), -EINVAL);
  EXPECT_EQ(error, "line 35: more than 32 configurations");
}

}  // namespace
}  // namespace platform
