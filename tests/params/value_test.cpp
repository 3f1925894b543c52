// Validation, setting and text forms of every parameter class, setFromString's apply classes
// and parseIpPattern.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "params/param.h"
#include "params/table.h"

namespace {

// Each test gets a fresh fixture, so SetUp builds the table anew and every test starts from
// default values. param() records a failure naming the parameter when the lookup returns null, but
// still hands the null back to the caller.
class ValueTest : public testing::Test {
 protected:
  void SetUp() override { table.build(); }
  Param* param(const char* name) {
    Param* p = table.findAny(name);
    EXPECT_NE(p, nullptr) << name;
    return p;
  }
  ParamTable table;
};

// ---------------------------------------------------------------------------------------------
// Integers

TEST_F(ValueTest, IntegerValidation) {
  // One validate call per case: the parameter, the text given to it, and the expected result,
  // where 1 means accepted and 0 refused.
  struct Case {
    const char* name;
    const char* text;
    int valid;
  };
  // ip4vlan_id_1 accepts 1..4094 after reading only the leading digits, so "12ab" passes as 12. A
  // leading space or plus sign is refused, and ipv6_plen accepts "-0" but not "-1".
  const Case cases[] = {
      {"ip4vlan_id_1", "1", 1},      {"ip4vlan_id_1", "4094", 1},   {"ip4vlan_id_1", "4095", 0},
      {"ip4vlan_id_1", "0", 0},      {"ip4vlan_id_1", "", 0},       {"ip4vlan_id_1", "12ab", 1},
      {"ip4vlan_id_1", "abc", 0},    {"ip4vlan_id_1", "1-2", 0},    {"ip4vlan_id_1", " 5", 0},
      {"ip4vlan_id_1", "+5", 0},     {"ipv6_plen", "-0", 1},        {"ipv6_plen", "-1", 0},
      // atoi would wrap these into range on a 64-bit platform.
      {"ip4vlan_id_1", "4294967297", 0},
      {"ip4vlan_id_1", "99999999999999999999999", 0},
      {"debugflags", "anything", 1},  // unchecked
  };
  // The name and the quoted text streamed after the check identify which case failed.
  for (const Case& c : cases)
    EXPECT_EQ(param(c.name)->validate(c.text), c.valid) << c.name << " '" << c.text << "'";
  // A null text is refused.
  EXPECT_EQ(param("ip4vlan_id_1")->validate(nullptr), 0);
}

TEST_F(ValueTest, IntegerSetTakesLeadingDigitsAndRefusesOverflow) {
  Param* p = param("debugflags");  // unchecked: set runs without validate here and for SNMP
  // set parses the leading digits and returns 1 when it accepts the text.
  EXPECT_EQ(p->set("42", -1), 1);
  EXPECT_EQ(p->intValue(), 42);
  EXPECT_EQ(p->set("12ab", -1), 1);
  EXPECT_EQ(p->intValue(), 12);
  // INT32_MIN is accepted. One past INT32_MAX is refused just below, and the stored value stays
  // INT32_MIN.
  EXPECT_EQ(p->set("-2147483648", -1), 1);
  EXPECT_EQ(p->intValue(), INT32_MIN);
  // 4294967297 is 2^32 + 1, which truncation to 32 bits would turn into 1; set refuses it instead.
  EXPECT_EQ(p->set("4294967297", -1), 0);
  EXPECT_EQ(p->set("2147483648", -1), 0);
  EXPECT_EQ(p->intValue(), INT32_MIN);
  EXPECT_EQ(p->set("123456", 2), 1);  // only the given length
  EXPECT_EQ(p->intValue(), 12);
  EXPECT_EQ(p->set("1", 31), 0);      // a length above 30
  // Unlike validate, set takes text with no leading digits as 0 and still reports success.
  EXPECT_EQ(p->set("abc", -1), 1);
  EXPECT_EQ(p->intValue(), 0);
}

TEST_F(ValueTest, SetIntAndSetValue) {
  Param* ranged = param("notistat_h");  // 0..23
  // setInt applies the range check too: 24 on a 0..23 parameter returns 0, keeps the value at 0
  // and leaves the modified flag clear.
  EXPECT_EQ(ranged->setInt(24), 0);
  EXPECT_EQ(ranged->intValue(), 0);
  EXPECT_FALSE(ranged->modified());
  EXPECT_EQ(ranged->setInt(23), 1);
  // takeModified returns the flag and clears it, which is why later checks in these tests see it
  // clear after a take.
  EXPECT_TRUE(ranged->takeModified());
  Param* open = param("life");
  // life has no range, so a negative value is accepted.
  EXPECT_EQ(open->setInt(-7), 1);
  EXPECT_EQ(open->intValue(), -7);
  // setValue with the stored value reports no change and leaves a pending change pending.
  EXPECT_TRUE(open->modified());
  EXPECT_FALSE(open->setValue(-7));
  EXPECT_TRUE(open->modified());
  EXPECT_EQ(param("admin_name")->setInt(1), 0);
}

// ---------------------------------------------------------------------------------------------
// On/off

TEST_F(ValueTest, OnOffTextsAndModifiedFlips) {
  auto* p = static_cast<OnOffParam*>(param("autoSync"));  // on by default
  // validate ignores case, while set and setFromString refuse the same text just below.
  EXPECT_TRUE(p->validate("ON"));
  EXPECT_TRUE(p->validate("Off"));
  EXPECT_FALSE(p->validate("1"));
  EXPECT_EQ(p->set("ON", -1), 0);  // set is case-sensitive
  EXPECT_EQ(p->setFromString("ON", -1), 0);
  // A length of 3 reads only "off", so the trailing x is ignored.
  EXPECT_EQ(p->set("offx", 3), 1);
  EXPECT_TRUE(p->isOff());
  EXPECT_STREQ(p->yesNo(), "no");
  // The modified flag follows the difference from the collected state. Switching back to on clears
  // it again, so two flips report no change.
  EXPECT_TRUE(p->modified());
  EXPECT_EQ(p->set("on", 2), 1);  // back to the collected state
  EXPECT_FALSE(p->modified());
  EXPECT_EQ(p->set("on", -1), 1);  // unchanged: accepted, nothing modified
  EXPECT_FALSE(p->modified());

  // The buffer starts as "x" so that a refused toText can be seen to leave it untouched.
  char text[8] = "x";
  // A size of 3 holds "on" plus its terminator, and the call returns the length 2.
  EXPECT_EQ(p->toText(text, 3), 2);
  EXPECT_STREQ(text, "on");
  p->set("off", -1);
  strcpy(text, "x");
  // "off" needs 4 bytes, so a size of 3 returns 0 and writes nothing.
  EXPECT_EQ(p->toText(text, 3), 0);
  EXPECT_STREQ(text, "x");
  // A size of 0 puts no limit on the write: the whole text is written and its length 3 returned.
  EXPECT_EQ(p->toText(text, 0), 3);
  EXPECT_STREQ(text, "off");
}

// ---------------------------------------------------------------------------------------------
// Texts

TEST_F(ValueTest, TextValidation) {
  struct Case {
    const char* name;
    const char* text;
    int valid;
  };
  // long64 is the longest sys_name accepted, and long65 is one character past it.
  const std::string long64(64, 'a');
  const std::string long65(65, 'a');
  // admin_pwd refuses 3 characters but accepts 8 or none. sys_name accepts null, where disp_def
  // refuses it. disp_def takes exactly two characters, case-sensitively. "Zürich" shows that bytes
  // above 0x7f pass, while 0x7f and bytes below 0x20 fail.
  const Case cases[] = {
      {"admin_pwd", "abc", 0},           {"admin_pwd", "", 1},   // empty secret
      {"admin_pwd", "abcdefgh", 1},      {"sys_name", long64.c_str(), 1},
      {"sys_name", long65.c_str(), 0},   {"sys_name", nullptr, 1},
      {"disp_def", "DS", 1},             {"disp_def", "A1", 1},  {"disp_def", "12", 1},
      {"disp_def", "E1", 0},             {"disp_def", "ds", 0},  {"disp_def", "D", 0},
      {"disp_def", "DSX", 0},            {"disp_def", nullptr, 0}, {"disp_def", "EX", 1},
      // A line end or other control character would break the parameter file's line format.
      {"sys_name", "a\nsys_contact = x", 0}, {"sys_name", "a\rb", 0}, {"sys_name", "a\tb", 0},
      {"sys_name", "a\x7f", 0},          {"sys_name", "Zürich", 1},
  };
  // A null text is printed as NULL, because streaming a null char pointer is undefined.
  for (const Case& c : cases)
    EXPECT_EQ(param(c.name)->validate(c.text), c.valid) << c.name << " '" << (c.text ? c.text : "NULL") << "'";
}

TEST_F(ValueTest, TextSetRefusesControlCharactersWithoutValidate) {
  auto* p = static_cast<StringParam*>(param("sys_contact"));
  // set refuses control characters by itself, so a caller that skips validate still cannot smuggle
  // the second line "life = 0" into the parameter file.
  EXPECT_EQ(p->set("ops\r\nlife = 0", -1), 0);
  // The length 5 covers an embedded NUL, which is refused as well.
  EXPECT_EQ(p->set("ab\0cd", 5), 0);
  // After both refusals the value is still empty and unmodified.
  EXPECT_EQ(p->value(), "");
  EXPECT_FALSE(p->modified());
  // A length of 3 takes only "ops" out of "ops team".
  EXPECT_EQ(p->set("ops team", 3), 1);
  EXPECT_EQ(p->value(), "ops");
  EXPECT_TRUE(p->takeModified());
  EXPECT_EQ(p->set("ops", -1), 1);  // unchanged
  EXPECT_FALSE(p->modified());
}

TEST_F(ValueTest, SecretsAreMaskedAndKeptByTheMask) {
  auto* p = static_cast<StringParam*>(param("smtp_pwd"));
  char text[16];
  // An empty secret produces no mask at all.
  EXPECT_EQ(p->toText(text, sizeof text), 0);  // empty secret shows empty
  EXPECT_EQ(p->setFromString("s3cret", -1), kActionChanged);
  // The six-character secret is shown as four stars.
  EXPECT_EQ(p->toText(text, sizeof text), 4);
  EXPECT_STREQ(text, "****");
  p->takeModified();
  // The masked form coming back from a form keeps the secret and still yields the apply class.
  EXPECT_EQ(p->setFromString("****", -1), kActionChanged);
  EXPECT_EQ(p->value(), "s3cret");
  EXPECT_FALSE(p->modified());
  // An empty text clears the secret, and setFromString still returns the apply class.
  EXPECT_EQ(p->setFromString("", -1), kActionChanged);
  EXPECT_EQ(p->value(), "");
  EXPECT_EQ(p->toText(text, 3), 0);
  // The file form is the raw value.
  p->set("raw", -1);
  // open_memstream captures write's output in a heap buffer. fclose flushes it and sets buffer,
  // which is then freed.
  char* buffer = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&buffer, &size);
  EXPECT_EQ(p->write(f), 0);
  fclose(f);
  EXPECT_STREQ(buffer, "raw");
  free(buffer);
  // paramValueText also gives the raw value, not the mask.
  EXPECT_EQ(paramValueText(p), "raw");
}

