// Command mails as the client receives them, from a POP3 mailbox server on loopback: the subject
// table, the headers, the parameter lines and the attached update file.
#include <gtest/gtest.h>
#include <poll.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "mail/mailclient.h"
#include "mail/mailparse.h"
#include "params/table.h"
#include "runtime/base64.h"
#include "runtime/random.h"
#include "tests/support/loopback.h"
#include "tests/support/param_testing.h"
#include "tests/support/task_helpers.h"

namespace {

using kvdtest::setParam;
using kvdtest::TempRoot;

// ---------------------------------------------------------------------------------------------
// A POP3 server holding a mailbox: it answers USER, PASS, STAT, LIST, TOP, RETR, DELE and QUIT
// as a real one does (lines in CR LF, dot-stuffed, the listed size that of the un-stuffed mail)
// and records the numbers deleted and any command it did not expect.
class MailboxServer {
 public:
  // Each mail is turned into its CR LF form first, so STAT and LIST report those sizes. The
  // listener is open and its port is stored before the thread starts, so port() is usable as soon
  // as construction returns. The thread serves exactly one session.
  explicit MailboxServer(std::vector<std::string> mails) {
    for (const std::string& mail : mails) mails_.push_back(crlf(mail));
    listener_ = looptest::listenLoopback(&port_);
    thread_ = std::thread([this] { serve(); });
  }
  // Joining comes first, so the listener is closed only after serve has returned. That can take up
  // to the 20 s that serve waits for a connection when no client comes.
  ~MailboxServer() {
    if (thread_.joinable()) thread_.join();
    close(listener_);
  }
  int port() const { return port_; }
  // Waits for the session's end; the numbers deleted, in order.
  const std::vector<int>& deleted() {
    // The join makes sure the serving thread has stopped appending before the vector is handed
    // out. Each DELE is recorded, so a number deleted twice appears twice.
    if (thread_.joinable()) thread_.join();
    return deleted_;
  }
  // The first command that was out of order or unknown ("" when none).
  const std::string& unexpected() {
    // Calling deleted() joins the session first, so unexpected_ is no longer being written when it
    // is read.
    deleted();
    return unexpected_;
  }

