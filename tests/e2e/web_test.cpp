// The daemon's web server in the test bed, with clients in the peer namespace: curl GET and HEAD
// of a file over HTTP and HTTPS while another client sits silent in its TLS handshake, raw
// requests through socat, and idle and slow clients that neither hold up a new client nor make
// descriptors and threads grow.
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "usbdaemon_fixture.h"

namespace {

using testbed::readFile;
using usbe2e::kDut;

// Entries of a /proc directory (descriptors, threads); -1 when it cannot be read.
int countEntries(const std::string& path) {
  DIR* dir = opendir(path.c_str());
  if (!dir) return -1;
  int count = 0;
  while (const dirent* entry = readdir(dir))
    if (entry->d_name[0] != '.') ++count;
  closedir(dir);
  return count;
}

// What the descriptors of a process refer to, one per line.
std::string describeDescriptors(const std::string& proc) {
  std::string out;
  for (const auto& entry : std::filesystem::directory_iterator(proc + "/fd")) {
    std::error_code error;
    out += entry.path().filename().string() + " -> " +
           std::filesystem::read_symlink(entry.path(), error).string() + "\n";
  }
  return out;
}

// The threads of the process whose name starts with "HTTP_" (connection tasks).
int connectionThreads(const std::string& proc) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(proc + "/task"))
    if (readFile(entry.path().string() + "/comm").rfind("HTTP_", 0) == 0) ++count;
  return count;
}

