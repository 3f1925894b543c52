// The daemon's mail client against real servers in the peer namespace (python3-aiosmtpd with
// STARTTLS and AUTH LOGIN, Dovecot): the servers first checked against standard clients; the
// client in-process with dot lines in bodies, signed and encrypted mails and refused logins; the
// daemon's start mail, and the event mail of a plug-in and a power-supply change pending in one
// pass, sent to both recipients in one session.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <regex>
#include <string>

#include "mail/mailclient.h"
#include "mail_peers.h"
#include "params/table.h"
#include "runtime/streamconnection.h"
#include "security/certimport.h"
#include "tests/support/param_testing.h"
#include "tests/support/task_helpers.h"
#include "usbdaemon_fixture.h"

namespace {

using mailpeers::kPeer;
using mailpeers::Mail;
using mailpeers::Pop3Peer;
using mailpeers::SmtpPeer;

constexpr const char* kUser = "kvd-notify";
constexpr const char* kPassword = "Mail pw 7";

// The server peers answer the clients every mail user has: a STARTTLS session with AUTH LOGIN
// (sent in lower case, as the daemon does) whose dot lines come back unstuffed, and POP3 logins
// by USER/PASS, APOP and POP3S that each empty a mailbox of three messages.
TEST(MailPeers, AnswerStandardClients) {
  if (!testbed::available()) GTEST_SKIP() << "needs root and network namespaces";
  testbed::Testbed bed;
  ASSERT_TRUE(bed.ok());
  SmtpPeer smtp(bed);
  ASSERT_TRUE(smtp.start(kUser, kPassword)) << smtp.log();
  const std::string client = R"(
import base64, smtplib, ssl, sys
s = smtplib.SMTP(sys.argv[1], 25, timeout=20)
s.ehlo("client.test")
s.starttls(context=ssl._create_unverified_context())
s.ehlo("client.test")
for line, code in (("auth login", 334), (base64.b64encode(sys.argv[2].encode()).decode(), 334),
                   (base64.b64encode(sys.argv[3].encode()).decode(), 235)):
    assert s.docmd(line)[0] == code, line
s.sendmail("a@device.test", ["one@example.test", "two@example.test"],
           "Subject: dots\r\n\r\nfirst\r\n.\r\n..two dots\r\n.last\r\n")
s.quit()
)";
  std::ofstream(smtp.dir() + "/client.py") << client;
  ASSERT_EQ(bed.run("peer", "/usr/bin/python3 " + smtp.dir() + "/client.py " + kPeer + " " +
                                kUser + " " + mailpeers::quote(kPassword) + " 2>&1"),
            0)
      << smtp.log();
  ASSERT_TRUE(smtp.waitForMails(1, 10000));
  const Mail mail = smtp.mails()[0];
  EXPECT_TRUE(mail.tls);
  EXPECT_EQ(mail.login, kUser);
  EXPECT_EQ(mail.recipients, (std::vector<std::string>{"one@example.test", "two@example.test"}));
  EXPECT_EQ(mail.body(), "first\r\n.\r\n..two dots\r\n.last\r\n");

  Pop3Peer pop3(bed);
  ASSERT_TRUE(pop3.start({{"plain", "pw-1"}, {"apop", "pw-2"}, {"tls", "pw-3"}})) << pop3.log();
  const std::string popper = R"(
import poplib, ssl, sys
user, password, mode = sys.argv[2:5]
if mode == "tls":
    p = poplib.POP3_SSL(sys.argv[1], 995, context=ssl._create_unverified_context(), timeout=20)
else:
    p = poplib.POP3(sys.argv[1], 110, timeout=20)
if mode == "apop":
    p.apop(user, password)
else:
    p.user(user)
    p.pass_(password)
count = p.stat()[0]
assert count == 3, count
for n in range(1, count + 1):
    p.dele(n)
p.quit()
)";
  std::ofstream(smtp.dir() + "/popper.py") << popper;
  for (const auto& [user, password] :
       {std::pair{"plain", "pw-1"}, std::pair{"apop", "pw-2"}, std::pair{"tls", "pw-3"}}) {
    pop3.deliver(user, {"Subject: 1\r\n\r\none\r\n", "Subject: 2\r\n\r\ntwo\r\n",
                        "Subject: 3\r\n\r\nthree\r\n"});
    ASSERT_EQ(pop3.messageCount(user), 3u);
    EXPECT_EQ(bed.run("peer", "/usr/bin/python3 " + smtp.dir() + "/popper.py " + kPeer + " " +
                                  user + " " + password + " " + user + " 2>&1"),
              0)
        << user << "\n"
        << pop3.log();
    EXPECT_EQ(pop3.messageCount(user), 0u) << user;
  }
  EXPECT_NE(pop3.logLines("method=APOP").find("user=<apop>"), std::string::npos) << pop3.log();
  EXPECT_NE(pop3.logLines("user=<tls>").find("TLS"), std::string::npos) << pop3.log();
}