 private:
  // Puts a CR before every LF that lacks one and makes sure the text ends in CR LF. For example,
  // "a\nb" becomes "a\r\nb\r\n" (6 bytes), and text that already has CR LF is left as it is.
  static std::string crlf(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
      out += text[i];
    }
    // The stuffed splitter finds each line by its CR LF, so the last line needs one as well.
    if (out.size() < 2 || out.compare(out.size() - 2, 2, "\r\n") != 0) out += "\r\n";
    return out;
  }
  // The mail (its head only with headOnly) as the server sends it, ending in ".".
  static std::string stuffed(const std::string& mail, bool headOnly) {
    std::string out;
    size_t at = 0;
    while (at < mail.size()) {
      size_t end = mail.find("\r\n", at);
      const std::string line = mail.substr(at, end - at);
      if (!line.empty() && line[0] == '.') out += '.';
      out += line + "\r\n";
      at = end + 2;
      // The break comes after the blank line has been appended, so the head keeps its separator
      // before the terminator.
      if (headOnly && line.empty()) break;
    }
    return out + ".\r\n";
  }
  // Size of each piece a RETR reply is sent in.
  static constexpr size_t kPiece = 4096;
  // Waits (bounded) until the client has read everything sent so far: the client's end of the
  // connection is a descriptor of this process, found by its addresses.
  void waitUntilTaken() {
    if (clientEnd_ < 0) {
      sockaddr_in local{}, peer{};
      socklen_t length = sizeof local;
      getsockname(client_, reinterpret_cast<sockaddr*>(&local), &length);
      length = sizeof peer;
      getpeername(client_, reinterpret_cast<sockaddr*>(&peer), &length);
      // client_ itself is skipped, because it is the server's own end and its local address can
      // match as well.
      for (int fd = 0; fd < 4096 && clientEnd_ < 0; ++fd) {
        sockaddr_in theirs{};
        length = sizeof theirs;
        if (fd != client_ && getsockname(fd, reinterpret_cast<sockaddr*>(&theirs), &length) == 0 &&
            theirs.sin_family == AF_INET && theirs.sin_port == peer.sin_port &&
            theirs.sin_addr.s_addr == peer.sin_addr.s_addr) {
          sockaddr_in theirPeer{};
          length = sizeof theirPeer;
          if (getpeername(fd, reinterpret_cast<sockaddr*>(&theirPeer), &length) == 0 &&
              theirPeer.sin_port == local.sin_port)
            clientEnd_ = fd;
        }
      }
    }
    int unread = 1;
    for (int waited = 0; waited < 10000 && clientEnd_ >= 0; ++waited) {
      // Zero unread bytes means the client has taken every piece sent so far.
      if (ioctl(clientEnd_, FIONREAD, &unread) != 0 || unread == 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // MSG_NOSIGNAL makes a send to a closed client fail instead of raising SIGPIPE. The result is
  // not checked.
  void reply(const std::string& text) { send(client_, text.data(), text.size(), MSG_NOSIGNAL); }
  // The mail a command names, or nullptr.
  const std::string* mailOf(const std::string& line, size_t skip) {
    // The number is read after the command word. "RETR 2" with skip 5 gives 2, the mail at index
    // 1. A missing or non-numeric argument gives 0 from atoi and so nullptr, like any number above
    // the mailbox size.
    const int number = atoi(line.c_str() + skip);
    if (number < 1 || number > static_cast<int>(mails_.size())) return nullptr;
    return &mails_[static_cast<size_t>(number - 1)];
  }
  // Waits up to 20 s for one connection and returns without accepting if none comes, which leaves
  // deleted() empty. It then answers CR LF lines until QUIT or until reading fails, and closes the
  // connection.
  void serve() {
    pollfd ready{listener_, POLLIN, 0};
    if (poll(&ready, 1, 20000) <= 0) return;
    client_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    reply("+OK ready\r\n");
    std::string line;
    while (looptest::readCrlfLine(client_, buffer_, line)) {
      // Any user name and password are accepted.
      if (line.rfind("USER ", 0) == 0 || line.rfind("PASS ", 0) == 0) {
        reply("+OK\r\n");
      } else if (line == "STAT") {
        // The total is that of the CR LF mails without dot stuffing, as a real server reports it.
        size_t total = 0;
        for (const std::string& mail : mails_) total += mail.size();
        reply("+OK " + std::to_string(mails_.size()) + " " + std::to_string(total) + "\r\n");
      } else if (line == "LIST") {
        std::string text = "+OK\r\n";
        for (size_t i = 0; i < mails_.size(); ++i)
          text += std::to_string(i + 1) + " " + std::to_string(mails_[i].size()) + "\r\n";
        reply(text + ".\r\n");
      } else if (line.rfind("TOP ", 0) == 0 && mailOf(line, 4) && line.size() > 6 &&
                 line.compare(line.size() - 2, 2, " 0") == 0) {
        // Only the "TOP n 0" form gets here, for example "TOP 3 0", which is longer than 6
        // characters and ends in " 0". Any other TOP is recorded as unexpected.
        reply("+OK\r\n" + stuffed(*mailOf(line, 4), true));
      } else if (line.rfind("RETR ", 0) == 0 && mailOf(line, 5)) {
        // In pieces, each once the client has taken the one before, as a network delivers a
        // large mail: the client counts them against the mail's size while it reads.
        const std::string text = "+OK\r\n" + stuffed(*mailOf(line, 5), false);
        // The first piece goes at once. Each later piece waits until the client has drained the
        // ones before it, so the client sees the reply arrive over several reads.
        for (size_t at = 0; at < text.size(); at += kPiece) {
          if (at > 0) waitUntilTaken();
          reply(text.substr(at, kPiece));
        }
      } else if (line.rfind("DELE ", 0) == 0 && mailOf(line, 5)) {
        // The same number mailOf accepted is recorded.
        deleted_.push_back(atoi(line.c_str() + 5));
        reply("+OK\r\n");
      } else if (line == "QUIT") {
        reply("+OK bye\r\n");
        break;
      } else {
        // Only the first unexpected line is kept; later ones still get "-ERR".
        if (unexpected_.empty()) unexpected_ = line;
        reply("-ERR\r\n");
      }
    }
    // The connection is closed on QUIT as well as when the client hangs up.
    close(client_);
  }

  // The mails in CR LF form; LIST and STAT sizes and the RETR text come from these.
  std::vector<std::string> mails_;
  int listener_ = -1;
  int client_ = -1;
  int clientEnd_ = -1;  // the client's end of the connection, once looked up
  int port_ = 0;
  // Kept across readCrlfLine calls for the whole session.
  std::string buffer_;
  // Filled by the serving thread and read only after the join in deleted().
  std::vector<int> deleted_;
  std::string unexpected_;
  std::thread thread_;
};

// What the client made of one mail.
struct Received {
  // Copied from parsed() before retrieve is called for the body.
  MailParseState headers;
  int bodyResult = -100;       // setParameters or extractAttachment; -100 when not called
  std::string attachment;      // the bytes of the attachment's file
  std::string tanAfter;        // the TAN once the mail was handled
};

// Handles set-parameters and update mails as the dispatch does, with the TAN current then.
class ReceivingClient : public MailClient {
 public:
  using MailClient::MailClient;
  // Adds one Received on every call and always returns 1. Only set-parameters and update mails are
  // retrieved, and their body is handled only when retrieve returns 1. Any other command keeps
  // bodyResult at -100 and an empty attachment.
  int processMail(const MailListEntry& entry) override {
    Received got;
    got.headers = parsed();
    const int command = parsed().command;
    if ((command == kMailCmdSetParameters || command == kMailCmdUpdate) && retrieve(entry) == 1) {
      if (command == kMailCmdSetParameters) {
        got.bodyResult = setParameters(currentTan());
      } else {
        const int fd = extractAttachment(currentTan());
        // Failure codes are kept as they are; any open descriptor counts as success, 0.
        got.bodyResult = fd < 0 ? fd : 0;
        if (fd >= 0) {
          char chunk[4096];
          // The file is read to its end and then closed. AttachmentRefusals compares descriptor
          // counts before and after a poll.
          for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;)
            got.attachment.append(chunk, static_cast<size_t>(n));
          close(fd);
        }
      }
    }
    // Read after handling, so a test sees whether the TAN was spent by comparing this with the TAN
    // from before the poll.
    got.tanAfter = currentTan();
    received.push_back(got);
    return 1;
  }
  // One entry per processMail call, in the order the mails were handled.
  std::vector<Received> received;
};

// Each test gets its own temporary root and a parameter table for model "dyr-6004". POP3 is
// switched on and pointed at loopback with fixed credentials, and a new TAN is made. poll sets the
// port for each server.
class MailReceiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Ignoring SIGPIPE means a client write to a closed socket returns an error instead of ending
    // the test process.
    signal(SIGPIPE, SIG_IGN);
    // No task from an earlier test may still be running when the table is rebuilt.
    ASSERT_TRUE(waitForNoTasks());
    kvdtest::buildForModel(paramTable(), root_, "dyr-6004");
    setParam("pop3", "on");
    setParam("pop3_srv", "127.0.0.1");
    setParam("pop3_usr", "box");
    setParam("pop3_pwd", "secret");
    // extractAttachment writes the update file under this directory.
    std::filesystem::create_directories(root_("/tmp"));  // the update file's directory
    newTan(nullptr);
  }
  // The session task started by poll must have ended by the end of each test.
  void TearDown() override { EXPECT_TRUE(waitForNoTasks()); }

