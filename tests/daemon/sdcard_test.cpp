// The SD card slot: the state reports (events, display codes, relay), the banner log and its
// minute, the card's identity kept whatever the mount gave, the mirror's gating, and copies that
// are whole or not made. Mounts run in children with a mount namespace of their own.
#include "daemon/sdcard.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "daemon/panel/display.h"
#include "daemon/panel/gpio.h"
#include "mail/notify.h"
#include "params/product.h"
#include "params/table.h"
#include "platform/paths.h"
#include "platform/sdslot.h"
#include "security/cert.h"
#include "tests/support/param_testing.h"

namespace {

using kvdtest::readFile;
using kvdtest::setParam;
using kvdtest::TempRoot;
using kvdtest::writeFile;

// Runs body in a child that has a mount namespace of its own; whether it passed.
bool inOwnMountNamespace(const std::function<void()>& body) {
  // The unshare and the mount changes happen only in the forked child, so the test process's own
  // mounts stay untouched.
  const pid_t pid = fork();
  if (pid == 0) {
    // Marking every mount under / as private, recursively, keeps mounts made by body from
    // propagating back. A failure here exits with 2, which the parent counts as not passed.
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      _exit(2);
    body();
    // Assertion failures are recorded only in the child, so they return as its exit status. _exit
    // also keeps the child from returning into the test runner.
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  // Passes only when fork succeeded, this child was reaped, and it exited normally with 0. A fork
  // failure (-1) or a death by signal counts as failed. An ASSERT that returns early from body
  // still reaches _exit with 1.
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

class SdCardTest : public ::testing::Test {
 protected:
  SdCardTest() { setenv("KVD_SIM", "1", 1); }
  ~SdCardTest() override {
    // The slot is shared state, so clearing it here keeps a state reported by one test from
    // carrying into the next.
    sdSlot().clear();
    unsetenv("KVD_SIM");
  }

  void useModel(const char* model) {
    // The environment is reread before the table is built for the model under root_, and the front
    // panel model is taken from productInfo() only after that build.
    platform::reloadEnvironment();
    kvdtest::buildForModel(paramTable(), root_, model);
    gpioDevice().setModel(frontPanelModelOf(productInfo()));
  }

  // Registers a Notify object (not started) for mails, so that events are queued, and finds
  // the ring's next slot through a marker event.
  void takeEvents() {
    // A recipient with device notices on lets checkMailConfig pass; posting the marker event must
    // then return 1.
    setParam("mailto_1", "admin@example.org");
    setParam("noti_dev_1", "on");
    notify_ = std::make_unique<Notify>(false, NotifyHooks{});
    ASSERT_TRUE(notify_->checkMailConfig());
    ASSERT_EQ(notifyPostEvent(kEventStatusMail, 4711), 1);
    ASSERT_TRUE(lockNotifyRing());
    // Scans every slot for the marker argument and sets next_ to the slot after it, wrapping: a
    // marker in slot kRingSlots - 1 gives next_ = 0. If several slots hold 4711, the last one
    // found wins.
    for (int slot = 0; slot < kRingSlots; ++slot)
      if (notifyRingSlot(slot).argument == 4711) next_ = (slot + 1) % kRingSlots;
    // Clearing the pending mask under the lock keeps the marker out of the next newEvents count.
    notifyPendingMail() = 0;
    unlockNotifyRing();
  }

  // The events queued since the last call, in order.
  std::vector<NotifyEvent> newEvents() {
    std::vector<NotifyEvent> events;
    // If the ring cannot be locked, no events are returned and next_ stays put.
    if (!lockNotifyRing()) return events;
    // One event is taken per set bit of the pending mask, read in ring order from next_. Example:
    // mask 0b101 gives two events, at next_ and next_ + 1.
    const int queued = std::popcount(notifyPendingMail());
    for (int i = 0; i < queued; ++i) events.push_back(notifyRingSlot((next_ + i) % kRingSlots));
    // Advancing next_ and clearing the mask makes the next call return only events queued after
    // this one.
    next_ = (next_ + queued) % kRingSlots;
    notifyPendingMail() = 0;
    unlockNotifyRing();
    return events;
  }

  // Lays out an on-board card: identity files, partition list, device image and card files.
  void insertCard(const char* cid, const char* state) {
    // The directories come first because writeFile does not create them.
    std::filesystem::create_directories(root_("/sys/block/mmcblk0/device"));
    std::filesystem::create_directories(root_("/proc"));
    std::filesystem::create_directories(root_("/dev"));
    std::filesystem::create_directories(root_("/sim/sdcard/card"));
    writeFile(root_("/sys/block/mmcblk0/device/cid"), std::string(cid) + "\n");
    writeFile(root_("/sys/block/mmcblk0/device/name"), "SD32G\n");
    // The list names the whole device and a single partition; one test later rewrites it with the
    // whole device only.
    writeFile(root_("/proc/partitions"),
              "major minor  #blocks  name\n\n 179        0   31166976 mmcblk0\n"
              " 179        1   31162880 mmcblk0p1\n");
    writeFile(root_("/dev/mmcblk0p1"), std::string(4096, '\0'));
    // The tests write "rw", "ro", "unusable" or "none" here, and change it between passes.
    writeFile(root_("/sim/sdcard/state"), state);
  }

  TempRoot root_;
  std::unique_ptr<Notify> notify_;
  int next_ = 0;
};

TEST_F(SdCardTest, ReportsFollowTheStateTable) {
  useModel("dyr-d4");
  takeEvents();
  struct Step {
    int state;
    bool autoSync;
    uint32_t event;  // 0: none
    const char* codes;
  };
  // The rows run in order, and each expected event depends on the state before it: 3 to 0 gives
  // removed, 0 to 0 gives missing, 1 to 1 gives none, and 0 with autoSync off gives removed but no
  // E4.
  const Step steps[] = {
      {3, true, kEventSdInserted, ""},
      {0, true, kEventSdRemoved, "E4"},
      {0, true, kEventSdMissing, "E4"},
      {1, true, kEventSdUnusable, "E2"},
      {1, true, 0, "E2"},
      {2, true, kEventSdWriteProtected, "E3"},
      {0, false, kEventSdRemoved, ""},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(testing::Message() << "state " << step.state);
    setParam("autoSync", step.autoSync ? "on" : "off");
    // reportState returns the state it was given.
    EXPECT_EQ(sdSlot().reportState(step.state), step.state);
    EXPECT_EQ(sdSlotState(), step.state);
    const std::vector<NotifyEvent> events = newEvents();
    if (step.event) {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].bit, step.event);
      EXPECT_EQ(events[0].argument, 0);
    } else {
      EXPECT_TRUE(events.empty());
    }
    EXPECT_EQ(gpioDevice().display().activeCodes(), step.codes);
  }
  // With disp_sdc off even an unusable card (state 1) shows no code.
  setParam("disp_sdc", "off");
  setParam("autoSync", "on");
  sdSlot().reportState(1);
  EXPECT_EQ(gpioDevice().display().activeCodes(), "") << "disp_sdc off shows nothing";
}

TEST_F(SdCardTest, RelayTakesTheSlotsEventCodes) {
  useModel("dyr-r4");
  setParam("relay_ctrl", "eve");
  struct Row {
    const char* rule;
    int state;
    int code;
  };
  // sdin answers state 3, sdout state 0, and sderr both states 1 and 2, with the same code.
  for (const Row& row : {Row{"sdin", 3, 0x100}, Row{"sdout", 0, 0x200}, Row{"sderr", 1, 0x400},
                         Row{"sderr", 2, 0x400}}) {
    SCOPED_TRACE(row.rule);
    setParam("relay_eve_sd", row.rule);
    // relay_eves is zeroed before each report, so the value read afterwards is this report's
    // alone; the -1 default shows a missing parameter.
    paramTable().findAny("relay_eves")->setInt(0);
    sdSlot().reportState(row.state);
    EXPECT_EQ(paramTable().intOr("relay_eves", -1), row.code);
  }
}

TEST_F(SdCardTest, BannerLogIsWrittenOncePerMinuteFromTickZero) {
  useModel("dyr-6004");
  EXPECT_FALSE(startSdCard(3)) << "no slot on this model; the KickOff count is kept";
  setParam("sys_name", "printroom");
  setParam("ip_addr", "198.51.100.7");
  const std::string log = root_("/var/slot1/ZAV109608.log");
  // Resetting the banner log makes the first-minute timing count from tick zero.
  resetBannerLog();

  // The call returns true yet writes nothing before tick 6000; tick 6000 is the first that writes.
  EXPECT_TRUE(writeBannerLogAt("/var/slot1", 5999));
  EXPECT_FALSE(std::filesystem::exists(log)) << "nothing in the first minute";
  EXPECT_TRUE(writeBannerLogAt("/var/slot1", 6000));
  const std::string text = readFile(log);
  std::vector<std::string> lines;
  std::istringstream in(text);
  // getline strips only the newline, so each line keeps its trailing CR.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 13u) << text;
  for (const std::string& line : lines) {
    EXPECT_EQ(line.size(), 68u) << line;  // 67 characters and the CR
    EXPECT_EQ(line.back(), '\r');
  }
  EXPECT_EQ(lines[0], std::string(67, '#') + "\r");
  EXPECT_EQ(lines[2].substr(0, 19), "##   Device: DYR-60");
  EXPECT_EQ(lines[3].substr(0, 22), "##   Name  : ZAV109608");
  EXPECT_EQ(lines[4].substr(0, 22), "##   Host  : printroom");
  EXPECT_EQ(lines[5].substr(0, 27), "##   Serial: 15020230801008");
  EXPECT_EQ(lines[6].substr(0, 25), "##   IPv4  : 198.51.100.7");
  EXPECT_EQ(lines[8].substr(0, 48), "##   Starts: 3   total:0   alive since   0/00/01");
  EXPECT_EQ(lines[9].substr(0, 41), "##   Vers. : HW: 2.8  FW:12  SW:  4. 2.17");
  // The time varies, so only its label is checked.
  EXPECT_EQ(lines[10].substr(0, 13), "##   Time  : ");

  // Removing the log lets its existence show whether the next call wrote it.
  std::filesystem::remove(log);
  // The next write comes 6000 ticks after the last at the earliest: 11999 writes nothing, 12000
  // does.
  EXPECT_TRUE(writeBannerLogAt("/var/slot1", 11999));
  EXPECT_FALSE(std::filesystem::exists(log)) << "a minute after the last one at the earliest";
  EXPECT_TRUE(writeBannerLogAt("/var/slot1", 12000));
  EXPECT_TRUE(std::filesystem::exists(log));
  // A directory where the log cannot be opened makes the call return false.
  EXPECT_FALSE(writeBannerLogAt("/nonexistent", 18000)) << "a log that does not open";
}

// The fault of a card that does not mount: it stays attached as unusable and is reported once,
// instead of a new attach, mount and pair of events every half second.
TEST_F(SdCardTest, UnusableCardIsReportedOnceAndStaysUntilRemoved) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  useModel("dyr-d4");
  insertCard("0353445355313647", "unusable");
  EXPECT_TRUE(inOwnMountNamespace([&] {
    takeEvents();
    SdCardTask task(false);
    // Four passes over a card that does not mount must still give a single event.
    for (int pass = 0; pass < 4; ++pass) task.pass();
    std::vector<NotifyEvent> events = newEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].bit, kEventSdUnusable);
    EXPECT_STREQ(events[0].text1, "mvsdio");
    EXPECT_STREQ(events[0].text2, "SD SD32G");
    EXPECT_EQ(sdSlotState(), 1);
    // sameCard matches only the identity read at attach; one differing digit fails.
    EXPECT_TRUE(sdSlot().sameCard("0353445355313647"));
    EXPECT_FALSE(sdSlot().sameCard("0353445355313648"));

    // Two passes after removal give one removal event, and the card's kind drops to 0.
    writeFile(root_("/sim/sdcard/state"), "none");
    task.pass();
    task.pass();
    events = newEvents();
    ASSERT_EQ(events.size(), 1u) << "a removal is reported once";
    EXPECT_EQ(events[0].bit, kEventSdRemoved);
    EXPECT_EQ(sdSlot().card().kind, 0);

    writeFile(root_("/sim/sdcard/state"), "rw");
    writeFile(root_("/sim/sdcard/card/note.txt"), "on the card");
    // One pass mounts the card at /var/slot1, where the file written to the card's image is then
    // readable.
    task.pass();
    EXPECT_EQ(sdSlotState(), 3);
    EXPECT_EQ(readFile(root_("/var/slot1/note.txt")), "on the card");
    // Changing the identity while the card stays inserted makes the next pass treat it as another
    // card.
    writeFile(root_("/sys/block/mmcblk0/device/cid"), "0353445355313999\n");
    task.pass();
    events = newEvents();
    // The insert from the first mount, then the removal and insert caused by the new identity.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].bit, kEventSdInserted);
    EXPECT_EQ(events[1].bit, kEventSdRemoved) << "another card: the first one goes";
    EXPECT_EQ(events[2].bit, kEventSdInserted);
    EXPECT_TRUE(sdSlot().sameCard("0353445355313999"));
  }));
}

