// The mail client against scripted SMTP and POP3 servers on loopback, and its line and reply
// parsers on their own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "mail/mailclient.h"
#include "params/table.h"
#include "runtime/bytebuffer.h"
#include "tests/support/loopback.h"
#include "tests/support/param_testing.h"
#include "tests/support/task_helpers.h"

namespace {

using kvdtest::setParam;
using kvdtest::TempRoot;

// ---------------------------------------------------------------------------------------------
// A server that plays one script with one client. Steps:
//   "> text"   sends text
//   "< prefix" reads a line that must begin with prefix
//   "<."       reads the lines of a mail up to the lone "."
//   "<*"       answers "+OK" to every DELE, a head to every TOP, up to QUIT, then "+OK bye"
//              to the QUIT
//   "~ line"   sends the line again and again until the client has gone
//   "+ text"   the same without line end
//   "@"        runs the hook
// Everything the client sent is kept in the transcript.
class ScriptServer {
 public:
  explicit ScriptServer(std::vector<std::string> steps, std::function<void()> hook = {})
      : steps_(std::move(steps)), hook_(std::move(hook)) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address leaves sin_port at 0, so bind takes a free ephemeral port on loopback;
    // getsockname then reads back which one, and useServer hands it to the client through a port
    // parameter.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // A backlog of one fits the single client each script plays with; serve accepts only once.
    listen(listener_, 1);
    // The thread starts last, after the listener is bound, listening and its port recorded.
    thread_ = std::thread([this] { serve(); });
  }
  // Joining first keeps the serve thread from polling or accepting on a descriptor that is already
  // closed; the join lasts until the client closes or a 20 s poll runs out.
  ~ScriptServer() {
    if (thread_.joinable()) thread_.join();
    close(listener_);
  }
  int port() const { return port_; }
  // Waits for the script's end (the client's close) and returns what the client sent.
  const std::string& transcript() {
    if (thread_.joinable()) thread_.join();
    return received_;
  }
  // The first step that did not go as scripted ("" when all did).
  const std::string& mismatch() {
    // Goes through transcript() only for its join, so mismatch_ is final when read.
    transcript();
    return mismatch_;
  }

