// The packet filter in the device namespace of the network test bed: the rules it writes into
// the namespace's IPv4 and IPv6 "filter" tables, read back with iptables-legacy -S, the test-run
// bookkeeping with the parameter file it leaves, the flush at start and the flush at exit.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "net/filter.h"
#include "netbed.h"
#include "params/table.h"
#include "platform/paths.h"
#include "tests/support/param_testing.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
// Whether the process holds memory that nothing points at any more (the leak checker's report
// goes to stderr); false in builds without the checker.
bool leaks() { return __lsan_do_recoverable_leak_check() != 0; }
#else
// Without AddressSanitizer there is no leak checker, so the leak expectation in RuleShapes always
// passes.
bool leaks() { return false; }
#endif

namespace {

using Lines = std::vector<std::string>;
using Settings = std::vector<std::pair<const char*, const char*>>;

// The rules of chain INPUT as `tool -S INPUT` prints them, without the policy line.
Lines inputRules(const char* tool) {
  // stderr is merged into the capture, so an error from the tool shows up as an extra line and
  // fails the comparison instead of looking like an empty chain.
  std::istringstream out(NetBed::capture(std::string(tool) + " -S INPUT 2>&1"));
  Lines rules;
  // rfind at position 0 is a prefix test: every line but the "-P INPUT ..." policy line is kept,
  // in the order the tool prints them.
  for (std::string line; std::getline(out, line);)
    if (line.rfind("-P INPUT", 0) != 0) rules.push_back(line);
  return rules;
}
// IPv4 and IPv6 views of the INPUT chain; tests compare both because one setting can write rules
// into either family or both.
Lines rules4() { return inputRules("iptables-legacy"); }
Lines rules6() { return inputRules("ip6tables-legacy"); }

// Sets each pair in order, so the case settings applied after kStanding override it. An unknown
// name fails the assertion, which returns from apply only: the remaining pairs stay unset while
// the caller goes on.
void apply(const Settings& settings) {
  for (const auto& [name, value] : settings) {
    Param* param = paramTable().find(name);
    ASSERT_NE(param, nullptr) << name;
    param->set(value, -1);
  }
}

// What /etc/params.dat under the store's root says for name; "-" when the file or line is
// missing.
std::string stored(const char* name) {
  std::istringstream lines(kvdtest::readFile(platform::kvdPath("/etc/params.dat")));
  for (std::string line; std::getline(lines, line);) {
    const size_t equals = line.find(" = ");
    if (equals == std::string::npos) continue;
    const size_t start = line.find_first_not_of(' ');
    // Comparing equals - start characters matches the whole name only: for the line
    // "protection_test = on", a lookup of "protection" compares "protection_test" with
    // "protection" and fails. The value is the text after " = ", e.g. "off".
    if (line.compare(start, equals - start, name) == 0) return line.substr(equals + 3);
  }
  return "-";
}

// Protection on and confirmed (no test run), on the bed's address; one filter entry or none.
const Settings kStanding = {
    {"protection", "on"}, {"protection_test", "off"}, {"ip_addr", "198.51.100.1"}};

// One NetBed serves every test in the suite, created before the first and deleted after the last.
// Tests keep apart by building a fresh NetParamStore inside each inDut call.
class FilterBed : public testing::Test {
 protected:
  static void SetUpTestSuite() { bed_ = new NetBed; }
  static void TearDownTestSuite() {
    delete bed_;
    bed_ = nullptr;
  }
  // A bed that did not come up stops each test here instead of letting every namespace command
  // fail one by one.
  void SetUp() override { ASSERT_TRUE(bed_->ready()); }

