// Command mails end to end: the daemon polls Dovecot (USER/PASS) in the peer namespace and
// answers through aiosmtpd. Each boot puts several mails in the mailbox per poll and asks for the
// next poll through the e-mail page's "check now": the answers to "get status" and "help" (the
// TAN only for the configured recipient), the mails that get no answer, set parameters with a
// one-use TAN, the update command, and a restart-class change that leaves the rest of the
// mailbox on the server.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "mail_peers.h"
#include "runtime/base64.h"
#include "security/update_header.h"
#include "tests/support/update_testing.h"
#include "usbdaemon_fixture.h"

namespace {

using mailpeers::kPeer;
using mailpeers::Mail;
using mailpeers::Pop3Peer;
using mailpeers::SmtpPeer;

constexpr const char* kBox = "cmdbox";
constexpr const char* kBoxPassword = "Box pw 5";
constexpr const char* kSmtpUser = "kvd-cmd";
constexpr const char* kSmtpPassword = "Smtp pw 6";
constexpr const char* kAdmin = "admin@example.test";
constexpr const char* kOther = "other@example.test";

// A plain mail.
std::string plainMail(const std::string& from, const std::string& subject,
                      const std::string& body = "\r\n", const std::string& extra = "") {
  return "From: " + from + "\r\nSubject: " + subject + "\r\n" + extra + "\r\n" + body;
}

// An update mail: a text part with the TAN line and the file in base64.
std::string updateMail(const std::string& tan, const std::string& file) {
  std::vector<char> encoded(file.size() * 2 + 64);
  base64Encode(reinterpret_cast<const unsigned char*>(file.data()), file.size(), encoded.data(),
               encoded.size(), 0);
  return plainMail(kAdmin, "cmd: update dyr",
                   "--upd-7\r\nContent-Type: text/plain\r\n\r\nTAN = " + tan +
                       "\r\n\r\n--upd-7\r\nContent-Type: application/octet-stream\r\n"
                       "Content-Transfer-Encoding: base64\r\n\r\n" +
                       encoded.data() + "\r\n--upd-7--\r\n",
                   "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"upd-7\"\r\n");
}

// An update file of type "serb": it verifies and writes nothing.
std::string serbUpdate() { return kvdtest::updateFileContent(kUpdateTypeSerb, 3000, 0); }
// A firmware image for the test bed's model (compatibility id 0x200080, level 3).
std::string firmwareUpdate() {
  return kvdtest::updateFileContent(kUpdateTypeFirmware, 48 * 1024 + 5, 0x00200080);
}

// The TAN a banner shows ("" without a banner).
std::string tanOf(const Mail& mail) {
  std::smatch match;
  const std::string body = mail.body();
  static const std::regex line("\tTAN              = (\\S+)\r\n");
  return std::regex_search(body, match, line) ? match[1].str() : "";
}

bool hasTitle(const Mail& mail, const std::string& title) {
  char line[96];
  snprintf(line, sizeof line, "##   %-58s  ##\r\n", title.c_str());
  return mail.body().find(line) != std::string::npos;
}

class CommandMails : public usbe2e::UsbDaemonTest {
 protected:
  void SetUp() override {
    UsbDaemonTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    smtp_ = std::make_unique<SmtpPeer>(*bed_);
    ASSERT_TRUE(smtp_->start(kSmtpUser, kSmtpPassword)) << smtp_->log();
    pop3_ = std::make_unique<Pop3Peer>(*bed_);
    ASSERT_TRUE(pop3_->start({{kBox, kBoxPassword}})) << pop3_->log();
    bed_->writeParams({{"mailto_1", kAdmin},
                       {"smtp_srv", kPeer},
                       {"smtp_ssl", "on"},
                       {"smtp_auth", "on"},
                       {"smtp_usr", kSmtpUser},
                       {"smtp_pwd", kSmtpPassword},
                       {"smtp_sender", "device@example.test"},
                       {"pop3", "on"},
                       {"pop3_srv", kPeer},
                       {"pop3_usr", kBox},
                       {"pop3_pwd", kBoxPassword},
                       {"pop3_sec", "0"},
                       {"pop3_port", "110"}});
  }
  void TearDown() override {
    UsbDaemonTest::TearDown();
    pop3_.reset();
    smtp_.reset();
  }

  // Boots the daemon with the mails in the mailbox for its first poll (15 s after the start).
  void bootWith(const std::vector<std::string>& mails) {
    pop3_->deliver(kBox, mails);
    bootDaemon();
  }

  // Puts the mails in the mailbox and asks the daemon for a poll now.
  void pollWith(const std::vector<std::string>& mails) {
    pop3_->deliver(kBox, mails);
    // Without session keys (which would refuse set parameters and update) the page needs no
    // login.
    const std::string page = curlPeer("'http://" + std::string(usbe2e::kDut) +
                                      "/network/email.html?checknow=1'");
    ASSERT_NE(page.find("Check email now"), std::string::npos) << page;
  }

