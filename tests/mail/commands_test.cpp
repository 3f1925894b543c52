// The command mails' dispatch and answers: a mail client whose received mail the test sets
// answers through an SMTP sink on loopback that keeps every mail it takes.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mail/commands.h"
#include "mail/compose.h"
#include "mail/mailclient.h"
#include "mail/notify.h"
#include "params/product.h"
#include "params/table.h"
#include "runtime/random.h"
#include "tests/support/param_testing.h"
#include "tests/support/loopback.h"
#include "tests/support/task_helpers.h"

namespace {

using kvdtest::setParam;
using kvdtest::TempRoot;

// An SMTP server that takes every mail of every session, one session at a time. A mail is
// stored before its "250" goes out, so it is there when the client's send returns.
class SmtpSink {
 public:
  struct Mail {
    std::vector<std::string> recipients;
    std::string content;  // as sent, dot-stuffed
  };

  // Binds the loopback listener and records its port before the server thread starts, so port() is
  // valid as soon as construction returns and the thread never sees an unset listener_.
  SmtpSink() {
    listener_ = looptest::listenLoopback(&port_);
    thread_ = std::thread([this] { serve(); });
  }
  // stop_ is only read between poll timeouts, so join can wait up to about 50 ms plus any session
  // still running. The listener is closed only after the thread has ended, so serve never polls a
  // closed descriptor.
  ~SmtpSink() {
    stop_ = true;
    thread_.join();
    close(listener_);
  }
  int port() const { return port_; }
  // Returns a copy taken under the lock, so a test can inspect it while the server thread keeps
  // appending.
  std::vector<Mail> mails() {
    std::lock_guard guard(lock_);
    return mails_;
  }

 private:
  // The 50 ms poll timeout lets the stop flag be seen when no client connects. Sessions run one
  // after another on this thread, so a second client waits in the backlog until the first session
  // returns.
  void serve() {
    while (!stop_) {
      pollfd ready{listener_, POLLIN, 0};
      if (poll(&ready, 1, 50) <= 0) continue;
      const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      session(client);
      close(client);
    }
  }
  // Every command other than RCPT TO, DATA and QUIT gets "250 ok", so greetings and MAIL FROM pass
  // unchecked. Inside DATA each line is appended with its CRLF restored until a line holding a
  // single dot. The session ends on QUIT or when readCrlfLine reports no further line.
  void session(int client) {
    auto say = [&](const char* text) { send(client, text, strlen(text), MSG_NOSIGNAL); };
    say("220 sink ESMTP\r\n");
    std::string buffer;
    Mail mail;
    bool data = false;
    for (std::string line; looptest::readCrlfLine(client, buffer, line);) {
      if (data) {
        if (line == ".") {
          data = false;
          {
            std::lock_guard guard(lock_);
            // The mail is copied in and then reset, so a second mail in the same session starts
            // with no recipients and empty content.
            mails_.push_back(mail);
          }
          mail = Mail{};
          say("250 queued\r\n");
        } else {
          // Lines are kept without undoing the dot-stuffing, and the terminating dot itself is
          // never appended.
          mail.content += line + "\r\n";
        }
      } else if (line.rfind("RCPT TO:", 0) == 0) {
        mail.recipients.push_back(line.substr(8));
        say("250 ok\r\n");
      } else if (line == "DATA") {
        data = true;
        say("354 go ahead\r\n");
      } else if (line == "QUIT") {
        say("221 bye\r\n");
        return;
      } else {
        say("250 ok\r\n");
      }
    }
  }

