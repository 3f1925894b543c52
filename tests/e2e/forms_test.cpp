// The setting forms and actions of the daemon's web interface in the test bed, posted with curl
// from the peer namespace as a browser would: a form that changes nothing against one that
// changes a DNS server (the resolver file under the root), parameter file uploads, a new IPv4
// address with the restart on it, restart, cold restart and factory reset with the daemon's exit
// status, the start page's port disconnect seen by a USB client, and forms and actions from
// another site refused.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>

#include "usbdaemon_fixture.h"

namespace {

using testbed::eventually;
using testbed::readFile;
using usbe2e::kDut;

const std::string kClient = std::string(KVD_BINARY_DIR) + "/tools/usbclient/kvd-usb";
const char* const kChanged = "Parameters have been changed.";

// Counts the writes that completed a file of a directory (closed after writing, or renamed onto
// its name) from the time the watch is made.
class FileWriteWatch {
 public:
  explicit FileWriteWatch(const std::string& directory)
      : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ >= 0) inotify_add_watch(fd_, directory.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO);
  }
  ~FileWriteWatch() {
    if (fd_ >= 0) close(fd_);
  }
  FileWriteWatch(const FileWriteWatch&) = delete;
  FileWriteWatch& operator=(const FileWriteWatch&) = delete;

  bool ok() const { return fd_ >= 0; }
  // The writes of the file name seen so far.
  int count(const std::string& name) {
    alignas(inotify_event) char buffer[4096];
    ssize_t n;
    while ((n = read(fd_, buffer, sizeof buffer)) > 0) {
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->len > 0) ++counts_[event->name];
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return counts_[name];
  }

 private:
  int fd_;
  std::map<std::string, int> counts_;
};

// Inode, modification time and contents of a file.
struct FileState {
  ino_t inode = 0;
  timespec modified{};
  std::string contents;
  bool operator==(const FileState& other) const {
    return inode == other.inode && modified.tv_sec == other.modified.tv_sec &&
           modified.tv_nsec == other.modified.tv_nsec && contents == other.contents;
  }
};

