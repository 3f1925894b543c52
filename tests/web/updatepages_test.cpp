// The update pages called on a connection: the progress variables of every update state, the
// choice between the upload form and the progress page, and the upload's claim of the update.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "security/update.h"
#include "tests/support/param_testing.h"
#include "tests/support/task_helpers.h"
#include "web/httpconn.h"
#include "web/pages.h"
#include "web_testing.h"

namespace {

using webtest::ConnPair;

// Returns "(none)" for an unset variable, so an unset variable and one set to the empty string
// compare differently.
std::string var(const HttpConn& connection, const char* name) {
  const char* value = connection.getVar(name);
  return value ? value : "(none)";
}

// Closes the pipe of a page result that show_page made.
void closePage(int result) {
  // A result above 255 carries a pipe descriptor in its upper bits; for example 1280 closes
  // descriptor 5. Results 0 to 255 own nothing and are left alone.
  if (result > 255) close(result / 256);
}

// The update state, error, percent and info text are shared by every test, so SetUp and TearDown
// put them back to idle and empty. That way no case inherits another test's progress.
class UpdatePagesTest : public testing::Test {
 protected:
  void SetUp() override {
    // The upload cases build files with this model's compat word 0x200080. The accepted-upload
    // test uses 0x80 so that its file is for another product.
    root_.useModel("dyr-6004");  // compat 0x200080
    setUpdateState(kUpdateIdle);
  }
  void TearDown() override {
    setUpdateState(kUpdateIdle);
    setUpdateError(0);
    setUpdatePercent(0);
    setUpdateInfoText("");
  }
  // Opens an update file of a firmware header for the product id, with its payload.
  int updateFile(uint32_t magic, uint32_t compat, size_t payload, size_t cut = 0) {
    // Lays out a firmware header: word 8 holds the CRC of the payload, word 12 its length and word
    // 16 the compat value. The payload follows the header.
    UpdateHeader h;
    h.init(magic, kUpdateTypeFirmware);
    // The CRC is taken over the same 'x' bytes that are appended below, so only the magic, the cut
    // or the state can make a file fail.
    h.setWord(8, updateCrc32(0, std::string(payload, 'x').data(), payload));
    h.setWord(12, static_cast<uint32_t>(payload));
    h.setWord(16, compat);
    std::string content(reinterpret_cast<const char*>(h.bytes), sizeof h.bytes);
    content.append(payload, 'x');
    // Cut bytes come off the end, so the file is shorter than word 12 announces. With payload 1000
    // and cut 1, 999 payload bytes remain against a stated 1000.
    content.resize(content.size() - cut);
    kvdtest::writeFile(root_("/upload.bin"), content);
    // The descriptor goes to the connection as its upload; whoever holds uploadFd is responsible
    // for closing it.
    return open(root_("/upload.bin").c_str(), O_RDONLY);
  }
  kvdtest::TempRoot root_;
};

TEST_F(UpdatePagesTest, StatusVariablesOfEveryState) {
  struct Case {
    int state;
    int percent;
    const char* message;
    const char* refresh;  // nullptr: none
    int delay;
    const char* shownPercent;
    int result;
  };
  // From the working state on, the message's percentage is fixed by the state (98, then 99), not
  // taken from the percent of 100. DonePerCent shows 96 and the return value equals the message's
  // number. Idle and alive return 0; failed returns its percent, 40.
  const Case cases[] = {
      {kUpdateIdle, 0, "Idle (ready for update)", nullptr, 0, "0", 0},
      {kUpdateFailed, 40, "Update <i>x</i>: Error:255 Done:40", nullptr, 0, "40", 40},
      {kUpdateAlive, 0, "Update is starting. Please wait...", "/maintenance/updater.html", 1, "0",
       0},
      {kUpdateVerifying, 50, "Update in progress: 50&#37; done. Please wait...",
       "/maintenance/updater.html", 1, "50", 50},
      {kUpdateWorking, 100, "Update in progress: 98&#37; done. Please wait...",
       "/maintenance/updater.html", 1, "96", 98},
      {kUpdateWaitingRestart, 100, "Update in progress: 99&#37; done. Please wait...",
       "/maintenance/updater.html", 1, "96", 99},
      {kUpdateRestarting, 100, "The device is restarting.", "/start.html", 15, "96", 100},
  };
  // Set once for every case. Only the failed state puts error 255 and the info text into its
  // message, but FlasherInfo shows the escaped text in all states.
  setUpdateError(255);
  setUpdateInfoText("<i>x</i>");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    setUpdateState(c.state);
    setUpdatePercent(c.percent);
    // A fresh connection per case, so no variable or refresh target of one case is seen by the
    // next.
    ConnPair pair;
    HttpConn& conn = *pair.conn;
    EXPECT_EQ(updateStatusVars(conn), c.result);
    EXPECT_EQ(var(conn, "DisplayMsg"), c.message);
    EXPECT_EQ(var(conn, "DonePerCent"), c.shownPercent);
    EXPECT_EQ(var(conn, "FlasherInfo"), "&lt;i&gt;x&lt;/i&gt;");
    // EXPECT_STREQ accepts nullptr, so states without a refresh must leave the target null.
    EXPECT_STREQ(conn.refreshTarget, c.refresh);
    if (c.refresh) {
      EXPECT_EQ(conn.refreshDelay, c.delay);
    }
  }
}

