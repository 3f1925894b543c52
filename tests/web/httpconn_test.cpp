// The connection task on loopback: raw requests and their answers, keep-alive and pipelining,
// bodies that come late or in pieces, uploads, and the time limits.
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <mutex>
#include <thread>

#include "params/table.h"
#include "runtime/files.h"
#include "tests/support/tlstesting.h"
#include "tests/web/web_fixture.h"
#include "web/httpconn.h"
#include "web/pagetable.h"

namespace webtest {
namespace {

// What the handlers saw, for the test to check.
std::mutex seenLock;
std::string seenForm;      // the form text of the last /form.html request
std::string seenContact;   // its field sys_contact

std::string sha256Hex(int fd) {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
  char buffer[65536];
  ssize_t got;
  lseek(fd, 0, SEEK_SET);
  while ((got = read(fd, buffer, sizeof buffer)) > 0)
    EVP_DigestUpdate(context, buffer, static_cast<size_t>(got));
  unsigned char digest[32];
  EVP_DigestFinal_ex(context, digest, nullptr);
  EVP_MD_CTX_free(context);
  std::string hex;
  char two[3];
  for (unsigned char byte : digest) {
    snprintf(two, sizeof two, "%02x", byte);
    hex += two;
  }
  return hex;
}

std::string sha256Hex(const std::string& data) {
  const int fd = openAnonymousTempFile();
  EXPECT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  std::string hex = sha256Hex(fd);
  close(fd);
  return hex;
}

// A file page result with the text.
int textResult(const std::string& text) {
  const int fd = openAnonymousTempFile();
  if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    return 0;
  lseek(fd, 0, SEEK_SET);
  return fd * 256 + kHttpFileRead;
}

// Answers the SHA-256 of the uploaded file, or "none" without one.
int uploadHash(HttpConn& c) { return textResult(c.uploadFd >= 0 ? sha256Hex(c.uploadFd) : "none"); }

// Applies the form and records it.
int formPage(HttpConn& c) {
  c.parseForm();
  const char* contact = c.getFormField("sys_contact");
  std::lock_guard guard(seenLock);
  seenForm.assign(c.formStart ? c.formStart : "", c.formStart ? c.formEnd - c.formStart : 0);
  seenContact = contact ? contact : "(none)";
  return textResult("form");
}

// A page generator: its output through a pipe.
int generator(HttpConn&) {
  int ends[2];
  if (pipe(ends) != 0) return 0;
  const char text[] = "generated\n";
  if (write(ends[1], text, sizeof text - 1) != sizeof text - 1) return 0;
  close(ends[1]);
  return ends[0] * 256 + kHttpPipeRead;
}

PageEntry gRows[] = {
    {"soSimple", kPageOpen, kPageRaw, 0, nullptr},
    {"/index.html", kPageOpen, kPageTemplate, 0, nullptr},
    {"/a/b/c.html", kPageOpen, kPageTemplate, 0, nullptr},
    {"/start.html", kPageOpen, kPageTemplate, 0, nullptr},
    {"/maintenance/setparams.cgi", kPageAdmin, kPageTemplate, 0, uploadHash},
    {"/form.html", kPageOpen, kPageTemplate, 0, formPage},
    {"/gen.html", kPageOpen, kPageTemplate, 0, generator},
    {"/noupload.cgi", kPageOpen, kPageTemplate, 0, uploadHash},
};

// The rows above; with refuse set, admin rows are refused.
class TestTable : public PageTable {
 public:
  TestTable() : PageTable(gRows, sizeof gRows / sizeof gRows[0]) {}
  int checkAccess(int row, HttpConn&) override {
    return refuse && row >= 0 && this->row(row).level == kPageAdmin ? 0 : 1;
  }
  std::atomic<bool> refuse{false};
};

const char kBoundary[] = "------------------------d74496d66958873e";

// A multipart POST as curl -F sends it: the header and the body around content.
std::string multipart(const std::string& path, const std::string& content,
                      bool keepAlive = true) {
  const std::string before = std::string("--") + kBoundary +
                             "\r\nContent-Disposition: form-data; name=\"file\"; "
                             "filename=\"up.bin\"\r\nContent-Type: application/octet-stream\r\n\r\n";
  const std::string after = std::string("\r\n--") + kBoundary + "--\r\n";
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
         (keepAlive ? "Connection: keep-alive\r\n" : "") +
         "Content-Type: multipart/form-data; boundary=" + kBoundary +
         "\r\nContent-Length: " + std::to_string(before.size() + content.size() + after.size()) +
         "\r\n\r\n" + before + content + after;
}

// Descriptors of this process open on a file under dir.
int openFilesUnder(const std::string& dir) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (!ec && target.rfind(dir, 0) == 0) ++count;
  }
  return count;
}

