// The SD card slot of the daemon on the simulated card: the import of a fresh start (parameters
// equal in /etc and on the card, certificates restored, the banner log once the card's clock is a
// minute on), a later start that only mirrors, and the card's states as the traps of snmptrapd
// in the peer namespace, the display log and the relay see them: removal, an unusable card and a
// write-protected one that nothing writes to. autoSync off starts no slot watch at all.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "testbed.h"
#include "trap_receiver.h"
#include "usbdaemon_fixture.h"

namespace {

using testbed::readFile;

constexpr const char* kPeerIp = "198.51.100.2";
constexpr const char* kName = "ZAV10780";  // a default name of 8: "ZAV10780_SD" is a label

// The count of logged traps of this event number (the first variable of the device's trap).
int trapCount(const std::string& log, int specific) {
  const std::string mark =
      ".1.3.6.1.4.1.32473.2.51.1 = INTEGER: " + std::to_string(specific) + "\t";
  int count = 0;
  for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) ++count;
  return count;
}

void writeText(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  FILE* file = fopen(path.c_str(), "we");
  ASSERT_NE(file, nullptr) << path;
  fputs(text.c_str(), file);
  fclose(file);
}

// Every file of a directory with its content, in name order.
std::map<std::string, std::string> snapshot(const std::string& directory) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(directory))
    files[entry.path().filename()] = readFile(entry.path());
  return files;
}

class SdCardDaemon : public usbe2e::UsbDaemonTest {
 protected:
  void SetUp() override {}  // each test chooses its model first: prepare()

  // The bed of the model with a default name of 8 characters.
  void prepare(const std::string& model) {
    model_ = model;
    UsbDaemonTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(system(("sed -i 's/^default_name=.*/default_name=" + std::string(kName) + "/' " +
                      bed_->path("/conf.d/product_params"))
                         .c_str()),
              0);
  }

  // Starts the daemon with the parameters and KickOff.
  void boot(const std::map<std::string, std::string>& params, const std::string& kickOff) {
    bed_->writeParams(params);
    daemon_ = std::make_unique<testbed::Daemon>(*bed_);
    ASSERT_GT(daemon_->start({{"KickOff", kickOff}}), 0);
    ASSERT_TRUE(daemon_->waitForError("Master running on eth0", 20000)) << daemon_->errorText();
  }

  // Lays out a card in the slot: its identity, the partition list, a FAT image, a parameter file
  // and certificate files; and a certificate file that only the device has.
  void insertCard(const std::string& cid, const std::string& state) {
    setCard(cid, state);
    writeText(bed_->path("/proc/partitions"),
              "major minor  #blocks  name\n\n 179        0       2048 mmcblk0\n"
              " 179        1       2048 mmcblk0p1\n");
    std::filesystem::create_directories(bed_->path("/dev"));
    ASSERT_EQ(system(("mkfs.fat -C " + bed_->path("/dev/mmcblk0p1") + " 2048 >/dev/null").c_str()),
              0);
    writeText(bed_->path("/sim/sdcard/card/params.dat"), " sys_name = fromcard\n");
    writeText(bed_->path("/sim/sdcard/card/cert_mime.pem"), "card mime\n");
    writeText(bed_->path("/sim/sdcard/card/0123abcd.0"), "card ca\n");
    writeText(bed_->path("/flash/cert_req.pem"), "device request\n");
  }

  // Another card (or the same one) in another state.
  void setCard(const std::string& cid, const std::string& state) {
    writeText(bed_->path("/sys/block/mmcblk0/device/cid"), cid + "\n");
    writeText(bed_->path("/sys/block/mmcblk0/device/name"), "SD32G\n");
    writeText(bed_->path("/sim/sdcard/state"), state);
  }

  std::string card(const std::string& name) const {
    return readFile(bed_->path("/sim/sdcard/card/" + name));
  }

  void startTrapReceiver() {
    traps_ = bed_->path("/snmptrapd");
    ASSERT_TRUE(traprx::start(*bed_, traps_, kPeerIp));
  }

  std::string trapLog() const { return readFile(traps_ + "/traps.log"); }
  // Waits (at most the time) until the log holds count traps of the number.
  bool waitForTraps(int specific, int count, int milliseconds) const {
    return testbed::eventually([&] { return trapCount(trapLog(), specific) >= count; },
                               milliseconds);
  }
  std::string gpioLog() const { return readFile(bed_->path("/sim/gpio.log")); }

  std::string traps_;
};

// Trap numbers of the card's events.
constexpr int kTrapInserted = 12, kTrapRemoved = 13, kTrapUnusable = 15, kTrapWriteProtected = 16;