TEST_F(ValueTest, TextToTextCutsToTheBuffer) {
  Param* p = param("snmpv1_community");  // "zidaza"
  char text[4];
  // Text is cut to fit the buffer rather than refused: 3 characters plus the terminator fill 4
  // bytes.
  EXPECT_EQ(p->toText(text, sizeof text), 3);
  EXPECT_STREQ(text, "zid");
}

TEST(HashedText, StoresPasswordHashes) {
  // Limits{0, 24} bounds the length of the stored hash, not the typed password.
  StringParam p("test_hash", "", 2, Limits{0, 24}, kFlagHashed);
  // The length that must fit is the hash length: 11 per started 8 characters, plus 2.
  EXPECT_TRUE(p.validate("12345678"));      // 13
  EXPECT_TRUE(p.validate("123456789"));     // 24
  // 17 characters start three blocks: 3 * 11 + 2 = 35, which is above the limit of 24.
  EXPECT_FALSE(p.validate("12345678901234567"));  // 35
  EXPECT_TRUE(p.validate(""));
  // set stores a hash of the text. For a 6-character password that is one block, 11 + 2 = 13
  // characters.
  EXPECT_EQ(p.set("secret", -1), 1);
  const std::string hash = p.value();
  EXPECT_EQ(hash.substr(0, 2), "Vb");
  EXPECT_EQ(hash.size(), 13u);
  EXPECT_TRUE(p.takeModified());
  // Setting the same password again compares against the stored hash and reports no change.
  EXPECT_EQ(p.set("secret", -1), 1);  // the same password: unchanged
  EXPECT_FALSE(p.modified());
  // The mask is accepted and keeps the stored hash.
  EXPECT_EQ(p.set("****", -1), 1);
  // This text is accepted and leaves the stored hash in place with the flag clear.
  EXPECT_EQ(p.set("Vb8bNw2.xHa3Z", -1), 1);
  EXPECT_EQ(p.value(), hash);
  EXPECT_FALSE(p.modified());
  // The parameter file holds the hash: taken over unchanged when the device reads its own file.
  StringParam q("test_hash", "", 2, Limits{0, 24}, kFlagHashed);
  // setStoredHash takes its text as the hash itself, without hashing it again, so q ends up
  // holding the same value as p.
  EXPECT_NE(q.setStoredHash(hash.c_str(), -1), 0);
  EXPECT_EQ(q.value(), hash);
}