  // One poll of a mailbox holding mails; checks that every mail was deleted with its commands in
  // order, and returns what the client made of each.
  std::vector<Received> poll(const std::vector<std::string>& mails, int* applyBits = nullptr) {
    MailboxServer server(mails);
    setParam("pop3_port", std::to_string(server.port()).c_str());
    std::vector<Received> received;
    int result = -1;
    runInTask([&](FunctionTask& self) {
      ReceivingClient client(&self);
      result = client.pop3Session();
      received = client.received;
      // Apply bits are taken only when the caller asks for them.
      if (applyBits) *applyBits = client.takeApplyBits();
    });
    std::vector<int> all;
    // For three mails the expected deletions are {1, 2, 3}, meaning every mail in mailbox order.
    for (size_t i = 1; i <= mails.size(); ++i) all.push_back(static_cast<int>(i));
    EXPECT_EQ(server.deleted(), all);
    EXPECT_EQ(server.unexpected(), "");
    // pop3Session is expected to return 1 even when mails were refused.
    EXPECT_EQ(result, 1);
    return received;
  }
  TempRoot root_;
};

// The blank line after the headers ends the head, so each headers argument must end in "\n". A
// From given in headers comes after the default one.
std::string mailWith(const std::string& headers, const std::string& body) {
  return "From: <admin@example.org>\nDate: Mon, 14 Dec 2026 03:00:00 +0000\n" + headers + "\n" +
         body;
}

