// Mail servers in the peer namespace of the test bed for the daemon's mail client: an SMTP
// server (python3-aiosmtpd, tests/e2e/smtp_peer.py) with STARTTLS and AUTH LOGIN that stores
// every mail it accepts as a file, and Dovecot as a POP3 server (plain on 110, POP3S on 995,
// USER/PASS and APOP) over maildirs filled by dropping files into new/. Both run from a
// directory of their own with a certificate made by openssl, and end with the fixture.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testbed.h"
#include "tests/support/tlstesting.h"

namespace mailpeers {

// The peer's address in the test bed, where both servers listen.
inline constexpr const char* kPeer = "198.51.100.2";

// A directory of its own for a server, readable by the unprivileged user Dovecot's mail
// processes run as; removed with the object.
class PeerDir {
 public:
  explicit PeerDir(const std::string& prefix) {
    std::string pattern = testing::TempDir() + prefix + "-XXXXXX";
    path_ = mkdtemp(pattern.data()) ? pattern : "";
    if (!path_.empty()) chmod(path_.c_str(), 0755);
  }
  ~PeerDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  PeerDir(const PeerDir&) = delete;
  PeerDir& operator=(const PeerDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Quotes a text for sh.
inline std::string quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// One mail as the SMTP server accepted it.
struct Mail {
  std::string peer;  // "address port" of the client's connection
  std::string from;
  std::vector<std::string> recipients;
  std::string login;  // the user of a successful AUTH, "" without
  bool tls = false;   // whether STARTTLS had run
  std::string content;  // headers and body, as sent before dot-stuffing

  // The value of the first header line of the content with this name ("" when none).
  std::string header(const std::string& name) const {
    const std::string key = name + ": ";
    for (size_t at = 0; at < content.size();) {
      const size_t end = std::min(content.find("\r\n", at), content.size());
      if (end == at) break;  // the empty line ends the headers
      if (content.compare(at, key.size(), key) == 0)
        return content.substr(at + key.size(), end - at - key.size());
      at = end + 2;
    }
    return "";
  }
  // The content after the empty line that ends the headers.
  std::string body() const {
    const size_t end = content.find("\r\n\r\n");
    return end == std::string::npos ? "" : content.substr(end + 4);
  }
};

// Reads a file the SMTP server wrote: its head lines, an empty line, the content.
inline Mail readMail(const std::string& text) {
  Mail mail;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    if (end == std::string::npos || end == at) {
      at = end == std::string::npos ? text.size() : end + 1;
      break;
    }
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    const size_t colon = line.find(": ");
    const std::string name = line.substr(0, colon);
    const std::string value = colon == std::string::npos ? "" : line.substr(colon + 2);
    if (name == "Peer") mail.peer = value;
    if (name == "Mail-From") mail.from = value;
    if (name == "Rcpt-To") mail.recipients.push_back(value);
    if (name == "Login") mail.login = value;
    if (name == "TLS") mail.tls = value == "yes";
  }
  mail.content = text.substr(at);
  return mail;
}

// python3-aiosmtpd in the peer namespace on kPeer:port with STARTTLS (required before AUTH and
// MAIL) and AUTH LOGIN for one user; the mails it accepted are read back in order.
class SmtpPeer {
 public:
  explicit SmtpPeer(testbed::Testbed& bed) : bed_(bed), dir_("kvd-smtp") {}
  ~SmtpPeer() { stop(); }
  SmtpPeer(const SmtpPeer&) = delete;
  SmtpPeer& operator=(const SmtpPeer&) = delete;

  // Starts the server; true once it listens.
  bool start(const std::string& user, const std::string& password, int port = 25) {
    const tlstest::CertFiles cert = tlstest::makeCertificate("smtp-peer");
    const std::string script = std::string(KVD_SOURCE_DIR) + "/tests/e2e/smtp_peer.py";
    const std::string command = "exec /usr/bin/python3 " + quote(script) + " " + kPeer + " " +
                                std::to_string(port) + " " + quote(cert.certificate) + " " +
                                quote(cert.key) + " " + quote(dir_.path()) + " " + quote(user) +
                                " " + quote(password);
    pid_ = bed_.spawn("peer", command, dir_.path() + "/server.log");
    if (pid_ <= 0) return false;
    return testbed::eventually(
        [&] { return std::filesystem::exists(dir_.path() + "/ready"); }, 15000);
  }

  void stop() {
    if (pid_ > 0) bed_.stop(pid_);
    pid_ = -1;
  }

  // The mails accepted so far, in the order they came.
  std::vector<Mail> mails() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path()))
      if (entry.path().extension() == ".eml") names.push_back(entry.path().string());
    std::sort(names.begin(), names.end());
    std::vector<Mail> result;
    for (const std::string& name : names) result.push_back(readMail(testbed::readFile(name)));
    return result;
  }

  // Waits until at least count mails have come; whether they did.
  bool waitForMails(size_t count, int milliseconds) const {
    return testbed::eventually([&] { return mails().size() >= count; }, milliseconds);
  }

  std::string log() const { return testbed::readFile(dir_.path() + "/server.log"); }
  const std::string& dir() const { return dir_.path(); }

 private:
  testbed::Testbed& bed_;
  PeerDir dir_;
  pid_t pid_ = -1;
};