 private:
  // Shares buffer_ and received_ with receive(), so bytes read past one line stay in buffer_ for
  // the next call.
  bool readLine(std::string& line) {
    return looptest::readCrlfLine(client_, buffer_, line, &received_);
  }
  // Waits at most 20 s for data and returns false on timeout, on a recv error or on an orderly
  // close (count 0); each chunk goes both to the line buffer and to the transcript.
  bool receive() {
    pollfd ready{client_, POLLIN, 0};
    if (poll(&ready, 1, 20000) <= 0) return false;
    char chunk[4096];
    const ssize_t count = recv(client_, chunk, sizeof chunk, 0);
    if (count <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(count));
    received_.append(chunk, static_cast<size_t>(count));
    return true;
  }
  // True only when the whole text went out in one send; MSG_NOSIGNAL turns a write to a closed
  // peer into a -1 return instead of SIGPIPE, which is what ends the "~" and "+" loops.
  bool sendText(const std::string& text) {
    return send(client_, text.data(), text.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(text.size());
  }
  // Returns false when the step did not go as scripted. arg is the text after the two-character
  // prefix, so "< EHLO " yields "EHLO " with its space, and steps of two characters or fewer such
  // as "<." or "@" get "".
  bool step(const std::string& s) {
    const std::string arg = s.size() > 2 ? s.substr(2) : "";
    std::string line;
    if (s == "@") {
      hook_();
      return true;
    }
    // A stuffed ".." line is not equal to ".", so only the real end of DATA ends this step; if the
    // client stops first, the step fails.
    if (s == "<.") {
      while (readLine(line))
        if (line == ".") return true;
      return false;
    }
    // Any command other than TOP, DELE or QUIT fails the step, so a client that sent anything else
    // after LIST shows up as a mismatch "<*".
    if (s == "<*") {
      while (readLine(line)) {
        // The answer to TOP is a head-only message ended by a lone ".", so the client reads one
        // complete multi-line reply.
        if (line.rfind("TOP ", 0) == 0) sendText("+OK\r\nSubject: test\r\n\r\n.\r\n");
        else if (line.rfind("DELE ", 0) == 0) sendText("+OK\r\n");
        else if (line == "QUIT") return sendText("+OK bye\r\n");
        else return false;
      }
      return false;
    }
    // rfind(arg, 0) == 0 is a prefix test: "< RCPT" accepts any RCPT line, and an empty arg
    // accepts any line.
    if (s[0] == '<') return readLine(line) && line.rfind(arg, 0) == 0;
    if (s[0] == '>') return sendText(arg);
    // Both forms keep sending until send fails, that is, once the client has closed; the step then
    // reports success, so an endless reply is never counted as a mismatch.
    if (s[0] == '~' || s[0] == '+') {
      const std::string text = s[0] == '~' ? arg + "\r\n" : arg;
      while (sendText(text)) {
      }
      return true;
    }
    // A step with any other first character is a mismatch.
    return false;
  }
  // A client that never connects within 20 s leaves "no client" as the mismatch, which no test
  // expects.
  void serve() {
    pollfd ready{listener_, POLLIN, 0};
    if (poll(&ready, 1, 20000) <= 0) {
      mismatch_ = "no client";
      return;
    }
    client_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    // Steps stop at the first failure, and mismatch_ keeps that step's own text, which is what
    // SCOPED_TRACE output then shows.
    for (const std::string& s : steps_) {
      if (!step(s)) {
        mismatch_ = s;
        break;
      }
    }
    // Draining until the client closes or goes silent for 20 s puts everything sent after the
    // script, such as a stray command, into the transcript that tests search.
    while (receive()) {
    }
    close(client_);
  }

  std::vector<std::string> steps_;
  std::function<void()> hook_;
  int listener_ = -1;
  int client_ = -1;
  int port_ = 0;
  // Bytes received but not yet taken as lines.
  std::string buffer_;
  // Every byte the client sent, in order.
  std::string received_;
  // Stays empty when every step went as scripted.
  std::string mismatch_;
  std::thread thread_;
};

// Runs body with a mail client inside a task, so that its receives have an owner.
template <class Client = MailClient>
void withClient(const std::function<void(std::type_identity_t<Client>&, FunctionTask&)>& body) {
  // The client is built on the task's own stack, so it lives only while body runs; type_identity_t
  // makes the body parameter non-deduced, so Client is the default or given explicitly, as in
  // withClient<CountingClient>.
  runInTask([&](FunctionTask& self) {
    Client client(&self);
    body(client, self);
  });
}

// recipients is a nullptr-terminated array; without one, the two default addresses match the RCPT
// lines of kAcceptedMail. Returns sendMail's result, or -1 if the task never ran the body.
int sendTestMail(const char* body, const char* const* recipients = nullptr) {
  static const char* const kDefault[] = {"admin@example.org", "ops@example.org", nullptr};
  int result = -1;
  ByteBuffer buffer;
  // Reserves the body length plus one before appendf writes into the buffer.
  buffer.reserve(static_cast<int>(strlen(body)) + 1);
  buffer.appendf("%s", body);
  withClient([&](MailClient& client, FunctionTask&) {
    result = client.sendMail(recipients ? recipients : kDefault, "subject line", buffer);
  });
  // The buffer is released only after withClient has returned, once the session no longer reads
  // it.
  buffer.release();
  return result;
}

// The greeting, the EHLO, and a three-line reply whose last line starts with "250 " and so ends
// it.
const std::vector<std::string> kGreeting = {"> 220 mail.example ESMTP\r\n", "< EHLO ",
                                            "> 250-mail.example\r\n250-PIPELINING\r\n250 8BITMIME\r\n"};

// a is taken by value, so the copy is extended and returned, and script pieces chain as kGreeting
// + steps + kAcceptedMail without changing the constants.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The rest of a mail to the two default recipients that the server takes.
const std::vector<std::string> kAcceptedMail = {
    "< MAIL FROM: <dev@example.org>", "> 250 ok\r\n", "< RCPT TO:<admin@example.org>",
    "> 250 ok\r\n", "< RCPT TO:<ops@example.org>", "> 250 ok\r\n", "< DATA",
    "> 354 go ahead\r\n", "<.", "> 250 queued\r\n", "< QUIT", "> 221 bye\r\n"};

class MailClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Ignored for the whole process, so a client write to a socket the script has already closed
    // returns an error instead of killing the test binary.
    signal(SIGPIPE, SIG_IGN);
    // Requires that no task from an earlier test is still running before the parameters are
    // rebuilt.
    ASSERT_TRUE(waitForNoTasks());
    kvdtest::buildForModel(paramTable(), root_, "dyr-6004");
    // Both servers point at loopback; each test sets only the port, from its own ScriptServer,
    // through useServer.
    setParam("smtp_srv", "127.0.0.1");
    setParam("smtp_sender", "dev@example.org");
    setParam("pop3", "on");
    setParam("pop3_srv", "127.0.0.1");
    setParam("pop3_usr", "box");
    setParam("pop3_pwd", "secret");
    // mailStatus is shared by every test, so its error words are cleared here; counters such as
    // mailsSent are compared with a value read before the session instead.
    mailStatus.smtpError = 0;
    mailStatus.pop3Error = 0;
  }
  // Each test must leave no task running behind it.
  void TearDown() override { EXPECT_TRUE(waitForNoTasks()); }
  void useServer(const char* portParam, const ScriptServer& server) {
    setParam(portParam, std::to_string(server.port()).c_str());
  }
  TempRoot root_;
};

// ---------------------------------------------------------------------------------------------
// SMTP

TEST_F(MailClientTest, AcceptedMailCountsAndRaisesProgress) {
  // What follows the EHLO reply is drained: read as the reply to MAIL FROM it would refuse it.
  ScriptServer server(std::vector<std::string>{"> 220 mail.example ESMTP\r\n", "< EHLO ",
                                               "> 250-mail.example\r\n250 SIZE\r\n554 stray\r\n"} +
                      kAcceptedMail);
  useServer("smtp_port", server);
  // Read before the session because the counter carries over from earlier tests.
  const unsigned long sentBefore = mailStatus.mailsSent.load();
  EXPECT_EQ(sendTestMail("hello\r\n"), 1);
  EXPECT_EQ(server.mismatch(), "");
  EXPECT_EQ(mailStatus.mailsSent.load(), sentBefore + 1);
  EXPECT_GE(mailStatus.smtpProgress.load(), kMailWorking);
  const std::string& wire = server.transcript();
  // Two recipients give one To header folded onto a second line that starts with a space.
  EXPECT_NE(wire.find("To:admin@example.org,\r\n ops@example.org\r\n"), std::string::npos);
  EXPECT_NE(wire.find("From: dev <dev@example.org>\r\nSubject: subject line\r\nDate: "),
            std::string::npos);
  // The body "hello\r\n" is followed by two blank lines and then the lone "." that ends DATA.
  EXPECT_NE(wire.find("MIME-Version: 1.0\r\nContent-Type: text/plain;\r\n charset=utf-8\r\n\r\n"
                      "hello\r\n\r\n\r\n.\r\n"),
            std::string::npos);
}