// ---------------------------------------------------------------------------------------------
// The subject

TEST(SubjectCommand, Table) {
  struct Case {
    const char* subject;
    int command;
  };
  // A command needs "cmd:" followed by a blank and a keyword that is all lower or all upper case.
  // A leading "re:", in any case, makes a reply whatever follows.
  const Case cases[] = {
      {"cmd: get status", kMailCmdGetStatus},
      {"CMD: GET STATUS", kMailCmdGetStatus},
      {"  cmd:\tget status and some comment", kMailCmdGetStatus},
      {"cmd: ack get ack status", kMailCmdGetStatus},
      {"cmd: get/status", kMailCmdGetStatus},
      {"cmd: get servicepage", kMailCmdGetServicePage},
      {"cmd: get parameters", kMailCmdGetParameters},
      {"cmd: set parameters", kMailCmdSetParameters},
      {"cmd: set status", kMailCmdUnknown},
      {"cmd: update dyr", kMailCmdUpdate},
      {"cmd: update", kMailCmdUnknown},
      {"cmd: update firmware", kMailCmdUnknown},
      {"cmd: get hidden", kMailCmdGetHidden},
      {"cmd: get filelist", kMailCmdGetFileList},
      {"cmd: get jobhistory", kMailCmdGetJobHistory},
      {"cmd: get pagecounter", kMailCmdGetPageCounter},
      {"cmd: print", kMailCmdPrint},
      {"cmd: print attachment", kMailCmdPrintAttachment},
      {"cmd: printa", kMailCmdPrintAttachment},
      {"cmd: erase everything", kMailCmdErase},
      {"cmd: clean mailqueue", kMailCmdCleanMailQueue},
      {"cmd: clean", kMailCmdUnknown},
      {"cmd: help", kMailCmdUnknown},
      {"cmd:get status", kMailCmdUnknown},  // no blank after "cmd:"
      {"cmd: Get Status", kMailCmdUnknown},  // neither lower nor upper case
      {"get status", kMailCmdUnknown},
      {"ack cmd: get status", kMailCmdUnknown},
      {"cmd: getstatus", kMailCmdUnknown},
      {"cmd:", kMailCmdUnknown},
      {"", kMailCmdUnknown},
      {"re: cmd: get status", kMailCmdReply},
      {"RE: cmd: get status", kMailCmdReply},
      {"Re: cmd: help", kMailCmdReply},  // this device's own replies
      {"cmd: re: get status", kMailCmdUnknown},
  };
  // The subject is printed with any mismatch.
  for (const Case& c : cases) EXPECT_EQ(parseSubjectCommand(c.subject), c.command) << c.subject;
}

// ---------------------------------------------------------------------------------------------
// The headers