FileState fileState(const std::string& path) {
  FileState state;
  struct stat info {};
  if (stat(path.c_str(), &info) == 0) {
    state.inode = info.st_ino;
    state.modified = info.st_mtim;
  }
  state.contents = readFile(path);
  return state;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class FormsTest : public usbe2e::UsbDaemonTest {
 protected:
  // Writes params.dat with session keys on and the extra parameters, starts the daemon and logs
  // in as the administrator.
  void boot(std::map<std::string, std::string> params = {}) {
    params.emplace("sessKeys", "on");
    bed_->writeParams(params);
    ASSERT_NO_FATAL_FAILURE(start(kDut));
    admin_ = logInAs("Admin");
    ASSERT_FALSE(admin_.empty()) << daemon_->errorText();
  }

  // Starts the daemon on the root as it is (as the start script does after an exit) and waits
  // until eth0 has the address and the web server answers there.
  void start(const std::string& address) {
    daemon_ = std::make_unique<testbed::Daemon>(*bed_);
    pid_ = daemon_->start();
    ASSERT_GT(pid_, 0);
    ASSERT_TRUE(daemon_->waitForError("Master running on eth0", 20000)) << daemon_->errorText();
    ASSERT_TRUE(eventually(
        [&] {
          std::string out;
          bed_->run("dut", "ip -o -4 addr show dev eth0", &out);
          return contains(out, " " + address + "/24 ");
        },
        10000))
        << daemon_->errorText();
    ASSERT_TRUE(eventually(
        [&] {
          return curlPeer("-o /dev/null -w '%{http_code}' http://" + address + "/index.html") ==
                 "200";
        },
        10000));
  }

  // A request with the administrator's cookie: the answer with its header. arguments are curl's
  // (data, forms, headers) before the URL.
  std::string request(const std::string& arguments, const std::string& path,
                      const std::string& cookie = "") {
    return curlPeer("-i -b " + (cookie.empty() ? admin_ : cookie) + " " + arguments + " 'http://" +
                    kDut + path + "'");
  }

  // Waits for the daemon's exit; its status. The daemon is gone afterwards.
  int exitStatus() {
    const int status = daemon_->waitExit(30000);
    if (status >= 0) daemon_.reset();
    return status;
  }

  // Whether the daemon has a task of that name (its threads page).
  bool hasTask(const std::string& name) {
    return contains(request("", "/info/threads"), "<td> " + name + " <td> ");
  }

  std::string params() { return readFile(bed_->path("/etc/params.dat")); }
  // Whether params.dat holds the line of name with that value (names come right-aligned after a
  // blank).
  bool saved(const std::string& name, const std::string& value) {
    return contains(params(), " " + name + " = " + value + "\n");
  }

  std::string admin_;
};

const std::regex kRefused(
    "^HTTP/1\\.[01] 302 [^\r]*\r\n(.*\r\n)*Location: /index(_[a-z]+)?\\.html\r\n");

TEST_F(FormsTest, FormsAndUploadsThatChangeNothingRewriteNothing) {
  ASSERT_NO_FATAL_FAILURE(boot({{"dns_domain", "lab.example"}, {"dns_primary", "198.51.100.2"}}));
  const std::string resolv = bed_->path("/etc/resolv.conf");
  ASSERT_TRUE(
      eventually([&] { return contains(readFile(resolv), "nameserver 198.51.100.2\n"); }, 10000))
      << readFile(resolv);
  FileWriteWatch writes(bed_->path("/etc"));
  ASSERT_TRUE(writes.ok());
  const FileState resolvBefore = fileState(resolv);
  const std::string paramsBefore = params();

  // The stored values posted again: the page as before, no message, nothing saved or applied.
  const std::string stored =
      "-d action=set -d dns=on -d dns_domain=lab.example -d dns_primary=198.51.100.2 "
      "-d dns_secondary=0.0.0.0";
  std::string page = request(stored, "/network/dns.html");
  EXPECT_TRUE(page.starts_with("HTTP/1.1 200")) << page;
  EXPECT_TRUE(contains(page, "value=\"198.51.100.2\"")) << page;
  EXPECT_FALSE(contains(page, kChanged)) << page;

  // Uploads that change nothing: lines with the stored values, lines the parameters refuse, and
  // a post without a file.
  const std::string sameFile = bed_->path("/same.txt");
  std::ofstream(sameFile) << "dns = on\ndns_primary = 198.51.100.2\nno_such_param = 1\n"
                          << "dns_secondary = not-an-address\n";
  const char* const invalid =
      "Invalid parameter file. No parameters have been changed. The device is restarting.";
  for (const std::string& form : {"-F file=@" + sameFile, std::string("-F action=set")}) {
    SCOPED_TRACE(form);
    page = request(form, "/maintenance/setparams.cgi");
    EXPECT_TRUE(page.starts_with("HTTP/1.1 200")) << page;
    EXPECT_TRUE(contains(page, invalid)) << page;
  }
  EXPECT_EQ(params(), paramsBefore);
  EXPECT_TRUE(fileState(resolv) == resolvBefore);

  // A new DNS server from this site's own page: the message, and the resolver file follows.
  page = request("-H 'Origin: http://" + std::string(kDut) +
                     "' -H 'Sec-Fetch-Site: same-origin' "
                     "-d action=set -d dns_primary=198.51.100.53",
                 "/network/dns.html");
  EXPECT_TRUE(contains(page, kChanged)) << page;
  EXPECT_TRUE(
      eventually([&] { return contains(readFile(resolv), "nameserver 198.51.100.53\n"); }, 10000))
      << readFile(resolv);
  EXPECT_TRUE(saved("dns_primary", "198.51.100.53")) << params();
  // Written once: the posts before wrote nothing.
  EXPECT_EQ(writes.count("resolv.conf"), 1);

  // An upload that changes a server: the answer of a change, and the file follows again.
  const std::string changeFile = bed_->path("/change.txt");
  std::ofstream(changeFile) << "dns_primary = 198.51.100.53\ndns_secondary = 198.51.100.54\n";
  page = request("-F file=@" + changeFile, "/maintenance/setparams.cgi");
  EXPECT_TRUE(contains(page, "Parameters are being changed.")) << page;
  EXPECT_FALSE(contains(page, invalid)) << page;
  EXPECT_TRUE(
      eventually([&] { return contains(readFile(resolv), "nameserver 198.51.100.54\n"); }, 10000))
      << readFile(resolv);
  EXPECT_EQ(writes.count("resolv.conf"), 2);
  EXPECT_TRUE(hasTask("HTTPD")) << "a change without restart keeps the daemon running";
  EXPECT_FALSE(hasTask("ShutDown"));
}

TEST_F(FormsTest, FormsAndActionsFromAnotherSiteAreRefused) {
  ASSERT_NO_FATAL_FAILURE(boot({{"dns_primary", "198.51.100.2"}}));
  const std::string resolv = bed_->path("/etc/resolv.conf");
  ASSERT_TRUE(
      eventually([&] { return contains(readFile(resolv), "nameserver 198.51.100.2\n"); }, 10000));
  FileWriteWatch writes(bed_->path("/etc"));
  ASSERT_TRUE(writes.ok());
  const std::string paramsBefore = params();
  ASSERT_FALSE(paramsBefore.empty());

  const std::string upload = bed_->path("/change.txt");
  std::ofstream(upload) << "dns_primary = 203.0.113.53\n";
  const struct {
    const char* path;
    std::string data;
  } kPosts[] = {
      {"/maintenance/restart.cgi", "-d action=set"},
      {"/maintenance/restart.cgi", "-d action=set -d cold=1"},
      {"/maintenance/reset.cgi", "-d action=set"},
      {"/network/dns.html", "-d action=set -d dns_primary=203.0.113.53"},
      {"/maintenance/setparams.cgi", "-F file=@" + upload},
  };
  const char* const kForeign[] = {
      "-H 'Origin: http://evil.example'",
      "-H 'Origin: http://198.51.100.1:8080'",
      "-H 'Sec-Fetch-Site: cross-site'",
  };
  for (const auto& post : kPosts) {
    for (const char* header : kForeign) {
      SCOPED_TRACE(std::string(post.path) + " " + post.data + " " + header);
      const std::string answer = request(header + (" " + post.data), post.path);
      EXPECT_TRUE(std::regex_search(answer, kRefused)) << answer;
      EXPECT_FALSE(contains(answer, kChanged)) << answer;
    }
  }
  // No restart under way, nothing saved, deleted or applied.
  EXPECT_FALSE(hasTask("ShutDown"));
  EXPECT_EQ(params(), paramsBefore);
  EXPECT_EQ(writes.count("params.dat"), 0);
  EXPECT_EQ(writes.count("resolv.conf"), 0);
  EXPECT_EQ(daemon_->waitExit(0), -1);
}

TEST_F(FormsTest, NewIpv4AddressRestartsTheDaemonOnIt) {
  ASSERT_NO_FATAL_FAILURE(boot());
  const std::string answer = request("-d action=set -d ip_addr=198.51.100.7", "/network/ipv4.html");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  // The wait page, refreshing to this page on the new address.
  EXPECT_TRUE(std::regex_search(
      answer, std::regex("<meta http-equiv=\"refresh\" content=\"[0-9]+; "
                         "url=http://198\\.51\\.100\\.7/network/ipv4(_[a-z]+)?\\.html\"")))
      << answer;
  EXPECT_TRUE(contains(answer, "The device is restarting.")) << answer;
  EXPECT_EQ(exitStatus(), 0);

  EXPECT_TRUE(saved("ip_addr", "198.51.100.7")) << params();
  EXPECT_TRUE(saved("ip_setby", "http")) << params();

  ASSERT_NO_FATAL_FAILURE(start("198.51.100.7"));
  EXPECT_FALSE(logInAs("Admin", "198.51.100.7").empty());
}

TEST_F(FormsTest, RestartColdRestartAndFactoryResetEndTheDaemon) {
  const struct {
    const char* path;
    const char* data;
    int status;
    bool paramsKept;
  } kCases[] = {
      {"/maintenance/restart.cgi", "-d action=set", 0, true},
      {"/maintenance/restart.cgi", "-d action=set -d cold=1", 2, true},
      {"/maintenance/reset.cgi", "-d action=set", 0, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.data);
    ASSERT_NO_FATAL_FAILURE(boot({{"sys_contact", "lab"}}));
    const std::string before = params();
    const std::string answer = request(c.data, c.path);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
    EXPECT_TRUE(contains(answer, "The device is restarting.")) << answer;
    EXPECT_TRUE(
        std::regex_search(answer, std::regex("<meta http-equiv=\"refresh\" content=\"[0-9]+; "
                                             "url=http://198\\.51\\.100\\.1/start")))
        << answer;
    EXPECT_EQ(exitStatus(), c.status);
    if (daemon_) stopDaemon();
    EXPECT_EQ(std::filesystem::exists(bed_->path("/etc/params.dat")), c.paramsKept);
    if (c.paramsKept) {
      EXPECT_EQ(params(), before);
    }
  }
}

TEST_F(FormsTest, StartPageDisconnectNeedsAnAdministrator) {
  bed_->addUsbFixtures({"loopback.dev"});
  ASSERT_NO_FATAL_FAILURE(boot());
  ASSERT_TRUE(plug("loopback.dev"));
  const std::string user = logInAs("User");
  ASSERT_FALSE(user.empty());

  // A client from the peer holds the loopback device on port 2 and prints what the server tells.
  const std::string watchLog = bed_->path("/watch.log");
  const std::string client = kClient + " -H " + kDut;
  ASSERT_TRUE(eventually(
      [&] {
        std::string out;
        return bed_->run("peer", client + " list 2>/dev/null", &out) == 0 &&
               contains(out, "port 2 ");
      },
      30000));
  ASSERT_GT(bed_->spawn("peer", client + " attach 2 + watch 120 5", watchLog), 0);
  ASSERT_TRUE(eventually([&] { return contains(readFile(watchLog), "attached port 2 "); }, 10000))
      << readFile(watchLog);
  // The port's state in the start page's USB table (its handler disconnects before it fills the
  // table).
  const std::string row = "<td>2</td><td>Loopback</td><td>Kvd Test</td>";
  const std::regex occupied(row + "<td>Occupied by [^<]+</td>");

  // A user's disconnect leaves the client attached.
  std::string page = request("", "/start.html?disconnect=2", user);
  EXPECT_TRUE(page.starts_with("HTTP/1.1 200")) << page;
  EXPECT_TRUE(std::regex_search(page, occupied)) << page;

  // Port numbers beyond the ports do nothing either, nor the administrator's link followed from
  // another site.
  for (const char* port : {"0", "-1", "99", ""}) {
    SCOPED_TRACE(port);
    page = request("", std::string("/start.html?disconnect=") + port);
    EXPECT_TRUE(page.starts_with("HTTP/1.1 200")) << page;
    EXPECT_TRUE(std::regex_search(page, occupied)) << page;
  }
  page = request("-H 'Sec-Fetch-Site: cross-site'", "/start.html?disconnect=2");
  EXPECT_TRUE(std::regex_search(page, kRefused)) << page;
  page = request("", "/start.html");
  EXPECT_TRUE(std::regex_search(page, occupied)) << page;

  // The administrator's releases the port: the client hears of it.
  page = request("", "/start.html?disconnect=2");
  EXPECT_TRUE(page.starts_with("HTTP/1.1 200")) << page;
  EXPECT_TRUE(contains(page, row + "<td>Available</td>")) << page;
  EXPECT_TRUE(std::regex_search(page, std::regex("<meta http-equiv=\"refresh\" content=\"3; "
                                                 "url=http://198\\.51\\.100\\.1/start")))
      << page;
  EXPECT_TRUE(eventually(
      [&] { return contains(readFile(watchLog), "notice port-disconnected record "); }, 10000))
      << readFile(watchLog);
  const std::string log = readFile(watchLog);
  EXPECT_TRUE(std::regex_search(log, std::regex("notice port-disconnected record [0-9]+ port 2\n")))
      << log;
  EXPECT_EQ(log.find("notice "), log.rfind("notice ")) << "one notice only:\n" << log;
  EXPECT_FALSE(contains(log, "closed by server")) << "the session itself goes on:\n" << log;
}

}  // namespace