// A body's "." lines would end DATA early and run the rest as commands: they go out stuffed
// and the server's un-stuffing gives them back unchanged.
TEST_F(MailClientTest, BodyLinesStartingWithDotAreStuffed) {
  ScriptServer server(kGreeting + kAcceptedMail);
  useServer("smtp_port", server);
  // Traced: ".first" becomes "..first", "." becomes "..", "QUIT" is left alone, and "..two"
  // becomes "...two"; only a leading dot gets one more.
  EXPECT_EQ(sendTestMail(".first\r\nmiddle\r\n.\r\nQUIT\r\n..two\r\n"), 1);
  EXPECT_EQ(server.mismatch(), "");
  EXPECT_NE(server.transcript().find("\r\n\r\n..first\r\nmiddle\r\n..\r\nQUIT\r\n...two\r\n"),
            std::string::npos);
}

// Scripts that end the session early, with what the client must not have sent.
TEST_F(MailClientTest, RefusedStepsEndTheSession) {
  // Each case ends the session at one refused reply.
  struct Case {
    const char* name;
    std::vector<std::string> steps;
    int error;            // expected error word, -1 when not checked
    const char* absent;   // text that must not be on the wire
  };
  const std::vector<Case> cases = {
      {"greeting 554", {"> 554 go away\r\n"}, -1, "EHLO"},
      {"EHLO refused", {"> 220 hi\r\n", "< EHLO", "> 502 no\r\n"}, -1, "MAIL"},
      {"MAIL FROM refused",
       kGreeting + std::vector<std::string>{"< MAIL FROM:", "> 550 no\r\n", "< QUIT", "> 221 bye\r\n"},
       kMailFromFailed, "RCPT"},
      {"second RCPT refused",
       kGreeting + std::vector<std::string>{"< MAIL FROM:", "> 250 ok\r\n", "< RCPT", "> 250 ok\r\n",
                                            "< RCPT", "> 550 unknown\r\n", "< QUIT", "> 221 bye\r\n"},
       kMailRcptFailed, "DATA"},
      {"DATA refused",
       kGreeting + std::vector<std::string>{"< MAIL FROM:", "> 250 ok\r\n", "< RCPT", "> 250 ok\r\n",
                                            "< RCPT", "> 250 ok\r\n", "< DATA", "> 451 later\r\n",
                                            "< QUIT", "> 221 bye\r\n"},
       kMailDataFailed, "Subject:"},
      {"end of data refused",
       kGreeting + std::vector<std::string>{"< MAIL FROM:", "> 250 ok\r\n", "< RCPT", "> 250 ok\r\n",
                                            "< RCPT", "> 250 ok\r\n", "< DATA", "> 354 go\r\n",
                                            "<.", "> 554 spam\r\n", "< QUIT", "> 221 bye\r\n"},
       kMailSendFailed, "RSET"},
  };
  // smtpError is cleared for each case, so an error word left by the previous case cannot satisfy
  // the check.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mailStatus.smtpError = 0;
    ScriptServer server(c.steps);
    useServer("smtp_port", server);
    // Every refusal gives result 0, and each script's remaining steps show the client either quit
    // or simply closed.
    EXPECT_EQ(sendTestMail("body\r\n"), 0);
    EXPECT_EQ(server.mismatch(), "");
    // For example, after a 554 greeting no EHLO may appear, and after a refused end of data no
    // RSET may appear.
    EXPECT_EQ(server.transcript().find(c.absent), std::string::npos);
    if (c.error >= 0) {
      EXPECT_EQ(mailStatus.smtpError.load(), c.error);
    }
  }
}

TEST_F(MailClientTest, AuthLoginSendsOneLineCredentials) {
  // 100 characters encode to more than 80, which must not be broken into two lines.
  const std::string user(100, 'u');
  // auth is on with a 100-character user, so the encoded user name is longer than 80 characters.
  setParam("smtp_auth", "on");
  setParam("smtp_usr", user.c_str());
  setParam("smtp_pwd", "pw");
  // The steps check only a prefix of the encoded user line; if it were split, its second half
  // would be read by the password step and fail the match.
  ScriptServer server(kGreeting +
                      std::vector<std::string>{"< auth login", "> 334 VXNlcm5hbWU6\r\n",
                                               "< dXV1dXV1dXV1", "> 334 UGFzc3dvcmQ6\r\n",
                                               "< cHc=", "> 235 welcome\r\n"} +
                      kAcceptedMail);
  useServer("smtp_port", server);
  EXPECT_EQ(sendTestMail("x\r\n"), 1);
  EXPECT_EQ(server.mismatch(), "");
  EXPECT_EQ(mailStatus.smtpError.load(), 0);
}