TEST_F(MailReceiveTest, HeadersFromTopOfEachMail) {
  // 128 characters is one of the boundaries expected to be skipped as too long.
  const std::string longBoundary(128, 'b');
  struct Case {
    const char* name;
    std::string headers;
    const char* from;
    const char* subject;
    int command;
    int type;
    int encoding;
    bool autoSubmitted;
    // The expected boundary stack from level 0 upward; empty when none is pushed.
    std::vector<std::string> boundaries;
  };
  const std::vector<Case> cases = {
      {"display name", "From: Admin <admin@example.org>\nSubject: cmd: get status\n",
       "admin@example.org", "cmd: get status", kMailCmdGetStatus, kMailTypeNone,
       kMailEncodingNone, false, {}},
      {"bare address, names in any case",
       "FROM: admin@example.org\nsubject: cmd: set parameters\n"
       "content-transfer-encoding: Quoted-Printable\nCONTENT-TYPE: Text/Plain\n",
       "admin@example.org", "cmd: set parameters", kMailCmdSetParameters, kMailTypeText,
       kMailEncodingQuotedPrintable, false, {}},
      {"first '<' to last '>'", "From: <a@b> NOTIFY=SUCCESS <c@d>\nSubject: cmd: help\n",
       "a@b> NOTIFY=SUCCESS <c@d", "cmd: help", kMailCmdUnknown, kMailTypeNone,
       kMailEncodingNone, false, {}},
      {"over-long address", "From: <" + std::string(130, 'x') + "@x>\n", "", "",
       kMailCmdUnknown, kMailTypeNone, kMailEncodingNone, false, {}},
      {"auto-submitted", "Auto-Submitted: auto-replied\nSubject: Re: cmd: help\n",
       "admin@example.org", "Re: cmd: help", kMailCmdReply, kMailTypeNone, kMailEncodingNone,
       true, {}},
      {"auto-submitted no", "auto-submitted: No\n", "admin@example.org", "", kMailCmdUnknown,
       kMailTypeNone, kMailEncodingNone, false, {}},
      {"boundary on the next line",
       "Content-Type: multipart/mixed;\n\tboundary=\"==outer==\"\nSubject: cmd: update dyr\n",
       "admin@example.org", "cmd: update dyr", kMailCmdUpdate, kMailTypeMultipart,
       kMailEncodingNone, false, {"==outer=="}},
      {"unquoted, after another parameter",
       "Content-Type: multipart/alternative; charset=us-ascii; boundary=abc;x=y\n",
       "admin@example.org", "", kMailCmdUnknown, kMailTypeMultipart, kMailEncodingNone, false,
       {"abc"}},
      {"too short, too long, then a fourth level",
       "Content-Type: multipart/mixed; boundary=a\n"
       "Content-Type: multipart/mixed; boundary=" + longBoundary + "\n"
       "Content-Type: multipart/mixed; boundary=one\n"
       "Content-Type: multipart/mixed; boundary=two\n"
       "Content-Type: multipart/mixed; boundary=\"three\"\n"
       "Content-Type: multipart/mixed; boundary=four\n",
       "admin@example.org", "", kMailCmdUnknown, kMailTypeMultipart, kMailEncodingNone, false,
       {"one", "two", "three"}},
      {"multipart without boundary", "Content-Type: multipart/mixed\nSubject: cmd: help\n",
       "admin@example.org", "cmd: help", kMailCmdUnknown, kMailTypeMultipart, kMailEncodingNone,
       false, {}},
      {"boundary of a text type is not pushed", "Content-Type: text/plain; boundary=xyz\n",
       "admin@example.org", "", kMailCmdUnknown, kMailTypeText, kMailEncodingNone, false, {}},
  };
  std::vector<std::string> mails;
  // The body has a line starting with '.', so bodies that are retrieved also go through dot
  // stuffing.
  for (const Case& c : cases) {
    // A From of the case replaces the default one (the last From counts).
    mails.push_back("From: <admin@example.org>\n" + c.headers + "\nbody line\n.starts with a dot\n");
  }
  // One session handles all cases; got[i] belongs to cases[i] because mails are handled in mailbox
  // order.
  const std::vector<Received> got = poll(mails);
  ASSERT_EQ(got.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const MailParseState& h = got[i].headers;
    SCOPED_TRACE(c.name);
    EXPECT_STREQ(h.from, c.from);
    EXPECT_STREQ(h.subject, c.subject);
    EXPECT_EQ(h.command, c.command);
    EXPECT_EQ(h.contentType, c.type);
    EXPECT_EQ(h.encoding, c.encoding);
    EXPECT_EQ(h.autoSubmitted, c.autoSubmitted);
    // boundaryDepth is one less than the number of levels, so -1 means none. ASSERT stops before
    // boundaries is indexed past what was pushed.
    ASSERT_EQ(h.boundaryDepth + 1, static_cast<int>(c.boundaries.size()));
    for (size_t level = 0; level < c.boundaries.size(); ++level)
      EXPECT_STREQ(h.boundaries[level], c.boundaries[level].c_str());
  }
}

TEST_F(MailReceiveTest, LongHeaderTextsAreCutAtTheirBound) {
  // The subject is 316 characters. It is expected to be cut to kMailHeaderText - 1 characters, and
  // the command is still found from its start.
  const std::string subject = "cmd: get status " + std::string(300, 'c');
  const std::vector<Received> got = poll({mailWith("Subject: " + subject + "\n", "")});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(std::string(got[0].headers.subject), subject.substr(0, kMailHeaderText - 1));
  EXPECT_EQ(got[0].headers.command, kMailCmdGetStatus);
}