  // Waits until the mailbox holds left messages; then every answer of the poll has been sent
  // (answers go out before the mail's DELE). The mails sent since the last call.
  std::vector<Mail> answers(size_t left = 0) {
    EXPECT_TRUE(testbed::eventually([&] { return pop3_->messageCount(kBox) == left; }, 60000))
        << pop3_->log() << daemon_->errorText();
    // The session's QUIT comes after the last DELE: wait for Dovecot's line of it.
    EXPECT_TRUE(testbed::eventually(
        [&] {
          return pop3_->logLines("Disconnected: Logged out").size() > loggedOut_;
        },
        10000));
    loggedOut_ = pop3_->logLines("Disconnected: Logged out").size();
    const std::vector<Mail> all = smtp_->mails();
    std::vector<Mail> fresh(all.begin() + static_cast<long>(seen_), all.end());
    seen_ = all.size();
    return fresh;
  }

  // The value of a line "name = value" of the saved params.dat ("" when absent).
  std::string saved(const std::string& name) {
    std::istringstream lines(testbed::readFile(bed_->path("/etc/params.dat")));
    for (std::string line; std::getline(lines, line);) {
      const size_t equals = line.find(" = ");
      if (equals == std::string::npos) continue;
      const size_t start = line.find_first_not_of(' ');
      if (line.substr(start, equals - start) == name) return line.substr(equals + 3);
    }
    return "";
  }