// In the first block a 535 to "auth login" still lets the mail go out (result 1) while smtpError
// keeps kMailAuthFailed.
TEST_F(MailClientTest, FailedAuthGoesOnUnauthenticated) {
  setParam("smtp_auth", "on");
  setParam("smtp_usr", "user");
  setParam("smtp_pwd", "pw");
  {
    ScriptServer server(kGreeting + std::vector<std::string>{"< auth login", "> 535 no\r\n"} +
                        kAcceptedMail);
    useServer("smtp_port", server);
    EXPECT_EQ(sendTestMail("x\r\n"), 1);
    EXPECT_EQ(server.mismatch(), "");
    EXPECT_EQ(mailStatus.smtpError.load(), kMailAuthFailed);
    // The string searched for is the encoded form of this test's user name.
    EXPECT_EQ(server.transcript().find("dXNlcg=="), std::string::npos)
        << "no user name after a refused first step";
  }
  {
    // In the second block the server then insists on authentication: the 530 to MAIL FROM ends the
    // session with result 0, and kMailFromFailed replaces the auth error word.
    ScriptServer server(kGreeting + std::vector<std::string>{"< auth login", "> 535 no\r\n",
                                                             "< MAIL FROM:", "> 530 auth first\r\n",
                                                             "< QUIT", "> 221 bye\r\n"});
    useServer("smtp_port", server);
    EXPECT_EQ(sendTestMail("x\r\n"), 0);
    EXPECT_EQ(server.mismatch(), "");
    EXPECT_EQ(mailStatus.smtpError.load(), kMailFromFailed);
  }
}

TEST_F(MailClientTest, AuthWithoutUserSendsNoAuth) {
  // auth is on and a password is set, but pop3_usr is emptied while smtp_usr keeps its built
  // value; the transcript must then hold no "auth" at all.
  setParam("smtp_auth", "on");
  setParam("pop3_usr", "");
  setParam("smtp_pwd", "pw");
  ScriptServer server(kGreeting + kAcceptedMail);
  useServer("smtp_port", server);
  EXPECT_EQ(sendTestMail("x\r\n"), 1);
  EXPECT_EQ(server.mismatch(), "");
  EXPECT_EQ(server.transcript().find("auth"), std::string::npos);
}

// The sender's local part and domain, from the first non-empty source.
TEST_F(MailClientTest, SenderAndDomainFallBacks) {
  // Case five, traced: 128 's' + "@" + 124 'm' + ".org" is a 257-character address, so the MAIL
  // FROM line is 12 + 257 + 1 = 270 characters.
  const std::string longName(128, 's');
  // A server name that does not resolve: the client connects to the POP3 server instead, and
  // the name still serves as the domain (the longest command there is, which must go whole).
  const std::string longServer = std::string(124, 'm') + ".org";
  struct Case {
    std::string sender;
    std::string smtpServer;
    std::string mailFrom;
  };
  // Traced: a sender with "@" goes as it is; a bare "device" gets "@" and smtp_srv; with smtp_srv
  // empty, pop3_srv is used instead; with an empty sender, pop3_usr "box" becomes the local part.
  const std::vector<Case> cases = {
      {"dev@example.org", "127.0.0.1", "MAIL FROM: <dev@example.org>"},
      {"device", "127.0.0.1", "MAIL FROM: <device@127.0.0.1>"},
      // Empty smtp_srv: the POP3 server is both the server and the domain.
      {"device", "", "MAIL FROM: <device@127.0.0.1>"},
      {"", "127.0.0.1", "MAIL FROM: <box@127.0.0.1>"},
      {longName, longServer, "MAIL FROM: <" + longName + "@" + longServer + ">"},
  };
  // None of the expected lines contains this address, so a case that fell back to it would not
  // match its script.
  setParam("ip_addr", "10.9.8.7");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mailFrom);
    setParam("smtp_sender", c.sender.c_str());
    setParam("smtp_srv", c.smtpServer.c_str());
    // Each script refuses the MAIL FROM with 550, so only the sender line is checked before QUIT.
    ScriptServer server(kGreeting + std::vector<std::string>{"< " + c.mailFrom,
                                                             "> 550 stop here\r\n", "< QUIT",
                                                             "> 221 bye\r\n"});
    useServer("smtp_port", server);
    EXPECT_EQ(sendTestMail("x\r\n"), 0);
    EXPECT_EQ(server.mismatch(), "");
    EXPECT_NE(server.transcript().find(c.mailFrom + "\r\n"), std::string::npos);
  }
}

// A recipient that carries a line end must not smuggle a command in.
TEST_F(MailClientTest, RecipientWithLineEndIsRefused) {
  // The script accepts MAIL FROM and then wants QUIT, so any RCPT at all is a mismatch.
  ScriptServer server(kGreeting + std::vector<std::string>{"< MAIL FROM:", "> 250 ok\r\n",
                                                           "< QUIT", "> 221 bye\r\n"});
  useServer("smtp_port", server);
  // nullptr-terminated like the defaults; the one recipient carries CRLFs and an RSET inside it.
  const char* const recipients[] = {"a@example.org>\r\nRSET\r\nRCPT TO:<b@example.org", nullptr};
  EXPECT_EQ(sendTestMail("x\r\n", recipients), 0);
  EXPECT_EQ(server.mismatch(), "");
  EXPECT_EQ(mailStatus.smtpError.load(), kMailRcptFailed);
  EXPECT_EQ(server.transcript().find("RSET"), std::string::npos);
}