// ---------------------------------------------------------------------------------------------
// MAC, IPv4, IPv6

TEST_F(ValueTest, MacValues) {
  auto* p = static_cast<MacParam*>(param("hw_filter_1"));
  EXPECT_TRUE(p->validate("00:11:22:33:44:55"));
  // Fields may have one or two hex digits and may be separated by '-'.
  EXPECT_TRUE(p->validate("0-1b-2-3-4-ff"));
  EXPECT_FALSE(p->validate("00:11:22:33:44"));
  // A three-digit field and a signed field are both refused.
  EXPECT_FALSE(p->validate("100:11:22:33:44:55"));
  EXPECT_FALSE(p->validate("-1:11:22:33:44:55"));
  EXPECT_FALSE(p->validate(nullptr));
  EXPECT_FALSE(p->hasValue());
  // Input case and separator do not count as a change: the lowercase colon form below compares
  // equal and returns 0.
  EXPECT_EQ(p->setFromString("00-1B-22-33-44-55", -1), kActionRestart);
  EXPECT_TRUE(p->takeModified());
  EXPECT_EQ(p->setFromString("00:1b:22:33:44:55", -1), 0);  // unchanged: set returns 0
  EXPECT_FALSE(p->modified());
  EXPECT_EQ(p->set("a:b:c", -1), 1);  // three fields: the maker's OUI in front
  char text[18];
  // toText needs 18 bytes, 17 characters plus the terminator. Sizes 17 and 0 are refused.
  EXPECT_EQ(p->toText(text, 17), 0);
  EXPECT_EQ(p->toText(text, 0), 0);
  EXPECT_EQ(p->toText(text, 18), 17);
  EXPECT_STREQ(text, "02:4b:7d:0a:0b:0c");
}