// The daemon's mail client in-process: the parameter table of a model under a root of its own
// with the device's TLS pair, and client sessions run in a task whose thread entered the peer
// namespace, where the servers listen.
class ClientInPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testbed::available()) GTEST_SKIP() << "needs root and network namespaces";
    ASSERT_TRUE(waitForNoTasks());
    bed_ = std::make_unique<testbed::Testbed>();
    ASSERT_TRUE(bed_->ok());
    kvdtest::buildForModel(paramTable(), root_, "dyr-6004");
    tlstest::installPair(root_.path(), 0, "kvd-client");  // a TLS context loads the device's pair
    initSsl();
  }
  void TearDown() override { EXPECT_TRUE(waitForNoTasks()); }

  void setParams(const std::vector<std::pair<const char*, std::string>>& values) {
    for (const auto& [name, value] : values)
      ASSERT_GT(paramTable().findAny(name)->setFromString(value.c_str(), -1), 0) << name;
  }

  // Runs body with a mail client of a task in the peer namespace; false when the task could not
  // enter it.
  bool withClient(const std::function<void(MailClient&)>& body) {
    bool entered = false;
    const std::string path = "/run/netns/" + bed_->name() + "-peer";
    runInTask([&](FunctionTask& self) {
      const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      entered = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
      if (fd >= 0) close(fd);
      if (!entered) return;
      MailClient client(&self);
      body(client);
    });
    return entered;
  }

  // Sends text as a mail body to one recipient; sendMail's result.
  int send(const std::string& text) {
    int sent = -1;
    EXPECT_TRUE(withClient([&](MailClient& client) {
      ByteBuffer body;
      if (body.reserve(static_cast<int>(text.size()) + 1))
        memcpy(body.data, text.data(), body.length = static_cast<int>(text.size()));
      const char* const recipients[] = {"client@example.test", nullptr};
      sent = client.sendMail(recipients, "from the client", body);
      body.release();
    }));
    return sent;
  }

  kvdtest::TempRoot root_;
  std::unique_ptr<testbed::Testbed> bed_;
};

// Bodies with lines that begin with a dot (a lone dot among them, which would end the data
// early) go through the real server: each arrives as it was given, whatever stands around it.
TEST_F(ClientInPeer, DotLinesArriveUnchanged) {
  SmtpPeer smtp(*bed_);
  ASSERT_TRUE(smtp.start(kUser, kPassword)) << smtp.log();
  setParams({{"smtp_srv", kPeer}, {"smtp_ssl", "on"}, {"smtp_auth", "on"}, {"smtp_usr", kUser},
             {"smtp_pwd", kPassword}, {"smtp_sender", "dots@device.example"}});

  // Lines near the 1000 octets SMTP allows, so that dot lines fall at many offsets of the send.
  std::string longLines;
  for (int i = 0; i < 12; ++i)
    longLines += std::string(900 + i, 'x') + "\r\n.\r\n." + std::string(990, 'y') + "\r\n";
  const std::string bodies[] = {
      ".\r\nfirst line was a lone dot\r\n",
      "one\r\n.\r\n..two dots\r\n.three\r\n.\r\nQUIT\r\n",
      longLines,
      "ends in a dot line without its line end\r\n.",
  };
  for (const std::string& text : bodies)
    EXPECT_EQ(send(text), 1) << mailStatusText(mailStatus.smtpError) << " " << text.substr(0, 40);
  ASSERT_TRUE(smtp.waitForMails(std::size(bodies), 20000)) << smtp.log();
  const std::vector<Mail> mails = smtp.mails();
  ASSERT_EQ(mails.size(), std::size(bodies));
  for (size_t i = 0; i < mails.size(); ++i) {
    // The body as given; what the client adds before the end of data is line ends only.
    const std::string body = mails[i].body();
    EXPECT_EQ(body.substr(0, bodies[i].size()), bodies[i]) << i;
    EXPECT_EQ(body.find_first_not_of("\r\n", bodies[i].size()), std::string::npos) << i << body;
    EXPECT_EQ(mails[i].login, kUser);
    EXPECT_EQ(mails[i].recipients, std::vector<std::string>{"client@example.test"});
  }
}

