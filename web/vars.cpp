// The per-request variables of a connection: name NUL value NUL pairs in the order they were
// set; a lookup takes the first pair of a name.
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <strings.h>

#include "params/param.h"
#include "params/table.h"
#include "runtime/netaddress.h"
#include "runtime/streamconnection.h"
#include "runtime/text.h"
#include "web/httpconn.h"
#include "web/pagetable.h"
#include "web/web.h"

namespace {

// Appends text with every '\n' written as "<br>\n".
void appendWithBreaks(std::string& to, const char* text, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    if (text[i] == '\n') to += "<br>";
    to += text[i];
  }
}


}  // namespace

int HttpConn::setVar(const char* name, const char* value, int length) {
  if (!name || !value || length < 0) return 0;
  const size_t valueLength = length == 0 ? strlen(value) : strnlen(value, length);
  appendWithBreaks(vars, name, strlen(name));
  vars += '\0';
  appendWithBreaks(vars, value, valueLength);
  vars += '\0';
  HttpStats& stats = httpStats();
  raiseStat(stats.largestVarCapacity, static_cast<int>(vars.capacity()));
  if (raiseStat(stats.largestVarUse, static_cast<int>(vars.size())))
    stats.largestVarRow.store(pageRow, std::memory_order_relaxed);
  return 0;
}

int HttpConn::setVarText(const char* name, const char* value) {
  if (!value) return 0;
  return setVar(name, htmlEscape(value).c_str());
}

int HttpConn::setVarIdx(const char* name, int n, const char* value) {
  if (!name) return 0;
  char full[64];
  snprintf(full, sizeof full, "%s%d", name, n);
  return setVar(full, value);
}

int HttpConn::setVarIdxText(const char* name, int n, const char* value) {
  if (!name) return 0;
  char full[64];
  snprintf(full, sizeof full, "%s%d", name, n);
  return setVarText(full, value);
}

int HttpConn::setVarf(const char* name, const char* format, ...) {
  char value[256];
  va_list args;
  va_start(args, format);
  vsnprintf(value, sizeof value, format, args);
  va_end(args);
  return setVar(name, value);
}

int HttpConn::setVarIdxf(const char* name, int n, const char* format, ...) {
  char value[256];
  va_list args;
  va_start(args, format);
  vsnprintf(value, sizeof value, format, args);
  va_end(args);
  return setVarIdx(name, n, value);
}

const char* HttpConn::getVar(const char* name) const {
  if (!name) return nullptr;
  const size_t nameLength = strlen(name);
  size_t at = 0;
  while (at < vars.size()) {
    const size_t valueAt = vars.find('\0', at) + 1;
    if (valueAt == 0 || valueAt >= vars.size()) break;
    const size_t next = vars.find('\0', valueAt);
    if (next == std::string::npos) break;
    if (valueAt - 1 - at == nameLength && vars.compare(at, nameLength, name) == 0)
      return vars.c_str() + valueAt;
    at = next + 1;
  }
  return nullptr;
}

namespace {

// Whether text is a host name or address a browser may have sent: an IPv4 address or name of
// letters, digits, '-' and '.', or an IPv6 address in brackets.
bool isHostText(const char* text) {
  if (!text || !text[0] || strlen(text) > 255) return false;
  if (text[0] == '[') {
    const size_t length = strlen(text);
    if (length < 3 || text[length - 1] != ']') return false;
    for (size_t i = 1; i + 1 < length; ++i)
      if (!isxdigit(static_cast<unsigned char>(text[i])) && text[i] != ':' && text[i] != '.')
        return false;
    return true;
  }
  for (const char* p = text; *p; ++p)
    if (!isalnum(static_cast<unsigned char>(*p)) && *p != '-' && *p != '.') return false;
  return true;
}

}  // namespace

std::string HttpConn::hostText() const {
  if (isHostText(head.host)) return head.host;
  if (!connection) return "";
  // A dual-stack listener sees IPv4 clients on IPv4-mapped addresses: name the IPv4 address.
  NetAddress local = connection->local;
  if (local.isV6() && local.ipv4Value() != 0) {
    const uint32_t v4 = local.ipv4Value();
    local.clear(false);
    local.setIpv4(v4);
  }
  char text[NetAddress::kTextSize];
  local.toText(text);
  return local.isV6() ? std::string("[") + text + "]" : std::string(text);
}

void HttpConn::setStandardVars() {
  PageTable* table = currentPageTable();
  int directoryLength = 0;
  const char* path = table->fileNameOf(pageRow, &directoryLength);
  // The directory without its leading '/': "network" for "/network/ipv4.html", "" in the root.
  const std::string directory = directoryLength > 1 ? std::string(path + 1, directoryLength - 1) : "";
  setVar("SubDir", directory.c_str());
  const char* slash = strrchr(path, '/');
  setVar("FileName", slash ? slash + 1 : path);
  setVar("Host", hostText().c_str());
  setVarf("HttpPort", "%d", webHttpPort());
  setVarf("HttpsPort", "%d", webHttpsPort());
  const P3List* test = paramTable().findList("protection_test");
  if (test && strcmp(test->currentKey(), "test") == 0)
    setVar("HeadInfo", translate("Port access control: test mode active until device restart."));
}

namespace {

// The port a URL's scheme implies, 0 for a scheme other than http and https.
int schemePort(std::string_view scheme) {
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return 0;
}

}  // namespace

bool HttpConn::isForeignRequest() const {
  if (head.secFetchSite && strcmp(head.secFetchSite, "same-origin") != 0 &&
      strcmp(head.secFetchSite, "none") != 0)
    return true;
  if (!head.origin) return false;
  // scheme "://" host [":" port], the host an IPv6 literal in brackets or a name.
  const std::string_view origin(head.origin);
  const size_t schemeEnd = origin.find("://");
  if (schemeEnd == std::string_view::npos) return true;
  int port = schemePort(origin.substr(0, schemeEnd));
  std::string_view rest = origin.substr(schemeEnd + 3);
  if (const size_t end = rest.find('/'); end != std::string_view::npos) rest = rest.substr(0, end);
  if (rest.empty()) return true;
  const size_t closing = rest[0] == '[' ? rest.find(']') : 0;
  if (closing == std::string_view::npos) return true;
  const size_t colon = rest.find(':', closing);
  std::string_view host = rest.substr(0, colon);
  if (colon != std::string_view::npos) port = atoi(std::string(rest.substr(colon + 1)).c_str());
  if (port <= 0 || !head.host || !connection) return true;
  if (host.size() != strlen(head.host) || strncasecmp(host.data(), head.host, host.size()) != 0)
    return true;
  return port != connection->local.port();
}