// Over-long lines and endless replies end within the bounds; the tail of a long line is never
// read as a reply of its own.
TEST_F(MailClientTest, LongAndEndlessRepliesAreBounded) {
  {
    // The tail after 255 characters reads "554 ...": taken as a line, it would be the code.
    const std::string longLine = "250-" + std::string(251, 'x') + "554 tail" +
                                 std::string(737, 'y') + "\r\n250 ok\r\n";
    // The first line is "250-" plus 251 'x', 255 characters, so "554 tail" starts at character
    // 256; a result of 1 shows the reply ended at "250 ok".
    ScriptServer server(std::vector<std::string>{"> 220 hi\r\n", "< EHLO", "> " + longLine} +
                        kAcceptedMail);
    useServer("smtp_port", server);
    EXPECT_EQ(sendTestMail("x\r\n"), 1);
    EXPECT_EQ(server.mismatch(), "");
  }
  {
    // Endless "250-" continuation lines never end the EHLO reply; the client gives up without ever
    // sending MAIL.
    ScriptServer server({"> 220 hi\r\n", "< EHLO", "~ 250-" + std::string(60, 'z')});
    useServer("smtp_port", server);
    EXPECT_EQ(sendTestMail("x\r\n"), 0);
    EXPECT_EQ(server.transcript().find("MAIL"), std::string::npos);
  }
  {
    // A stream of 1000-character lines with no reply code from the start: no EHLO may follow.
    ScriptServer server({"~ " + std::string(1000, 'q')});
    useServer("smtp_port", server);
    EXPECT_EQ(sendTestMail("x\r\n"), 0);
    EXPECT_EQ(server.transcript().find("EHLO"), std::string::npos);
  }
  {
    // One line that never ends: its head reads as the greeting, the rest is no reply at all.
    ScriptServer server({"+ 220 " + std::string(1000, 'r')});
    useServer("smtp_port", server);
    EXPECT_EQ(sendTestMail("x\r\n"), 0);
    EXPECT_EQ(server.transcript().find("MAIL"), std::string::npos);
  }
}

// A network change ends the client's wait for a reply; the session goes on waiting for it.
TEST_F(MailClientTest, NetworkChangeDuringSessionDoesNotFailIt) {
  // Atomic because the client task writes it and the server thread reads it in the hook.
  std::atomic<FunctionTask*> clientTask{nullptr};
  auto hook = [&] {
    FunctionTask* task = clientTask.load();
    // handled() is read before the post so the wait below sees only this message.
    const int before = task->handled();
    TaskMessage message{0, kMsgNetChanged, 0, 0};
    task->post(message);
    // Served inside the wait for the MAIL FROM reply: the reply comes only afterwards.
    EXPECT_TRUE(eventually([&] { return task->handled() > before; }));
  };
  // The hook runs three times while the client awaits a reply: after MAIL FROM, after the second
  // RCPT and after the end of DATA; result 1 shows none of the three ended the session.
  ScriptServer server(kGreeting + std::vector<std::string>{"< MAIL FROM:", "@", "> 250 ok\r\n",
                                                           "< RCPT", "> 250 ok\r\n", "< RCPT",
                                                           "@", "> 250 ok\r\n", "< DATA",
                                                           "> 354 go\r\n", "<.", "@",
                                                           "> 250 queued\r\n", "< QUIT",
                                                           "> 221 bye\r\n"},
                      hook);
  useServer("smtp_port", server);
  const char* const recipients[] = {"admin@example.org", "ops@example.org", nullptr};
  ByteBuffer body;
  body.reserve(16);
  body.appendf("x\r\n");
  int result = -1;
  withClient([&](MailClient& client, FunctionTask& self) {
    // Set before sendMail, and the first hook can only run after the server reads MAIL FROM, so
    // the hook never sees nullptr.
    clientTask = &self;
    result = client.sendMail(recipients, "s", body);
  });
  body.release();
  EXPECT_EQ(result, 1);
  EXPECT_EQ(server.mismatch(), "");
}

// Without a signer the mail still goes out, carrying the failure text; a signer's result goes
// out whole however much larger than the body it is.
TEST_F(MailClientTest, SignedMailThroughTheSeam) {
  // No signer has been set yet in this test, so the first block covers the path without one.
  setParam("smtp_sign", "on");
  {
    ScriptServer server(kGreeting + kAcceptedMail);
    useServer("smtp_port", server);
    EXPECT_EQ(sendTestMail("secret body\r\n"), 1);
    const std::string& wire = server.transcript();
    EXPECT_NE(wire.find("\r\n\r\n  S/MIME failure.\r\n\r\n  Check the device configuration. For "
                        "further information; see: "),
              std::string::npos);
    // The failure text takes the place of the body, so the plain body must not go out.
    EXPECT_EQ(wire.find("secret body"), std::string::npos);
  }
  // The signer writes 200000 / 100 = 2000 lines of 98 digits plus CRLF, 200000 bytes, with 64
  // bytes spare for the header and the last line.
  setSmimeSigner([](const ByteBuffer&, ByteBuffer& out) {
    const int size = 200000;
    if (!out.reserve(size + 64)) return 0;
    out.appendf("Content-Type: application/pkcs7-mime\r\n\r\n");
    for (int i = 0; i < size / 100; ++i) out.appendf("%098d\r\n", i);
    // A line that starts with a dot, to check that stuffing also reaches the signer's output.
    out.appendf(".end\r\n");
    return 1;
  });
  {
    ScriptServer server(kGreeting + kAcceptedMail);
    useServer("smtp_port", server);
    EXPECT_EQ(sendTestMail("b\r\n"), 1);
    const std::string& wire = server.transcript();
    char last[128];
    // The last numbered line is 1999; ".end" must arrive stuffed as "..end", followed by the blank
    // lines and the closing ".".
    snprintf(last, sizeof last, "%098d\r\n..end\r\n\r\n\r\n.\r\n", 200000 / 100 - 1);
    EXPECT_NE(wire.find(last), std::string::npos);
  }
  // Clears the signer so tests after this one run without it.
  setSmimeSigner(nullptr);
}