  int listener_ = -1;
  int port_ = 0;
  // Atomic because the destructor writes it on the test thread while serve reads it on the server
  // thread.
  std::atomic<bool> stop_{false};
  // Guards mails_ only; port_ and listener_ are set before the thread starts and are not changed
  // afterwards.
  std::mutex lock_;
  std::vector<Mail> mails_;
  std::thread thread_;
};

// A mail client whose received mail the test writes.
class ReceivedClient : public MailClient {
 public:
  using MailClient::MailClient;
  // Overwrites the client's parse state as though a mail had just been parsed. The state is reset
  // first, so nothing from an earlier receive survives. from and subject are cut by snprintf to
  // their field sizes and always end with a NUL.
  void receive(int command, const char* from, const char* subject, bool autoSubmitted = false) {
    MailParseState& state = parseState();
    state = MailParseState{};
    state.command = command;
    snprintf(state.from, sizeof state.from, "%s", from);
    snprintf(state.subject, sizeof state.subject, "%s", subject);
    state.autoSubmitted = autoSubmitted;
  }
};

constexpr const char* kAdmin = "admin@example.org";

class CommandMailTest : public ::testing::Test {
 protected:
  // With SIGPIPE ignored, a write to a socket whose peer has closed fails with an error instead of
  // ending the test process. The smtp_* parameters point the client at the sink, and mailto_1
  // makes kAdmin the one configured recipient.
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    ASSERT_TRUE(waitForNoTasks());
    kvdtest::buildForModel(paramTable(), root_, "dyr-6004");
    setParam("smtp_srv", "127.0.0.1");
    setParam("smtp_port", std::to_string(sink_.port()).c_str());
    setParam("smtp_sender", "dev@example.org");
    setParam("mailto_1", kAdmin);
    newTan(nullptr);
  }
  // Fails the test if a task started by withClient is still running.
  void TearDown() override { EXPECT_TRUE(waitForNoTasks()); }

  // Runs body with a client in a task (its receives need an owner).
  void withClient(const std::function<void(ReceivedClient&)>& body) {
    // The tests read sink_.mails() as soon as withClient returns, so they depend on runInTask
    // having run the body to its end by then.
    runInTask([&](FunctionTask& self) {
      ReceivedClient client(&self);
      body(client);
    });
  }

  // Members are destroyed in reverse order, so the sink's thread stops before the temporary root
  // goes away.
  TempRoot root_;
  SmtpSink sink_;
};

// Everything after the first empty line, where the headers end. For "Subject: x\r\n\r\nhi\r\n" the
// result is "hi\r\n"; with no empty line it is "".
std::string bodyOf(const SmtpSink::Mail& mail) {
  const size_t end = mail.content.find("\r\n\r\n");
  return end == std::string::npos ? "" : mail.content.substr(end + 4);
}

// The search includes the preceding CRLF, so a header on the very first line can never match. A
// match after the header end is ignored. The name is case-sensitive. For "\r\nSubject: Re: x\r\n",
// start is at + 7 + 4, which skips the CRLF, the name and ": ", and the result is "Re: x".
std::string headerOf(const SmtpSink::Mail& mail, const std::string& name) {
  const size_t at = mail.content.find("\r\n" + name + ": ");
  if (at == std::string::npos || at > mail.content.find("\r\n\r\n")) return "";
  const size_t start = at + name.size() + 4;
  return mail.content.substr(start, mail.content.find("\r\n", start) - start);
}

// The addresses a reply may go to: one token, never a list, an ESMTP parameter or a header
// break, and never a mailer daemon or postmaster (their answers would be answered again).
TEST(ReplyRules, AddressesAndSubjects) {
  const struct {
    const char* from;
    bool usable;
  } addresses[] = {
      {"admin@example.org", true},
      {"First.Last+tag@sub.example.org", true},
      {"a@b> NOTIFY=SUCCESS <c@d", false},  // what "<a@b> NOTIFY=SUCCESS <c@d>" leaves
      {"a@b>", false},
      {"<a@b", false},
      {"a@b\rRCPT TO:<c@d>", false},
      {"a@b\n", false},
      {"a\x01@b", false},
      {"a@b\x7f", false},
      {"a@b c", false},
      {"a@b\t", false},
      {"a@b,c@d", false},
      {"", false},
      {"MAILER-DAEMON@example.org", false},
      {"mailer-daemon", false},
      {"PostMaster@example.org", false},
      {"postmaster.team@example.org", true},
      {"x-mailer-daemon@example.org", true},
  };
  // The streamed address names the failing row. The nullptr check below shows that a missing
  // sender counts as unusable.
  for (const auto& row : addresses)
    EXPECT_EQ(replyAddressUsable(row.from), row.usable) << row.from;
  EXPECT_FALSE(replyAddressUsable(nullptr));

  // The extra 8 bytes leave room for "Re: " ahead of a full-length subject. The expectation shows
  // that CR, LF, tab and DEL each become one space, so "\r\n" turns into two spaces.
  char subject[kMailHeaderText + 8];
  replySubject("cmd: help\r\nBcc: x@y\tz\x7f", subject, sizeof subject);
  EXPECT_STREQ(subject, "Re: cmd: help  Bcc: x@y z ");
  // A subject one below kMailHeaderText comes through whole after "Re: ", so nothing is cut at
  // that length.
  const std::string longest(kMailHeaderText - 1, 's');
  replySubject(longest.c_str(), subject, sizeof subject);
  EXPECT_EQ(std::string(subject), "Re: " + longest);
}

