// The daemon's POP3 poll against Dovecot in the peer namespace: with USER/PASS, APOP and POP3S the
// first poll after Notify's start wait reads a mailbox of three messages and deletes every one,
// whatever their handling gave.
#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <memory>
#include <string>

#include "mail_peers.h"
#include "usbdaemon_fixture.h"

namespace {

using mailpeers::kPeer;
using mailpeers::Pop3Peer;

// A login mode of the daemon's POP3 client: pop3_sec, the port, and what Dovecot's log says of
// the login.
struct LoginMode {
  const char* name;
  const char* security;
  const char* port;
  const char* logged;  // a text of Dovecot's login line
};

void PrintTo(const LoginMode& mode, std::ostream* out) { *out << mode.name; }

class Pop3Poll : public usbe2e::UsbDaemonTest, public ::testing::WithParamInterface<LoginMode> {
 protected:
  void TearDown() override {
    UsbDaemonTest::TearDown();
    pop3_.reset();
  }
  std::unique_ptr<Pop3Peer> pop3_;
};

TEST_P(Pop3Poll, EmptiesAMailboxOfThree) {
  const LoginMode& mode = GetParam();
  const std::string user = std::string("kvd-") + mode.name;
  pop3_ = std::make_unique<Pop3Peer>(*bed_);
  ASSERT_TRUE(pop3_->start({{user, "Pop pw 3"}})) << pop3_->log();
  pop3_->deliver(user, {"From: admin@example.test\r\nSubject: first\r\n\r\nnothing to do\r\n",
                        "From: admin@example.test\r\nSubject: second\r\n\r\n.\r\n..\r\n",
                        "From: admin@example.test\r\nSubject: third\r\n\r\nthe last one\r\n"});
  ASSERT_EQ(pop3_->messageCount(user), 3u);
  bed_->writeParams({{"pop3", "on"},
                     {"pop3_srv", kPeer},
                     {"pop3_usr", user},
                     {"pop3_pwd", "Pop pw 3"},
                     {"pop3_sec", mode.security},
                     {"pop3_port", mode.port}});
  bootDaemon();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(testbed::eventually([&] { return pop3_->messageCount(user) == 0; }, 45000))
      << pop3_->log() << daemon_->errorText();
  const std::string login = pop3_->logLines("Login: user=<" + user + ">");
  EXPECT_NE(login.find(mode.logged), std::string::npos) << login;
  EXPECT_TRUE(testbed::eventually(
      [&] { return pop3_->logLines("Disconnected: Logged out").find("del=3/3") !=
                   std::string::npos; },
      10000))
      << pop3_->log();
}

INSTANTIATE_TEST_SUITE_P(Logins, Pop3Poll,
                         ::testing::Values(LoginMode{"user", "0", "110", "method=PLAIN"},
                                           LoginMode{"apop", "1", "110", "method=APOP"},
                                           LoginMode{"pop3s", "2", "995", ", TLS,"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