TEST_F(SdCardDaemon, FreshStartImportsTheCardAndEveryStateIsReportedOnce) {
  prepare("dyr-d4");
  if (IsSkipped() || HasFatalFailure()) return;
  startTrapReceiver();
  insertCard("0353445355313647", "rw");
  // The card's banner clock a minute on: the first copy to the card writes the banner log.
  writeText(bed_->path("/sim/sdcard/ticks"), "6000\n");
  boot({{"trapto_1", kPeerIp}, {"trapcommu_1", "kvd-traps"}, {"trap_sdinout", "on"},
        {"trap_sdunusable", "on"}, {"disp_sdc", "on"}},
       "0");

  // Imported, saved to /etc and to the card alike; certificates restored, the device's own
  // mirrored.
  EXPECT_TRUE(testbed::eventually(
      [&] {
        const std::string etc = readFile(bed_->path("/etc/params.dat"));
        return etc.find("sys_name = fromcard\n") != std::string::npos && etc == card("params.dat");
      },
      10000))
      << readFile(bed_->path("/etc/params.dat")) << "\n--- card:\n" << card("params.dat");
  EXPECT_EQ(readFile(bed_->path("/flash/cert_mime.pem")), "card mime\n");
  EXPECT_EQ(readFile(bed_->path("/flash/0123abcd.0")), "card ca\n");
  EXPECT_TRUE(
      testbed::eventually([&] { return card("cert_req.pem") == "device request\n"; }, 20000));
  EXPECT_FALSE(std::filesystem::exists(bed_->path("/sim/sdcard/card/cert_srv.pem")))
      << "the self-signed certificate stays on the device";
  EXPECT_TRUE(testbed::eventually(
      [&] {
        return card(std::string(kName) + ".log").find("##   Name  : ZAV10780 ") !=
               std::string::npos;
      },
      20000))
      << daemon_->errorText();
  // The card's FAT volume is named after the device.
  std::string label;
  EXPECT_EQ(bed_->run("dut", "fatlabel " + bed_->path("/dev/mmcblk0p1"), &label), 0);
  EXPECT_EQ(label, std::string(kName) + "_SD\n");

  // The Notify task reports the state it finds at its start.
  ASSERT_TRUE(waitForTraps(kTrapInserted, 1, 40000)) << trapLog() << daemon_->errorText();

  setCard("0353445355313647", "none");
  ASSERT_TRUE(waitForTraps(kTrapRemoved, 1, 10000)) << trapLog();
  EXPECT_TRUE(testbed::eventually(
      [&] { return gpioLog().find("display \"E4") != std::string::npos; }, 20000));

  // An unusable card: one event, and no new attach every half second.
  setCard("0353445355319999", "unusable");
  ASSERT_TRUE(waitForTraps(kTrapUnusable, 1, 10000)) << trapLog();
  EXPECT_TRUE(testbed::eventually(
      [&] { return gpioLog().find("display \"E2") != std::string::npos; }, 20000));
  sleep(5);  // ten passes of the slot watch
  EXPECT_EQ(trapCount(trapLog(), kTrapUnusable), 1) << trapLog();
  EXPECT_EQ(trapCount(trapLog(), kTrapRemoved), 1) << trapLog();

  // A write-protected card: read-only, E3, and not a byte written to it or its image.
  const std::map<std::string, std::string> before = snapshot(bed_->path("/sim/sdcard/card"));
  const std::string image = readFile(bed_->path("/dev/mmcblk0p1"));
  setCard("0353445355318888", "ro");
  ASSERT_TRUE(waitForTraps(kTrapWriteProtected, 1, 10000)) << trapLog();
  EXPECT_TRUE(testbed::eventually(
      [&] { return gpioLog().find("display \"E3") != std::string::npos; }, 20000));
  EXPECT_EQ(trapCount(trapLog(), kTrapRemoved), 2) << "the unusable card went first";
  EXPECT_EQ(snapshot(bed_->path("/sim/sdcard/card")), before);
  EXPECT_EQ(readFile(bed_->path("/dev/mmcblk0p1")), image);
  stopDaemon();
}

TEST_F(SdCardDaemon, LaterStartOnlyMirrorsAndTheRelayFollowsTheCard) {
  prepare("dyr-r4");
  if (IsSkipped() || HasFatalFailure()) return;
  insertCard("0353445355313647", "rw");
  boot({{"sys_name", "device"}, {"relay_ctrl", "eve"}, {"relay_eve_sd", "sderr"}}, "1");
  EXPECT_TRUE(testbed::eventually(
      [&] {
        return card("params.dat").find("sys_name = device\n") != std::string::npos &&
               card("cert_req.pem") == "device request\n";
      },
      10000))
      << card("params.dat");
  EXPECT_EQ(card("params.dat"), readFile(bed_->path("/etc/params.dat")));
  EXPECT_EQ(readFile(bed_->path("/etc/params.dat")).find("fromcard"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(bed_->path("/flash/0123abcd.0"))) << "nothing restored";
  EXPECT_EQ(card("cert_mime.pem"), "card mime\n");

  // A write-protected card switches the relay ("SD card cannot be used"); it is active low: its
  // bit cleared switches it on.
  EXPECT_EQ(gpioLog().find("clear 0x20000000"), std::string::npos);
  setCard("0353445355318888", "ro");
  EXPECT_TRUE(testbed::eventually(
      [&] { return gpioLog().find("clear 0x20000000") != std::string::npos; }, 20000))
      << gpioLog();
  stopDaemon();
}

TEST_F(SdCardDaemon, AutoSyncOffLeavesTheCardAlone) {
  prepare("dyr-r4");
  if (IsSkipped() || HasFatalFailure()) return;
  insertCard("0353445355313647", "rw");
  const std::map<std::string, std::string> before = snapshot(bed_->path("/sim/sdcard/card"));
  boot({{"autoSync", "off"}}, "0");
  // Start-up is past its step 5 and the pause of a fresh start: a slot watch would have run.
  EXPECT_FALSE(std::filesystem::exists(bed_->path("/sim/sdcard.log")));
  EXPECT_EQ(readFile(bed_->path("/etc/params.dat")).find("fromcard"), std::string::npos);
  EXPECT_EQ(snapshot(bed_->path("/sim/sdcard/card")), before);
  stopDaemon();
}

}  // namespace