TEST_F(UpdatePagesTest, UpdatePageShowsProgressOnceThereIsSome) {
  ConnPair idle;
  // Idle with no progress gives 1, the upload form.
  EXPECT_EQ(updatePage(*idle.conn), 1);
  setUpdateState(kUpdateVerifying);
  setUpdatePercent(20);
  ConnPair running;
  const int result = updatePage(*running.conn);
  // A progress page is a result above 255, which holds a pipe; closePage releases it.
  EXPECT_GT(result, 255) << "the progress page is not shown";
  closePage(result);
}

TEST_F(UpdatePagesTest, UploadsThatDoNotClaimTheUpdateAreRefused) {
  struct Case {
    const char* what;
    int state;
    uint32_t magic;
    size_t cut;
    bool withFile;
  };
  const Case cases[] = {
      {"no upload", kUpdateIdle, kUpdateMagic, 0, false},
      {"shorter than its length", kUpdateIdle, kUpdateMagic, 1, true},
      {"other magic", kUpdateFailed, 0x4C425053, 0, true},
      {"an update is running", kUpdateWorking, kUpdateMagic, 0, true},
      {"waiting for its restart", kUpdateWaitingRestart, kUpdateMagic, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    setUpdateState(c.state);
    ConnPair pair;
    HttpConn& conn = *pair.conn;
    // The "no upload" case leaves uploadFd untouched, so the page sees no file at all.
    if (c.withFile) conn.uploadFd = updateFile(c.magic, 0x200080, 1000, c.cut);
    closePage(updateCheckPage(conn));
    EXPECT_EQ(var(conn, "DisplayMsg"),
              "Unrecognizable update file: the file is wrong or corrupted.");
    EXPECT_STREQ(conn.refreshTarget, "/maintenance/update.html");
    EXPECT_EQ(conn.refreshDelay, 2);
    // A refused upload leaves a busy update alone: states ordered after kUpdateFailed stay as they
    // were. Idle and failed both end idle; for example the "other magic" case starts failed and
    // ends idle.
    EXPECT_EQ(updateState(), c.state > kUpdateFailed ? c.state : kUpdateIdle);
  }
}

TEST_F(UpdatePagesTest, AcceptedUploadGoesToTheUpdateTask) {
  ConnPair pair;
  HttpConn& conn = *pair.conn;
  // Another product's firmware: the task starts, refuses it and restarts nothing.
  const int fd = updateFile(kUpdateMagic, 0x80, 1000);
  conn.uploadFd = fd;
  closePage(updateCheckPage(conn));
  // Accepting moves the file to the update task. uploadFd becomes -1 so that the connection does
  // not close a descriptor the task still reads.
  EXPECT_EQ(conn.uploadFd, -1) << "the connection still owns the file";
  EXPECT_EQ(var(conn, "DisplayMsg"), "Update file is verified. Please wait...");
  EXPECT_STREQ(conn.refreshTarget, "/maintenance/updater.html");
  EXPECT_EQ(conn.refreshDelay, 2);
  // The connection is a task of the table too: wait for the task's end by its effects.
  EXPECT_TRUE(eventually([] { return updateState() == kUpdateFailed; }));
  // 0x80 does not match the model's 0x200080, so the task records kUpdateRefused instead of
  // restarting.
  EXPECT_EQ(updateError(), kUpdateRefused);
  // fcntl fails on a closed descriptor, which shows the task closed the file after it refused it.
  EXPECT_TRUE(eventually([fd] { return fcntl(fd, F_GETFD) == -1; })) << "the file is left open";
}

}  // namespace