  static NetBed* bed_;
};
NetBed* FilterBed::bed_ = nullptr;

TEST_F(FilterBed, RuleShapes) {
  // The DROP written when protection_level is left at its default; case four shows the ports come
  // from dyr_port and dyr_sslport when those are set.
  const std::string dyr = "-A INPUT -p tcp -m multiport --dports 9200,9443 -j DROP";
  const std::string mac = "-A INPUT -m mac --mac-source 02:4b:7d:01:02:03 -j ACCEPT";
  const struct {
    const char* name;
    Settings settings;
    int result;
    Lines v4, v6;
  } cases[] = {
      {"protec_dyr, one IPv4 host",
       {{"ip_filter_1", "198.51.100.2"}, {"ip_filter_on_1", "on"}},
       1, {"-A INPUT -s 198.51.100.2/32 -j ACCEPT", dyr}, {dyr}},
      {"protec_tcp, a pattern with '*' beside an entry switched off",
       {{"protection_level", "protec_tcp"}, {"ip_filter_2", "198.51.100.7"},
        {"ip_filter_3", "203.0.113.*"}, {"ip_filter_on_3", "on"}},
       1, {"-A INPUT -s 203.0.113.0/24 -j ACCEPT", "-A INPUT -p tcp -j DROP"},
       {"-A INPUT -p tcp -j DROP"}},
      {"protec_all, an IPv6 address in the last set",
       {{"protection_level", "protec_all"}, {"ip_filter_8", "fd42:6b76:64::2"},
        {"ip_filter_on_8", "on"}},
       1, {"-A INPUT -j DROP"}, {"-A INPUT -s fd42:6b76:64::2/128 -j ACCEPT", "-A INPUT -j DROP"}},
      {"every kind, ACCEPTs in order before the DROP, ports from the store",
       {{"dyr_port", "8000"}, {"dyr_sslport", "8443"}, {"ip_filter_1", "198.51.100.2"},
        {"ip_filter_on_1", "on"}, {"ip_filter_2", "2001:db8::5"}, {"ip_filter_on_2", "on"},
        {"hw_filter_1", "02:4b:7d:01:02:03"}, {"hw_filter_on_1", "on"}},
       1,
       {"-A INPUT -s 198.51.100.2/32 -j ACCEPT", mac,
        "-A INPUT -p tcp -m multiport --dports 8000,8443 -j DROP"},
       {"-A INPUT -s 2001:db8::5/128 -j ACCEPT", mac,
        "-A INPUT -p tcp -m multiport --dports 8000,8443 -j DROP"}},
      {"a lone '*' accepts nobody",
       {{"ip_filter_1", "*"}, {"ip_filter_on_1", "on"}},
       1, {"-A INPUT -s 0.0.0.0/32 -j ACCEPT", dyr}, {dyr}},
      {"ipv6 off: an IPv6 text does not parse as IPv4, so nothing is accepted or dropped",
       {{"ipv6", "off"}, {"ip_filter_1", "fd42:6b76:64::2"}, {"ip_filter_on_1", "on"}},
       0, {}, {}},
      {"ipv6 off: the MAC rule and the DROP only in IPv4",
       {{"ipv6", "off"}, {"hw_filter_4", "02:4b:7d:01:02:03"}, {"hw_filter_on_4", "on"}},
       1, {mac, dyr}, {}},
      {"no entry switched on",
       {{"ip_filter_1", "198.51.100.2"}, {"hw_filter_1", "02:4b:7d:01:02:03"},
        {"hw_filter_on_2", "on"}},
       0, {}, {}},
  };
  // Cases run one after another in the bed's namespace, each with its own NetParamStore, so no
  // setting carries over; chains left by one case are replaced by the next build.
  for (const auto& c : cases) {
    const bool passed = bed_->inDut([&] {
      kvdtest::NetParamStore store;
      apply(kStanding);
      apply(c.settings);
      // 1 when rules were written, 0 when no entry is on or the only one does not parse (an IPv6
      // text with ipv6 off); the chains then stay empty.
      EXPECT_EQ(buildFilterRules(), c.result);
      EXPECT_EQ(rules4(), c.v4);
      EXPECT_EQ(rules6(), c.v6);
      EXPECT_FALSE(leaks()) << "every table handle is freed";
    });
    // The failures inside the lambda print no case name, so this message ties a false result from
    // inDut to its case.
    EXPECT_TRUE(passed) << c.name;
  }
}

// Each case starts from protection on with one accepted host. "on" starts a test run, stored as
// "test" with rules written; "test" found at start means an unconfirmed run and switches
// protection off, as a link-local ip_addr does; "off" leaves confirmed rules without writing
// params.dat.
TEST_F(FilterBed, TestRunBookkeeping) {
  const struct {
    const char* name;
    Settings settings;
    int result;
    const char* protection;
    const char* test;
    bool rules;
    const char* storedProtection;  // in params.dat afterwards; "-": file not written
    const char* storedTest;
  } cases[] = {
      {"off, no test run", {{"protection", "off"}, {"protection_test", "off"}},
       0, "off", "off", false, "-", "-"},
      {"off during a test run ends it", {{"protection", "off"}, {"protection_test", "test"}},
       0, "off", "on", false, "off", "on"},
      {"an unconfirmed test run switches protection off", {{"protection_test", "test"}},
       0, "off", "on", false, "off", "on"},
      {"a link-local address switches protection off",
       {{"protection_test", "on"}, {"ip_addr", "169.254.7.8"}},
       0, "off", "on", false, "off", "on"},
      {"a test run starts", {{"protection_test", "on"}}, 1, "on", "test", true, "on", "test"},
      {"confirmed rules stand without a write", {}, 1, "on", "off", true, "-", "-"},
  };
  for (const auto& c : cases) {
    const bool passed = bed_->inDut([&] {
      kvdtest::NetParamStore store;
      apply(kStanding);
      apply({{"ip_filter_1", "198.51.100.2"}, {"ip_filter_on_1", "on"}});
      apply(c.settings);
      // Clearing every modified flag first means only the sys_name change and what
      // buildFilterRules does count afterwards.
      paramTable().resetModified();
      apply({{"sys_name", "Other-Change"}});  // a pending change of another task

      EXPECT_EQ(buildFilterRules(), c.result);
      EXPECT_EQ(store.text("protection"), c.protection);
      EXPECT_EQ(paramTable().findList("protection_test")->currentKey(), std::string(c.test));
      EXPECT_EQ(!rules4().empty(), c.rules);
      EXPECT_EQ(stored("protection"), c.storedProtection);
      EXPECT_EQ(stored("protection_test"), c.storedTest);
      // The two parameters it handles end unmodified even when written, while sys_name keeps its
      // flag, so the write does not take another pending change with it.
      EXPECT_FALSE(paramTable().find("protection")->modified());
      EXPECT_FALSE(paramTable().find("protection_test")->modified());
      EXPECT_TRUE(paramTable().find("sys_name")->modified()) << "another task's change is kept";
    });
    EXPECT_TRUE(passed) << c.name;
  }
}

// A test run lasts one start: the next start without a confirmation switches protection off.
TEST_F(FilterBed, TestRunAcrossTwoStarts) {
  EXPECT_TRUE(bed_->inDut([&] {
    kvdtest::NetParamStore store;
    apply(kStanding);
    apply({{"protection_test", "on"}, {"ip_filter_1", "198.51.100.2"}, {"ip_filter_on_1", "on"}});
    EXPECT_EQ(buildFilterRules(), 1);
    EXPECT_EQ(stored("protection_test"), "test");
    // The first start left protection_test at "test"; starting again without a confirmation is the
    // unconfirmed case, which returns 0 and empties both chains.
    EXPECT_EQ(buildFilterRules(), 0);
    EXPECT_EQ(stored("protection"), "off");
    EXPECT_EQ(stored("protection_test"), "on");
    EXPECT_EQ(rules4(), Lines{}) << "the first start's rules are gone";
    EXPECT_EQ(rules6(), Lines{});
  }));
}

// Rules left behind by a run that ended without its exit flush are replaced, not added to.
TEST_F(FilterBed, StartReplacesLeftoverRules) {
  EXPECT_TRUE(bed_->inDut([&] {
    kvdtest::NetParamStore store;
    apply(kStanding);
    apply({{"protection_level", "protec_all"}, {"ip_filter_1", "198.51.100.2"},
           {"ip_filter_on_1", "on"}});
    // Plants rules of both families as an earlier run could leave them; neither matches what the
    // build writes.
    ASSERT_EQ(NetBed::shell("iptables-legacy -A INPUT -s 203.0.113.9/32 -j ACCEPT && "
                            "ip6tables-legacy -A INPUT -j DROP"),
              0);
    EXPECT_EQ(buildFilterRules(), 1);
    // A second build with the same settings gives the same chains, so each start empties the chain
    // before appending instead of adding a second copy.
    EXPECT_EQ(buildFilterRules(), 1);
    EXPECT_EQ(rules4(), (Lines{"-A INPUT -s 198.51.100.2/32 -j ACCEPT", "-A INPUT -j DROP"}));
    EXPECT_EQ(rules6(), Lines{"-A INPUT -j DROP"});
  }));
}

TEST_F(FilterBed, FlushEmptiesBothChains) {
  EXPECT_TRUE(bed_->inDut([&] {
    ASSERT_EQ(NetBed::shell("iptables-legacy -A INPUT -s 203.0.113.9/32 -j ACCEPT && "
                            "iptables-legacy -A INPUT -p tcp -j DROP && "
                            "ip6tables-legacy -A INPUT -s 2001:db8::9/128 -j ACCEPT && "
                            "ip6tables-legacy -A INPUT -j DROP"),
              0);
    EXPECT_EQ(flushInputChains(), 1);
    EXPECT_EQ(rules4(), Lines{});
    EXPECT_EQ(rules6(), Lines{});
    EXPECT_EQ(flushInputChains(), 1) << "an empty chain flushes too";
  }));
}

}  // namespace
