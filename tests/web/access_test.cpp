// The access check through the in-process server: logins and their cookie, refused pages and the
// login page's message, the standard variables, and forms sent from another site.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include "params/table.h"
#include "runtime/files.h"
#include "tests/web/web_fixture.h"
#include "web/httpconn.h"
#include "web/pagetable.h"
#include "web/session.h"

namespace webtest {
namespace {

// Counts calls to showVars; tests reset it and read it back to tell whether a request reached a
// page handler or was stopped before it.
std::atomic<int> handlerRuns{0};

// The variables a page sees, as "name=value|..." in a file page result.
int showVars(HttpConn& c) {
  // Counted first, so a run whose temporary file fails still counts.
  ++handlerRuns;
  std::string text;
  // The order fixes the order of the pairs in the body, and the tests search for neighbouring
  // pairs such as "SessAdm=1|SessUsr=Admin|", so reordering this list breaks them.
  for (const char* name : {"SessAdm", "SessUsr", "SessKey", "ErrMsg", "LLoginName", "Host", "SubDir",
                           "FileName", "HttpPort", "HttpsPort"}) {
    const char* value = c.getVar(name);
    // A variable the page does not have shows as "-", e.g. "ErrMsg=-|" when the login page gets no
    // message.
    text += std::string(name) + "=" + (value ? value : "-") + "|";
  }
  // Marks that the form field sys_contact arrived with the request.
  if (c.getFormField("sys_contact")) text += "form|";
  const int fd = openAnonymousTempFile();
  // When the file cannot be opened or the write comes up short, 0 is returned instead of a file
  // result.
  if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return 0;
  // Rewinds so the text is read from its first byte.
  lseek(fd, 0, SEEK_SET);
  // The result is the descriptor times 256 plus kHttpFileRead, e.g. descriptor 7 gives 1792 +
  // kHttpFileRead.
  return fd * 256 + kHttpFileRead;
}

// The login page, showing its variables where it would serve the login template.
int login(HttpConn& c) {
  // loginPage answers 1 where it would serve the login template; only then are the variables
  // shown, and any other result, such as a redirect, is passed through unchanged.
  const int result = loginPage(c);
  return result == 1 ? showVars(c) : result;
}

// start and exit take any login, contact is login-optional, and the network, maintenance and info
// rows need the administrator level; the tests rely on these levels.
PageEntry gRows[] = {
    {"soSimple", kPageOpen, kPageRaw, 0, nullptr},
    {"/index.html", kPageOpen, kPageTemplate, 0, login},
    {"/start.html", kPageUser, kPageTemplate, 1, showVars},
    {"/exit.html", kPageUser, kPageTemplate, 1, showVars},
    {"/contact.html", kPageLoginOptional, kPageTemplate, 1, showVars},
    {"/network/ipv4.html", kPageAdmin, kPageTemplate, 1, showVars},
    {"/maintenance/setparams.cgi", kPageAdmin, kPageTemplate, 1, showVars},
    {"/info/dev", kPageAdmin, kPageRaw, 1, showVars},
};

class AccessTest : public WebTest {
 protected:
  void SetUp() override {
    WebTest::SetUp();
    // Clears every session slot so that no cookie from an earlier test is still accepted.
    for (WebSession& slot : webSessions().slots) sessionClear(slot);
    set("sessKeys", "on");
    set("admin_pwd", "secret12");
    set("any_pwd", "userpass");
    // Gives the login page a template file of its own.
    templateFile("/index.html", "login");
    handlerRuns = 0;
    // The server starts only after the parameters are set, with the table built below.
    start(&table_);
  }
  // Sets a parameter from its text form and checks it reads back the same.
  static void set(const char* name, const char* value) {
    paramTable().find(name)->setFromString(value, -1);
    // Names containing "pwd" skip the read-back check; an ASSERT failure here only leaves this
    // helper.
    if (!strstr(name, "pwd")) {
      ASSERT_EQ(paramTable().textOf(name), value) << name;
    }
  }
  // One request on a new connection; extra header lines end in "\r\n".
  Response request(const std::string& method, const std::string& path,
                   const std::string& extra = "", const std::string& body = "") {
    Client client(port_);
    std::string bytes = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra;
    // POST adds the form content type and a Content-Length of the body's size.
    if (method == "POST")
      bytes += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n";
    // The blank line ends the header before the body.
    client.send(bytes + "\r\n" + body);
    return client.next();
  }
  // Logs in and returns the session's cookie line value ("" when refused).
  std::string logIn(const std::string& name, const std::string& password) {
    // Posts the login form with action=set; name and password go in unencoded, so they must not
    // contain '&' or '='.
    const Response r = request("POST", "/index.html", "",
                               "action=set&name=" + name + "&pwd=" + password);
    const std::string cookie = r.header("Set-Cookie");
    // Only a 302 with a cookie of at least 24 characters counts as a login.
    if (r.status != 302 || cookie.size() < 24) return "";
    // Drops the trailing "; PATH=/" so the value can be sent back in a Cookie header.
    return cookie.substr(0, 24);  // "SessKey=" and the 16 characters
  }