// The TAN goes only where every recipient is a configured one.
TEST(ReplyRules, TanOnlyForConfiguredRecipients) {
  // A plain TEST has no fixture, so it builds its own parameter root.
  TempRoot root;
  kvdtest::buildForModel(paramTable(), root, "dyr-6004");
  const struct {
    const char* mailto1;
    const char* mailto2;
    std::vector<const char*> recipients;
    bool shown;
  } cases[] = {
      {"admin@example.org", "", {"admin@example.org"}, true},
      {"admin@example.org", "", {"ADMIN@Example.ORG"}, true},
      {"", "ops@example.org", {"ops@example.org"}, true},
      {"admin@example.org", "ops@example.org", {"admin@example.org", "ops@example.org"}, true},
      {"admin@example.org", "ops@example.org", {"admin@example.org", "eve@example.org"}, false},
      {"admin@example.org", "", {"eve@example.org"}, false},
      {"admin@example.org", "", {"admin@example.org.evil"}, false},
      {"", "", {""}, false},  // no configured address: no TAN leaves the device
      {"admin@example.org", "", {}, false},
  };
  for (const auto& row : cases) {
    setParam("mailto_1", row.mailto1);
    setParam("mailto_2", row.mailto2);
    std::vector<const char*> list = row.recipients;
    list.push_back(nullptr);
    EXPECT_EQ(tanMayGoTo(list.data()), row.shown)
        << row.mailto1 << " / " << row.mailto2 << " -> "
        << (row.recipients.empty() ? "none" : row.recipients[0]);
  }
}

// Notification mails go to mailto_1 and mailto_2 alone: their banner carries the TAN.
TEST(ReplyRules, EventMailsCarryTheTan) {
  // noti_stat_1 switches on status mails for mailto_1, so composeEventMail builds exactly one
  // mail.
  TempRoot root;
  kvdtest::buildForModel(paramTable(), root, "dyr-6004");
  setParam("mailto_1", kAdmin);
  setParam("noti_stat_1", "on");
  newTan(nullptr);
  EventMail mail;
  ASSERT_EQ(composeEventMail(kEventStatusMail, mail), 1);
  // The body is copied before release, because release frees the data the string would otherwise
  // read.
  const std::string body(mail.body.data, static_cast<size_t>(mail.body.length));
  mail.body.release();
  EXPECT_NE(body.find("\tTAN              = " + currentTan() + "\r\n"), std::string::npos)
      << body;
}

