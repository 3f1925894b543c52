// The wireless readings: the simulated card's link file and what the simulated backend makes of
// it, and the real backend in a private network namespace (no interface, then an interface
// without wireless extensions: the kernel here has no wireless at all).
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/paths.h"
#include "platform/sim/wlan.h"
#include "platform/wireless.h"
#include "tests/platform/sim_root.h"

namespace platform {
namespace {

TEST(SimWlanCard, LinkFileKeysAndBounds) {
  const SimWlanCard card = parseSimWlanCard(
      "mode=2\nessid=Home=net " + std::string(40, 'x') + "\nbitrate=54000000\nquality=250\n"
      "level=-50\nnoise=-300\ndriver=rt2800usb\nserial=00:0E:8e:12:34:56\n"
      "ap=02:00:00:00:00:01\nunknown=1\nno equals sign\n");
  EXPECT_EQ(card.mode, 2);
  EXPECT_EQ(card.essid, "Home=net " + std::string(23, 'x'));  // cut to 32 bytes
  EXPECT_EQ(card.bitrate, 54000000);
  EXPECT_TRUE(card.hasStats);
  EXPECT_EQ(card.quality, 100);
  EXPECT_EQ(card.level, -50);
  EXPECT_EQ(card.noise, -128);
  EXPECT_EQ(card.driver, "rt2800usb");
  ASSERT_TRUE(card.hasSerial);
  EXPECT_EQ(memcmp(card.serial, "\x00\x0e\x8e\x12\x34\x56", 6), 0);
  ASSERT_TRUE(card.hasAp);
  EXPECT_EQ(card.ap[5], 1);

  // Values that do not parse leave their item out.
  for (const char* text : {"mode=-1\nbitrate=0\nserial=00:0e:8e:12:34\nap=02:00:00:00:00:0g\n",
                           "mode=x\nbitrate=54M\nserial=00-0e-8e-12-34-56\nap=02:00:00:00:00:01:\n",
                           ""}) {
    SCOPED_TRACE(text);
    const SimWlanCard bad = parseSimWlanCard(text);
    EXPECT_EQ(bad.mode, -1);
    EXPECT_EQ(bad.bitrate, 0);
    EXPECT_FALSE(bad.hasSerial);
    EXPECT_FALSE(bad.hasAp);
    EXPECT_FALSE(bad.hasStats);
  }
}

class SimWireless : public SimRootTest {
 protected:
  void writeLink(const std::string& text) {
    std::filesystem::create_directories(root_ + "/sim/wlan");
    std::ofstream(root_ + "/sim/wlan/link", std::ios::binary) << text;
  }
};

TEST_F(SimWireless, NoLinkFileIsNoInterface) {
  WirelessReading reading;
  reading.hasMode = true;
  EXPECT_EQ(wirelessRead("wlan0", &reading), -ENODEV);
  EXPECT_FALSE(reading.hasMode);  // cleared
  uint8_t mac[6];
  EXPECT_EQ(wirelessCardMac("wlan0", mac), -ENODEV);
  EXPECT_EQ(wirelessApAddress("wlan0", mac), -ENODEV);
  char driver[16] = "x";
  EXPECT_EQ(wirelessDriverName("wlan0", driver, sizeof driver), -ENOENT);
  EXPECT_STREQ(driver, "");
}

TEST_F(SimWireless, CannedValuesReadAsTheRealCardWouldGiveThem) {
  writeLink("mode=1\nessid=Office\nbitrate=54000000\nquality=80\nlevel=-50\nnoise=-90\n"
            "driver=simwlan\nserial=00:0e:8e:12:34:56\n");
  WirelessReading reading;
  ASSERT_EQ(wirelessRead("wlan0", &reading), 0);
  EXPECT_TRUE(reading.hasProtocol);
  EXPECT_TRUE(reading.hasMode);
  EXPECT_EQ(reading.mode, 1);
  EXPECT_STREQ(reading.essid, "Office");
  EXPECT_STREQ(reading.bitrateText, "54 Mb/s");  // as iwlib prints it
  ASSERT_TRUE(reading.hasStats);
  EXPECT_EQ(reading.quality, 80);
  EXPECT_STREQ(reading.statsText, "Quality=80/100  Signal level=-50 dBm  Noise level=-90 dBm");
  EXPECT_FALSE(reading.hasApAddress);
  uint8_t mac[6] = {};
  ASSERT_EQ(wirelessCardMac("wlan0", mac), 0);
  EXPECT_EQ(memcmp(mac, "\x00\x0e\x8e\x12\x34\x56", 6), 0);
  EXPECT_EQ(wirelessApAddress("wlan0", mac), -EOPNOTSUPP);
  char driver[4];
  ASSERT_EQ(wirelessDriverName("wlan0", driver, sizeof driver), 0);
  EXPECT_STREQ(driver, "sim");  // cut to the buffer

  // A card that is not associated: no statistics, mode or rate.
  writeLink("essid=\n");
  ASSERT_EQ(wirelessRead("wlan0", &reading), 0);
  EXPECT_FALSE(reading.hasStats);
  EXPECT_FALSE(reading.hasMode);
  EXPECT_FALSE(reading.hasBitrate);
  EXPECT_STREQ(reading.bitrateText, "");
  EXPECT_EQ(wirelessCardMac("wlan0", mac), -EOPNOTSUPP);
}

// The real backend in a network namespace of this test's thread (the kernel has no wireless
// extensions, so a veth named wlan0 answers none of the requests).
TEST(RealWireless, NoInterfaceThenAnInterfaceWithoutWirelessExtensions) {
  unsetenv("KVD_SIM");
  reloadEnvironment();
  if (unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "no private network namespace here";
  WirelessReading reading;
  uint8_t mac[6];
  char driver[32];
  EXPECT_EQ(wirelessRead("wlan0", &reading), -ENODEV);
  EXPECT_FALSE(reading.hasProtocol);
  EXPECT_NE(wirelessCardMac("wlan0", mac), 0);
  EXPECT_NE(wirelessApAddress("wlan0", mac), 0);
  EXPECT_EQ(wirelessDriverName("wlan0", driver, sizeof driver), -ENOENT);

  ASSERT_EQ(system("ip link add wlan0 type veth peer name wpeer0"), 0);
  EXPECT_EQ(wirelessRead("wlan0", &reading), -EOPNOTSUPP);
  EXPECT_FALSE(reading.hasEssid);
  EXPECT_FALSE(reading.hasStats);
  EXPECT_NE(wirelessCardMac("wlan0", mac), 0);
  EXPECT_NE(wirelessApAddress("wlan0", mac), 0);
  EXPECT_EQ(wirelessDriverName("wlan0", driver, sizeof driver), -ENOENT);  // a veth has no device
  EXPECT_EQ(wirelessDriverName("../lo", driver, sizeof driver), -EINVAL);
}

}  // namespace
}  // namespace platform
