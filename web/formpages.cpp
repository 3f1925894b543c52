// The generic form and the network, device and security setting pages (web/pages.h).
#include <arpa/inet.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "discovery/mdns.h"
#include "net/dhcp.h"
#include "net/ipsetup.h"
#include "net/ipv6.h"
#include "net/netif.h"
#include "params/param.h"
#include "params/product.h"
#include "params/table.h"
#include "runtime/shutdown.h"
#include "runtime/task.h"
#include "runtime/text.h"
#include "runtime/tick.h"
#include "web/httpconn.h"
#include "web/pages.h"
#include "web/pagetable.h"
#include "web/session.h"

namespace {

// The kernel's list of the interfaces' IPv6 addresses.
constexpr const char* kIfInet6File = "/proc/net/if_inet6";
// The number of login sessions the HTTP security page offers.
constexpr int kSessionsOffered = 16;
// How long the restart waits before every task is told to quit (seconds).
constexpr int kRestartDelaySeconds = 4;

// Whether the request carries a settings form (the field action=set).
bool formSubmitted(HttpConn& connection) {
  const char* action = connection.getFormField("action");
  return action && strcmp(action, "set") == 0;
}

// The refresh target becomes the path of the request's row ("/index.html" without one).
void refreshToThisPage(HttpConn& connection) {
  const char* path = requestRowPath(connection);
  connection.refreshTarget = path[0] ? path : "/index.html";
}

// Tells every task that the network configuration changed (they re-read their settings).
void broadcastNetChanged() {
  TaskMessage message;
  message.flags = kMsgNetChanged;
  broadcastMessage(message);
}

// The generic form once the form set at least one parameter: collects, saves and applies the
// changes. 1, or the restart answer when a changed parameter needs a restart.
int applyFormChanges(HttpConn& connection) {
  const int bits = applyAndSaveParams(paramTable());
  if (bits & kActionRestart) {
    refreshToThisPage(connection);
    return restartCgi(connection);
  }
  if (bits & kActionChanged)
    connection.setVar("HeadInfo", connection.translate("Parameters have been changed."));
  if (bits & kActionReinit) {
    refreshToThisPage(connection);
    broadcastNetChanged();
  }
  return 1;
}

// The restart of the device: a ShutDown task that lets every task quit after a pause; exit
// status 2 (the device restarts) when the form has the field "cold".
int startRestart(HttpConn& connection) {
  const bool cold = connection.getFormField("cold") != nullptr;
  requestShutdown(kRestartDelaySeconds, cold ? kRestartDevice : kRestartNone);
  return waitPage(connection, connection.translate("The device is restarting."));
}

// Sets ip_setby to "http"; whether it changed.
bool setByWeb() {
  Param* setBy = paramTable().find("ip_setby");
  if (!setBy || setBy->text() == "http") return false;
  setBy->set("http", -1);
  return true;
}

// The address source ip_setby names a protocol that the form switched off.
bool setByProtocolOff() {
  const ParamTable& table = paramTable();
  const std::string setBy = table.textOf("ip_setby");
  return (setBy == "dhcp" && !table.isOn("ip_dhcp")) ||
         (setBy == "bootp" && !table.isOn("ip_bootp"));
}

// DhcpHaveLease, DhcpLease and DhcpGotLease while DHCP is on and a lease has come.
void setLeaseVars(HttpConn& connection) {
  const DhcpLease& lease = dhcpLease();
  const int64_t start = lease.start.load();
  if (!paramTable().isOn("ip_dhcp") || start == 0) return;
  char text[32];
  connection.setVar("DhcpHaveLease", "1");
  formatUptime(static_cast<int64_t>(lease.seconds.load()) * 100, text, sizeof text);
  connection.setVar("DhcpLease", text);
  const int64_t since = tickCount() - start;
  formatUptime(since > 0 ? since : 0, text, sizeof text);
  connection.setVar("DhcpGotLease", text);
}

// The 32 hexadecimal digits at text as an address in its text form; false when they are not.
bool addressFromHex(const char* text, char* out, size_t size) {
  in6_addr address;
  for (int i = 0; i < 16; ++i) {
    const char pair[3] = {text[2 * i], text[2 * i + 1], '\0'};
    if (!isxdigit(static_cast<unsigned char>(pair[0])) ||
        !isxdigit(static_cast<unsigned char>(pair[1])))
      return false;
    address.s6_addr[i] = static_cast<uint8_t>(strtoul(pair, nullptr, 16));
  }
  return inet_ntop(AF_INET6, &address, out, static_cast<socklen_t>(size)) != nullptr;
}

// Whether the last word of the line (length bytes, which may hold NULs) is the interface name.
bool lineOfInterface(const char* line, size_t length, const char* ifaceName) {
  size_t end = length;
  while (end > 0 && isspace(static_cast<unsigned char>(line[end - 1]))) --end;
  size_t begin = end;
  while (begin > 0 && !isspace(static_cast<unsigned char>(line[begin - 1]))) --begin;
  const size_t nameLength = strlen(ifaceName);
  return begin > 0 && end - begin == nameLength && memcmp(line + begin, ifaceName, nameLength) == 0;
}

}  // namespace