// reply() itself: the address it refuses never reaches the server, automatic mails get
// nothing, and what it sends is marked as an automatic answer.
TEST_F(CommandMailTest, ReplyGoesOnlyToOneUsableAddress) {
  // Unusable address, empty sender and an auto-submitted mail each make reply return 0 and send
  // nothing, as checked against the empty sink. The fourth receive has a CR in its subject, and
  // the mail is expected to arrive with that CR turned into a space rather than starting a header.
  withClient([&](ReceivedClient& client) {
    ByteBuffer body;
    // The buffer is reserved before appendf writes into it.
    body.reserve(64);
    body.appendf("answer\r\n");
    client.receive(kMailCmdUnknown, "a@b> NOTIFY=SUCCESS <c@d", "cmd: help");
    EXPECT_EQ(client.reply(body), 0);
    client.receive(kMailCmdUnknown, "", "cmd: help");
    EXPECT_EQ(client.reply(body), 0);
    client.receive(kMailCmdUnknown, "someone@example.org", "cmd: help", true);
    EXPECT_EQ(client.reply(body), 0);
    EXPECT_TRUE(sink_.mails().empty());

    client.receive(kMailCmdUnknown, "someone@example.org", "cmd: help\rX-Evil: 1");
    EXPECT_EQ(client.reply(body), 1);
    body.release();
  });
  const std::vector<SmtpSink::Mail> mails = sink_.mails();
  ASSERT_EQ(mails.size(), 1u);
  // The sink keeps the RCPT TO argument as sent, so the expected recipient has angle brackets.
  EXPECT_EQ(mails[0].recipients, std::vector<std::string>{"<someone@example.org>"});
  EXPECT_EQ(headerOf(mails[0], "Subject"), "Re: cmd: help X-Evil: 1");
  EXPECT_EQ(headerOf(mails[0], "Auto-Submitted"), "auto-replied");
  EXPECT_EQ(headerOf(mails[0], "X-Evil"), "");
  EXPECT_EQ(bodyOf(mails[0]), "answer\r\n\r\n\r\n");  // the end of data adds its empty line
}

// Every command code that answers, with its title and whether the TAN is in it; the ones that
// must stay unanswered; and the counters.
TEST_F(CommandMailTest, DispatchByCommandCode) {
  // With a limit of 4, the rows show it works in whole KB: 4*1024+1023 bytes is 4 KB after integer
  // division and is handled, while 5*1024 is 5 KB and is rejected.
  setParam("pop3_limit", "4");
  const std::string tan = currentTan();
  // title nullptr means no mail may reach the sink; rejected chooses which of the two counters
  // must grow by exactly one.
  const struct {
    int command;
    const char* from;
    const char* subject;
    int32_t size;
    bool result;
    const char* title;  // nullptr: no answer
    bool rejected;
  } cases[] = {
      {kMailCmdGetStatus, kAdmin, "cmd: get status", 900, true, "get status", false},
      {kMailCmdGetStatus, "other@example.org", "cmd: get status", 900, true, "get status", false},
      {kMailCmdGetServicePage, "Admin@Example.org", "cmd: get servicepage", 900, true,
       "FullStatus", false},
      {kMailCmdGetParameters, kAdmin, "cmd: get parameters", 900, true, "Parmeter list", false},
      {kMailCmdUnknown, kAdmin, "cmd: help", 900, true, "Help info", false},
      {kMailCmdUnknown, "other@example.org", "CMD: HELP", 900, true, "Help info", false},
      {kMailCmdUnknown, kAdmin, "cmd:get status", 900, true, "Received unknown command", true},
      {kMailCmdPrint, kAdmin, "cmd: print", 900, true, "Received unknown command", true},
      {kMailCmdErase, kAdmin, "cmd: erase all", 900, true, "Received unknown command", true},
      {kMailCmdReply, kAdmin, "Re: cmd: help", 900, false, nullptr, true},
      // 5 KB is above pop3_limit: rejected before anything is read or answered.
      {kMailCmdGetStatus, kAdmin, "cmd: get status", 5 * 1024, false, nullptr, true},
      {kMailCmdUnknown, kAdmin, "cmd: help", 5 * 1024 + 1023, false, nullptr, true},
      {kMailCmdGetStatus, kAdmin, "cmd: get status", 4 * 1024 + 1023, true, "get status", false},
  };
  // The counters are global and never reset here, so each row compares differences from values
  // read just before it.
  withClient([&](ReceivedClient& client) {
    for (const auto& row : cases) {
      SCOPED_TRACE(std::string(row.subject) + " size " + std::to_string(row.size));
      const size_t before = sink_.mails().size();
      const int done = notifyCounters.commandsDone.load();
      const int rejected = notifyCounters.commandsRejected.load();
      client.receive(row.command, row.from, row.subject);
      // The size in the list entry is what the pop3_limit check sees; the mail itself is never
      // read.
      EXPECT_EQ(handleCommandMail(client, MailListEntry{1, row.size}), row.result);
      EXPECT_EQ(notifyCounters.commandsDone.load() - done, row.rejected ? 0 : 1);
      EXPECT_EQ(notifyCounters.commandsRejected.load() - rejected, row.rejected ? 1 : 0);
      const std::vector<SmtpSink::Mail> mails = sink_.mails();
      if (!row.title) {
        EXPECT_EQ(mails.size(), before);
        continue;
      }
      ASSERT_EQ(mails.size(), before + 1);
      const SmtpSink::Mail& mail = mails.back();
      EXPECT_EQ(mail.recipients, std::vector<std::string>{"<" + std::string(row.from) + ">"});
      EXPECT_EQ(headerOf(mail, "Subject"), "Re: " + std::string(row.subject));
      const std::string body = bodyOf(mail);
      char titleLine[80];
      // Rebuilds the banner's title line exactly: the title left-justified in 58 columns between
      // "##   " and "  ##".
      snprintf(titleLine, sizeof titleLine, "##   %-58s  ##\r\n", row.title);
      EXPECT_NE(body.find(titleLine), std::string::npos) << body;
      const bool configured = strcasecmp(row.from, kAdmin) == 0;
      EXPECT_NE(body.find("\tTAN              = " + (configured ? tan : "-") + "\r\n"),
                std::string::npos)
          << body;
      if (!configured) {
        EXPECT_EQ(body.find(tan), std::string::npos);
      }
    }
  });
}