// Bytes received and not yet read on the server's connections of the port (-1 when none).
long serverQueued(int port) {
  std::ifstream table("/proc/net/tcp6");
  std::string line;
  std::getline(table, line);
  long queued = -1;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    if (state != "01" || std::stoi(local.substr(local.find(':') + 1), nullptr, 16) != port) continue;
    queued = std::max(queued, std::stol(queues.substr(queues.find(':') + 1), nullptr, 16));
  }
  return queued;
}

// Waits (at most 10 s) until done.
bool waitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return done();
}

std::string get(const std::string& path, bool keepAlive = true) {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
         (keepAlive ? "Connection: keep-alive\r\n" : "") + "\r\n";
}

class HttpConnTest : public WebTest {
 protected:
  void SetUp() override {
    WebTest::SetUp();
    templateFile("/index.html", "<html>index</html>");
    templateFile("/a/b/c.html", "<html>abc</html>");
    templateFile("/start.html", "<html>start</html>");
    templateFile("/form.html", "<html>form</html>");
    templateFile("/file.txt", "plain file\n");
    templateFile("/empty.txt", "");
    if (tls_) {
      tlstest::installPair(root_.path(), 0, "localhost");
      initSsl();
    }
    start(&table_, tls_);
  }

  TestTable table_;
  bool tls_ = false;
};

// The same server with TLS on every connection.
class HttpsConnTest : public HttpConnTest {
 protected:
  HttpsConnTest() { tls_ = true; }
};

TEST_F(HttpConnTest, RawRequestsGetTheirAnswers) {
  struct Case {
    const char* request;
    int status;        // 0: the connection closes without an answer; -1: a bare body
    const char* body;  // a text the body holds
  };
  const Case cases[] = {
      // Refused before the version is taken: a status line when the line names HTTP/1 or
      // later, else the bare body of an HTTP/0.9 answer.
      {"BREW /index.html HTTP/1.1\r\n\r\n", 501, "501 Not Implemented"},
      {"GET /index.html HTTP/1.2\r\n\r\n", 400, "400 Bad Request"},
      {"GET /index.html HTTP/x\r\n\r\n", -1, "400 Bad Request"},
      {"GET index.html HTTP/1.1\r\n\r\n", 400, "400 Bad Request"},
      {"GET /index%2.html HTTP/1.1\r\n\r\n", 400, "400 Bad Request"},
      {"GET /a%00.html HTTP/1.1\r\n\r\n", 400, "400 Bad Request"},
      {"POST /form.html HTTP/1.1\r\n\r\n", 400, "400 Bad Request"},
      {"POST /form.html HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400, "400 Bad Request"},
      {"POST /form.html HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n", 400,
       "400 Bad Request"},
      {"POST /form.html HTTP/1.1\r\nContent-Length: 9000\r\n\r\n", 400, "400 Bad Request"},
      {"GET /index.html HTTP/1.1\r\nNoColonHere\r\n\r\n", 0, ""},
      {"GET /nothere.html HTTP/1.1\r\n\r\n", 404, "/nothere.html"},
      {"POST /nothere.html HTTP/1.1\r\nContent-Length: 5\r\n\r\n", 404, "/nothere.html"},
      {"GET /a//b/../c.html HTTP/1.1\r\n\r\n", 200, "<html>abc</html>"},
      {"GET /x/.. HTTP/1.1\r\n\r\n", 404, "Not Found"},
      {"GET /start_%0d%0a.html HTTP/1.1\r\n\r\n", 404, "Not Found"},
      {"GET /file.txt HTTP/1.0\r\n\r\n", 200, "plain file\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    Client client(port_);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(c.request));
    if (c.status <= 0) {
      EXPECT_TRUE(client.untilClose());
      EXPECT_NE(client.pending().find(c.body), std::string::npos) << client.pending();
      if (c.status == 0) {
        EXPECT_EQ(client.pending(), "");
      }
      continue;
    }
    const Response r = client.next();
    ASSERT_TRUE(r.complete) << client.pending();
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.body.find(c.body), std::string::npos) << r.body;
    EXPECT_EQ(r.header("Connection"), "close");
    EXPECT_TRUE(client.untilClose());
  }
  // A language code is two letters; CR LF stays in the file name and leaves the setting alone.
  EXPECT_EQ(paramTable().findList("language")->currentKey(), std::string("en"));

  // HTTP/0.9: the bare file, no status line.
  Client old(port_);
  ASSERT_TRUE(old.send("GET /file.txt\r\n"));
  EXPECT_TRUE(old.untilClose());
  EXPECT_EQ(old.pending(), "plain file\n");
}

TEST_F(HttpConnTest, KeepAliveCarriesSixteenRequests) {
  Client client(port_);
  for (int i = 0; i < 16; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(client.send(get(i % 2 ? "/index.html" : "/empty.txt")));
    const Response r = client.next();
    ASSERT_TRUE(r.complete);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, i % 2 ? "<html>index</html>" : "");
    if (i < 15) {
      EXPECT_EQ(r.header("Keep-Alive"), "timeout=5, max=" + std::to_string(15 - i));
    } else {
      EXPECT_EQ(r.header("Connection"), "close");
    }
  }
  EXPECT_TRUE(client.untilClose());

  Client once(port_);
  ASSERT_TRUE(once.send(get("/index.html", false)));
  const Response r = once.next();
  EXPECT_EQ(r.header("Connection"), "close");
  EXPECT_TRUE(once.untilClose());
}