// ---------------------------------------------------------------------------------------------
// POP3

// Counts the messages it is given; sets the restart bit (4) at stopAt.
class CountingClient : public MailClient {
 public:
  using MailClient::MailClient;
  // Records each message number and returns result, where 0 stands for failed handling; at stopAt
  // it calls addApplyBits(4).
  int processMail(const MailListEntry& entry) override {
    handled.push_back(entry.number);
    if (entry.number == stopAt) addApplyBits(4);
    return result;
  }
  std::vector<int> handled;
  // -1 matches no message number, so by default no bit is set.
  int stopAt = -1;
  int result = 1;
};

// USER and PASS must match the pop3_usr and pop3_pwd values set in SetUp.
const std::vector<std::string> kPop3Login = {"> +OK ready\r\n", "< USER box", "> +OK\r\n",
                                             "< PASS secret", "> +OK\r\n"};

// For example, listing(2) is "+OK\r\n1 100\r\n2 100\r\n.\r\n", numbered from 1.
std::string listing(int count) {
  std::string text = "+OK\r\n";
  for (int i = 1; i <= count; ++i) text += std::to_string(i) + " 100\r\n";
  return text + ".\r\n";
}

// One POP3 poll by a CountingClient: the session's result and the messages it was given.
struct Poll {
  int result = -1;
  std::vector<int> handled;
};
// handling is what processMail returns for every message.
Poll pollMailbox(int stopAt = -1, int handling = 1) {
  Poll outcome;
  withClient<CountingClient>([&](CountingClient& client, FunctionTask&) {
    client.stopAt = stopAt;
    client.result = handling;
    outcome.result = client.pop3Session();
    outcome.handled = client.handled;
    // After every session the client's message list must be empty again.
    EXPECT_TRUE(client.messageList().empty());
  });
  return outcome;
}