TEST_F(ValueTest, Ipv4Values) {
  auto* p = static_cast<Ip4Param*>(param("ip_gate"));
  EXPECT_FALSE(p->validate("256.1.1.1"));
  EXPECT_FALSE(p->validate("1.2.3"));
  EXPECT_FALSE(p->validate("-1.2.3.4"));
  // An overflowing octet is refused rather than wrapped.
  EXPECT_FALSE(p->validate("4294967297.1.1.1"));
  EXPECT_TRUE(p->validate("1.2.3.4"));
  EXPECT_EQ(p->setFromString("0.0.0.0", -1), 0);  // its current address
  EXPECT_EQ(p->setFromString("169.254.3.4", -1), kActionRestart);
  EXPECT_TRUE(p->isLinkLocal());
  EXPECT_TRUE(p->hasValue());
  char text[20];
  // A size of 19 is refused even though 11 characters would fit, so the size required does not
  // depend on the value.
  EXPECT_EQ(p->toText(text, 19), 0);
  EXPECT_EQ(p->toText(text, 20), 11);
  EXPECT_STREQ(text, "169.254.3.4");
  NetAddress same;
  same.fromText("169.254.3.4");
  p->takeModified();
  // setAddress returns whether the address changed, and the modified flag follows that result.
  EXPECT_FALSE(p->setAddress(same));
  EXPECT_FALSE(p->modified());
  same.fromText("10.0.0.1");
  EXPECT_TRUE(p->setAddress(same));
  EXPECT_TRUE(p->modified());
}

