// An in-process web server on loopback for the web tests: a small acceptor task that starts
// connection tasks as the listener does, a temporary root with template files, a test page
// table, and a raw TCP client that sends the bytes a browser would.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <string_view>

#include "runtime/streamconnection.h"
#include "runtime/task.h"
#include "tests/support/loopback.h"
#include "tests/support/fakeiface.h"
#include "tests/support/param_testing.h"
#include "tests/support/task_helpers.h"
#include "web/connlimit.h"
#include "web/httpconn.h"
#include "web/pagetable.h"

namespace webtest {

// Accepts on a loopback listener (dual stack, index 0) and starts an HttpConn per connection.
class Acceptor : public Task {
 public:
  Acceptor(int port, bool tls) : Task("WebAcceptor"), port_(port), tls_(tls) {}
  ~Acceptor() override { delete listener_; }
  void run() override {
    listener_ = openListener<StreamConnection>(this, port_, &lo_, 0);
    ready_.set_value(listener_ != nullptr);
    if (!listener_) return;
    for (;;) {
      StreamConnection* connection = StreamConnection::accept(*listener_, false, true);
      if (!connection) continue;  // a network-changed message ended the wait
      if (!httpAdmitConnection()) {
        delete connection;
        continue;
      }
      auto* task = new HttpConn(connection, tls_);
      if (task->start(kHttpConnStack) < 0) delete task;
    }
  }
  // Ready with whether the listener opened.
  std::future<bool> ready() { return ready_.get_future(); }

 private:
  LoopbackInterface lo_;
  int port_;
  bool tls_;
  StreamConnection* listener_ = nullptr;
  std::promise<bool> ready_;
};

using looptest::freePort;

// One response as the client read it.
struct Response {
  bool complete = false;  // the header and the announced body came
  int status = 0;
  std::string head;       // status line and header lines, through the empty line
  std::string body;
  // The value of the first header line with the name, "" without one.
  std::string header(std::string_view name) const {
    const std::string key = "\r\n" + std::string(name) + ": ";
    const size_t at = head.find(key);
    if (at == std::string::npos) return "";
    const size_t from = at + key.size();
    return head.substr(from, head.find("\r\n", from) - from);
  }
};

// A raw TCP client of the server.
class Client {
 public:
  explicit Client(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~Client() { close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  // Sends all bytes; false when the server stopped taking them.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(sent));
    }
    return true;
  }
  // Reads one response: the header, then Content-Length body bytes, or without Content-Length
  // everything until the server closes (none after a HEAD). Waits at most timeoutMs per read.
  Response next(bool head = false, int timeoutMs = 10000) {
    Response r;
    size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos)
      if (!fill(timeoutMs)) return r;
    r.head = pending_.substr(0, end + 4);
    pending_.erase(0, end + 4);
    r.status = std::atoi(r.head.c_str() + 9);
    const std::string length = r.header("Content-Length");
    if (head) {
      r.complete = true;
    } else if (!length.empty()) {
      const size_t want = std::stoull(length);
      while (pending_.size() < want)
        if (!fill(timeoutMs)) return r;
      r.body = pending_.substr(0, want);
      pending_.erase(0, want);
      r.complete = true;
    } else {
      r.complete = untilClose(timeoutMs);
      r.body = std::move(pending_);
      pending_.clear();
    }
    return r;
  }
  // Reads until the server closes the connection; false when it did not within timeoutMs.
  bool untilClose(int timeoutMs = 10000) {
    while (!closed_)
      if (!fill(timeoutMs) && !closed_) return false;
    return true;
  }
  // Everything read and not yet taken by next.
  const std::string& pending() const { return pending_; }

 private:
  // Reads what arrives within timeoutMs; false on time-out or close.
  bool fill(int timeoutMs) {
    if (closed_) return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) != 1) return false;
    char buffer[65536];
    const ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
    if (got <= 0) {
      closed_ = true;
      return false;
    }
    pending_.append(buffer, static_cast<size_t>(got));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  std::string pending_;
};

// The server on a free loopback port with a temporary root (romfs/templates) and a model's
// parameters. The test installs its page table (table_) before start().
class WebTest : public ::testing::Test {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    kvdtest::buildForModel(paramTable(), root_, "dyr-6004");
    std::filesystem::create_directories(root_("/romfs/templates"));
    std::filesystem::create_directories(root_("/tmp"));
    port_ = freePort();
  }
  void TearDown() override {
    TaskMessage quit;
    quit.flags = kMsgQuit;
    broadcastMessage(quit);
    EXPECT_TRUE(waitForNoTasks(10000));
    EXPECT_EQ(httpConnCount(), 0);
    setCurrentPageTable(nullptr);
  }

  // Writes a file under romfs/templates (directories made as needed).
  void templateFile(const std::string& path, const std::string& content) {
    const std::string file = root_("/romfs/templates" + path);
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    kvdtest::writeFile(file, content);
  }
  // Installs the table and starts the acceptor; a fatal failure when it cannot listen.
  void start(PageTable* table, bool tls = false) {
    setCurrentPageTable(table);
    auto* acceptor = new Acceptor(port_, tls);
    auto ready = acceptor->ready();
    ASSERT_GE(acceptor->start(), 0);
    ASSERT_TRUE(ready.get());
  }

  kvdtest::TempRoot root_;
  int port_ = 0;
};

}  // namespace webtest