// Dovecot as a POP3 server in the peer namespace: port 110 (plain, USER/PASS and APOP) and 995
// (POP3S), users with {PLAIN} passwords, mail of user u in the maildir <dir>/mail/u.
class Pop3Peer {
 public:
  explicit Pop3Peer(testbed::Testbed& bed) : bed_(bed), dir_("kvd-pop3") {}
  ~Pop3Peer() { stop(); }
  Pop3Peer(const Pop3Peer&) = delete;
  Pop3Peer& operator=(const Pop3Peer&) = delete;

  // Writes the configuration and the users (name, password) and starts Dovecot; true once it
  // answers a login of the first user on port 110.
  bool start(const std::vector<std::pair<std::string, std::string>>& users) {
    if (users.empty()) return false;
    const std::string& d = dir_.path();
    const tlstest::CertFiles cert = tlstest::makeCertificate("pop3-peer");
    std::filesystem::create_directories(d + "/run");
    std::filesystem::create_directories(d + "/state");
    std::filesystem::copy_file(cert.certificate, d + "/cert.pem");
    std::filesystem::copy_file(cert.key, d + "/key.pem");
    {
      std::ofstream passwd(d + "/passwd");
      for (const auto& [name, password] : users) {
        passwd << name << ":{PLAIN}" << password << "\n";
        for (const char* sub : {"new", "cur", "tmp"})
          std::filesystem::create_directories(d + "/mail/" + name + "/" + sub);
      }
    }
    tlstest::shell("chown -R 65534:65534 " + quote(d + "/mail"));
    std::ofstream(d + "/dovecot.conf")
        << "base_dir = " << d << "/run\n"
        << "state_dir = " << d << "/state\n"
        << "log_path = " << d << "/dovecot.log\n"
        << "protocols = pop3\n"
        << "listen = " << kPeer << "\n"
        << "auth_mechanisms = plain apop\n"
        << "disable_plaintext_auth = no\n"
        << "auth_failure_delay = 0\n"  // its penalty for repeated failures still applies
        // Dovecot's own processes run as nobody: the test's directory is theirs to read.
        << "default_internal_user = nobody\n"
        << "default_internal_group = nogroup\n"
        << "default_login_user = nobody\n"
        << "ssl = yes\n"
        << "ssl_cert = <" << d << "/cert.pem\n"
        << "ssl_key = <" << d << "/key.pem\n"
        << "mail_location = maildir:" << d << "/mail/%u\n"
        << "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN " << d << "/passwd\n}\n"
        << "userdb {\n  driver = static\n  args = uid=65534 gid=65534 home=" << d
        << "/mail/%u\n}\n"
        << "service pop3-login {\n"
        << "  inet_listener pop3 {\n    port = 110\n  }\n"
        << "  inet_listener pop3s {\n    port = 995\n    ssl = yes\n  }\n"
        << "}\n";
    pid_ = bed_.spawn("peer", "exec dovecot -F -c " + quote(d + "/dovecot.conf"),
                      d + "/server.log");
    if (pid_ <= 0) return false;
    const std::string probe = "curl -s --max-time 3 -u " + quote(users[0].first + ":" +
                                                                 users[0].second) +
                              " pop3://" + kPeer + "/ >/dev/null";
    return testbed::eventually([&] { return bed_.run("peer", probe) == 0; }, 15000);
  }

  void stop() {
    if (pid_ > 0) bed_.stop(pid_);
    pid_ = -1;
  }

  // Drops the messages into the user's new/ (through tmp/, as a delivery does).
  void deliver(const std::string& user, const std::vector<std::string>& messages) {
    const std::string box = dir_.path() + "/mail/" + user;
    for (const std::string& message : messages) {
      const std::string name = std::to_string(++delivered_) + ".kvd-test";
      {
        std::ofstream file(box + "/tmp/" + name, std::ios::binary);
        file << message;
      }
      chown((box + "/tmp/" + name).c_str(), 65534, 65534);
      std::filesystem::rename(box + "/tmp/" + name, box + "/new/" + name);
    }
  }

  // The messages in the user's maildir (new and seen).
  size_t messageCount(const std::string& user) const {
    size_t count = 0;
    for (const char* sub : {"/new", "/cur"})
      for (const auto& entry :
           std::filesystem::directory_iterator(dir_.path() + "/mail/" + user + sub)) {
        (void)entry;
        ++count;
      }
    return count;
  }

  // The lines of Dovecot's log that hold the text.
  std::string logLines(const std::string& text) const {
    std::istringstream lines(log());
    std::string found;
    for (std::string line; std::getline(lines, line);)
      if (line.find(text) != std::string::npos) found += line + "\n";
    return found;
  }

  std::string log() const { return testbed::readFile(dir_.path() + "/dovecot.log"); }

 private:
  testbed::Testbed& bed_;
  PeerDir dir_;
  pid_t pid_ = -1;
  int delivered_ = 0;
};

}  // namespace mailpeers