// A TCP connection to the device's port from the calling thread's namespace; -1 on failure.
int connectToDevice(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, kDut, &address.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

class WebDaemonTest : public usbe2e::UsbDaemonTest {
 protected:
  void SetUp() override {
    UsbDaemonTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::filesystem::create_directories(bed_->path("/romfs/templates/pics"));
    // Bytes of every value, so that nothing on the way may treat them as text.
    for (int i = 0; i < 20000; ++i) file_.push_back(static_cast<char>((i * 7 + i / 256) & 0xff));
    std::ofstream(bed_->path("/romfs/templates/pics/x.png"), std::ios::binary) << file_;
    bootDaemon();
  }

  // Runs a command in the peer namespace; its standard output.
  std::string peer(const std::string& command) {
    std::string out;
    bed_->run("peer", command, &out);
    return out;
  }

  // The answer to raw request bytes (printf format) over plain TCP or TLS, through socat, which
  // ends its sending side (a close_notify over TLS) right after the request.
  std::string raw(const std::string& request, bool tls = false) {
    if (!tls) return peer("printf '" + request + "' | socat -t5 -T10 - TCP:" + kDut + ":80");
    return peer("printf '" + request + "' | socat -t5 -T10 - OPENSSL:" + kDut + ":443,verify=0");
  }

  // The daemon's TCP connections on the web ports that are not closed yet (TIME-WAIT and the
  // like belong to no process).
  int webConnections() {
    std::string out;
    bed_->run("dut", "ss -Htnp '( sport = :80 or sport = :443 )'", &out);
    int count = 0;
    for (size_t at = out.find("kvd"); at != std::string::npos; at = out.find("kvd", at + 1))
      ++count;
    return count;
  }

  // The device namespace's sockets with their inodes.
  std::string dutSockets() {
    std::string out;
    bed_->run("dut", "ss -anpe", &out);
    return out;
  }

  std::string file_;
};

TEST_F(WebDaemonTest, GetAndHeadOfAFileOverHttpAndHttpsWhileAClientSitsInItsHandshake) {
  // A TCP connection to the TLS port that never sends its hello.
  int silent = -1;
  inPeer([&] { silent = connectToDevice(443); });
  ASSERT_GE(silent, 0);
  for (const char* scheme : {"http", "https"}) {
    SCOPED_TRACE(scheme);
    const std::string url = std::string(scheme) + "://" + kDut + "/pics/x.png";
    const std::string got = bed_->path("/tmp/got.png");
    std::filesystem::remove(got);
    EXPECT_EQ(peer("curl -sk --max-time 10 -o " + got + " -w '%{http_code}' " + url), "200");
    EXPECT_TRUE(readFile(got) == file_) << "the file's bytes";

    const bool tls = scheme[4] == 's';
    const std::string head = raw("HEAD /pics/x.png HTTP/1.0\\r\\n\\r\\n", tls);
    EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
    EXPECT_NE(head.find("Content-Length: " + std::to_string(file_.size()) + "\r\n"),
              std::string::npos)
        << head;
    ASSERT_NE(head.find("\r\n\r\n"), std::string::npos) << head;
    EXPECT_EQ(head.size(), head.find("\r\n\r\n") + 4) << "headers only";
  }
  close(silent);
}

TEST_F(WebDaemonTest, RawRequests) {
  struct Case {
    const char* name;
    const char* request;  // printf format
    const char* status;   // start of the answer
    const char* contains;
    const char* absent;
  } cases[] = {
      {"unknown method", "PUT /pics/x.png HTTP/1.0\\r\\n\\r\\n", "HTTP/1.1 501",
       "<H1>501 Not Implemented</H1>", nullptr},
      {"missing file, path quoted up to '<'",
       "GET /nothing/here<script>x</script>.html HTTP/1.0\\r\\n\\r\\n", "HTTP/1.1 404",
       "The requested URL /nothing/here was not found", "<script>"},
      {"Cookie2 taken as the cookie header", "GET /pics/x.png HTTP/1.0\\r\\nCookie2: a=b\\r\\n\\r\\n",
       "HTTP/1.1 200", nullptr, nullptr},
      {"the index page: without session keys the login page sends to the start page",
       "GET / HTTP/1.0\\r\\n\\r\\n", "HTTP/1.1 302", "Location: /start_en.html\r\n", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string answer = raw(c.request);
    EXPECT_EQ(answer.rfind(c.status, 0), 0u) << answer;
    if (c.contains) {
      EXPECT_NE(answer.find(c.contains), std::string::npos) << answer;
    }
    if (c.absent) {
      EXPECT_EQ(answer.find(c.absent), std::string::npos) << answer;
    }
  }
}

TEST_F(WebDaemonTest, IdleAndSlowClientsHoldUpNobody) {
  const std::string proc = "/proc/" + std::to_string(pid_);
  // The baseline once start-up is through (the USB server listens last) and after one request
  // of each kind: what the first TLS handshake opens for good (the random source) belongs to it.
  ASSERT_TRUE(testbed::eventually(
      [&] {
        std::string out;
        bed_->run("dut", "ss -Htln", &out);
        return out.find(":9443 ") != std::string::npos;
      },
      20000));
  for (const char* url : {"http://198.51.100.1/pics/x.png", "https://198.51.100.1/pics/x.png"})
    ASSERT_EQ(peer(std::string("curl -sk -o /dev/null -w '%{http_code}' ") + url), "200") << url;
  const int descriptorsBefore = countEntries(proc + "/fd");
  ASSERT_GT(descriptorsBefore, 0);

  std::vector<int> idle;
  std::vector<int> slow;
  inPeer([&] {
    for (int i = 0; i < 200; ++i) {
      const int fd = connectToDevice(i % 2 ? 443 : 80);
      if (fd >= 0) idle.push_back(fd);
    }
    for (int i = 0; i < 20; ++i) {
      const int fd = connectToDevice(80);
      if (fd >= 0) slow.push_back(fd);
    }
  });
  EXPECT_EQ(idle.size(), 200u);
  EXPECT_EQ(slow.size(), 20u);
  // The slow clients send a header a byte at a time (their sockets are the peer's already).
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    const std::string header = "GET /pics/x.png HTTP/1.1\r\nHost: 198.51.100.1\r\nX-Slow: ";
    for (size_t at = 0; !stop; at = (at + 1) % header.size()) {
      for (const int fd : slow) send(fd, &header[at], 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });

  // Served before the held connections' own time limit (10 s for a header) would free a slot.
  const std::string got = bed_->path("/tmp/got.png");
  const std::string answer = peer("curl -s --max-time 8 -o " + got +
                                  " -w '%{http_code} %{time_connect} %{time_total} %{errormsg}'"
                                  " http://198.51.100.1/pics/x.png");
  EXPECT_EQ(answer.substr(0, 4), "200 ") << answer;
  EXPECT_TRUE(readFile(got) == file_);
  // At most the connection limit's worth of connection tasks, each with its socket, pipe and
  // epoll set (those that gave way end their threads meanwhile).
  EXPECT_TRUE(testbed::eventually([&] { return connectionThreads(proc) <= 16; }, 20000))
      << connectionThreads(proc) << " connection threads";
  EXPECT_TRUE(testbed::eventually(
      [&] { return countEntries(proc + "/fd") <= descriptorsBefore + 4 * 16; }, 20000))
      << descriptorsBefore << " descriptors before, now:\n" << describeDescriptors(proc);

  stop = true;
  trickle.join();
  for (const int fd : idle) close(fd);
  for (const int fd : slow) close(fd);
  // All of them end with their sockets.
  EXPECT_TRUE(testbed::eventually([&] { return connectionThreads(proc) == 0; }, 15000))
      << connectionThreads(proc) << " connection threads";
  EXPECT_TRUE(testbed::eventually([&] { return webConnections() == 0; }, 15000))
      << webConnections() << " connections on the web ports:\n" << dutSockets();
}

}  // namespace