TEST_F(ValueTest, Ipv6Values) {
  auto* p = static_cast<Ip4Param*>(param("ipv6_addr"));
  EXPECT_TRUE(p->validate("fd00::1"));
  // IPv4 text is refused by the IPv6 parameter.
  EXPECT_FALSE(p->validate("1.2.3.4"));
  EXPECT_FALSE(p->hasValue());
  EXPECT_EQ(p->setFromString("fd00::1", -1), kActionRestart);
  // The same address written another way counts as unchanged, so setFromString returns 0.
  EXPECT_EQ(p->setFromString("fd00:0::1", -1), 0);
  char text[64];
  // 40 bytes hold the longest IPv6 text, 39 characters, plus the terminator.
  EXPECT_EQ(p->toText(text, 39), 0);
  EXPECT_EQ(p->toText(text, 40), 7);
  EXPECT_STREQ(text, "fd00::1");
  // fd00::1 lies in the unique-local range, not in fe80::/10, so it is not link-local.
  EXPECT_FALSE(p->isLinkLocal());

  // The constructor reports an unparsable default on stderr, which is captured and searched here.
  // The value falls back to "::".
  testing::internal::CaptureStderr();
  Ip6Address bad("bad", "not-an-address", 0, Limits{0, 0}, 0);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Ip6Address initialization faild with:[not-an-address]"),
            std::string::npos);
  EXPECT_EQ(bad.text(), "::");
}

// ---------------------------------------------------------------------------------------------
// Lists

TEST_F(ValueTest, ListSelection) {
  auto* p = static_cast<P3List*>(param("wifi_encrypt"));
  EXPECT_TRUE(p->validate("TKIP"));
  EXPECT_FALSE(p->validate("tkip"));  // keys are case-sensitive
  // A key that matches no row is refused with 0, leaving the "---" row selected.
  EXPECT_EQ(p->setFromString("tkip", -1), 0);
  EXPECT_TRUE(p->isKey("---"));
  EXPECT_EQ(p->setFromString("TKIP", -1), kActionRestart);
  EXPECT_TRUE(p->isKey("tkip"));  // isKey ignores case
  // The list must end with nullptr. isOneOf matches "Tkip" regardless of case.
  const char* const choices[] = {"aes", "Tkip", nullptr};
  EXPECT_TRUE(p->isOneOf(choices));
  // currentKey returns the key as the row stores it, not as it was queried.
  EXPECT_STREQ(p->currentKey(), "TKIP");
}

