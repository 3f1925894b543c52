// The catalogue as built: names, order, classes, defaults, row tables and time zones.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>

#include "params/catalogue.h"
#include "params/table.h"

namespace {

// Each test gets its own ParamTable, built fresh in SetUp, so a test that changes a value (such as
// the ntp_tzone selection below) cannot affect another test.
class CatalogueTest : public testing::Test {
 protected:
  void SetUp() override { table.build(); }
  ParamTable table;
};

// Names that strictly increase under strcmp cannot repeat, so this loop checks both the order and
// that each name occurs once. The first and last names are pinned so that an added or dropped name
// at either end also fails.
TEST_F(CatalogueTest, HasEveryNameOnceInStrcmpOrder) {
  ASSERT_EQ(table.count(), kParamCount);
  EXPECT_STREQ(table.at(0)->name(), "admin_cipher");
  EXPECT_STREQ(table.at(kParamCount - 1)->name(), "wifi_wkey4");
  for (int i = 1; i < table.count(); ++i)
    EXPECT_LT(strcmp(table.at(i - 1)->name(), table.at(i)->name()), 0) << table.at(i)->name();
  // Families count 1..K with no leading zeros; name_10 sorts before name_2.
  EXPECT_NE(table.find("dyr_sec_20"), nullptr);
  // dyr_sec runs 1..20 and usb_slot runs 1..40, so index 0 and one past the top must not resolve.
  EXPECT_EQ(table.find("dyr_sec_0"), nullptr);
  EXPECT_EQ(table.find("dyr_sec_21"), nullptr);
  EXPECT_NE(table.find("usb_slot_40"), nullptr);
  EXPECT_EQ(table.findAny("usb_slot_41"), nullptr);
}

// The counts are exact per class. Adding a parameter or moving one to another class has to change
// the matching number here.
TEST_F(CatalogueTest, ClassCounts) {
  std::map<ParamType, int> counts;
  for (int i = 0; i < table.count(); ++i) ++counts[table.at(i)->type()];
  EXPECT_EQ(counts[ParamType::String], 347);
  EXPECT_EQ(counts[ParamType::OnOff], 179);
  EXPECT_EQ(counts[ParamType::Int], 130);
  EXPECT_EQ(counts[ParamType::Ip4], 70);
  EXPECT_EQ(counts[ParamType::List], 53);
  EXPECT_EQ(counts[ParamType::Mac], 9);
  EXPECT_EQ(counts[ParamType::Ip6], 2);
}

// Each default must pass its own validator. Lists only need their default to resolve to a row.
// String and other types are checked through validate, the others only when kind() is 2.
TEST_F(CatalogueTest, DefaultsAreValidValues) {
  for (int i = 0; i < table.count(); ++i) {
    Param* p = table.at(i);
    SCOPED_TRACE(p->name());
    if (p->type() == ParamType::List) {
      auto* list = static_cast<P3List*>(p);
      EXPECT_NE(list->current(), kNoRow) << "list default is not a row key";
      continue;
    }
    // wifi_keyid is the one stated exception. Its default 0 is rejected by its own validate, so it
    // is checked for that instead.
    if (strcmp(p->name(), "wifi_keyid") == 0) {
      // Documented: starts at 0, outside its own range 1..4.
      EXPECT_EQ(p->intValue(), 0);
      EXPECT_FALSE(p->validate("0"));
      continue;
    }
    if (p->type() == ParamType::String) {
      auto* text = static_cast<StringParam*>(p);
      EXPECT_TRUE(p->validate(text->value().c_str()));
      continue;
    }
    if (p->kind() == 2) {
      EXPECT_TRUE(p->validate(p->text().c_str())) << p->text();
    }
  }
}

// Flags are compared as whole numbers, so any changed bit in a transcribed entry fails here, not
// only a changed default text.
TEST_F(CatalogueTest, SpotChecksOfTheTranscription) {
  struct Expect {
    const char* name;
    const char* text;
    uint32_t flags;
  };
  const Expect cases[] = {
      {"admin_pwd", "", 0x40000004},        {"ntp_tzone", "CET/CEST (EU)", 0x60000000},
      {"ip_mask", "255.255.255.0", 0x0},    {"ip4vlan_addr_7", "192.168.0.0", 0x42002000},
      {"debugflags", "8404997", 0x10000002}, {"dyrPortNumber", "5", 0x10000001},
      {"dyr_comp_3", "on", 0x12010000},     {"usb_manu_40", "-", 0x8000021},
      {"hw_filter_8", "00:00:00:00:00:00", 0x0}, {"ipv6_gate", "::", 0x0},
      {"protection_test", "on", 0x0},       {"language", "en", 0x10000002},
      {"wifi_name", "ZAV", 0x4000},         {"disp_erVals", "", 0x40021},
      {"smtp_auth", "off", 0x1000},         {"relay_eve_udea", "off", 0x10400010},
  };
  for (const Expect& e : cases) {
    Param* p = table.find(e.name);
    ASSERT_NE(p, nullptr) << e.name;
    EXPECT_EQ(p->text(), e.text) << e.name;
    EXPECT_EQ(p->flags(), e.flags) << e.name;
  }
  // With the selector 0x10000, rowText writes into the 8-byte buffer the label expected to be
  // "--".
  auto* relay = table.findList("relay_eve_udea");
  char label[8] = {};
  relay->rowText(0x10000, label, sizeof label);
  EXPECT_STREQ(label, "--");
}

// Of 225 rows, 37 are "optgroup" rows, leaving 188 zone rows. The set of group labels must also
// reach 37, so no two groups share a label. Group rows carry no extra text, and zone rows use
// their key as their label.
TEST_F(CatalogueTest, TimeZoneRows) {
  const RowTable& zones = timeZoneRows();
  ASSERT_EQ(zones.count, 225);
  int groups = 0;
  std::set<std::string> offsets;
  for (int i = 0; i < zones.count; ++i) {
    if (strcmp(zones.rows[i].key, "optgroup") == 0) {
      ++groups;
      offsets.insert(zones.rows[i].label);
      EXPECT_EQ(zones.rows[i].extra, nullptr);
    } else {
      EXPECT_STREQ(zones.rows[i].key, zones.rows[i].label);
    }
  }
  EXPECT_EQ(groups, 37);
  EXPECT_EQ(offsets.size(), 37u);
  EXPECT_STREQ(zones.rows[0].label, "UTC-11:00");

  // extraOf ORs 0x20000 with the row index that indexOf finds for the key. It reads the row's
  // extra text into a 64-byte buffer.
  auto* tz = table.findList("ntp_tzone");
  auto extraOf = [&](const char* key) {
    char text[64] = {};
    tz->rowText(0x20000 | tz->indexOf(key), text, sizeof text);
    return std::string(text);
  };
  EXPECT_EQ(extraOf("CET/CEST (EU)"), "UTC+1:00 EU");
  EXPECT_EQ(extraOf("JST"), "UTC+9:00");
  EXPECT_EQ(extraOf("CST (South Australia)"), "UTC+9:30 South Australia");
  EXPECT_EQ(extraOf("LINT"), "UTC+14:00");
  // A key that occurs in several groups selects its first row.
  EXPECT_EQ(extraOf("CST"), "UTC-6:00");
  EXPECT_EQ(extraOf("WST"), "UTC-11:00");
  // "optgroup" is a key like any other: it selects the first group row, without extra text.
  ASSERT_TRUE(tz->setFromString("optgroup", -1));
  EXPECT_EQ(tz->current(), 0);
  char extra[8] = "x";
  // For that group row, rowText returns 0 and clears the buffer, which started as "x", since group
  // rows have no extra text.
  EXPECT_EQ(tz->rowText(0x80000000 | 0x20000, extra, sizeof extra), 0);
  EXPECT_STREQ(extra, "");
}

}  // namespace