// A card whose forced unmount fails (a file on it still open) stays in the slot with state 0;
// each pass tries again and reports state 0 once more, until the unmount succeeds.
TEST_F(SdCardTest, FailedUnmountKeepsTheCardAndTriesAgain) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  useModel("dyr-d4");
  insertCard("0353445355313647", "rw");
  writeFile(root_("/sim/sdcard/card/busy.txt"), "open");
  EXPECT_TRUE(inOwnMountNamespace([&] {
    takeEvents();
    SdCardTask task(false);
    task.pass();
    ASSERT_EQ(sdSlotState(), 3);
    // A file held open on the mounted card keeps the forced unmount from succeeding.
    const int busy = open(root_("/var/slot1/busy.txt").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(busy, 0);
    writeFile(root_("/sim/sdcard/state"), "none");
    task.pass();
    // With the unmount failing, the state stays 0 and the card remains mounted across both passes.
    task.pass();
    EXPECT_EQ(sdSlotState(), 0);
    EXPECT_TRUE(sdSlot().mounted()) << "the card data stays while the unmount fails";
    close(busy);
    task.pass();
    EXPECT_FALSE(sdSlot().mounted());
    task.pass();
    const std::vector<NotifyEvent> events = newEvents();
    // After removal, the first pass reports removed, the second missing, the pass that unmounts
    // missing again, and the pass after it adds nothing.
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].bit, kEventSdInserted);
    EXPECT_EQ(events[1].bit, kEventSdRemoved);
    EXPECT_EQ(events[2].bit, kEventSdMissing);
    EXPECT_EQ(events[3].bit, kEventSdMissing) << "the pass that unmounted";
    EXPECT_EQ(sdSlot().card().kind, 0);
  }));
}

