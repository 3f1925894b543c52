// The USB id list reader, on a small list of the public format and on Debian's list.
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/paths.h"
#include "tests/usbsrv/usbtable_support.h"
#include "usbsrv/usbids.h"

namespace usbtabletest {
namespace {

// Each test gets a fresh temporary directory as KVD_ROOT with its own romfs/usb.ids, so
// kUsbIdsPath resolves into that directory.
class UsbIds : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = testing::TempDir() + "kvd-usbids-XXXXXX";
    // mkdtemp replaces the XXXXXX in the string in place, so pattern then holds the created
    // directory's name.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    setenv("KVD_ROOT", root_.c_str(), 1);
    // Called after each change to KVD_ROOT, both here and in TearDown, so that platform paths
    // follow the variable.
    platform::reloadEnvironment();
    std::filesystem::create_directories(root_ + "/romfs");
    std::ofstream list(root_ + "/romfs/usb.ids", std::ios::binary);
    // The list covers a 200-character vendor name, CR LF line ends, a two-tab interface line with
    // the same id as a product, a later vendor's product, and class lines beginning with "C" and
    // "AT".
    list << "#\n#\tList of USB ID's\n#\n"
            "# vendor  vendor_name\n"
            "0001  Fry's Electronics\n"
            "\t7778  Counterfeit flash drive [Kingston]\n"
            "0002  " << std::string(200, 'x') << "\n"
            "\t0001  After a long line\n"
            "0003  Windows Lines\r\n"
            "\t0001  Ends In CR LF\r\n"
            "046d  Logitech, Inc.\n"
            "\t0100  Other\n"
            "\t\tc31c  An interface line\n"
            "\tc31c  Keyboard K120\n"
            "046e  Behavior Tech. Computer Corp.\n"
            "\t5000  Later Vendor's Product\n"
            "\n"
            "C 0c  Serial bus\n"
            "AT 0100  USB Undefined\n";
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
    unsetenv("KVD_ROOT");
    platform::reloadEnvironment();
  }
  std::string root_;
};

TEST_F(UsbIds, LookUps) {
  // manufacturerBefore is written into the manufacturer buffer before the lookup, to check whether
  // an existing text is kept.
  struct Case {
    int vendor, product;
    const char* manufacturerBefore;
    int result;
    const char* manufacturer;
    const char* product_;
  };
  // The expected name is the 200-character vendor name cut to 63 characters.
  const std::string longName(63, 'x');
  const Case cases[] = {
      {0x0001, 0x7778, "", 1, "Fry's Electronics", "Counterfeit flash drive [Kingston]"},
      {0x046d, 0xc31c, "", 1, "Logitech, Inc.", "Keyboard K120"},  // not the interface line
      {0x046d, 0x5000, "", 1, "Logitech, Inc.", ""},  // the search ends with the vendor's block
      {0x046d, 0xc31c, "Logi", 1, "Logi", "Keyboard K120"},  // a text of its own stays
      {0x0002, 0x0001, "", 1, longName.c_str(), "After a long line"},
      {0x0003, 0x0001, "", 1, "Windows Lines", "Ends In CR LF"},
      {0x000c, 0x0001, "", 0, "", ""},  // "C 0c" is a class line, not vendor 000c
      {0x000a, 0x0100, "", 0, "", ""},  // nor "AT 0100" vendor 000a
      {0x1234, 0x0001, "", 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.vendor << ":" << c.product);
    char manufacturer[kUsbTextSize] = {};
    char product[kUsbTextSize] = {};
    snprintf(manufacturer, sizeof manufacturer, "%s", c.manufacturerBefore);
    EXPECT_EQ(lookupUsbIds(kUsbIdsPath, c.vendor, c.product, manufacturer, sizeof manufacturer,
                           product, sizeof product),
              c.result);
    EXPECT_STREQ(manufacturer, c.manufacturer);
    EXPECT_STREQ(product, c.product_);
  }
  // With room for 8 bytes, the manufacturer name is expected cut to 7 characters plus the
  // terminator.
  char small[8] = {}, product[kUsbTextSize] = {};
  lookupUsbIds(kUsbIdsPath, 0x046d, 0xc31c, small, sizeof small, product, sizeof product);
  EXPECT_STREQ(small, "Logitec");
  // An id list that cannot be opened gives 0.
  EXPECT_EQ(lookupUsbIds("/romfs/missing.ids", 0x046d, 0xc31c, small, sizeof small, product,
                         sizeof product),
            0);
}

TEST_F(UsbIds, DebiansList) {
  ASSERT_TRUE(std::filesystem::exists(KVD_USB_IDS))
      << "USB id list " << KVD_USB_IDS << " missing: run tools/install-deps.sh";
  // Overwrites the fixture's small list with the full list, so the lookup runs against the real
  // file under the temporary root.
  std::filesystem::copy_file(KVD_USB_IDS, root_ + "/romfs/usb.ids",
                             std::filesystem::copy_options::overwrite_existing);
  char manufacturer[kUsbTextSize] = {}, product[kUsbTextSize] = {};
  ASSERT_EQ(lookupUsbIds(kUsbIdsPath, 0x0781, 0x5567, manufacturer, sizeof manufacturer, product,
                         sizeof product),
            1);
  EXPECT_STREQ(manufacturer, "SanDisk Corp.");
  EXPECT_STREQ(product, "Cruzer Blade");
}

}  // namespace
}  // namespace usbtabletest
