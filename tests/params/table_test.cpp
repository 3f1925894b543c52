// Look-ups of the parameter table and the change collection with its action bits and its
// change subscriptions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/param_testing.h"
#include "params/param.h"
#include "params/table.h"

namespace {

using kvdtest::TempRoot;

// The fixture owns its own table instead of the shared paramTable().
class TableTest : public testing::Test {
 protected:
  void useModel(const char* model) { kvdtest::buildForModel(table, root, model); }
  // set uses find, so an absent parameter fails the assertion. It also requires setFromString to
  // report a change, so setting an unchanged value fails too.
  void set(const char* name, const char* value) {
    Param* p = table.find(name);
    ASSERT_NE(p, nullptr) << name;
    ASSERT_NE(p->setFromString(value, -1), 0) << name << " = " << value;
  }
  TempRoot root;
  ParamTable table;
};

TEST_F(TableTest, FindByNameAndFamily) {
  useModel("dyr-d4");  // four ports
  // find with a prefix, its length and an index looks up the name formed by appending the number:
  // "usb_manu_" and 3 give "usb_manu_3".
  EXPECT_STREQ(table.find("usb_manu_", 9, 3)->name(), "usb_manu_3");
  // Only the low 16 bits count: 0x10004 gives 4. Index 0, index 21, and index 5 above this model's
  // four ports find nothing.
  EXPECT_STREQ(table.find("dyr_sec_", 8, 0x10004)->name(), "dyr_sec_4");  // low 16 bits
  EXPECT_EQ(table.find("dyr_sec_", 8, 21), nullptr);
  EXPECT_EQ(table.find("dyr_sec_", 8, 0), nullptr);
  EXPECT_EQ(table.find("dyr_sec_", 8, 5), nullptr);  // above the port count: absent
  EXPECT_NE(table.findAny("dyr_sec_5"), nullptr);
  // The length argument limits the comparison to the first 8 characters, "autoSync".
  EXPECT_STREQ(table.find("autoSync = on", 8)->name(), "autoSync");
  EXPECT_EQ(table.find("autosync"), nullptr);  // exact, case-sensitive
  EXPECT_EQ(table.find(std::string(61, 'a').c_str()), nullptr);
  EXPECT_EQ(table.find("ip_addr", 61), nullptr);
  EXPECT_EQ(table.find(""), nullptr);
  EXPECT_EQ(table.find("zzz"), nullptr);
  EXPECT_EQ(table.find("a"), nullptr);
  // The typed look-ups return null when the parameter has a different type, as sys_name does for
  // findInt.
  EXPECT_NE(table.findInt("life"), nullptr);
  EXPECT_EQ(table.findInt("sys_name"), nullptr);
  EXPECT_NE(table.findList("ntp_tzone"), nullptr);
  EXPECT_NE(table.findString("sys_name"), nullptr);
}

TEST_F(TableTest, MaxIndexFollowsTheModel) {
  useModel("dyr-d4");  // access control, four ports
  // maxIndex compares the prefix regardless of case and returns the highest present index. It
  // returns 0 for unknown prefixes and for parameters hidden from SNMP.
  EXPECT_EQ(table.maxIndex("ip4vlan_on_", 11), 4);
  EXPECT_EQ(table.maxIndex("IP4VLAN_ON_", 11), 4);
  EXPECT_EQ(table.maxIndex("usb_slot_", 9), 40);
  EXPECT_EQ(table.maxIndex("nothing_", 8), 0);
  EXPECT_EQ(table.maxIndex("tcp_maxseg", 10), 0);  // hidden from SNMP
  useModel("dyr-1101w");  // no access control
  EXPECT_EQ(table.maxIndex("ip4vlan_on_", 11), 0);
  EXPECT_EQ(table.maxIndex("dyr_sec_", 8), 1);
}

TEST_F(TableTest, VisibleCountAndWalk) {
  useModel("dyr-d4");
  // countVisible counts parameters with none of the flags in the mask and without kFlagAbsent, as
  // the manual count below confirms.
  const int visible = table.countVisible(3);
  int manual = 0;
  for (int i = 0; i < table.count(); ++i)
    if (!table.at(i)->hasAnyFlag(3 | kFlagAbsent)) ++manual;
  EXPECT_EQ(visible, manual);
  EXPECT_LT(visible, table.count());
  // nthVisible accepts 0 to visible - 1 and returns null outside that range. Every 97th entry is
  // sampled for the flags.
  EXPECT_EQ(table.nthVisible(-1, 3), nullptr);
  EXPECT_EQ(table.nthVisible(visible, 3), nullptr);
  EXPECT_NE(table.nthVisible(visible - 1, 3), nullptr);
  for (int n = 0; n < visible; n += 97) EXPECT_FALSE(table.nthVisible(n, 3)->hasAnyFlag(3 | kFlagAbsent));
  EXPECT_STREQ(table.nthVisible(0, 0)->name(), "admin_cipher");
}

// Any change sets 128, and higher kinds add bits. Applying at once gives 129, re-initialising 131
// and restarting 133. Both at once OR to 135.
TEST_F(TableTest, ActionBits) {
  useModel("dyr-d4");
  struct Case {
    const char* name;
    const char* value;
    int bits;
  };
  const Case cases[] = {
      {"relay_eves", "", 128},        // volatile
      {"sw_features", "", 128},
      {"disp_erVals", "E1", 128},
      {"autoSync", "off", 129},        // apply at once
      {"snmpv1_community", "x", 131},  // re-initialise
      {"ip_addr", "10.1.1.1", 133},    // restart
  };
  EXPECT_EQ(table.resetModified(), 0);
  for (const Case& c : cases) {
    Param* p = table.findAny(c.name);
    ASSERT_NE(p, nullptr);
    // An empty value means the integer is raised by one instead of set from text.
    if (*c.value) p->set(c.value, -1);
    else p->setInt(p->intValue() + 1);
    EXPECT_EQ(table.resetModified(), c.bits) << c.name;
    EXPECT_FALSE(p->modified());
  }
  set("snmpv1_community", "y");
  set("ip_addr", "10.1.1.2");
  EXPECT_EQ(table.resetModified(), 135);
  EXPECT_EQ(table.resetModified(), 0);
}

TEST_F(TableTest, ChangesOfAbsentParametersReachNoSubscriber) {
  std::vector<std::string> calls;
  const auto subscribe = [&](ParamTable& t) {
    for (const char* name : {"syslog", "syslog_ipa", "syslog_upo"})
      t.onChange(name, [&](Param& p) { calls.push_back(std::string("syslog ") + p.name()); });
  };
  useModel("dyr-d4");
  subscribe(table);
  // Absent on every model: a change of them has no effect at all.
  table.findAny("syslog")->set("on", -1);
  // A change to an absent parameter yields only 128 and calls no subscriber.
  EXPECT_EQ(table.resetModified(), 128);
  EXPECT_TRUE(calls.empty());
  // Were they present, the client would be restarted.
  ParamTable bare;
  // The table built without a model keeps the syslog parameters present, so the subscriber runs
  // and the bits are 129.
  bare.build();
  subscribe(bare);
  bare.findAny("syslog_ipa")->set("10.0.0.9", -1);
  EXPECT_EQ(bare.resetModified(), 129);
  EXPECT_EQ(calls, (std::vector<std::string>{"syslog syslog_ipa"}));
}

TEST_F(TableTest, ChangeSubscriptionsByNameAndPrefix) {
  useModel("dyr-d4");
  std::vector<std::string> seen;
  // onChange returns an id for unsubscribe. A trailing '*' subscribes by prefix.
  const int exact = table.onChange("ip_addr", [&](Param& p) { seen.push_back(std::string("exact ") + p.name()); });
  const int prefix = table.onChange("dyr_sec_*", [&](Param& p) { seen.push_back(std::string("prefix ") + p.name()); });
  set("ip_addr", "10.0.0.7");
  set("dyr_sec_2", "on");
  set("ip_mask", "255.255.0.0");  // no subscriber
  table.resetModified();
  // Subscribers run inside resetModified in the parameters' name order, not in the order of the
  // sets. So dyr_sec_2 comes before ip_addr.
  EXPECT_EQ(seen, (std::vector<std::string>{"prefix dyr_sec_2", "exact ip_addr"}));  // name order
  // Unchanged parameters call nobody; an ended subscription is not called again.
  seen.clear();
  table.unsubscribe(exact);
  set("ip_addr", "10.0.0.8");
  table.resetModified();
  // The second resetModified finds nothing changed, so even a live subscriber would not be called.
  table.resetModified();
  EXPECT_TRUE(seen.empty());
  table.unsubscribe(prefix);
}

TEST_F(TableTest, TypedReaders) {
  useModel("dyr-d4");
  set("dyr_sec_3", "on");
  EXPECT_TRUE(table.isOn("dyr_sec_", 3));
  EXPECT_FALSE(table.isOn("dyr_sec_", 2));
  EXPECT_FALSE(table.isOn("no_such_param"));
  EXPECT_EQ(table.intOr("no_such_param", 42), 42);
  // intOr returns its default -1 for index 9, which lies beyond dyr-d4's four ports.
  EXPECT_EQ(table.intOr("dyr_sec_", -1, 9), -1);  // beyond the model's four ports
  set("ip_addr", "10.0.0.7");
  EXPECT_EQ(table.textOf("ip_addr"), "10.0.0.7");
  // textOf gives an empty string for an unknown name.
  EXPECT_EQ(table.textOf("no_such_param"), "");
}

}  // namespace