// A card without a partition table mounts as the whole device, reported once as inserted: the
// missing partition is no unusable card (no event, no E2, no relay "cannot be used").
TEST_F(SdCardTest, CardWithoutPartitionsMountsWholeAndIsReportedOnce) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  useModel("dyr-d4");
  insertCard("0353445355313647", "rw");
  // Only the whole device exists now, both as the device file and in the partition list.
  std::filesystem::rename(root_("/dev/mmcblk0p1"), root_("/dev/mmcblk0"));
  writeFile(root_("/proc/partitions"), "major minor  #blocks  name\n\n 179 0 31166976 mmcblk0\n");
  EXPECT_TRUE(inOwnMountNamespace([&] {
    takeEvents();
    SdCardTask task(false);
    task.pass();
    EXPECT_EQ(sdSlotState(), 3);
    const std::vector<NotifyEvent> events = newEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].bit, kEventSdInserted);
    EXPECT_EQ(gpioDevice().display().activeCodes(), "");
  }));
  // Read in the parent after the child exits; the log under root_ is an ordinary file, so it is
  // visible outside the child's mounts.
  EXPECT_NE(readFile(root_("/sim/sdcard.log")).find("mount /dev/mmcblk0 rw"), std::string::npos);
}

TEST_F(SdCardTest, WriteProtectedCardMountsReadOnlyAndTakesNoWrite) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  useModel("dyr-d4");
  insertCard("0353445355313647", "ro");
  // The card and the device hold different params.dat files, so the last check shows the card's
  // file was not overwritten.
  writeFile(root_("/sim/sdcard/card/params.dat"), " autoSync = on\n");
  writeFile(root_("/etc/params.dat"), " sys_name = device\n");
  EXPECT_TRUE(inOwnMountNamespace([&] {
    takeEvents();
    SdCardTask task(false);
    task.pass();
    EXPECT_EQ(sdSlotState(), 2);
    const std::vector<NotifyEvent> events = newEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].bit, kEventSdWriteProtected);
    EXPECT_EQ(gpioDevice().display().activeCodes(), "E3");
    EXPECT_EQ(sdSlot().label(), "") << "the device refuses the label";
    EXPECT_EQ(readFile(root_("/var/slot1/params.dat")), " autoSync = on\n");
    // errno is saved right after open, before any assertion can change it.
    const int fd = open(root_("/var/slot1/new.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const int error = errno;
    EXPECT_LT(fd, 0);
    EXPECT_EQ(error, EROFS);
    // openCardDevice reports failure as a negative errno: -EROFS for write access, but an fd of 0
    // or more for reading.
    EXPECT_EQ(platform::openCardDevice("/dev/mmcblk0p1", O_RDWR), -EROFS);
    const int reader = platform::openCardDevice("/dev/mmcblk0p1", O_RDONLY);
    EXPECT_GE(reader, 0);
    if (reader >= 0) close(reader);
    EXPECT_FALSE(mirrorFileToSdCard("/flash/cert_fsrv.pem"));
  }));
  EXPECT_EQ(readFile(root_("/sim/sdcard/card/params.dat")), " autoSync = on\n");
}