// ---------------------------------------------------------------------------------------------
// Set parameters

TEST_F(MailReceiveTest, SetParametersNeedsTheTanFirstAndSpendsIt) {
  const std::string tan = currentTan();
  const std::string good = mailWith("Subject: cmd: set parameters\n",
                                    "tan = " + tan + "\nsys_name = Lab  Server 2  \t\n");
  int bits = 0;
  std::vector<Received> got = poll({good}, &bits);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].bodyResult, 1);
  EXPECT_EQ(paramTable().textOf("sys_name"), "Lab  Server 2");
  // A different TAN after the poll shows the one in the mail was spent.
  EXPECT_NE(got[0].tanAfter, tan);
  EXPECT_NE(bits, 0);

  struct Case {
    const char* name;
    std::string body;
  };
  // The refused mails use the TAN made by the first poll, apart from the replayed one.
  const std::string fresh = currentTan();
  const std::vector<Case> refused = {
      {"the same mail again", "tan = " + tan + "\nsys_name = Replayed\n"},
      {"a wrong TAN", "tan = " + fresh.substr(0, 15) + "X\nsys_name = Wrong\n"},
      {"a shorter TAN", "tan = " + fresh.substr(0, 8) + "\nsys_name = Short\n"},
      {"the parameter before the TAN", "sys_name = Early\ntan = " + fresh + "\n"},
      {"the TAN after the end", "-- \ntan = " + fresh + "\nsys_name = Late\n"},
  };
  std::vector<std::string> mails;
  for (const Case& c : refused) mails.push_back(mailWith("Subject: cmd: set parameters\n", c.body));
  got = poll(mails, &bits);
  ASSERT_EQ(got.size(), refused.size());
  // setParameters returns 1 even when it sets nothing; the refusals show only in the unchanged
  // parameter and the zero apply bits.
  for (size_t i = 0; i < refused.size(); ++i) EXPECT_EQ(got[i].bodyResult, 1) << refused[i].name;
  EXPECT_EQ(paramTable().textOf("sys_name"), "Lab  Server 2");
  EXPECT_EQ(bits, 0);
  // The TAN of the parameter-before-TAN mail was good: spent, though it unlocked nothing.
  EXPECT_NE(currentTan(), fresh);
}

TEST_F(MailReceiveTest, RestrictedAccessSetsNothing) {
  // With sessKeys on, a correct TAN is expected to neither set anything nor be spent.
  setParam("sessKeys", "on");
  const std::string tan = currentTan();
  const std::vector<Received> got = poll(
      {mailWith("Subject: cmd: set parameters\n", "tan = " + tan + "\nsys_name = Restricted\n")});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].bodyResult, 1);
  EXPECT_EQ(paramTable().textOf("sys_name"), "");
  EXPECT_EQ(currentTan(), tan);
}

// A multipart mail whose text part is quoted-printable: a lower-case Content-Type, an encoded
// '=' and a soft line break inside the value; lines starting with '.' before and after.
TEST_F(MailReceiveTest, QuotedPrintableTextPartAndStuffedDots) {
  // Only the text/plain part counts: the TAN in the image part is ignored. In the text part "=3D"
  // decodes to '=' and "=40" to '@', and "Mail=" plus "  Lab" joins into "Mail  Lab". The lone
  // dots after the closing boundary travel stuffed as "...", ".." and ".. ".
  const std::string tan = currentTan();
  const std::string mail = mailWith(
      "MIME-Version: 1.0\ncontent-type: Multipart/Mixed; boundary=\"=-=sep=-=\"\n"
      "Subject: cmd: set parameters\n",
      "preamble\n"
      "--=-=sep=-=\n"
      "content-type: image/png\n\n"
      "tan =3D " + tan + "\n"
      "--=-=sep=-=\n"
      "content-type: text/plain; charset=utf-8\n"
      "content-transfer-encoding: quoted-printable\n\n"
      "tan =3D " + tan + "\n"
      "sys_name =3D Mail=\n"
      "  Lab\n"
      "sys_contact =3D ops=40example.org\n"
      ".hidden line\n"
      "pop3_usr = never\n"
      "--=-=sep=-=--\n"
      "..\n.\n. \n");
  // Getting this mail's command right shows the first mail was read exactly to its terminator.
  const std::string another = mailWith("Subject: cmd: get status\n", "");
  int bits = 0;
  const std::vector<Received> got = poll({mail, another}, &bits);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].bodyResult, 1);
  EXPECT_EQ(paramTable().textOf("sys_name"), "Mail  Lab");
  EXPECT_EQ(paramTable().textOf("sys_contact"), "ops@example.org");
  EXPECT_EQ(paramTable().textOf("pop3_usr"), "box");  // after a line starting with '.'
  EXPECT_EQ(got[1].headers.command, kMailCmdGetStatus);
}

