// The page language in the daemon's web server, with clients in the peer namespace: a page asked
// for as name_de.html comes in German from the compiled catalogue of the root, changes the
// device's language in params.dat, and the redirects that follow keep the language; German and
// English pages asked for at the same time each come in their own language.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "usbdaemon_fixture.h"

namespace {

using testbed::readFile;
using usbe2e::kDut;

// The whole answer to a GET of path over plain HTTP from the calling thread's namespace; empty
// when the device cannot be reached.
std::string get(const std::string& path) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  timeval limit{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(80);
  inet_pton(AF_INET, kDut, &address.sin_addr);
  std::string answer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string request = "GET " + path + " HTTP/1.0\r\nHost: " + kDut + "\r\n\r\n";
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
      char buffer[8192];
      for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, n);
    }
  }
  close(fd);
  return answer;
}

// The value of a header line of an answer ("" when missing).
std::string header(const std::string& answer, const std::string& name) {
  const size_t at = answer.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  const size_t start = at + name.size() + 4;
  return answer.substr(start, answer.find("\r\n", start) - start);
}

// Marks of a login page in each language: the html element's language and the form's texts.
struct Language {
  const char* code;
  const char* htmlLang;
  const char* userName;
  const char* submit;
};
constexpr Language kEnglish{"en", "<html lang=\"en\">", ">User name<", "value=\"Login\""};
constexpr Language kGerman{"de", "<html lang=\"de\">", ">Benutzername<", "value=\"Anmelden\""};

// Whether an answer is the login page, complete, in the language.
bool isLoginIn(const std::string& answer, const Language& language) {
  return answer.rfind("HTTP/1.1 200", 0) == 0 &&
         answer.find(language.htmlLang) != std::string::npos &&
         answer.find(language.userName) != std::string::npos &&
         answer.find(language.submit) != std::string::npos &&
         answer.find("</html>") != std::string::npos;
}

class LanguageTest : public usbe2e::UsbDaemonTest {
 protected:
  void SetUp() override {
    UsbDaemonTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // With logins on, /index.html is the login form rather than a redirect to the status page.
    bed_->writeParams({{"sessKeys", "on"}, {"admin_pwd", "secret-e2e"}});
    bootDaemon();
    if (HasFatalFailure()) return;
    // The address is up before the web server listens.
    ASSERT_TRUE(waitForWeb());
  }

  // GET in the peer namespace.
  std::string peerGet(const std::string& path) {
    std::string answer;
    inPeer([&] { answer = get(path); });
    return answer;
  }
};

TEST_F(LanguageTest, GermanPagesComeFromTheCatalogueOfTheRoot) {
  // The catalogue of the build tree is in the root (the pages would otherwise stay English).
  ASSERT_FALSE(readFile(bed_->path("/romfs/locale/de/LC_MESSAGES/kvd.mo")).empty());

  const std::string german = peerGet("/index_de.html");
  EXPECT_TRUE(isLoginIn(german, kGerman)) << german;
  EXPECT_NE(german.find("/help/helpde"), std::string::npos) << "the help link follows the language";
  // Pages without a language now come in the device's language.
  const std::string plain = peerGet("/index.html");
  EXPECT_TRUE(isLoginIn(plain, kGerman)) << plain;
  const std::string english = peerGet("/index_en.html");
  EXPECT_TRUE(isLoginIn(english, kEnglish)) << english;
  EXPECT_NE(english.find("/help/helpen"), std::string::npos) << english;
}

TEST_F(LanguageTest, APageInAnotherLanguageIsSavedAndRedirectsKeepIt) {
  ASSERT_EQ(peerGet("/index_de.html").rfind("HTTP/1.1 200", 0), 0u);
  EXPECT_TRUE(testbed::eventually(
      [&] { return readFile(bed_->path("/etc/params.dat")).find(" language = de\n") !=
                   std::string::npos; },
      20000))
      << readFile(bed_->path("/etc/params.dat"));

  // A page that needs a login sends the stranger to the login page of the same language.
  for (const char* path : {"/start_de.html", "/maintenance/restart_de.html"}) {
    SCOPED_TRACE(path);
    const std::string refused = peerGet(path);
    EXPECT_EQ(refused.rfind("HTTP/1.1 302", 0), 0u) << refused;
    EXPECT_NE(header(refused, "Location").find("/index_de.html"), std::string::npos) << refused;
  }

  // Back to English: the parameter follows again.
  ASSERT_EQ(peerGet("/index_en.html").rfind("HTTP/1.1 200", 0), 0u);
  EXPECT_TRUE(testbed::eventually(
      [&] { return readFile(bed_->path("/etc/params.dat")).find(" language = en\n") !=
                   std::string::npos; },
      20000));
}

TEST_F(LanguageTest, PagesAskedForAtTheSameTimeEachComeInTheirLanguage) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 25;
  std::atomic<int> wrong{0};
  std::string example;  // written by the first thread that sees a wrong page
  inPeer([&] {
    std::vector<std::thread> clients;
    for (int t = 0; t < kThreads; ++t) {
      clients.emplace_back([&, t] {
        const Language& language = t % 2 ? kGerman : kEnglish;
        const std::string path = std::string("/index_") + language.code + ".html";
        for (int round = 0; round < kRounds; ++round) {
          const std::string answer = get(path);
          if (isLoginIn(answer, language)) continue;
          if (wrong.fetch_add(1) == 0) example = path + "\n" + answer;
        }
      });
    }
    for (std::thread& client : clients) client.join();
  });
  EXPECT_EQ(wrong.load(), 0) << example;
}

}  // namespace