TEST_F(SdCardTest, MirrorCopiesOnlyToAWritableCardOfAModelWithTheSlot) {
  useModel("dyr-d4");
  writeFile(root_("/flash/cert_fsrv.pem"), "certificate");
  EXPECT_FALSE(mirrorFileToSdCard("/flash/cert_fsrv.pem")) << "no card";
  // Without a mount, reportState only sets the state: 2 (read-only) is refused, 3 is accepted.
  sdSlot().reportState(2);
  EXPECT_FALSE(mirrorFileToSdCard("/flash/cert_fsrv.pem")) << "read-only card";
  sdSlot().reportState(3);
  setParam("autoSync", "off");
  EXPECT_FALSE(mirrorFileToSdCard("/flash/cert_fsrv.pem")) << "autoSync off";
  // true here means that nothing failed, not that anything was copied.
  EXPECT_TRUE(mirrorCertsToSdCard()) << "nothing to do with autoSync off";
  EXPECT_FALSE(std::filesystem::exists(root_("/var/slot1/cert_fsrv.pem")));
  setParam("autoSync", "on");
  // Paths outside /flash are refused, whether absolute, escaping with "..", or relative.
  for (const char* outside : {"/etc/params.dat", "/flash/../etc/params.dat", "flash/x"})
    EXPECT_FALSE(mirrorFileToSdCard(outside)) << outside;
  EXPECT_TRUE(mirrorFileToSdCard("/flash/cert_fsrv.pem"));
  EXPECT_EQ(readFile(root_("/var/slot1/cert_fsrv.pem")), "certificate");

  for (int index = 0; index < kCertFiles; ++index)
    writeFile(root_(certFilePath(index)), "file " + std::to_string(index));
  writeFile(root_("/flash/0123abcd.0"), "ca");
  writeFile(root_("/flash/notahash.pem"), "other");
  EXPECT_TRUE(mirrorCertsToSdCard());
  for (int index = 0; index < kCertFiles; ++index) {
    const std::string name = std::filesystem::path(certFilePath(index)).filename();
    // Of the certificate files, only indexes 1 to 8 other than 3 are expected on the card.
    const bool mirrored = index >= 1 && index <= 8 && index != 3;
    EXPECT_EQ(std::filesystem::exists(root_("/var/slot1/" + name)), mirrored) << name;
  }
  EXPECT_EQ(readFile(root_("/var/slot1/0123abcd.0")), "ca");
  // A name like 0123abcd.0 is copied, while a .pem that is not a certificate file is not.
  EXPECT_FALSE(std::filesystem::exists(root_("/var/slot1/notahash.pem")));

  // A deleted certificate file's copy on the card goes with it.
  setSdCardCopies({mirrorFileToSdCard, removeSdCardCopy});
  const std::string copy =
      root_("/var/slot1/" + std::filesystem::path(certFilePath(4)).filename().string());
  ASSERT_TRUE(std::filesystem::exists(copy));
  EXPECT_EQ(deleteCertFile(4, nullptr), 1);
  EXPECT_FALSE(std::filesystem::exists(copy));
  setSdCardCopies({});
}

