// The setting forms and actions through the in-process server: the generic form's answers to
// unchanged, changed, re-initialising and restarting settings, the address source of the IPv4
// page, the session counts and the logout, the parameter upload; and the IPv6 address list.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "net/dhcp.h"
#include "params/table.h"
#include "runtime/shutdown.h"
#include "runtime/tick.h"
#include "tests/web/web_fixture.h"
#include "web/pages.h"
#include "web/session.h"

namespace webtest {
namespace {

using kvdtest::readFile;

// A message flag no task acts on: it marks the end of what a task was sent before it.
constexpr uint32_t kMarker = 0x20;

PageEntry gRows[] = {
    {"soSimple", kPageOpen, kPageRaw, 0, nullptr},
    {"/index.html", kPageOpen, kPageTemplate, 0, nullptr},
    {"/network/dns.html", kPageAdmin, kPageTemplate, 1, setParamsPage},
    {"/network/ipv4.html", kPageAdmin, kPageTemplate, 1, ipv4Page},
    {"/security/http.html", kPageAdmin, kPageTemplate, 1, httpSecPage},
    {"/exit.html", kPageUser, kPageTemplate, 1, exitPage},
    {"/maintenance/restart.cgi", kPageAdmin, kPageTemplate, 1, restartCgi},
    {"/maintenance/setparams.cgi", kPageAdmin, kPageTemplate, 1, setParamsCgi},
};

// The rows above with the real access check.
class FormTable : public PageTable {
 public:
  FormTable() : PageTable(gRows, sizeof gRows / sizeof gRows[0]) {}
};

class FormPagesTest : public WebTest {
 protected:
  void SetUp() override {
    WebTest::SetUp();
    // A restart only counts: the test process must not be stopped by it.
    stopState.stopGuard = false;
    stopState.restartAction = kRestartNone;
    templateFile("/index.html", "[login|{SessUsr}|{SessKey}]");
    templateFile("/wait4.html", "<{DisplayMsg}|{MetaAutoRefresh}>");
    templateFile("/network/dns.html", "[{HeadInfo}|{MetaAutoRefresh}]");
    templateFile("/network/ipv4.html",
                 "[{-ip_setby}|{DhcpHaveLease}|{DhcpLease}|{DhcpGotLease}]");
    templateFile("/security/http.html", "[{AnyOpenSess}|{AdmOpenSess}|{UsedSess}|{AvailSess}]");
    listener_ = new FunctionTask(
        "FormListener",
        [](FunctionTask& self) {
          for (;;) self.wait(-1, -1);
        },
        [this](const TaskMessage& message) {
          if (message.flags & kMsgNetChanged) ++netChanged_;
          if (message.flags & kMarker) ++markers_;
          return message.flags & ~kMarker;
        });
    ASSERT_GE(listener_->start(), 0);
    start(&table_);
  }
  void TearDown() override {
    WebTest::TearDown();
    stopState.stopGuard = true;
    stopState.restartAction = kRestartNone;
    dhcpLease().start = 0;
    dhcpLease().seconds = 0;
  }

  Response request(const std::string& method, const std::string& target,
                   const std::string& form = "", const std::string& extra = "") {
    Client client(port_);
    std::string text = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra +
                       "Connection: close\r\n";
    if (method == "POST")
      text += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
              std::to_string(form.size()) + "\r\n";
    EXPECT_TRUE(client.send(text + "\r\n" + form));
    return client.next();
  }
  Response post(const std::string& target, const std::string& form) {
    return request("POST", target, form);
  }
  // The number of network-changed messages the listener task got before now.
  int netChangedSoFar() {
    const int before = markers_.load();
    TaskMessage marker;
    marker.flags = kMarker;
    sendToTaskById(listener_->id(), marker);
    EXPECT_TRUE(eventually([&] { return markers_.load() > before; }));
    return netChanged_.load();
  }
  // Whether a restart was asked for since the test began (the ShutDown task has counted).
  bool restartCounted(int shutdownsBefore) {
    return eventually([&] { return stopState.shutdowns.load() > shutdownsBefore; });
  }
  // The meta refresh element to the page (path without ".html") on the loopback server, in the
  // device's language.
  std::string refreshTo(const std::string& host, const std::string& page) {
    return "<meta http-equiv=\"refresh\" content=\"0; url=http://" + host + ":" +
           std::to_string(port_) + page + "_en.html\"/>\n";
  }
  // The wait page as the test template shows it (show_page's include ends in a newline).
  std::string waitShown(const std::string& message, const std::string& host,
                        const std::string& page) {
    return "<" + message + "|" + refreshTo(host, page) + ">\n";
  }
  static void set(const char* name, const char* value) {
    ASSERT_NE(paramTable().find(name), nullptr) << name;
    paramTable().find(name)->set(value, -1);
  }