TEST_F(ValueTest, ReselectingTheCurrentRowKeepsAPendingChange) {
  auto* p = static_cast<P3List*>(param("admin_hash"));  // md5
  EXPECT_EQ(p->set("sha", -1), 1);
  EXPECT_TRUE(p->modified());
  // Choosing the same row again while a change is pending keeps that change pending.
  EXPECT_EQ(p->set("sha", -1), 1);
  EXPECT_TRUE(p->modified());  // the change A -> B must still be collected
  p->takeModified();
  // Once the change has been taken, choosing the current row again reports nothing new.
  EXPECT_EQ(p->set("sha", -1), 1);
  EXPECT_FALSE(p->modified());
}

TEST(ListRows, NoSelectionAndRowTexts) {
  // Each row holds a key, a display text and a third field, left null here.
  static const ListRow rows[] = {{"---", "---", nullptr}, {"readonly", "Read-only", nullptr}};
  // The default "nonsense" matches no row, so nothing is selected.
  P3List p("rights", "nonsense", 2, rows, 0);
  EXPECT_EQ(p.current(), kNoRow);
  EXPECT_FALSE(p.hasValue());
  EXPECT_STREQ(p.currentKey(), "");
  // isKey is false even for "---" while nothing is selected.
  EXPECT_FALSE(p.isKey("---"));
  EXPECT_EQ(p.text(), "");

  char text[16];
  // Filling the buffer with 'x' makes the byte after a cut copy visible.
  memset(text, 'x', sizeof text);
  EXPECT_EQ(p.rowText(0x10000 | 1, text, 3), 3);
  EXPECT_EQ(std::string(text, 4), "Reax");  // cut, no terminator
  // A size of 0 copies the whole display text with its terminator and returns 9.
  EXPECT_EQ(p.rowText(0x10000 | 1, text, 0), 9);
  EXPECT_STREQ(text, "Read-only");
  EXPECT_EQ(p.rowText(0x20000 | 1, text, sizeof text), 0);  // no extra column
  testing::internal::CaptureStderr();
  // Without the added high bits, index 2 lies past the two rows: rowText logs the error and
  // returns 0.
  EXPECT_EQ(p.rowText(2, text, sizeof text), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR P3List ill base idx:x00000002\n");
}

// ---------------------------------------------------------------------------------------------
// setFromString

TEST_F(ValueTest, ApplyClasses) {
  // "on" is autoSync's current value, yet setFromString still returns the apply class.
  EXPECT_EQ(param("autoSync")->setFromString("on", -1), kActionChanged);  // unchanged still counts
  EXPECT_EQ(param("snmpv1_community")->setFromString("public", -1), kActionReinit);
  EXPECT_EQ(param("ip_dhcp")->setFromString("off", -1), kActionRestart);
  EXPECT_EQ(param("relay_eves")->setFromString("3", -1), 0);    // volatile
  Param* absent = param("netcon_port");
  // Once a parameter is marked absent, setFromString returns 0 for it.
  absent->addFlags(kFlagAbsent);
  EXPECT_EQ(absent->setFromString("600", -1), 0);
  EXPECT_EQ(param("ntp_update")->setFromString("59", -1), 0);   // refused by validate
  // After the refusal the value stays at 1024.
  EXPECT_EQ(param("ntp_update")->intValue(), 1024);
}

TEST_F(ValueTest, SetFromStringLengthLimit) {
  Param* p = param("auth_wpa_addon");  // 0..256
  const std::string longest(1024, 'a');
  testing::internal::CaptureStderr();
  // 1025 characters draw the warning on stderr and return 0.
  EXPECT_EQ(p->setFromString(std::string(1025, 'a').c_str(), -1), 0);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("!PARAMS SET ILLEGAL VALUES!"), std::string::npos);
  EXPECT_EQ(p->setFromString(longest.c_str(), -1), 0);      // too long for the parameter
  // A length of 256 passes only the first 256 characters, which fit the parameter.
  EXPECT_EQ(p->setFromString(longest.c_str(), 256), kActionRestart);
  EXPECT_EQ(static_cast<StringParam*>(p)->value(), std::string(256, 'a'));
}