  // The row count comes from the array's size, so rows added to gRows are counted.
  PageTable table_{gRows, sizeof gRows / sizeof gRows[0]};
};

// With session keys off, an administrator page is served without a cookie as Admin, and the login
// page sends straight to the English start page.
TEST_F(AccessTest, WithoutSessionKeysEveryPageIsOpenAsAdministrator) {
  set("sessKeys", "off");
  const Response r = request("GET", "/info/dev");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("SessAdm=1|SessUsr=Admin|"), std::string::npos) << r.body;
  const Response index = request("GET", "/index.html");
  EXPECT_EQ(index.status, 302);
  EXPECT_EQ(index.header("Location"), "/start_en.html");
}

TEST_F(AccessTest, LoginGivesTheCookieAndItsLevel) {
  Response r = request("POST", "/index.html", "", "action=set&name=Admin&pwd=secret12");
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.header("Location"), "/start_en.html");
  const std::string cookie = r.header("Set-Cookie");
  // 32 characters: "SessKey=" (8), the key (16) and "; PATH=/" (8).
  ASSERT_EQ(cookie.size(), 32u) << cookie;
  EXPECT_EQ(cookie.substr(0, 8), "SessKey=");
  EXPECT_EQ(cookie.substr(24), "; PATH=/");
  for (char c : cookie.substr(8, 16)) EXPECT_TRUE(isalnum(static_cast<unsigned char>(c)));

  // The session cookie follows another cookie, so it must be found among several; the page also
  // gets SubDir and FileName split from its path.
  r = request("GET", "/network/ipv4.html", "Cookie: lang=de; " + cookie.substr(0, 24) + "\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("SessAdm=1|SessUsr=Admin|SessKey=" + cookie.substr(8, 16) + "|"),
            std::string::npos)
      << r.body;
  EXPECT_NE(r.body.find("SubDir=network|FileName=ipv4.html|"), std::string::npos) << r.body;

  // A login as User gives a session without the administrator level.
  const std::string user = logIn("User", "userpass");
  ASSERT_FALSE(user.empty());
  r = request("GET", "/start.html", "Cookie: " + user + "\r\n");
  EXPECT_NE(r.body.find("SessAdm=0|SessUsr=User|"), std::string::npos) << r.body;
}

TEST_F(AccessTest, RefusalsRedirectWithTheMessageOfTheLoginPage) {
  const std::string user = logIn("User", "userpass");
  ASSERT_FALSE(user.empty());
  const struct {
    const char* path;
    std::string cookie;
    const char* location;
    const char* message;
  } cases[] = {
      {"/start.html", "", "/index_en.html?msg=1", "Illegal request.You are not logged in."},
      {"/start.html", "SessKey=ABCDEFGHIJKLMNOP", "/index_en.html?msg=2", "Invalid session key"},
      {"/network/ipv4.html", user, "/index_en.html?msg=4", "Insufficient rights"},
  };
  for (const auto& c : cases) {
    const Response r =
        request("GET", c.path, c.cookie.empty() ? "" : "Cookie: " + c.cookie + "\r\n");
    EXPECT_EQ(r.status, 302) << c.path;
    EXPECT_EQ(r.header("Location"), c.location) << c.path;
    // Removing the 3 characters from position 6 takes "_en" out, e.g. "/index_en.html?msg=2"
    // becomes "/index.html?msg=2".
    const Response page = request("GET", std::string(c.location).replace(6, 3, ""));
    EXPECT_NE(page.body.find(std::string("ErrMsg=") + c.message + "|"), std::string::npos)
        << page.body;
  }
  // Three runs, one for each login page request; the refused pages never ran their handler.
  EXPECT_EQ(handlerRuns, 3) << "only the login pages ran";

  // A number the page does not know shows nothing.
  const Response other = request("GET", "/index.html?msg=<b>");
  EXPECT_NE(other.body.find("ErrMsg=-|"), std::string::npos) << other.body;
  // A login-optional page is served without a session.
  EXPECT_NE(request("GET", "/contact.html").body.find("SessAdm=-|"), std::string::npos);
}