// With smtp_sign on the mail is the S/MIME entity of the certificates' signer: signed with the
// device pair (openssl verifies it and gives the body back in its CRLF form), or encrypted to the
// recipient certificate; an encrypted body far larger than the send buffer's fixed room arrives
// whole and decrypts to the body.
TEST_F(ClientInPeer, SignedAndEncryptedMailsOpenWithOpenssl) {
  SmtpPeer smtp(*bed_);
  ASSERT_TRUE(smtp.start(kUser, kPassword)) << smtp.log();
  setSmimeSigner(smimeForMail);
  setParams({{"smtp_srv", kPeer}, {"smtp_ssl", "on"}, {"smtp_sign", "on"},
             {"smtp_sender", "signed@device.example"}});
  const std::string key = root_("/flash/cert_pkey.pem");
  const std::string certificate = root_("/flash/cert_srv.pem");
  std::filesystem::copy_file(certificate, root_("/flash/cert_mime.pem"));

  const std::string shortBody = "Signed status\r\n.\r\nline after a lone dot\r\n";
  std::string longBody;
  while (longBody.size() < 20000)
    longBody += "USB port status line " + std::to_string(longBody.size()) + "\r\n";
  setParams({{"smtp_encrypt", "off"}});
  ASSERT_EQ(send(shortBody), 1) << mailStatusText(mailStatus.smtpError) << smtp.log();
  setParams({{"smtp_encrypt", "on"}});
  ASSERT_EQ(send(longBody), 1) << mailStatusText(mailStatus.smtpError);
  ASSERT_TRUE(smtp.waitForMails(2, 20000)) << smtp.log();
  const std::vector<Mail> mails = smtp.mails();
  ASSERT_EQ(mails.size(), 2u);

  const std::string signedFile = root_("/signed.eml");
  const std::string encryptedFile = root_("/encrypted.eml");
  kvdtest::writeFile(signedFile, mails[0].content);
  kvdtest::writeFile(encryptedFile, mails[1].content);
  int status = -1;
  const std::string verified = tlstest::commandOutput(
      "openssl smime -verify -noverify -text -in " + signedFile + " 2>/dev/null", &status);
  EXPECT_EQ(status, 0) << mails[0].content.substr(0, 600);
  EXPECT_EQ(verified, shortBody);
  const std::string decrypted = tlstest::commandOutput(
      "openssl smime -decrypt -text -recip " + certificate + " -inkey " + key + " -in " +
          encryptedFile + " 2>/dev/null",
      &status);
  EXPECT_EQ(status, 0) << mails[1].content.substr(0, 600);
  EXPECT_EQ(decrypted, longBody);
  setSmimeSigner(nullptr);
}

// Refused logins: a failed AUTH LOGIN is recorded and the mail still goes out unauthenticated
// (this server takes it); a refused POP3 login of each kind fails the poll with its own error and
// leaves every message on the server.
TEST_F(ClientInPeer, RefusedLoginsAreReported) {
  SmtpPeer smtp(*bed_);
  ASSERT_TRUE(smtp.start(kUser, kPassword)) << smtp.log();
  setParams({{"smtp_srv", kPeer}, {"smtp_ssl", "on"}, {"smtp_auth", "on"}, {"smtp_usr", kUser},
             {"smtp_pwd", "not the password"}, {"smtp_sender", "refused@device.example"}});
  mailStatus.smtpError = 0;
  EXPECT_EQ(send("after a refused login\r\n"), 1);
  EXPECT_EQ(mailStatus.smtpError.load(), kMailAuthFailed);
  ASSERT_TRUE(smtp.waitForMails(1, 10000)) << smtp.log();
  EXPECT_EQ(smtp.mails()[0].login, "");
  EXPECT_TRUE(smtp.mails()[0].tls);

  Pop3Peer pop3(*bed_);
  ASSERT_TRUE(pop3.start({{"box", "right"}})) << pop3.log();
  pop3.deliver("box", {"Subject: 1\r\n\r\none\r\n", "Subject: 2\r\n\r\ntwo\r\n",
                       "Subject: 3\r\n\r\nthree\r\n"});
  struct Case {
    const char* security;
    const char* port;
    int error;
  };
  for (const Case& c : {Case{"0", "110", kMailPasswordFailed},
                        Case{"1", "110", kMailApopLoginFailed},
                        Case{"2", "995", kMailPasswordFailed}}) {
    setParams({{"pop3", "on"}, {"pop3_srv", kPeer}, {"pop3_usr", "box"}, {"pop3_pwd", "wrong"},
               {"pop3_sec", c.security}, {"pop3_port", c.port}});
    mailStatus.pop3Error = 0;
    int result = -1;
    EXPECT_TRUE(withClient([&](MailClient& client) { result = client.pop3Session(); }));
    EXPECT_EQ(result, 0) << c.security;
    EXPECT_EQ(mailStatus.pop3Error.load(), c.error) << c.security;
    EXPECT_EQ(pop3.messageCount("box"), 3u) << c.security;
  }
}