  FormTable table_;
  FunctionTask* listener_ = nullptr;
  std::atomic<int> netChanged_{0}, markers_{0};
};

TEST_F(FormPagesTest, GenericFormAnswersByWhatTheChangeNeeds) {
  set("sys_name", "before");
  set("sessKeyTimeout", "600");
  paramTable().resetModified();
  const std::string changed = "Parameters have been changed.";
  const struct {
    const char* form;
    std::string body;  // "" for the restart's wait page
    int broadcasts;
    bool saved;
  } cases[] = {
      // No form, or one that changes nothing (equal or refused values).
      {"sys_name=after", "[|]", 0, false},
      {"action=set&sys_name=before&dns=on", "[|]", 0, false},
      {"action=set&sessKeyTimeout=5&ntp_update=1", "[|]", 0, false},
      {"action=set&nosuchparam=1", "[|]", 0, false},
      // Applied at once: saved and shown, nothing re-initialised.
      {"action=set&sessKeyTimeout=300", "[" + changed + "|]", 0, true},
      // Re-initialised: the page refreshes itself and every task hears of it.
      {"action=set&sys_name=after", "[" + changed + "|" + "REFRESH" + "]", 1, true},
      // A restart: the wait page refreshing to this page.
      {"action=set&ip_gate=192.0.2.1", "", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form);
    std::filesystem::remove(root_("/etc/params.dat"));
    const int broadcasts = netChangedSoFar();
    const int shutdowns = stopState.shutdowns.load();
    const Response r = post("/network/dns.html", c.form);
    EXPECT_EQ(r.status, 200);
    if (c.body.empty()) {
      EXPECT_EQ(r.body, waitShown("The device is restarting.", "127.0.0.1", "/network/dns"));
      EXPECT_TRUE(restartCounted(shutdowns));
    } else {
      std::string body = c.body;
      const size_t mark = body.find("REFRESH");
      if (mark != std::string::npos)
        body.replace(mark, 7, refreshTo("127.0.0.1", "/network/dns"));
      EXPECT_EQ(r.body, body);
      EXPECT_EQ(stopState.shutdowns.load(), shutdowns);
    }
    EXPECT_EQ(netChangedSoFar() - broadcasts, c.broadcasts);
    EXPECT_EQ(std::filesystem::exists(root_("/etc/params.dat")), c.saved);
  }
  EXPECT_EQ(paramTable().textOf("sys_name"), "after");
  EXPECT_EQ(paramTable().textOf("sessKeyTimeout"), "300");
  EXPECT_EQ(stopState.restartAction.load(), kRestartNone);
}

TEST_F(FormPagesTest, RestartIsColdOnlyWithTheField) {
  for (const bool cold : {false, true}) {
    SCOPED_TRACE(cold);
    const int shutdowns = stopState.shutdowns.load();
    const Response r = post("/maintenance/restart.cgi", cold ? "cold=1" : "warm=1");
    EXPECT_EQ(r.body, waitShown("The device is restarting.", "127.0.0.1", "/start"));
    EXPECT_TRUE(restartCounted(shutdowns));
    EXPECT_EQ(stopState.restartAction.load(), cold ? kRestartDevice : kRestartNone);
  }
}

TEST_F(FormPagesTest, Ipv4AddressSourceFollowsTheForm) {
  const struct {
    const char* setBy;
    const char* dhcp;
    const char* bootp;
    const char* form;
    const char* shownSetBy;
    const char* refreshHost;  // nullptr: no restart
  } cases[] = {
      // A new address is the web's; the browser is led to it.
      {"dhcp", "on", "off", "action=set&ip_addr=192.0.2.20", "HTTP", "192.0.2.20"},
      // The same address: nothing changes.
      {"dhcp", "on", "off", "action=set&ip_addr=192.0.2.10", "DHCP", nullptr},
      // The protocol that gave the address was switched off.
      {"dhcp", "on", "off", "action=set&ip_dhcp=off", "HTTP", "127.0.0.1"},
      {"bootp", "off", "on", "action=set&ip_bootp=off", "HTTP", "127.0.0.1"},
      // It was off already: a form that changes nothing else still takes the address over.
      {"bootp", "on", "off", "action=set&ip_dhcp=on", "HTTP", "127.0.0.1"},
      // Another protocol switched off keeps the source.
      {"dhcp", "on", "on", "action=set&ip_bootp=off", "DHCP", "127.0.0.1"},
      // Without action=set nothing is taken.
      {"bootp", "on", "off", "ip_addr=192.0.2.30", "BOOTP", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form);
    set("ip_addr", "192.0.2.10");
    set("ip_setby", c.setBy);
    set("ip_dhcp", c.dhcp);
    set("ip_bootp", c.bootp);
    paramTable().resetModified();
    const int shutdowns = stopState.shutdowns.load();
    const Response r = post("/network/ipv4.html", c.form);
    if (c.refreshHost) {
      EXPECT_EQ(r.body, waitShown("The device is restarting.", c.refreshHost, "/network/ipv4"));
      EXPECT_TRUE(restartCounted(shutdowns));
      EXPECT_EQ(paramTable().textOf("ip_setby"), c.shownSetBy[0] == 'H' ? "http" : c.setBy);
    } else {
      EXPECT_EQ(r.body, std::string("[") + c.shownSetBy + "|||]");
    }
  }
}

TEST_F(FormPagesTest, Ipv4PageShowsTheLeaseOnlyWithDhcpOn) {
  dhcpLease().seconds = 86400 + 2 * 3600 + 3 * 60;
  dhcpLease().start = tickCount() - 100;
  set("ip_setby", "dhcp");
  set("ip_dhcp", "on");
  paramTable().resetModified();
  const std::string body = request("GET", "/network/ipv4.html").body;
  EXPECT_EQ(body, "[DHCP|1|  1/02/03|  0/00/00]");
  set("ip_dhcp", "off");
  EXPECT_EQ(request("GET", "/network/ipv4.html").body, "[DHCP|||]");
}

// A login of the level through the session table; its key.
std::string login(int level) {
  char key[kSessionKeyLength + 1] = {};
  EXPECT_GE(sessionCreate(webSessions(), level, level == 3 ? "admin" : "user", level, key), 0);
  return key;
}

TEST_F(FormPagesTest, SessionCountsAndLogoutEndsOnlyTheOwnSession) {
  set("sessKeys", "on");
  const std::string admin = login(3);
  const std::string users[] = {login(2), login(2)};
  const std::string cookie = "Cookie: SessKey=" + admin + "\r\n";
  EXPECT_EQ(request("GET", "/security/http.html", "", cookie).body, "[2|1|3|16]");

  // The logout shows the login page without the session's variables.
  const Response out = request("GET", "/exit.html", "", "Cookie: SessKey=" + users[0] + "\r\n");
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, "[login||]\n");
  EXPECT_EQ(sessionLookup(webSessions(), users[0].c_str(), false, nullptr), -1);
  EXPECT_EQ(request("GET", "/security/http.html", "", cookie).body, "[1|1|2|16]");
  // Without a session the logout is refused and ends nothing.
  EXPECT_EQ(request("GET", "/exit.html").status, 302);
  EXPECT_EQ(request("GET", "/security/http.html", "", cookie).body, "[1|1|2|16]");
  for (const std::string& key : {admin, users[1]}) sessionRemove(webSessions(), key.c_str());
}

const char kBoundary[] = "------------------------5c0ffee5c0ffee";

// A parameter file upload as a browser sends it.
std::string upload(const std::string& content) {
  const std::string before = std::string("--") + kBoundary +
                             "\r\nContent-Disposition: form-data; name=\"file\"; "
                             "filename=\"params.dat\"\r\nContent-Type: text/plain\r\n\r\n";
  const std::string after = std::string("\r\n--") + kBoundary + "--\r\n";
  return "POST /maintenance/setparams.cgi HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
         "Content-Type: multipart/form-data; boundary=" +
         std::string(kBoundary) + "\r\nContent-Length: " +
         std::to_string(before.size() + content.size() + after.size()) + "\r\n\r\n" + before +
         content + after;
}

TEST_F(FormPagesTest, ParameterUploadAnswersByItsEffect) {
  set("sys_name", "before");
  paramTable().resetModified();
  const std::string invalid =
      "Invalid parameter file. No parameters have been changed. The device is restarting.";
  const struct {
    const char* content;  // nullptr: a form post without a file
    std::string message;
    int broadcasts;
    bool restart;
  } cases[] = {
      {nullptr, invalid, 0, false},
      {"sys_name = before\n", invalid, 0, false},
      {"not a parameter file\n", invalid, 0, false},
      {"sys_name = after\n", "Parameters are being changed.", 1, false},
      {"ip_gate = 192.0.2.1\n", "The device is restarting.", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content ? c.content : "(none)");
    const int broadcasts = netChangedSoFar();
    const int shutdowns = stopState.shutdowns.load();
    Response r;
    if (c.content) {
      Client client(port_);
      ASSERT_TRUE(client.send(upload(c.content)));
      r = client.next();
    } else {
      r = post("/maintenance/setparams.cgi", "file=x");
    }
    EXPECT_EQ(r.body, waitShown(c.message, "127.0.0.1", "/start"));
    EXPECT_EQ(netChangedSoFar() - broadcasts, c.broadcasts);
    if (c.restart) {
      EXPECT_TRUE(restartCounted(shutdowns));
    } else {
      EXPECT_EQ(stopState.shutdowns.load(), shutdowns);
    }
  }
  EXPECT_EQ(paramTable().textOf("sys_name"), "after");
  EXPECT_NE(readFile(root_("/etc/params.dat")).find("ip_gate = 192.0.2.1"), std::string::npos);
}

// ------------------------------------------------------------------------------------------------
// The IPv6 address list of the kernel's if_inet6 file.

TEST(Ipv6AddressList, TakesWellFormedLinesOfTheInterfaceOnly) {
  kvdtest::TempRoot root;
  const std::string path = root("/if_inet6");
  const std::string eth0 = " 02 40 20 80     eth0\n";
  kvdtest::writeFile(
      path,
      "20010db8000000000000000000000001" + eth0 +
          "fe800000000000000211223344556677" + eth0 +
          "00000000000000000000000000000001 01 80 10 80       lo\n"
          "20010db8000000000000000000000002 03 40 00 80    eth01\n"  // another interface
          "20010db80000000000000000000000zz" + eth0 +                // not hexadecimal
          "2001:db8::1 02 40 20 80 eth0\n"                          // 44 characters or less
          "20010db8000000000000000000000003" + std::string(200, ' ') + eth0 +  // too long
          "20010db8000000000000000000000004 02 40 20 80" + std::string("\0\0", 2) + "   eth0\n" +
          "fe800000000000000000000000000009" + " 02 40 20 80     eth0");  // no newline at the end
  std::map<std::string, std::string> vars;
  const auto setter = [&vars](const char* name, const char* value) { vars[name] = value; };
  EXPECT_EQ(listIpv6Addresses("eth0", path.c_str(), setter), 4);
  const std::map<std::string, std::string> expected = {
      {"ipv6_addrlist_0", "2001:db8::1"},
      {"ipv6_addrlist_1", "fe80::211:2233:4455:6677"},
      {"ipv6_addrlist_2", "2001:db8::4"},
      {"ipv6_addrlist_3", "fe80::9"},
      {"ipv6_addrlist_#", "4"},
  };
  EXPECT_EQ(vars, expected);

  vars.clear();
  EXPECT_EQ(listIpv6Addresses("eth0", root("/none").c_str(), setter), -1);
  EXPECT_TRUE(vars.empty());
}

}  // namespace
}  // namespace webtest