// The help text as it stands, after the banner.
TEST_F(CommandMailTest, HelpTextVerbatim) {
  withClient([&](ReceivedClient& client) {
    client.receive(kMailCmdUnknown, kAdmin, "cmd: help");
    EXPECT_TRUE(handleCommandMail(client, MailListEntry{1, 100}));
  });
  const std::vector<SmtpSink::Mail> mails = sink_.mails();
  ASSERT_EQ(mails.size(), 1u);
  const std::string body = bodyOf(mails[0]);
  // The product name comes from productInfo, so the expected text follows whatever model the
  // fixture built.
  const std::string product = productInfo().product_name;
  const std::string expected =
      "\r\n"
      " The command in the subject line seems to contain a syntax error.\r\n"
      " Please check the syntax\r\n"
      "\r\n"
      "\r\n"
      " Syntax   : cmd: <command> <comment>\r\n"
      "\r\n"
      " <command>:\r\n"
      "            \"help\"              sends this help page\r\n"
      "            \"get status\"        sends status information and parameters\r\n"
      "            \"get parameters\"    sends a list of parameters\r\n"
      "\r\n"
      "            \"update dyr\"        updates attached software or firmware files\r\n"
      "            \"set parameters\"    sets parameters on the device\r\n"
      "                                  Email body has to contain the parameter in syntax:\r\n"
      "                                  \"<parameter> = <value>\"\r\n"
      "\r\n"
      " ! Important for \"set\" and \"update\":\r\n"
      " !         - forbidden if Control Center access is restricted\r\n"
      " !         - the valid TAN has to be the first tuple in the mail body\r\n"
      " !         - there should be at least one space between every item!\r\n"
      "\r\n"
      "\r\n"
      " Note:\r\n"
      "         - It is not recommended to use your personal email account\r\n"
      "           since the " + product + " server will delete your emails on the\r\n"
      "           server without any comment!\r\n"
      "         - Base64 encoding is highly recommended for the update of files.\r\n"
      "\r\n"
      "  Please take care to send pure ASCII mails to the " + product + " server.\r\n"
      "\r\n";
  // tanLine includes the empty line after it, so the text that follows is the help text alone.
  const std::string tanLine = "\tTAN              = " + currentTan() + "\r\n\r\n";
  const size_t at = body.find(tanLine);
  ASSERT_NE(at, std::string::npos) << body;
  // The sink keeps the mail as sent: the client ends the data with an empty line of its own.
  EXPECT_EQ(body.substr(at + tanLine.size()), expected + "\r\n\r\n");
}

}  // namespace