  std::unique_ptr<SmtpPeer> smtp_;
  std::unique_ptr<Pop3Peer> pop3_;
  size_t seen_ = 0;
  size_t loggedOut_ = 0;
};

TEST_F(CommandMails, AnswersSetParametersAndUpdate) {
  // Poll 1: answers, the TAN only for mailto_1; senders that get nothing.
  bootWith({plainMail(kAdmin, "cmd: get status"),
            plainMail(kOther, "cmd: get status now"),
            plainMail(kOther, "cmd: help"),
            plainMail("MAILER-DAEMON@example.test", "cmd: help"),
            plainMail(kOther, "cmd: help", "\r\n", "Auto-Submitted: auto-replied\r\n"),
            plainMail("<a@b.test> NOTIFY=SUCCESS <c@d.test>", "cmd: help"),
            plainMail("ev\x01il@example.test", "cmd: help"),
            plainMail("ADMIN@example.test", "cmd: help")});
  ASSERT_FALSE(HasFatalFailure());
  std::vector<Mail> mails = answers();
  ASSERT_EQ(mails.size(), 4u) << smtp_->log();
  const struct {
    const char* to;
    const char* subject;
    const char* title;
    bool tan;
  } expected[] = {{kAdmin, "Re: cmd: get status", "get status", true},
                  {kOther, "Re: cmd: get status now", "get status", false},
                  {kOther, "Re: cmd: help", "Help info", false},
                  {"ADMIN@example.test", "Re: cmd: help", "Help info", true}};
  std::string tan;
  for (size_t i = 0; i < mails.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(mails[i].recipients, std::vector<std::string>{expected[i].to});
    EXPECT_EQ(mails[i].header("Subject"), expected[i].subject);
    EXPECT_EQ(mails[i].header("Auto-Submitted"), "auto-replied");
    EXPECT_TRUE(hasTitle(mails[i], expected[i].title)) << mails[i].body();
    if (expected[i].tan) {
      EXPECT_EQ(tanOf(mails[i]).size(), 16u) << mails[i].body();
      tan = tanOf(mails[i]);
    } else {
      EXPECT_EQ(tanOf(mails[i]), "-") << mails[i].body();
    }
  }
  EXPECT_NE(mails[2].body().find("\"update dyr\"        updates"), std::string::npos);
  ASSERT_EQ(tanOf(mails[0]), tan);

  // Poll 2: the TAN line first unlocks the lines after it (a line before it is ignored), the
  // spent TAN and a wrong one change nothing, a body of dot lines is read to its end; none of
  // them is answered. A get status brings the new TAN.
  pollWith({plainMail(kAdmin, "cmd: set parameters",
                      "sys_contact = before the tan\r\nTAN = " + tan +
                          "\r\nsys_name = Lab Printer 7\r\n"),
            plainMail(kAdmin, "cmd: set parameters",
                      "TAN = " + tan + "\r\nsys_descr = replayed\r\n"),
            plainMail(kAdmin, "cmd: set parameters",
                      "TAN = wrong" + tan + "\r\nsys_contact = wrong tan\r\n"),
            plainMail(kAdmin, "cmd: set parameters",
                      "TAN = " + tan + "\r\n.sys_contact = dots\r\n..\r\n.\r\n...more\r\n"),
            plainMail(kAdmin, "cmd: get status")});
  ASSERT_FALSE(HasFatalFailure());
  mails = answers();
  ASSERT_EQ(mails.size(), 1u);
  const std::string tan2 = tanOf(mails[0]);
  EXPECT_EQ(tan2.size(), 16u);
  EXPECT_NE(tan2, tan);
  EXPECT_TRUE(testbed::eventually([&] { return saved("sys_name") == "Lab Printer 7"; }, 10000))
      << testbed::readFile(bed_->path("/etc/params.dat"));
  EXPECT_EQ(saved("sys_contact"), "");
  EXPECT_EQ(saved("sys_descr"), "");

  // Poll 3: an update with a wrong TAN is answered; a quoted-printable text part of a multipart
  // mail (lower-case headers, a soft line break) sets the decoded value.
  pollWith({updateMail("not" + tan2, serbUpdate()),
            plainMail(kAdmin, "cmd: set parameters",
                      "--qp\r\ncontent-type: text/plain; charset=us-ascii\r\n"
                      "content-transfer-encoding: quoted-printable\r\n\r\n"
                      "TAN =3D " + tan2 + "\r\nsys_descr =3D Floor 2 =3D we=\r\nst wing\r\n"
                      "--qp--\r\n",
                      "MIME-Version: 1.0\r\ncontent-type: multipart/mixed; boundary=qp\r\n"),
            plainMail(kAdmin, "cmd: get status")});
  ASSERT_FALSE(HasFatalFailure());
  mails = answers();
  ASSERT_EQ(mails.size(), 2u);
  EXPECT_EQ(mails[0].header("Subject"), "Re: cmd: update dyr");
  EXPECT_TRUE(hasTitle(mails[0], "Error : Update failed on wrong TAN or restricted access!?"))
      << mails[0].body();
  const std::string tan3 = tanOf(mails[1]);
  EXPECT_NE(tan3, tan2);
  EXPECT_TRUE(testbed::eventually([&] { return saved("sys_descr") == "Floor 2 = west wing"; },
                                  10000))
      << testbed::readFile(bed_->path("/etc/params.dat"));

  // Poll 4: a file that fails the check is answered and spends the TAN: the same mail again is
  // refused.
  const std::string broken = updateMail(tan3, "not an update file at all, far too short");
  pollWith({broken, broken, plainMail(kAdmin, "cmd: get status")});
  ASSERT_FALSE(HasFatalFailure());
  mails = answers();
  ASSERT_EQ(mails.size(), 3u);
  EXPECT_TRUE(hasTitle(mails[0], "Error : Update file validation failed!?")) << mails[0].body();
  EXPECT_TRUE(hasTitle(mails[1], "Error : Update failed on wrong TAN or restricted access!?"))
      << mails[1].body();
  const std::string tan4 = tanOf(mails[2]);
  EXPECT_NE(tan4, tan3);

  // Poll 5: the attachment reaches the update task byte for byte: the firmware is written to the
  // partition and the device restarts (exit status 2), unanswered.
  const std::string firmware = firmwareUpdate();
  pollWith({updateMail(tan4, firmware)});
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(daemon_->waitExit(60000), 2) << daemon_->errorText();
  daemon_.reset();
  EXPECT_EQ(pop3_->messageCount(kBox), 0u);
  EXPECT_EQ(smtp_->mails().size(), seen_);
  const std::string partition = testbed::readFile(bed_->path("/dev/mtdblock2"));
  EXPECT_TRUE(partition.compare(0, firmware.size(), firmware) == 0) << "the image differs";
}

// A restart-class change in the second of three mails: the poll stops after it, the third stays
// on the server, and the daemon saves and ends through its ShutDown.
TEST_F(CommandMails, RestartClassChangeLeavesTheRestForLater) {
  bootWith({plainMail(kAdmin, "cmd: get status")});
  ASSERT_FALSE(HasFatalFailure());
  std::vector<Mail> mails = answers();
  ASSERT_EQ(mails.size(), 1u);
  const std::string tan = tanOf(mails[0]);
  ASSERT_EQ(tan.size(), 16u);

  pollWith({plainMail(kOther, "cmd: help"),
            plainMail(kAdmin, "cmd: set parameters",
                      "TAN = " + tan + "\r\nauth_name = lab user\r\n"),
            plainMail(kAdmin, "cmd: get status")});
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(daemon_->waitExit(60000), 0) << daemon_->errorText();
  mails = answers(1);
  daemon_.reset();
  EXPECT_EQ(mails.size(), 1u);
  EXPECT_EQ(saved("auth_name"), "lab user");
}

}  // namespace