int listIpv6Addresses(const char* ifaceName, const char* file, const PageVarSetter& setVar) {
  FILE* in = fopen(file, "re");
  if (!in) return -1;
  int count = 0;
  char line[128];
  size_t length = 0;
  bool tooLong = false;
  const auto take = [&] {
    if (!tooLong && length > 44) {
      line[length] = '\0';
      char address[INET6_ADDRSTRLEN];
      if (lineOfInterface(line, length, ifaceName) && addressFromHex(line, address, sizeof address)) {
        char variable[32];
        snprintf(variable, sizeof variable, "ipv6_addrlist_%d", count++);
        setVar(variable, address);
      }
    }
    length = 0;
    tooLong = false;
  };
  // Byte by byte into a bounded line: a line longer than the buffer is none the kernel writes
  // and is skipped whole.
  for (int c; (c = getc(in)) != EOF;) {
    if (c == '\n') {
      take();
    } else if (length + 1 < sizeof line) {
      line[length++] = static_cast<char>(c);
    } else {
      tooLong = true;
    }
  }
  take();
  fclose(in);
  setVar("ipv6_addrlist_#", std::to_string(count).c_str());
  return count;
}

int setParamsPage(HttpConn& connection) {
  if (!formSubmitted(connection)) return 1;
  if (connection.parseForm() == 0) return 1;
  return applyFormChanges(connection);
}

int ipv4Page(HttpConn& connection) {
  if (formSubmitted(connection)) {
    const std::string before = paramTable().textOf("ip_addr");
    const int set = connection.parseForm();
    const std::string after = paramTable().textOf("ip_addr");
    bool setByChanged = false;
    if (after != before) {
      setByChanged = setByWeb();
      // The refresh leads the browser to the device's new address.
      connection.formValues.push_back(after);
      connection.head.host = connection.formValues.back().c_str();
    } else if (setByProtocolOff()) {
      setByChanged = setByWeb();
    }
    if (set > 0 || setByChanged) {
      const int result = applyFormChanges(connection);
      if (result != 1) return result;
    }
  }
  setLeaseVars(connection);
  return 1;
}

int descriptionPage(HttpConn& connection) { return setParamsPage(connection); }

int ip4VlanPage(HttpConn& connection) {
  const int result = setParamsPage(connection);
  if (result != 1) return result;
  if (swFeatures() & kFeatureAccessControl) setupIp4Vlans(*activeInterface());
  return 1;
}

int ipv6Page(HttpConn& connection) {
  const int result = setParamsPage(connection);
  if (result != 1) return result;
  const NetInterface& wired = eth0Interface();
  const auto setter = [&connection](const char* name, const char* value) {
    connection.setVar(name, value);
  };
  if (listIpv6Addresses(wired.name(), kIfInet6File, setter) > 0)
    listIpv6Routes(wired, kIpv6RouteFile, setter);
  return 1;
}

int bonjourPage(HttpConn& connection) {
  const int result = setParamsPage(connection);
  if (result != 1) return result;
  connection.setVarText("bonjour_current", bonjourCurrentName().c_str());
  return 1;
}

int timePage(HttpConn& connection) {
  const int result = setParamsPage(connection);
  if (result != 1) return result;
  setCurrentTimeVar(connection);
  return 1;
}

int httpSecPage(HttpConn& connection) {
  const int result = setParamsPage(connection);
  if (result != 1) return result;
  int admins = 0, users = 0;
  sessionCount(webSessions(), &admins, &users);
  connection.setVarf("AnyOpenSess", "%d", users);
  connection.setVarf("AdmOpenSess", "%d", admins);
  connection.setVarf("UsedSess", "%d", users + admins);
  connection.setVarf("AvailSess", "%d", kSessionsOffered);
  return 1;
}

int exitPage(HttpConn& connection) {
  // The access check named the request's session (from its SessKey cookie) in SessKey.
  if (const char* key = connection.getVar("SessKey")) sessionRemove(webSessions(), key);
  connection.vars.clear();
  return show_page(connection, "/index.html");
}

int restartCgi(HttpConn& connection) { return startRestart(connection); }

int resetCgi(HttpConn& connection) {
  paramTable().deleteFile();
  return startRestart(connection);
}

int setParamsCgi(HttpConn& connection) {
  int bits = 0;
  if (connection.uploadFd >= 0 && lseek(connection.uploadFd, 0, SEEK_SET) == 0 &&
      paramTable().loadFromFd(&connection.uploadFd) >= 0) {
    bits = applyAndSaveParams(paramTable());
  }
  if (bits & kActionRestart) return startRestart(connection);
  if (bits & kActionReinit) broadcastNetChanged();
  if (bits == 0)
    return waitPage(connection,
                    connection.translate("Invalid parameter file. No parameters have been "
                                         "changed. The device is restarting."));
  return waitPage(connection, connection.translate("Parameters are being changed."));
}

void setCurrentTimeVar(HttpConn& connection) {
  const time_t now = time(nullptr);
  struct tm parts {};
  localtime_r(&now, &parts);
  connection.setVarf("current_time", "%2.2d-%2.2d-%2.2d %2.2d:%2.2d:%2.2d\n",
                     parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour,
                     parts.tm_min, parts.tm_sec);
}