// Masks what changes from run to run in a mail: dates and times, the uptime and the TAN.
std::string masked(std::string text) {
  static const std::pair<std::regex, const char*> masks[] = {
      {std::regex(R"(\d{2}\.\d{2}\.\d{4} \d{2}:\d{2}:\d{2})"), "DD.MM.YYYY hh:mm:ss"},
      {std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})"), "YYYY-MM-DD hh:mm:ss"},
      {std::regex(R"(P\d+DT\d{2}:\d{2}:\d{2})"), "PnDThh:mm:ss"},
      {std::regex(R"(TAN              = \S+)"), "TAN              = ****"},
  };
  for (const auto& [pattern, replacement] : masks)
    text = std::regex_replace(text, pattern, replacement);
  return text;
}

// The daemon on the display model (power-supply events), notifying two recipients through the
// SMTP peer with STARTTLS and AUTH LOGIN.
class NotificationMail : public usbe2e::UsbDaemonTest {
 protected:
  NotificationMail() { model_ = "dyr-d4"; }

  void SetUp() override {
    UsbDaemonTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    bed_->addUsbFixtures({"loopback.dev"});
    smtp_ = std::make_unique<SmtpPeer>(*bed_);
    ASSERT_TRUE(smtp_->start(kUser, kPassword)) << smtp_->log();
    bed_->writeParams({{"mailto_1", "first@example.test"},
                       {"mailto_2", "second@example.test"},
                       {"noti_pup_1", "on"},
                       {"noti_pup_2", "on"},
                       {"noti_dev_1", "on"},
                       {"noti_dev_2", "on"},
                       {"noti_pwr_1", "on"},
                       {"smtp_srv", kPeer},
                       {"smtp_ssl", "on"},
                       {"smtp_auth", "on"},
                       {"smtp_usr", kUser},
                       {"smtp_pwd", kPassword},
                       {"smtp_sender", "notify@device.example"}});
  }

  void TearDown() override {
    UsbDaemonTest::TearDown();
    smtp_.reset();
  }

  std::unique_ptr<SmtpPeer> smtp_;
};

// What every mail of this configuration carries: both recipients in one session after STARTTLS
// and AUTH LOGIN, the sender, and the MIME framing.
void expectEnvelope(const Mail& mail) {
  EXPECT_TRUE(mail.tls);
  EXPECT_EQ(mail.login, kUser);
  EXPECT_EQ(mail.from, "notify@device.example");
  EXPECT_EQ(mail.recipients,
            (std::vector<std::string>{"first@example.test", "second@example.test"}));
  EXPECT_EQ(mail.header("From"), "notify <notify@device.example>");
  EXPECT_NE(mail.content.find("To:first@example.test,\r\n second@example.test\r\n"),
            std::string::npos)
      << mail.content;
  EXPECT_NE(
      mail.content.find("MIME-Version: 1.0\r\nContent-Type: text/plain;\r\n charset=utf-8\r\n"),
      std::string::npos)
      << mail.content;
  EXPECT_TRUE(std::regex_match(mail.header("Date"),
                               std::regex(R"([A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} )"
                                          R"(\d{2}:\d{2}:\d{2} [+-]\d{4} \(.+\))")))
      << mail.header("Date");
}