// ---------------------------------------------------------------------------------------------
// parseIpPattern

TEST(IpPattern, Cases) {
  struct Case {
    const char* text;
    uint32_t address;
    uint32_t mask;
    int usable;
    const char* description;
  };
  const Case cases[] = {
      {"*", 0, 0xffffffff, 1, " IpAddr:0.0.0.0 IpMask:255.255.255.255"},
      {"10.*", 0x0a000000, 0xff000000, 1, " IpAddr:10.0.0.0  IpMask:255.0.0.0 "},
      {"192.168.*", 0xc0a80000, 0xffff0000, 1, " IpAddr:192.168.0.0  IpMask:255.255.0.0 "},
      {"10.1.2.3", 0x0a010203, 0xffffffff, 1, " IpAddr:10.1.2.3  IpMask:255.255.255.255 "},
      {"10.1", 0, 0, 0, " IpAddr: IpMask:"},
      {"abc", 0, 0, 0, " IpAddr:0.0.0.0 IpMask:0.0.0.0"},
      // Octets outside 0..255 make the pattern unusable instead of spilling into other octets.
      {"300.1.2.3", 0, 0, 0, " IpAddr: IpMask:"},
      {"-1.*", 0, 0, 0, " IpAddr: IpMask:"},
      {"1.2.3.99999999999", 0, 0, 0, " IpAddr: IpMask:"},
  };
  for (const Case& c : cases) {
    // Both outputs start at 1, so every case, including the unusable ones, is seen to write them.
    uint32_t address = 1;
    uint32_t mask = 1;
    char description[64];
    EXPECT_EQ(parseIpPattern(c.text, &address, &mask, description, sizeof description), c.usable) << c.text;
    EXPECT_EQ(address, c.address) << c.text;
    EXPECT_EQ(mask, c.mask) << c.text;
    EXPECT_STREQ(description, c.description) << c.text;
  }
  uint32_t address;
  uint32_t mask;
  char small[12];
  EXPECT_EQ(parseIpPattern("10.1.2.3", &address, &mask, small, sizeof small), 1);
  // A 12-byte buffer keeps 11 characters of the description plus the terminator.
  EXPECT_STREQ(small, " IpAddr:10.");
  // The description arguments may be left out.
  EXPECT_EQ(parseIpPattern("10.1.2.3", &address, &mask), 1);
}

// ---------------------------------------------------------------------------------------------
// Concurrent use

TEST_F(ValueTest, ConcurrentSetsAndReads) {
  auto* text = static_cast<StringParam*>(param("sys_name"));
  auto* sw = static_cast<OnOffParam*>(param("snmpv1_ronly"));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because each thread needs its own copy. The parameters are shared by
    // reference.
    threads.emplace_back([&, t] {
      char buffer[80];
      for (int i = 0; i < 2000; ++i) {
        text->set(t % 2 ? "first value" : "second, longer value", -1);
        text->toText(buffer, sizeof buffer);
        // Every read sees one whole value, never a mix of the two texts written concurrently.
        EXPECT_TRUE(strcmp(buffer, "first value") == 0 || strcmp(buffer, "second, longer value") == 0);
        EXPECT_FALSE(paramValueText(text).empty());
        // Each thread makes 2000 sets, alternating off and on and ending on "on".
        sw->set(i % 2 ? "on" : "off", -1);
      }
    });
  }
  for (auto& t : threads) t.join();
  // Each flip of the value toggled the modified flag exactly once.
  sw->set("off", -1);
  EXPECT_FALSE(sw->modified());
}

}  // namespace