TEST_F(MailClientTest, Pop3DeletesEveryListedMessage) {
  ScriptServer server(kPop3Login + std::vector<std::string>{"< STAT", "> +OK 3 300\r\n", "< LIST",
                                                            "> " + listing(3), "<*"});
  useServer("pop3_port", server);
  // Each message's handling fails, yet the result is 0 only because of that: all three are still
  // deleted.
  const Poll outcome = pollMailbox(-1, 0);  // handling failed: still deleted
  EXPECT_EQ(outcome.result, 0);
  EXPECT_EQ(outcome.handled, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(server.mismatch(), "");
  const std::string& wire = server.transcript();
  for (const char* dele : {"DELE 1\r\n", "DELE 2\r\n", "DELE 3\r\n"})
    EXPECT_NE(wire.find(dele), std::string::npos) << dele;
  // Progress only rises, so the check is a lower bound.
  EXPECT_GE(mailStatus.pop3Progress.load(), kMailWorking);
}

TEST_F(MailClientTest, Pop3StopsWhenARestartIsDue) {
  ScriptServer server(kPop3Login + std::vector<std::string>{"< STAT", "> +OK 3 300\r\n", "< LIST",
                                                            "> " + listing(3), "<*"});
  useServer("pop3_port", server);
  // With stopAt 2, messages 1 and 2 are given to processMail, message 3 is not deleted, and the
  // session still reports 1.
  const Poll outcome = pollMailbox(2);
  EXPECT_EQ(outcome.result, 1);
  EXPECT_EQ(outcome.handled, (std::vector<int>{1, 2}));
  EXPECT_EQ(server.transcript().find("DELE 3"), std::string::npos);
}

// LIST keeps no more records than STAT counted and the cap allows, and reads the rest to "."
// so that the next reply still belongs to the next command.
TEST_F(MailClientTest, Pop3ListingIsBounded) {
  struct Case {
    int stat;
    int listed;
    size_t handled;
  };
  // Traced: STAT 2 with 5 listed keeps 2; STAT 1000 with 1000 listed keeps kMaxListed.
  for (const Case& c : {Case{2, 5, 2}, Case{1000, 1000, kMaxListed}}) {
    SCOPED_TRACE(c.listed);
    ScriptServer server(kPop3Login +
                        std::vector<std::string>{"< STAT",
                                                 "> +OK " + std::to_string(c.stat) + " 9\r\n",
                                                 "< LIST", "> " + listing(c.listed), "<*"});
    useServer("pop3_port", server);
    const Poll outcome = pollMailbox();
    EXPECT_EQ(outcome.result, 1);
    EXPECT_EQ(outcome.handled.size(), c.handled);
    // No mismatch shows that after LIST the client sent only TOP, DELE and QUIT.
    EXPECT_EQ(server.mismatch(), "");
  }
}

// Each refused POP3 step with its error word and the session's result.
TEST_F(MailClientTest, Pop3RefusedSteps) {
  struct Case {
    const char* name;
    // Written to pop3_sec; 1 selects the APOP login and 0 selects USER and PASS.
    int security;
    std::vector<std::string> steps;
    int error;
  };
  // Among these, a -ERR greeting is reported as kMailTcpConnectFailed, and a greeting whose time
  // stamp apopDigest refuses (see the parser test below) fails before any command is sent.
  const std::vector<Case> cases = {
      {"greeting", 0, {"> -ERR busy\r\n"}, kMailTcpConnectFailed},
      {"USER", 0, {"> +OK hi\r\n", "< USER box", "> -ERR who\r\n"}, kMailUserFailed},
      {"PASS", 0, {"> +OK hi\r\n", "< USER", "> +OK\r\n", "< PASS", "> -ERR no\r\n"},
       kMailPasswordFailed},
      {"APOP without time stamp", 1, {"> +OK POP3 ready <1.2@x>\r\n"}, kMailApopDigestFailed},
      {"APOP refused", 1, {"> +OK ready <1896.697170952@dbc.mtview.ca.us>\r\n",
                           "< APOP box ", "> -ERR no\r\n"}, kMailApopLoginFailed},
      {"STAT", 0, kPop3Login + std::vector<std::string>{"< STAT", "> -ERR\r\n"}, kMailStatFailed},
      {"STAT text", 0, kPop3Login + std::vector<std::string>{"< STAT", "> +OK many\r\n"},
       kMailStatScanFailed},
      {"LIST", 0, kPop3Login + std::vector<std::string>{"< STAT", "> +OK 1 5\r\n", "< LIST",
                                                       "> -ERR\r\n"}, kMailListFailed},
      {"endless LIST", 0, kPop3Login + std::vector<std::string>{"< STAT", "> +OK 1 5\r\n",
                                                               "< LIST", "> +OK\r\n", "~ 1 5"},
       kMailListFailed},
      {"DELE", 0, kPop3Login + std::vector<std::string>{"< STAT", "> +OK 2 5\r\n", "< LIST",
                                                       "> " + listing(2), "< TOP 1 0",
                                                       "> +OK\r\n\r\n.\r\n", "< DELE 1",
                                                       "> -ERR locked\r\n", "<*"},
       kMailDeleFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mailStatus.pop3Error = 0;
    setParam("pop3_sec", std::to_string(c.security).c_str());
    ScriptServer server(c.steps);
    useServer("pop3_port", server);
    // Every case gives result 0, each with its own error word.
    const Poll outcome = pollMailbox();
    EXPECT_EQ(outcome.result, 0);
    EXPECT_EQ(mailStatus.pop3Error.load(), c.error);
    EXPECT_EQ(server.mismatch(), "");
    // A refused DELE 1 does not stop the session: message 2 is still handled and DELE 2 still
    // sent.
    if (c.error == kMailDeleFailed) {
      EXPECT_EQ(outcome.handled, (std::vector<int>{1, 2}));
      EXPECT_NE(server.transcript().find("DELE 2\r\n"), std::string::npos);
    }
  }
}

TEST_F(MailClientTest, ApopSendsTheDigest) {
  setParam("pop3_sec", "1");
  setParam("pop3_usr", "mrose");
  setParam("pop3_pwd", "tanstaaf");
  // An empty mailbox (STAT 0 0, an empty LIST) goes straight to QUIT and counts as success; the
  // APOP line must carry this exact digest.
  ScriptServer server({"> +OK POP3 server ready <1896.697170952@dbc.mtview.ca.us>\r\n",
                       "< APOP mrose c4c9334bac560ecc979e58001b3e22fb", "> +OK\r\n", "< STAT",
                       "> +OK 0 0\r\n", "< LIST", "> +OK\r\n.\r\n", "< QUIT", "> +OK\r\n"});
  useServer("pop3_port", server);
  int result = -1;
  withClient([&](MailClient& client, FunctionTask&) { result = client.pop3Session(); });
  EXPECT_EQ(result, 1);
  EXPECT_EQ(server.mismatch(), "");
}

// ---------------------------------------------------------------------------------------------
// Parsers

TEST(MailParsers, LinesAreTakenWhole) {
  struct Case {
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
  };
  const std::string x255(255, 'x');
  // Traced: a CR and its LF in different chunks still end one line; "a\n\r\n" gives "a" and "", so
  // a bare LF ends a line too; a longer line keeps its first 255 characters and drops the rest up
  // to its end.
  const std::vector<Case> cases = {
      {{"220 hi\r\n"}, {"220 hi"}},
      {{"22", "0 hi\r", "\n250 x\r\n"}, {"220 hi", "250 x"}},
      {{"a\n\r\n"}, {"a", ""}},
      {{x255 + "\r", "\n"}, {x255}},
      {{x255 + "tail\r\nnext\r\n"}, {x255, "next"}},
      // The rest of a long line arriving in later pieces is dropped up to its end.
      {{x255 + "y", std::string(600, 'z'), "tail\r\nnext\r\n"}, {x255, "next"}},
  };
  for (const Case& c : cases) {
    // pending loses each line that takeMailLine takes; discarding carries across chunks whether
    // the tail of an over-long line is still being dropped.
    std::string pending;
    bool discarding = false;
    char line[kMailLineSize];
    std::vector<std::string> got;
    for (const std::string& chunk : c.chunks) {
      pending += chunk;
      // A negative return means no complete line is pending yet, so the loop waits for the next
      // chunk.
      for (int n; (n = takeMailLine(pending, line, discarding)) >= 0;) {
        // The returned count must equal the length of the string written to line.
        ASSERT_EQ(static_cast<size_t>(n), strlen(line));
        got.emplace_back(line);
      }
    }
    EXPECT_EQ(got, c.lines);
  }
}

TEST(MailParsers, ReplyCodesStatAndList) {
  struct Reply {
    const char* line;
    int code;
  };
  // A code needs three digits and a fourth character other than '-': "250" alone and "250-more"
  // give 0, while "354go" gives 354.
  for (const Reply& r : {Reply{"250 ok", 250}, Reply{"250-more", 0}, Reply{"250", 0},
                         Reply{"354go", 354}, Reply{"25x ok", 0}, Reply{"", 0}, Reply{"2", 0}})
    EXPECT_EQ(replyLineCode(r.line), r.code) << r.line;

  struct Stat {
    const char* line;
    int ok;
    int32_t count;
    int32_t size;
  };
  // Values are clamped: 99999999999 becomes INT32_MAX; a negative count, a missing size, trailing
  // letters or -ERR all give 0.
  for (const Stat& s : {Stat{"+OK 3 300", 1, 3, 300}, Stat{"+OK 2 99999999999", 1, 2, INT32_MAX},
                        Stat{"+OK -1 5", 0, 0, 0}, Stat{"+OK 3", 0, 0, 0},
                        Stat{"+OK 3 4x", 0, 0, 0}, Stat{"-ERR 3 4", 0, 0, 0}}) {
    int32_t count = 0, size = 0;
    EXPECT_EQ(parseStatReply(s.line, &count, &size), s.ok) << s.line;
    if (s.ok) {
      EXPECT_EQ(count, s.count) << s.line;
      EXPECT_EQ(size, s.size) << s.line;
    }
  }

  struct List {
    const char* line;
    int result;
    int32_t size;
  };
  // 1 is an entry, 0 is the end "." (also "." followed by a space), -1 is a bad line; message
  // number 0 is refused and ".5 1" is not taken as the end; a huge size becomes INT32_MAX - 3.
  for (const List& l : {List{"1 120", 1, 120}, List{".", 0, 0}, List{". ", 0, 0},
                        List{"0 5", -1, 0}, List{"1 -5", -1, 0}, List{"1", -1, 0},
                        List{"2 9999999999", 1, INT32_MAX - 3}, List{"x 1", -1, 0},
                        List{".5 1", -1, 0}}) {
    MailListEntry entry;
    EXPECT_EQ(parseListLine(l.line, &entry), l.result) << l.line;
    if (l.result == 1) {
      EXPECT_EQ(entry.size, l.size) << l.line;
    }
  }
}

TEST(MailParsers, ApopDigestDotStuffingAndLineEnds) {
  // 32 hex digits plus the terminating NUL.
  char digest[33];
  ASSERT_EQ(apopDigest("+OK POP3 server ready <1896.697170952@dbc.mtview.ca.us>", "tanstaaf",
                       digest), 0);
  EXPECT_STREQ(digest, "c4c9334bac560ecc979e58001b3e22fb");
  // Each of these greetings makes apopDigest return -1 and so ends an APOP login before any
  // command.
  for (const char* greeting : {"+OK ready", "+OK <1.2@x>", "+OK >abcdefgh<", "+OK abcdefghij>"})
    EXPECT_EQ(apopDigest(greeting, "pw", digest), -1) << greeting;

  struct Case {
    const char* in;
    const char* out;
  };
  // Traced: a leading dot on any line is doubled, a bare LF becomes CRLF (so "\nx" starts with
  // "\r\n"), and an empty input stays empty.
  for (const Case& c : {Case{".", ".."}, Case{"a\r\n.\r\n", "a\r\n..\r\n"},
                        Case{"a.b\n.c", "a.b\r\n..c"}, Case{"\nx\r\ny\n", "\r\nx\r\ny\r\n"},
                        Case{"", ""}}) {
    std::string out;
    dotStuff(c.in, static_cast<int>(strlen(c.in)), out);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(MailStatusText, CodesAndUnknown) {
  EXPECT_STREQ(mailStatusText(0), "No error");
  EXPECT_STREQ(mailStatusText(kMailUserFailed), "USER command failed");
  // Values outside the known codes, above or below, give "unknown".
  EXPECT_STREQ(mailStatusText(28), "unknown");
  EXPECT_STREQ(mailStatusText(-1), "unknown");
  std::atomic<int> progress{5};
  // raiseMailProgress only raises: 3 is below 5 and leaves it, while 7 replaces it.
  raiseMailProgress(progress, 3);
  EXPECT_EQ(progress.load(), 5);
  raiseMailProgress(progress, 7);
  EXPECT_EQ(progress.load(), 7);
}

}  // namespace