// Stuffing dots make the mail on the wire longer than its listed size: a mail of many dot lines
// is still read to its end, so that the next mail and every DELE stay in step.
TEST_F(MailReceiveTest, ManyDotLinesAreReadToTheEnd) {
  const std::string tan = currentTan();
  std::string dots;
  // 12000 lines of ".\n" are 36000 bytes in the listed size but 48000 on the wire as "..\r\n". The
  // excess is well over the size and spread over several 4096-byte pieces.
  for (int i = 0; i < 12000; ++i) dots += ".\n";
  const std::vector<Received> got =
      poll({mailWith("Subject: cmd: set parameters\n", "tan = " + tan + "\nsys_name = Dots\n" + dots),
            mailWith("Subject: cmd: get status\n", dots)});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].bodyResult, 1);
  EXPECT_EQ(paramTable().textOf("sys_name"), "Dots");
  EXPECT_EQ(got[1].headers.command, kMailCmdGetStatus);
}

TEST_F(MailReceiveTest, MultipartWithoutTextPartIsRefused) {
  const std::string tan = currentTan();
  const std::vector<Received> got = poll({mailWith(
      "Content-Type: multipart/mixed; boundary=b1\nSubject: cmd: set parameters\n",
      "--b1\nContent-Type: application/octet-stream\n\ntan = " + tan + "\nsys_name = X\n--b1--\n")});
  ASSERT_EQ(got.size(), 1u);
  // Without a text part the result is 0: nothing is set and the TAN stays.
  EXPECT_EQ(got[0].bodyResult, 0);
  EXPECT_EQ(paramTable().textOf("sys_name"), "");
  EXPECT_EQ(currentTan(), tan);
}

// ---------------------------------------------------------------------------------------------
// Update attachments

// Every byte value, and a tail that leaves a final group of two characters.
std::string packageBytes() {
  // 256 byte values plus "tail" make 260 bytes: 86 full groups of three and two left over, so the
  // base64 ends in one '='.
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  return bytes + "tail";
}

std::string base64Lines(const std::string& bytes) {
  // Twice the input size plus 16 leaves room for the 4/3 growth of base64. The string is cut to
  // the length the encoder returns.
  std::string out(bytes.size() * 2 + 16, '\0');
  const int length = base64Encode(reinterpret_cast<const unsigned char*>(bytes.data()),
                                  bytes.size(), out.data(), out.size(), 0);
  out.resize(static_cast<size_t>(length));
  return out + "\n";
}

// The text part has a line that starts with "--" but is not the boundary, before the TAN line.
std::string updateMail(const std::string& tanLine, const std::string& rest) {
  return mailWith("Content-Type: multipart/mixed; boundary=\"===============42==\"\n"
                  "Subject: cmd: update dyr\n",
                  "--===============42==\nContent-Type: text/plain\n\n"
                  "Hello\n------------- not the end\n" + tanLine + "\n" + rest);
}

// A gif part comes first, then the base64 package, then a second, unencoded octet-stream part.
// AttachmentBytesAfterTheTanWhichIsSpent expects the package bytes, so the later part does not
// replace them.
std::string attachmentPart(const std::string& bytes) {
  return "\n--===============42==\nContent-Type: image/gif\n\nR0lGODlh\n"
         "--===============42==\nContent-Type: application/octet-stream\n"
         "Content-Transfer-Encoding: base64\n\n" + base64Lines(bytes) +
         "--===============42==\nContent-Type: application/octet-stream\n\nQUFB\n"
         "--===============42==--\n";
}