// The device banner of the test bed's display model with the title (masked as by masked()).
std::string expectedBanner(const std::string& title) {
  char titleLine[80];
  snprintf(titleLine, sizeof titleLine, "##   %-58s  ##\r\n", title.c_str());
  return std::string(
             "#######################   DYR-D Server     ########################\r\n"
             "##                                                               ##\r\n"
             "##   Device        : DYR-D4                                      ##\r\n"
             "##   Default name  : ZAV107802                                   ##\r\n"
             "##   Serial number : 12020230201002                              ##\r\n"
             "##   MAC address   : 02:4B:7D:10:78:02                           ##\r\n"
             "##   IPv4 address  : 198.51.100.1                                ##\r\n"
             "##   Date/Time     : YYYY-MM-DD hh:mm:ss  CET/CEST (EU)          ##\r\n"
             "##                                                               ##\r\n") +
         titleLine +
         "##                                                               ##\r\n"
         "###################################################################\r\n"
         "\r\n\tSoftware version : 4.2.17 \r\n"
         "\tFirmware version : 120.12\r\n"
         "\r\n\tUptime           : PnDThh:mm:ss (PnDaysTimeHH:MM:SS)\r\n"
         "\tRestarts         : 1\r\n"
         "\tWarm starts      : -1\r\n"
         "\r\n\tTAN              = ****\r\n\r\n";
}

// What the end of data adds after the body.
constexpr const char* kDataEnd = "\r\n\r\n";
constexpr const char* kUsbHeading =
    "\r\n=== USB Devices ===================================================\r\n";

TEST_F(NotificationMail, StartMailThenPlugAndPowerInOneMail) {
  const auto started = std::chrono::steady_clock::now();
  bootDaemon();
  ASSERT_FALSE(HasFatalFailure());

  // The start mail: after Notify's wait of 15 s, with the subject keyword "Restart".
  ASSERT_TRUE(smtp_->waitForMails(1, 45000)) << smtp_->log() << daemon_->errorText();
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(14));
  const Mail start = smtp_->mails()[0];
  expectEnvelope(start);
  EXPECT_EQ(masked(start.header("Subject")),
            "Restart DYR-D4: \"DYR-D Server\" (198.51.100.1) at DD.MM.YYYY hh:mm:ss "
            "CET/CEST (EU)           ")
      << start.header("Subject");
  // The start mail's status report: no device is plugged yet.
  EXPECT_EQ(masked(start.body()), expectedBanner("Restart") + kUsbHeading + kDataEnd)
      << start.body();

  // The next pass comes 30 s after the start mail: a plug-in and a supply change before it are
  // pending together, and go out in one mail with one banner and both sections.
  ASSERT_TRUE(plug("loopback.dev"));
  std::ofstream(bed_->path("/sim/gpio.supply")) << "1\n";
  ASSERT_TRUE(smtp_->waitForMails(2, 60000)) << smtp_->log() << daemon_->errorText();
  const Mail event = smtp_->mails()[1];
  expectEnvelope(event);
  EXPECT_NE(event.peer, start.peer) << "each mail has a session of its own";
  // The SD card model reports its empty slot when the Notify task starts: that event is pending
  // too, names the mail as the last group present, and adds its slot lines after the others.
  EXPECT_EQ(masked(event.header("Subject")),
            "SDCard is missing DYR-D4: \"DYR-D Server\" (198.51.100.1) at DD.MM.YYYY hh:mm:ss "
            "CET/CEST (EU)           ")
      << event.header("Subject");
  EXPECT_EQ(masked(event.body()),
            expectedBanner("SDCard is missing") + kUsbHeading +
                "\r\n Port  2:\r\n ---------\r\n"
                " Manufacturer : Kvd Test\r\n"
                " Product      : Loopback\r\n"
                " Serial       : LB0001\r\n"
                " Device status: recently attached\r\n"
                "\r\n=== Power supplies ===================================================\r\n"
                "\r\n Left  power supply is switched off"
                "\r\n Right power supply is switched on\r\n "
                "\r\n ---------\r\n"
                " Manufacturer : \r\n"
                " Product      : \r\n"
                " Device label : \r\n" +
                kDataEnd)
      << event.body();
  EXPECT_EQ(smtp_->mails().size(), 2u);
}

}  // namespace
