#include "net/filter.h"

#include <arpa/inet.h>
#include <libiptc/libiptc.h>
extern "C" {
#include <libiptc/libip6tc.h>
}

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "net/filterrules.h"
#include "net/ipsetup.h"
#include "params/param.h"
#include "params/table.h"

namespace {

constexpr const char* kTable = "filter";
constexpr const char* kChain = "INPUT";
// How much of an ip_filter_n text is read.
constexpr size_t kFilterTextMax = 64;

struct Free4 {
  void operator()(xtc_handle* handle) const { iptc_free(handle); }
};
struct Free6 {
  void operator()(xtc_handle* handle) const { ip6tc_free(handle); }
};

// An IPv4 or IPv6 "filter" table opened through libiptc, the rules appended to it, and whether
// they were committed. Freed when it goes out of scope.
struct Table4 {
  std::unique_ptr<xtc_handle, Free4> handle{iptc_init(kTable)};
  bool appended = false;

  void append(const std::vector<uint8_t>& rule) {
    if (handle && iptc_append_entry(kChain, reinterpret_cast<const ipt_entry*>(rule.data()),
                                    handle.get()))
      appended = true;
  }
  // Commits what was appended; whether at least one rule went into the kernel.
  bool commit() { return appended && iptc_commit(handle.get()) != 0; }
};

struct Table6 {
  std::unique_ptr<xtc_handle, Free6> handle;
  bool appended = false;

  explicit Table6(bool open) : handle(open ? ip6tc_init(kTable) : nullptr) {}
  void append(const std::vector<uint8_t>& rule) {
    if (handle && ip6tc_append_entry(kChain, reinterpret_cast<const ip6t_entry*>(rule.data()),
                                     handle.get()))
      appended = true;
  }
  bool commit() { return appended && ip6tc_commit(handle.get()) != 0; }
};

// The current key of a list parameter; "" when it is missing here.
std::string listKey(const char* name) {
  const P3List* list = paramTable().findList(name);
  return list ? list->currentKey() : "";
}

// Sets a parameter the bookkeeping changes, and clears its modified flag again: the change is
// this module's own, not one for the change collection (which would also take the action bits
// of other tasks' changes).
void setQuietly(const char* name, const char* value) {
  Param* param = paramTable().find(name);
  if (!param) return;
  param->set(value, -1);
  param->clearModified();
}

// The existing entries family_n, n = 1 .. the highest index of countFamily, whose switch
// onFamily_n exists and is on.
std::vector<const Param*> switchedOn(const char* family, const char* onFamily,
                                     const char* countFamily) {
  std::vector<const Param*> entries;
  const int count = paramTable().maxIndex(countFamily, static_cast<int>(strlen(countFamily)));
  for (int n = 1; n <= count; ++n) {
    const Param* entry = paramTable().find(family, -1, n);
    if (entry && paramTable().isOn(onFamily, n)) entries.push_back(entry);
  }
  return entries;
}

// Step 1: ACCEPT rules of the switched-on ip_filter_n entries. Whether one was committed.
bool acceptAddresses(bool ipv6) {
  Table4 table4;
  Table6 table6(ipv6);
  for (const Param* entry : switchedOn("ip_filter_", "ip_filter_on_", "ip_filter_")) {
    const std::string text = entry->text().substr(0, kFilterTextMax);
    if (text.empty()) continue;
    in6_addr address6{};
    uint32_t address = 0;
    uint32_t mask = 0;
    if (ipv6 && inet_pton(AF_INET6, text.c_str(), &address6) == 1)
      table6.append(ipv6AcceptAddressRule(address6));
    else if (parseIpPattern(text.c_str(), &address, &mask))
      table4.append(ipv4AcceptAddressRule(address, mask));
  }
  const bool committed4 = table4.commit();
  const bool committed6 = table6.commit();
  return committed4 || committed6;
}

// Step 2: ACCEPT rules of the switched-on hw_filter_n MACs, in both families (IPv6 only while
// ipv6 is on). Whether one was committed.
bool acceptMacs(bool ipv6) {
  Table4 table4;
  Table6 table6(ipv6);
  for (const Param* entry : switchedOn("hw_filter_", "hw_filter_on_", "hw_filter_on_")) {
    if (entry->type() != ParamType::Mac) continue;
    uint8_t mac[6];
    static_cast<const MacParam*>(entry)->bytes(mac);
    static constexpr uint8_t kZero[6] = {};
    if (memcmp(mac, kZero, sizeof mac) == 0) continue;
    table4.append(ipv4AcceptMacRule(mac));
    table6.append(ipv6AcceptMacRule(mac));
  }
  const bool committed4 = table4.commit();
  const bool committed6 = table6.commit();
  return committed4 || committed6;
}

// The ACCEPT rules, then the DROP rule of protection_level in each family.
int installRules() {
  const bool ipv6 = paramTable().isOn("ipv6");
  const bool addresses = acceptAddresses(ipv6);
  const bool macs = acceptMacs(ipv6);
  if (!addresses && !macs) return 0;

  ProtectionLevel level;
  if (protectionLevelOf(listKey("protection_level").c_str(), &level)) {
    const auto port = static_cast<uint16_t>(paramTable().intOr("dyr_port", 9200));
    const auto sslPort = static_cast<uint16_t>(paramTable().intOr("dyr_sslport", 9443));
    Table4 table4;
    table4.append(ipv4DropRule(level, port, sslPort));
    table4.commit();
    if (ipv6) {
      Table6 table6(true);
      table6.append(ipv6DropRule(level, port, sslPort));
      table6.commit();
    }
  }
  return 1;
}

}  // namespace

int buildFilterRules() {
  flushInputChains();

  ParamTable& params = paramTable();
  const std::string test = listKey("protection_test");
  if (!params.isOn("protection")) {
    if (test == "test") {
      setQuietly("protection_test", "on");
      params.save();
    }
    return 0;
  }
  if (test == "test") {
    // The previous start was a test run that nobody confirmed.
    setQuietly("protection", "off");
    setQuietly("protection_test", "on");
    params.save();
    return 0;
  }
  if (storedIp4("ip_addr").isLinkLocal()) {
    // A device without a configured address must not lock out its users.
    setQuietly("protection", "off");
    params.save();
    return 0;
  }
  if (test == "on") {
    setQuietly("protection_test", "test");
    params.save();
  }
  return installRules();
}

int flushInputChains() {
  {
    std::unique_ptr<xtc_handle, Free4> handle(iptc_init(kTable));
    if (!handle || !iptc_flush_entries(kChain, handle.get()) || !iptc_commit(handle.get()))
      return 0;
  }
  std::unique_ptr<xtc_handle, Free6> handle(ip6tc_init(kTable));
  if (!handle || !ip6tc_flush_entries(kChain, handle.get()) || !ip6tc_commit(handle.get()))
    return 0;
  return 1;
}
