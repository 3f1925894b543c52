// Form fields applied to the parameter table as the model dyr-6004 has it.
#include "web/form.h"

#include <gtest/gtest.h>

#include <string>

#include "params/param.h"
#include "params/table.h"
#include "tests/support/param_testing.h"

namespace {

// Each test starts from the dyr-6004 table with every default, and auth_pwd is given kFlagHashed.
class FormTest : public testing::Test {
 protected:
  void SetUp() override { fresh(); }
  // Clears the process-wide table, so the next test builds its own.
  void TearDown() override { paramTable().clear(); }

  // The model's table with every default.
  void fresh() {
    // SetUp calls this, and the case loop calls it again, so every case starts from defaults.
    kvdtest::buildForModel(paramTable(), root_, "dyr-6004");
    // No parameter of the catalogue stores a hash; the rule is shown on one that is made to.
    paramTable().findAny("auth_pwd")->addFlags(kFlagHashed);
  }

  // Uses findAny, not find: it also reaches parameters the model lacks (wifi_name), which find
  // returns as null.
  static std::string value(const char* name) { return paramTable().findAny(name)->text(); }

  kvdtest::TempRoot root_;
};

// The first case yields 2 because sys_name and sys_contact are taken and bogus is not counted.
TEST_F(FormTest, SetsNamedParametersAndCountsAcceptedValues) {
  const struct {
    const char* form;
    int accepted;
    const char* name;  // a parameter to look at afterwards
    const char* value;
  } cases[] = {
      {"sys_name=a+b%21 \t&sys_contact=c&bogus=1", 2, "sys_name", "a b!"},
      {"__sys_name=under", 1, "sys_name", "under"},
      {"Sys_name=upper&1x=2", 0, "sys_name", ""},
      {"x=1&sys_name", 0, "sys_name", ""},
      {"a&sys_name=1", 0, "sys_name", ""},
      {"security=9", 0, "security", "4"},
      {"security=2", 1, "security", "2"},
      {"sw_features=0&life=5&ip_setby=dhcp&usb_owner_1=mallory", 0, "usb_owner_1", "-"},
      {"wifi_name=absent", 0, "wifi_name", "ZAV"},
      {"auth_pwd=****", 0, "auth_pwd", ""},
      {"auth_pwd=%C3%A9t%C3%A9", 0, "auth_pwd", ""},
      {"auth_pwd=newsecret", 1, "auth_pwd", "****"},
      {"sys_name=a%00b", 0, "sys_name", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form);
    fresh();
    const std::string features = value("sw_features");
    const std::string life = value("life");
    const std::string setBy = value("ip_setby");
    // Beside the count, sw_features, life and ip_setby must stay unchanged under every form.
    EXPECT_EQ(applyFormToParams(c.form), c.accepted);
    // A hashed parameter reads back as "****" once set, and "****" sent as a value is not
    // accepted.
    EXPECT_EQ(value(c.name), c.value);
    EXPECT_EQ(value("sw_features"), features);
    EXPECT_EQ(value("life"), life);
    EXPECT_EQ(value("ip_setby"), setBy);
  }
}

TEST_F(FormTest, ParametersAbsentOnTheModelAreNotFound) {
  ASSERT_EQ(paramTable().find("wifi_name"), nullptr);
  ASSERT_NE(paramTable().find("sw_features"), nullptr);
  // Both names are refused, and neither parameter is marked modified.
  EXPECT_EQ(applyFormToParams("wifi_name=x&sw_features=0"), 0);
  EXPECT_FALSE(paramTable().findAny("wifi_name")->modified());
  EXPECT_FALSE(paramTable().findAny("sw_features")->modified());
}

}  // namespace
