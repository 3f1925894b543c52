// The agent configuration file /var/snmpd.conf.
#include "snmp/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "mail/notify.h"
#include "params/param.h"
#include "params/product.h"
#include "params/table.h"
#include "platform/format.h"
#include "platform/paths.h"
#include "runtime/text.h"

// writeSnmpdConf loads this once per call, so the udp and udp6 entries of one file always carry
// the same port.
std::atomic<int> snmpAgentPort{-1};

namespace {

constexpr const char* kConfPath = "/var/snmpd.conf";
// Trap parameters are numbered 1..2; destination n uses counters[n - 1] and
// notifyCounters.trapsSent[n - 1].
constexpr int kTrapDestinations = 2;

// The text of a parameter's value; "" when it is missing or absent here.
std::string valueOf(const ParamTable& table, const char* name) {
  return paramValueText(table.find(name));
}

// Whether the parameter exists here and has a value.
bool hasValue(const ParamTable& table, const char* name) {
  const Param* param = table.find(name);
  return param && param->hasValue();
}

// The createUser line and the access line of one SNMPv3 user (prefix "admin" or "any"); nothing
// when the user has no rights or no name.
void appendUser(std::string& out, const ParamTable& table, const std::string& user) {
  // readwrite is tested before readonly, so a rights list keyed readwrite yields rwuser; any other
  // key yields no keyword and the user is skipped.
  const P3List* rights = table.findList((user + "_rights").c_str());
  const char* keyword = nullptr;
  if (rights && rights->isKey("readwrite"))
    keyword = "rwuser";
  else if (rights && rights->isKey("readonly"))
    keyword = "rouser";
  // Both lines are written or neither, so the file never holds a createUser line without its
  // access line.
  if (!keyword || !hasValue(table, (user + "_name").c_str())) return;

  const std::string name = valueOf(table, (user + "_name").c_str());
  // The level climbs noauth -> auth -> priv. Example: rights readwrite, name "ops", a password and
  // cipher "---" give "createUser ops <hash> '<pwd>'" and then "rwuser \"ops\" auth".
  const char* level = "noauth";
  out += platform::format("createUser %s", name.c_str());
  if (hasValue(table, (user + "_pwd").c_str())) {
    level = "auth";
    const P3List* hash = table.findList((user + "_hash").c_str());
    // Without a hash list the protocol text is "", leaving only the quoted password after the
    // name.
    out += platform::format(" %s '%s'", hash ? choiceText(*hash).c_str() : "",
                            valueOf(table, (user + "_pwd").c_str()).c_str());
    const P3List* cipher = table.findList((user + "_cipher").c_str());
    if (cipher && !cipher->isKey("---")) {
      level = "priv";
      out += platform::format(" %s '%s' ", choiceText(*cipher).c_str(),
                              valueOf(table, (user + "_passphrase").c_str()).c_str());
    }
  }
  // The leading newline ends the createUser line begun above.
  out += platform::format("\n%s \"%s\" %s\n", keyword, name.c_str(), level);
}

// Writes content to path whole: a temporary file (mode 0600) in the same directory, every write
// checked, synced and renamed over path. False, with the temporary removed and path untouched,
// when any step fails.
bool replaceWhole(const std::string& path, const std::string& content) {
  // mkostemp replaces the XXXXXX in place. The temporary sits in the same directory so that rename
  // can replace path in one step.
  std::string temporary = path + ".XXXXXX";
  const int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = fchmod(fd, 0600) == 0;
  const char* data = content.data();
  size_t left = content.size();
  while (ok && left > 0) {
    const ssize_t n = write(fd, data, left);
    // A write interrupted by a signal is retried. A write of zero bytes counts as failure so the
    // loop cannot spin.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
  // The data is synced before the rename, so path never names a file whose contents are not yet on
  // disk.
  ok = ok && fsync(fd) == 0;
  if (close(fd) != 0) ok = false;
  ok = ok && rename(temporary.c_str(), path.c_str()) == 0;
  // After a successful rename the temporary name no longer exists, so it is removed only on
  // failure.
  if (!ok) unlink(temporary.c_str());
  return ok;
}

}  // namespace

int writeSnmpdConf(bool* trapSinkWritten) {
  const ParamTable& table = paramTable();
  const bool ipv6 = table.isOn("ipv6");
  const int port = snmpAgentPort.load();
  // Example: port 161 with ipv6 on gives "agentaddress udp:161,udp6:161".
  std::string out = platform::format("agentaddress udp:%d", port);
  if (ipv6) out += platform::format(",udp6:%d", port);
  out += '\n';

  // User lines are written only with snmpv3 on, admin before any.
  if (table.isOn("snmpv3")) {
    appendUser(out, table, "admin");
    appendUser(out, table, "any");
  }

  if (table.isOn("snmpv1")) {
    // 'o' or 'w' selects rocommunity or rwcommunity; ipv6 adds the matching community6 line.
    const char access = table.isOn("snmpv1_ronly") ? 'o' : 'w';
    const std::string community = valueOf(table, "snmpv1_community");
    out += platform::format("r%ccommunity  %s\n", access, community.c_str());
    if (ipv6) out += platform::format("r%ccommunity6 %s\n", access, community.c_str());
  }

  // The counters are staged here and published only after the file is written.
  int counters[kTrapDestinations];
  bool sinkWritten = false;
  for (int n = 1; n <= kTrapDestinations; ++n) {
    const Param* community = table.find("trapcommu_", 10, n);
    const Param* address = table.find("trapto_", 7, n);
    counters[n - 1] = -1;
    // A destination needs both parameters present and valued; otherwise its counter stays -1 and
    // no trapsink line is written.
    if (!community || !address || !community->hasValue() || !address->hasValue()) continue;
    out += platform::format("trapsink %s %s\n", paramValueText(address).c_str(),
                            paramValueText(community).c_str());
    sinkWritten = true;
    counters[n - 1] = 0;
  }

  const ProductInfo& product = productInfo();
  const SoftwareInfo& software = softwareInfo();
  out += "sysObjectID .1.3.6.1.4.1.32473.1.1\n";
  const std::string sysName = valueOf(table, "sys_name");
  // An empty or missing sys_name falls back to the product's default name.
  out += platform::format("sysName     %s\n", sysName.empty() ? product.default_name : sysName.c_str());
  // The serial is the zero-padded fields joined: hw_project 7, year 12, month 3, serial_no 42 give
  // "00700120300042".
  out += platform::format("sysDescr    ZAV %s; SN %03u%04u%02u%05u, HW %u.%u, FW %u, SW %u.%u.%u\n",
                          product.product_name, product.hw_project, product.year, product.month,
                          product.serial_no, product.hw_major, product.hw_minor,
                          firmwareInfo().firmware_version, software.version, software.release,
                          software.subrelease);
  if (hasValue(table, "sys_contact"))
    out += platform::format("sysContact  %s\n", valueOf(table, "sys_contact").c_str());
  // sysLocation is taken from the sys_descr parameter.
  if (hasValue(table, "sys_descr"))
    out += platform::format("sysLocation %s\n", valueOf(table, "sys_descr").c_str());

  // On failure the function returns before the counters or the flag are touched.
  if (!replaceWhole(platform::kvdPath(kConfPath), out)) return 0;
  for (int n = 0; n < kTrapDestinations; ++n) notifyCounters.trapsSent[n].store(counters[n]);
  // A null trapSinkWritten is allowed. The flag is only ever set, never cleared.
  if (sinkWritten && trapSinkWritten) *trapSinkWritten = true;
  return 1;
}

std::string choiceText(const P3List& choice) {
  const int32_t row = choice.current();
  // A negative or out-of-range current row gives "", as does a row without a label.
  if (row < 0 || row >= choice.rowCount()) return "";
  const char* label = choice.rows()[row].label;
  if (!label) return "";
  return choice.hasAnyFlag(kFlagTranslated) ? getmuText(label) : label;
}