TEST_F(SdCardTest, SimulatedMountsStayOutOfTheMachinesOwnNamespace) {
  useModel("dyr-d4");
  insertCard("0353445355313647", "rw");
  // In the test's own namespace both calls refuse with -EPERM instead of mounting anything.
  EXPECT_EQ(platform::mountCard("/dev/mmcblk0p1", false), -EPERM);
  EXPECT_EQ(platform::unmountCard(), -EPERM);
}

TEST_F(SdCardTest, MirrorNeedsTheSlotFeature) {
  // This model has no slot, so even with state 3 the copy is refused and the certificate pass is a
  // successful no-op.
  useModel("dyr-6004");
  writeFile(root_("/flash/cert_fsrv.pem"), "certificate");
  sdSlot().reportState(3);
  EXPECT_FALSE(mirrorFileToSdCard("/flash/cert_fsrv.pem"));
  EXPECT_TRUE(mirrorCertsToSdCard());
  EXPECT_FALSE(std::filesystem::exists(root_("/var/slot1/cert_fsrv.pem")));
}

// A file that fails part-way through its read (a bind of /proc/self/mem) is neither copied to
// the card nor restored from it: the old file stays whole and no temporary file is left.
TEST_F(SdCardTest, CopiesThatFailLeaveTheOldFileWhole) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  useModel("dyr-d4");
  writeFile(root_("/flash/cert_fsrv.pem"), "flash certificate");
  writeFile(root_("/var/slot1/cert_fsrv.pem"), "card certificate");
  writeFile(root_("/flash/cert_mime.pem"), "flash mime");
  writeFile(root_("/var/slot1/cert_mime.pem"), "card mime");
  EXPECT_TRUE(inOwnMountNamespace([&] {
    sdSlot().reportState(3);
    // Binding /proc/self/mem over the flash file makes its read fail part-way.
    ASSERT_EQ(
        mount("/proc/self/mem", root_("/flash/cert_fsrv.pem").c_str(), nullptr, MS_BIND, nullptr),
        0);
    EXPECT_FALSE(mirrorFileToSdCard("/flash/cert_fsrv.pem"));
    EXPECT_EQ(readFile(root_("/var/slot1/cert_fsrv.pem")), "card certificate");
    // No .new temporary file may remain beside the card's old copy.
    EXPECT_FALSE(std::filesystem::exists(root_("/var/slot1/cert_fsrv.pem.new")));

    ASSERT_EQ(mount("/proc/self/mem", root_("/var/slot1/cert_mime.pem").c_str(), nullptr, MS_BIND,
                    nullptr),
              0);
    // The card's cert_mime.pem is now the failing bind, so the restore must keep the device's own
    // file.
    restoreCertFiles("/var/slot1");
    EXPECT_EQ(readFile(root_("/flash/cert_mime.pem")), "flash mime")
        << "an unreadable card file keeps the device's own";
  }));
}

}  // namespace