// A refused login serves the login page again with status 200 and no cookie; a missing password
// counts as a wrong one, and User does not log in with the administrator's password.
TEST_F(AccessTest, WrongLoginsStayOnTheLoginPage) {
  const struct {
    std::string body;
    const char* message;
  } cases[] = {
      {"action=set&name=Admin&pwd=wrong", "ErrMsg=The password is incorrect."},
      {"action=set&name=Admin", "ErrMsg=The password is incorrect."},
      {"action=set&name=Nobody&pwd=userpass", "ErrMsg=The user name is incorrect."},
      {"action=set&name=User&pwd=secret12", "ErrMsg=The password is incorrect."},
  };
  for (const auto& c : cases) {
    const Response r = request("POST", "/index.html", "", c.body);
    EXPECT_EQ(r.status, 200) << c.body;
    EXPECT_TRUE(r.header("Set-Cookie").empty());
    EXPECT_NE(r.body.find(c.message), std::string::npos) << r.body;
  }
  const Response r = request("POST", "/index.html", "", "action=set&name=Admin&pwd=x");
  // The login page keeps the typed name for the form.
  EXPECT_NE(r.body.find("LLoginName=Admin|"), std::string::npos) << r.body;
}

TEST_F(AccessTest, FormsAndActionsFromAnotherSiteAreRefused) {
  const std::string admin = logIn("Admin", "secret12");
  ASSERT_FALSE(admin.empty());
  const std::string cookie = "Cookie: " + admin + "\r\n";
  // Matches the server's own scheme, address and port; the case with port 1 shows that the port is
  // compared too.
  const std::string local = "Origin: http://127.0.0.1:" + std::to_string(port_) + "\r\n";
  const struct {
    const char* method;
    const char* path;
    std::string extra;
    bool refused;
  } cases[] = {
      {"POST", "/maintenance/setparams.cgi", "Origin: http://evil.example\r\n", true},
      {"POST", "/maintenance/setparams.cgi", "Sec-Fetch-Site: cross-site\r\n", true},
      {"POST", "/maintenance/setparams.cgi", "Sec-Fetch-Site: same-site\r\n", true},
      {"POST", "/maintenance/setparams.cgi", "Origin: http://127.0.0.1:1\r\n", true},
      {"POST", "/maintenance/setparams.cgi", "Origin: null\r\n", true},
      {"POST", "/maintenance/setparams.cgi", "Origin: http://\r\n", true},
      {"GET", "/network/ipv4.html?sys_contact=x", "Sec-Fetch-Site: cross-site\r\n", true},
      {"GET", "/exit.html", "Sec-Fetch-Site: cross-site\r\n", true},
      {"POST", "/index.html", "Sec-Fetch-Site: cross-site\r\n", true},
      {"POST", "/maintenance/setparams.cgi", local + "Sec-Fetch-Site: same-origin\r\n", false},
      {"POST", "/maintenance/setparams.cgi", "", false},
      {"GET", "/network/ipv4.html", "Sec-Fetch-Site: cross-site\r\n", false},
      {"GET", "/exit.html", "Sec-Fetch-Site: none\r\n", false},
  };
  for (const auto& c : cases) {
    handlerRuns = 0;
    // Every POST carries a form field, so each refused POST is a form sent from elsewhere.
    const std::string body = std::string(c.method) == "POST" ? "sys_contact=x" : "";
    const Response r = request(c.method, c.path, cookie + c.extra, body);
    EXPECT_EQ(r.status, c.refused ? 302 : 200) << c.path << " " << c.extra;
    if (c.refused) {
      // A refusal sends to the login page without a message number, and no handler ran.
      EXPECT_EQ(r.header("Location"), "/index_en.html") << c.path;
      EXPECT_EQ(handlerRuns, 0) << c.path;
    }
  }
}

// A Host value that is a host text is shown as sent; any other value is replaced by the local
// address in brackets.
TEST_F(AccessTest, HostVariableIsAHostTextOrTheLocalAddress) {
  set("sessKeys", "off");
  const struct {
    const char* host;
    const char* shown;
  } cases[] = {
      {"device.example", "Host=device.example|"},
      // The listener is dual-stack: the local address is a mapped IPv4 one.
      {"\"><script>alert(1)</script>", "Host=[::ffff:127.0.0.1]|"},
  };
  for (const auto& c : cases) {
    Client client(port_);
    client.send(std::string("GET /contact.html HTTP/1.1\r\nHost: ") + c.host + "\r\n\r\n");
    const Response r = client.next();
    EXPECT_NE(r.body.find(c.shown), std::string::npos) << r.body;
  }
}

}  // namespace
}  // namespace webtest