TEST_F(HttpConnTest, PipelinedRequestsAreEachAnswered) {
  Client client(port_);
  ASSERT_TRUE(client.send(get("/index.html") + get("/a/b/c.html")));
  EXPECT_EQ(client.next().body, "<html>index</html>");
  EXPECT_EQ(client.next().body, "<html>abc</html>");

  // The form is exactly Content-Length bytes; the GET behind it is the successor's.
  const std::string form = "sys_contact=a+b&x=1";
  ASSERT_TRUE(client.send("POST /form.html HTTP/1.1\r\nConnection: keep-alive\r\n"
                          "Content-Type: application/x-www-form-urlencoded\r\n"
                          "Content-Length: " +
                          std::to_string(form.size()) + "\r\n\r\n" + form + get("/index.html")));
  const Response posted = client.next();
  EXPECT_EQ(posted.status, 200);
  EXPECT_EQ(posted.body, "form");
  const Response after = client.next();
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(after.body, "<html>index</html>");
  std::lock_guard guard(seenLock);
  EXPECT_EQ(seenForm, form);
  EXPECT_EQ(seenContact, "a b");
  EXPECT_EQ(paramTable().findAny("sys_contact")->text(), "a b");
}

TEST_F(HttpConnTest, FormBodyThatComesLateIsReadWhole) {
  const std::string before = paramTable().findAny("sw_features")->text();
  const std::string form = "sys_contact=late&sw_features=12345";
  Client client(port_);
  ASSERT_TRUE(client.send("POST /form.html HTTP/1.1\r\nContent-Length: " +
                          std::to_string(form.size()) + "\r\n\r\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the client's pause
  ASSERT_TRUE(client.send(form));
  EXPECT_EQ(client.next().status, 200);
  std::lock_guard guard(seenLock);
  EXPECT_EQ(seenForm, form);
  EXPECT_EQ(seenContact, "late");
  // A read-only status parameter is not written by a form.
  EXPECT_EQ(paramTable().findAny("sw_features")->text(), before);
}

TEST_F(HttpConnTest, UploadsAreStoredWholeOrDropped) {
  for (const size_t size : {size_t{0}, size_t{8192}, size_t{8192000}, size_t{8192001}}) {
    SCOPED_TRACE(size);
    std::string content(size, '\0');
    for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 7 + i / 251);
    Client client(port_);
    ASSERT_TRUE(client.send(multipart("/maintenance/setparams.cgi", content)));
    const Response r = client.next();
    ASSERT_TRUE(r.complete);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, size <= 8192000 ? sha256Hex(content) : "none");
    // The closing delimiter was taken with the body: the next request is served.
    ASSERT_TRUE(client.send(get("/index.html")));
    const Response next = client.next();
    EXPECT_EQ(next.status, 200);
    EXPECT_EQ(next.body, "<html>index</html>");
  }
}

TEST_F(HttpConnTest, UploadIsStoredOnlyForRowsThatTakeOneAfterTheAccessCheck) {
  // A row that takes no upload: the content is read and dropped.
  Client other(port_);
  ASSERT_TRUE(other.send(multipart("/noupload.cgi", "some content")));
  EXPECT_EQ(other.next().body, "none");

  // Refused: the redirect comes before the body and no temporary file is open.
  table_.refuse = true;
  const std::string whole = multipart("/maintenance/setparams.cgi", std::string(200000, 'x'));
  Client refused(port_);
  ASSERT_TRUE(refused.send(whole.substr(0, whole.size() / 2)));
  const Response r = refused.next();
  EXPECT_EQ(openFilesUnder(root_("/tmp")), 0);
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.header("Location"), "/index_en.html");  // the device language
  EXPECT_TRUE(refused.untilClose());
}