TEST_F(MailReceiveTest, AttachmentBytesAfterTheTanWhichIsSpent) {
  const std::string tan = currentTan();
  // The upper-case "TAN =" with trailing blanks is accepted.
  const std::string mail = updateMail("TAN = " + tan + "   ", attachmentPart(packageBytes()));
  std::vector<Received> got = poll({mail});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].bodyResult, 0);
  EXPECT_EQ(got[0].attachment, packageBytes());
  EXPECT_NE(got[0].tanAfter, tan);
  // The same mail again fails with -2, since its TAN was spent by the first poll.
  got = poll({mail});  // replayed
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].bodyResult, -2);
}

TEST_F(MailReceiveTest, AttachmentRefusals) {
  const std::string tan = currentTan();
  const std::string part = attachmentPart("data");
  struct Case {
    const char* name;
    std::string mail;
    int result;
  };
  // -2 for a TAN that does not match, -1 for a lower-case "tan" line or a mail that is not
  // multipart, and -4 when the text part never ends. The last case has a good TAN but no closing
  // boundary.
  const std::vector<Case> cases = {
      {"wrong TAN", updateMail("TAN = " + tan.substr(1) + "x", part), -2},
      {"TAN cut short", updateMail("TAN = " + tan.substr(0, 10), part), -2},
      {"TAN with more after it", updateMail("TAN = " + tan + "x", part), -2},
      {"empty TAN", updateMail("TAN = ", part), -2},
      {"lower-case tan", updateMail("tan = " + tan, part), -1},
      {"the mail ends inside the text part", updateMail("tan = " + tan, ""), -4},
      {"not multipart", mailWith("Subject: cmd: update dyr\n", "TAN = " + tan + "\nQUFB\n"), -1},
      {"the mail ends inside the attachment",
       updateMail("TAN = " + tan, "--===============42==\nContent-Type: application/x\n\nQUFB\n"),
       -1},
  };
  std::vector<std::string> mails;
  for (const Case& c : cases) mails.push_back(c.mail);
  // Counted before the poll so that a leaked temporary file would show as a difference.
  const int descriptors = openDescriptors();
  const std::vector<Received> got = poll(mails);
  ASSERT_EQ(got.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(got[i].bodyResult, cases[i].result) << cases[i].name;
  EXPECT_EQ(openDescriptors(), descriptors);  // the temporary file of a failed one is closed
  // The last case's TAN was good: spent, though the attachment was cut.
  EXPECT_NE(currentTan(), tan);
  setParam("sessKeys", "on");
  const std::string fresh = currentTan();
  const std::vector<Received> restricted = poll({updateMail("TAN = " + fresh, part)});
  ASSERT_EQ(restricted.size(), 1u);
  // Under restricted access a good TAN gets -2 and is not spent.
  EXPECT_EQ(restricted[0].bodyResult, -2);
  EXPECT_EQ(currentTan(), fresh);
}

// ---------------------------------------------------------------------------------------------
// The decoders on their own

TEST(MailDecoders, QuotedPrintableAndBase64) {
  struct Qp {
    const char* in;
    const char* out;
    bool soft;
  };
  // Hex may be in either case. An '=' followed only by blanks, or ending the text, is a soft
  // break. Incomplete ("=4") or non-hex ("=ZZ") escapes are kept as they are, while "=41" after
  // them still decodes to 'A'.
  for (const Qp& c : {Qp{"a=3Db", "a=b", false}, Qp{"x=3d=\t ", "x=", true},
                      Qp{"=4", "=4", false}, Qp{"=ZZ=41", "=ZZA", false}, Qp{"=", "", true}}) {
    char text[64];
    // Decoding writes into its input, so the literal is first copied into a writable buffer.
    snprintf(text, sizeof text, "%s", c.in);
    bool soft = false;
    // The return value is the decoded length, checked against the expected text.
    const int length = decodeQuotedPrintable(text, static_cast<int>(strlen(text)), &soft);
    EXPECT_STREQ(text, c.out) << c.in;
    EXPECT_EQ(length, static_cast<int>(strlen(c.out))) << c.in;
    EXPECT_EQ(soft, c.soft) << c.in;
  }
  // Split anywhere, with foreign characters in between.
  Base64Decoder decoder;
  uint8_t out[64];
  int n = decodeBase64Chunk(decoder, "aGVs", 4, out);
  n += decodeBase64Chunk(decoder, "b\r\n G", 5, out + n);
  n += decodeBase64Chunk(decoder, "8=", 2, out + n);
  n += finishBase64(decoder, out + n);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n)), "hello");
}

}  // namespace