TEST_F(HttpConnTest, NetworkChangeDoesNotCutASlowUpload) {
  std::string content(1 << 20, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i % 253);
  const std::string request = multipart("/maintenance/setparams.cgi", content);
  Client client(port_);
  const size_t piece = 32768;
  for (size_t at = 0; at < request.size(); at += piece) {
    ASSERT_TRUE(client.send(std::string_view(request).substr(at, piece)));
    // Once the server has taken the piece it waits for the next one: the message ends that wait.
    ASSERT_TRUE(waitFor([this] { return serverQueued(port_) == 0; }));
    TaskMessage changed;
    changed.flags = kMsgNetChanged;
    broadcastMessage(changed);
  }
  const Response r = client.next();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, sha256Hex(content));
}

TEST_F(HttpConnTest, HeadOfAGeneratedPageHasNoBody) {
  Client get(port_);
  ASSERT_TRUE(get.send("GET /gen.html HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(get.next().body, "generated\n");

  Client head(port_);
  ASSERT_TRUE(head.send("HEAD /gen.html HTTP/1.1\r\n\r\n"));
  const Response r = head.next(true);
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(head.untilClose());
  EXPECT_EQ(head.pending(), "");

  Client file(port_);
  ASSERT_TRUE(file.send("HEAD /file.txt HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(file.next(true).header("Content-Length"), "11");
  EXPECT_TRUE(file.untilClose());
  EXPECT_EQ(file.pending(), "");
}

// Whether a connection of the server on the port is still established (/proc/net/tcp6).
bool serverEstablished(int port) {
  std::ifstream table("/proc/net/tcp6");
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (state == "01" && std::stoi(local.substr(local.find(':') + 1), nullptr, 16) == port)
      return true;
  }
  return false;
}

TEST_F(HttpConnTest, AnswerSurvivesBytesSentAfterTheRequest) {
  // A client with a small window asks for a large file with "Connection: close" and sends more
  // bytes after its request. The server ends the connection while most of the answer still
  // waits in its send queue; a close with those bytes unread would reset the connection and
  // drop the rest of the answer.
  const std::string big(1 << 20, 'b');
  templateFile("/big.bin", big);
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  const int window = 4096;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port_));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  const std::string request = get("/big.bin", false);
  ASSERT_EQ(write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  // The first bytes of the answer show that the request was read; what follows stays unread.
  char buffer[65536];
  ssize_t got = recv(fd, buffer, 100, 0);
  ASSERT_GT(got, 0);
  std::string answer(buffer, static_cast<size_t>(got));
  const char more[] = "bytes of no request";
  ASSERT_EQ(write(fd, more, sizeof more - 1), static_cast<ssize_t>(sizeof more - 1));
  ASSERT_TRUE(waitFor([&] { return !serverEstablished(port_); }));

  for (;;) {
    const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    answer.append(buffer, static_cast<size_t>(got));
  }
  close(fd);
  ASSERT_NE(answer.find("\r\n\r\n"), std::string::npos);
  EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4).size(), big.size());
}

TEST_F(HttpConnTest, IdleAndStalledClientsAreClosedWithoutAnswer) {
  // A header that stops half-way: closed once the header time is over.
  Client stalled(port_);
  ASSERT_TRUE(stalled.send("GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  // A kept-alive connection without a next request: closed after the advertised time.
  Client idle(port_);
  ASSERT_TRUE(idle.send(get("/index.html")));
  EXPECT_EQ(idle.next().status, 200);
  EXPECT_TRUE(idle.untilClose(3 * kHttpKeepAliveSeconds * 1000));
  EXPECT_EQ(idle.pending(), "");
  EXPECT_TRUE(stalled.untilClose(3 * kHttpHeaderTicks * 10));
  EXPECT_EQ(stalled.pending(), "");
}

}  // namespace
}  // namespace webtest

namespace webtest {
namespace {

// A TLS client that sends the request and reads until the server closes; "" when the
// handshake fails.
std::string httpsExchange(int port, const std::string& request) {
  Client tcp(port);
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(context);
  SSL_set_fd(ssl, tcp.fd());
  std::string answer;
  if (SSL_connect(ssl) == 1 && SSL_write(ssl, request.data(), static_cast<int>(request.size())) > 0) {
    char buffer[4096];
    int got;
    while ((got = SSL_read(ssl, buffer, sizeof buffer)) > 0) answer.append(buffer, got);
  }
  SSL_free(ssl);
  SSL_CTX_free(context);
  return answer;
}

TEST_F(HttpsConnTest, HandshakeRunsInTheConnectionTask) {
  // A client that stays silent in its handshake holds only its own connection.
  Client silent(port_);
  ASSERT_TRUE(silent.connected());
  const std::string answer = httpsExchange(port_, "GET /file.txt HTTP/1.0\r\n\r\n");
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  EXPECT_EQ(answer.substr(answer.size() - 11), "plain file\n");
}

}  // namespace
}  // namespace webtest
