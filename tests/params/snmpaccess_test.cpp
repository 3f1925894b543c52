// SNMP access to parameters: GET copies, the checks of RESERVE1, ACTION with UNDO, and COMMIT's
// collection and save, on the table of a model with port, VLAN and display parameters.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <cstring>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "params/param.h"
#include "params/table.h"
#include "tests/support/param_testing.h"

namespace {

using kvdtest::TempRoot;

// A value as the agent library hands it over: type, bytes and length.
struct Value {
  // The type is one of the kAsn constants.
  int type;
  std::vector<uint8_t> bytes;
  // The length can differ from bytes.size(). Checks can then be sent lengths shorter or longer
  // than the buffer, as ipAddress does with 3 and 5.
  size_t length;
};

// An INTEGER as the library stores it (a long).
Value integer(long v) {
  // The buffer is sizeof(long) bytes. int32 below sends the same INTEGER type at four bytes, so
  // the setter sees both lengths.
  Value value{kAsnInteger, std::vector<uint8_t>(sizeof v), sizeof v};
  memcpy(value.bytes.data(), &v, sizeof v);
  return value;
}
Value int32(int32_t v, int type = kAsnInteger) {
  Value value{type, std::vector<uint8_t>(sizeof v), sizeof v};
  memcpy(value.bytes.data(), &v, sizeof v);
  return value;
}
Value unsignedLong(unsigned long v) {
  // Reuses the long encoding and changes only the type tag.
  Value value = integer(static_cast<long>(v));
  value.type = kAsnUnsigned;
  return value;
}
// An OCTET STRING without a terminator: further text follows it in the buffer.
Value octets(const std::string& text) {
  // "99ff" follows the text in the buffer, so a setter that read past length would pick up those
  // characters.
  const std::string buffer = text + "99ff";
  return Value{kAsnOctetString, std::vector<uint8_t>(buffer.begin(), buffer.end()), text.size()};
}
Value ipAddress(const char* text, size_t length = 4) {
  // The buffer has eight bytes so that lengths 3 and 5 stay inside it. inet_pton fills the first
  // four in network order.
  Value value{kAsnIpAddress, std::vector<uint8_t>(8), length};
  inet_pton(AF_INET, text, value.bytes.data());
  return value;
}

int phase(Param* p, int phase, const Value& v) {
  return p->setBySnmp(phase, v.bytes.data(), v.type, v.length);
}

// The whole SET of one variable as the library runs it; the first error status, after FREE
// (refused in a check) or UNDO (refused in ACTION).
int setVariable(Param* p, const Value& v) {
  // RESERVE2 runs only after RESERVE1 accepted. A refusal in either check ends with FREE and
  // returns that status without ACTION.
  int status = phase(p, kSnmpReserve1, v);
  if (status == 0) status = phase(p, kSnmpReserve2, v);
  if (status != 0) {
    phase(p, kSnmpFree, v);
    return status;
  }
  status = phase(p, kSnmpAction, v);
  // ACTION's status picks COMMIT on success and UNDO on failure. The value returned is ACTION's,
  // not COMMIT's or UNDO's.
  phase(p, status == 0 ? kSnmpCommit : kSnmpUndo, v);
  return status;
}

std::string raw(const Param* p) {
  SnmpRaw r;
  if (!p->getRaw(&r)) return "<none>";
  return std::string(reinterpret_cast<const char*>(r.bytes), r.length);
}

// The host-order bytes of a 32-bit int, as getRaw delivers integer parameters.
std::string rawInt(int32_t v) { return std::string(reinterpret_cast<const char*>(&v), sizeof v); }

class SnmpAccessTest : public testing::Test {
 protected:
  void SetUp() override {
    kvdtest::buildForModel(paramTable(), root, "dyr-d4");  // four ports, VLANs, display
    // takeSnmpCommitBits returns and clears the collected bits, as its second call shows, so bits
    // left by earlier tests are dropped here.
    takeSnmpCommitBits();
  }
  Param* param(const char* name) {
    // findAny is used so that parameters hidden on this model, such as ip4vlan_id_5, can still be
    // handed to the checks.
    Param* p = paramTable().findAny(name);
    EXPECT_NE(p, nullptr) << name;
    return p;
  }
  std::string savedFile() const { return kvdtest::readFile(root("/etc/params.dat")); }
  TempRoot root;
};

// The rows mark limits. Community texts of 64 characters pass and 65 are too long. Control
// characters such as NUL or tab are wrong values. VLAN ids run from 1 to 4094.
// integer(0x100000001) is refused although its low 32 bits are 1, so the whole long is checked.
// IPv4 text sent to an IPv6 parameter is a wrong type. protection_level accepts the indexes 0 to
// rowCount() - 1.
TEST_F(SnmpAccessTest, ChecksRefuseBeforeAnythingIsStored) {
  struct Case {
    const char* name;
    Value value;
    int status;
  };
  const Case cases[] = {
      {"snmpv1_community", octets(std::string(65, 'c')), kSnmpWrongLength},
      {"snmpv1_community", octets(std::string(64, 'c')), kSnmpNoError},
      {"snmpv1_community", octets(std::string("a\0b", 3)), kSnmpWrongValue},
      {"snmpv1_community", octets("a\tb"), kSnmpWrongValue},
      {"snmpv1_community", integer(1), kSnmpWrongType},
      {"disp_def", octets("E1"), kSnmpWrongValue},
      {"disp_def", octets("A1"), kSnmpNoError},
      {"disp_def", octets("A"), kSnmpWrongLength},
      {"ip4vlan_id_1", integer(0), kSnmpWrongValue},
      {"ip4vlan_id_1", integer(4095), kSnmpWrongValue},
      {"ip4vlan_id_1", integer(4094), kSnmpNoError},
      {"ip4vlan_id_1", int32(4094), kSnmpNoError},
      {"ip4vlan_id_1", unsignedLong(4094), kSnmpNoError},
      {"ip4vlan_id_1", integer(0x100000001L), kSnmpWrongValue},  // 1 in its low 32 bits
      {"ip4vlan_id_1", unsignedLong(~0UL), kSnmpWrongValue},
      {"ip4vlan_id_1", Value{kAsnInteger, {1, 0}, 2}, kSnmpWrongLength},
      {"ip4vlan_id_1", octets("7"), kSnmpWrongType},
      {"ip4vlan_id_5", integer(7), kSnmpNoSuchName},  // above the port count
      {"tcp_maxseg", integer(7), kSnmpNoSuchName},    // not by SNMP
      {"ip_auto", integer(2), kSnmpWrongValue},        // a switch
      {"ip_addr", ipAddress("198.51.100.7"), kSnmpNoError},
      {"ip_addr", ipAddress("198.51.100.7", 3), kSnmpWrongLength},
      {"ip_addr", ipAddress("198.51.100.7", 5), kSnmpWrongLength},
      {"ip_addr", octets("198.51.100.7"), kSnmpWrongType},
      {"ipv6_gate", octets("2001:db8::1"), kSnmpNoError},
      {"ipv6_gate", octets("2001:db8::1x"), kSnmpWrongType},
      {"ipv6_gate", octets("198.51.100.7"), kSnmpWrongType},
      {"ipv6_gate", octets("0000:0000:0000:0000:0000:ffff:198.51.100.77"), kSnmpWrongLength},
      {"ipv6_gate", int32(1), kSnmpWrongType},
      {"hw_filter_1", octets("\x01\x02\x03\x04\x05"), kSnmpWrongLength},
      {"hw_filter_1", int32(1), kSnmpWrongType},
      {"ntp_tzone", octets("WAT"), kSnmpNoError},
      {"ntp_tzone", octets("wat"), kSnmpWrongValue},
      {"ntp_tzone", int32(1), kSnmpWrongType},
      {"protection_level", int32(1), kSnmpNoError},
      {"protection_level", int32(2), kSnmpNoError},
      {"protection_level", int32(3), kSnmpWrongValue},  // the row count
      {"protection_level", int32(-1), kSnmpWrongValue},
      {"protection_level", octets("protec_tcp"), kSnmpWrongType},
  };
  for (const Case& c : cases) {
    Param* p = param(c.name);
    ASSERT_NE(p, nullptr);
    const std::string before = p->text();
    EXPECT_EQ(phase(p, kSnmpReserve1, c.value), c.status) << c.name << " length " << c.value.length;
    // FREE always answers kSnmpNoError, whatever RESERVE1 said.
    EXPECT_EQ(phase(p, kSnmpFree, c.value), kSnmpNoError);
    EXPECT_EQ(p->text(), before) << c.name;
    EXPECT_FALSE(p->modified()) << c.name;
  }
  EXPECT_EQ(param("protection_level")->rowCount(), 3);
  // resetModified returns 0, which confirms that no row marked any parameter as changed.
  EXPECT_EQ(paramTable().resetModified(), 0);
}

TEST_F(SnmpAccessTest, HiddenParametersHaveNoValue) {
  for (const char* name : {"tcp_maxseg", "ip4vlan_id_5", "language"}) {
    EXPECT_EQ(raw(param(name)), "<none>") << name;
  }
  // ip4vlan_id_1 is visible on this four-port model and reads its value 1 as four bytes.
  EXPECT_EQ(raw(param("ip4vlan_id_1")), rawInt(1));
}

TEST_F(SnmpAccessTest, IntegerSetOfEitherLengthIsCommittedAndSaved) {
  Param* vlan = param("ip4vlan_id_1");
  EXPECT_EQ(setVariable(vlan, integer(4094)), kSnmpNoError);
  EXPECT_EQ(vlan->intValue(), 4094);
  EXPECT_EQ(raw(vlan), rawInt(4094));
  // COMMIT writes params.dat at once, so the new value is in the file without a separate save.
  EXPECT_NE(savedFile().find("ip4vlan_id_1 = 4094\n"), std::string::npos);
  // The bits collected by COMMIT include both save and re-initialise. Taking them clears them, as
  // the second call returning 0 shows.
  EXPECT_EQ(takeSnmpCommitBits() & (kActionSave | kActionReinit), kActionSave | kActionReinit);
  EXPECT_EQ(takeSnmpCommitBits(), 0);

  EXPECT_EQ(setVariable(vlan, int32(12)), kSnmpNoError);
  EXPECT_NE(savedFile().find("ip4vlan_id_1 = 12\n"), std::string::npos);
  // COMMIT leaves the parameter unmodified, so a later resetModified does not report it again.
  EXPECT_FALSE(vlan->modified());
}

TEST_F(SnmpAccessTest, AddressSetsRecordTheirOriginAndSave) {
  Param* address = param("ip_addr");
  EXPECT_EQ(setVariable(address, ipAddress("198.51.100.7")), kSnmpNoError);
  EXPECT_EQ(address->text(), "198.51.100.7");
  // An SNMP address set also sets ip_setby to "snmp", and both values are saved.
  EXPECT_EQ(param("ip_setby")->text(), "snmp");
  const std::string saved = savedFile();
  EXPECT_NE(saved.find("ip_addr = 198.51.100.7\n"), std::string::npos);
  EXPECT_NE(saved.find("ip_setby = snmp\n"), std::string::npos);
  // The raw value is the four address bytes in network order: 198, 51, 100 and 7 are 0xc6, 0x33,
  // 0x64 and 0x07.
  EXPECT_EQ(raw(address), std::string("\xc6\x33\x64\x07", 4));

  Param* gate = param("ipv6_gate");
  EXPECT_EQ(setVariable(gate, octets("2001:db8::1")), kSnmpNoError);
  EXPECT_EQ(gate->text(), "2001:db8::1");
  in6_addr expected;
  inet_pton(AF_INET6, "2001:db8::1", &expected);
  // The IPv6 gateway is set from text but read back as the 16 binary bytes inet_pton produces.
  EXPECT_EQ(raw(gate), std::string(reinterpret_cast<const char*>(&expected), 16));
}

TEST_F(SnmpAccessTest, ListsByKeyTextAndByIndex) {
  Param* zone = param("ntp_tzone");
  // ntp_tzone reads and sets by its key text.
  EXPECT_EQ(raw(zone), "CET/CEST (EU)");
  EXPECT_EQ(setVariable(zone, octets("WAT")), kSnmpNoError);
  EXPECT_EQ(raw(zone), "WAT");

  Param* level = param("protection_level");
  // protection_level is an index list. It reads as the integer 0 and is set by index, and index 1
  // stores and saves the row text "protec_tcp".
  EXPECT_EQ(raw(level), rawInt(0));
  EXPECT_EQ(setVariable(level, integer(1)), kSnmpNoError);
  EXPECT_EQ(level->text(), "protec_tcp");
  EXPECT_NE(savedFile().find("protection_level = protec_tcp\n"), std::string::npos);
}

TEST_F(SnmpAccessTest, SecretsAreMaskedAndTheMaskChangesNothing) {
  auto* pwd = static_cast<StringParam*>(param("admin_pwd"));  // limits 8..64
  // An empty password reads as empty. A set one reads only as "****".
  EXPECT_EQ(raw(pwd), "");
  ASSERT_NE(pwd->setFromString("Secret-99", -1), 0);
  EXPECT_EQ(raw(pwd), "****");
  // Writing back the "****" mask keeps the stored password, so a GET-then-SET round trip changes
  // nothing.
  EXPECT_EQ(setVariable(pwd, octets("****")), kSnmpNoError);
  EXPECT_TRUE(pwd->equals("Secret-99"));
  // "short" has five characters, below the lower limit of 8. An empty value is still accepted and
  // clears the password.
  EXPECT_EQ(setVariable(pwd, octets("short")), kSnmpWrongLength);
  EXPECT_EQ(setVariable(pwd, octets("")), kSnmpNoError);  // clears the password
  EXPECT_EQ(raw(pwd), "");
  // The community reads in clear, so only secret parameters are masked.
  EXPECT_EQ(raw(param("snmpv1_community")), "zidaza");
}

TEST_F(SnmpAccessTest, RefusalOfALaterVariableLeavesTheFirstUnchanged) {
  Param* first = param("sys_name");
  Param* second = param("snmpv1_community");
  const Value good = octets("kvd-1");
  const Value bad = octets(std::string(65, 'c'));
  EXPECT_EQ(phase(first, kSnmpReserve1, good), kSnmpNoError);
  EXPECT_EQ(phase(second, kSnmpReserve1, bad), kSnmpWrongLength);
  phase(first, kSnmpFree, good);
  phase(second, kSnmpFree, bad);
  // The first variable passed RESERVE1, but nothing was stored before ACTION, so FREE leaves both
  // values as they were.
  EXPECT_EQ(first->text(), "");
  EXPECT_EQ(second->text(), "zidaza");
  EXPECT_EQ(paramTable().resetModified(), 0);
}

// Every variable of a request regains its own old value when a later ACTION fails, texts of one
// class too, NULL and empty ones included.
TEST_F(SnmpAccessTest, UndoRestoresEachParametersOwnValue) {
  // This parameter is not in the table and starts with no value at all, not an empty one.
  StringParam loose("loose_text", nullptr, 0, Limits{0, 64}, 0);
  struct Variable {
    Param* param;
    Value value;
  };
  const Variable request[] = {
      {param("snmpv1_community"), octets("public-1")},
      {param("sys_name"), octets("kvd-2")},  // empty before
      {&loose, octets("given")},             // NULL before
      {param("ip4vlan_id_1"), integer(77)},
      {param("ip4vlan_id_2"), int32(78)},
      {param("ip_addr"), ipAddress("203.0.113.9")},
      {param("ipv6_gate"), octets("2001:db8::2")},
      {param("hw_filter_1"), octets("\x02\x11\x22\x33\x44\x55")},
      {param("ntp_tzone"), octets("WAT")},
      {param("protection_level"), integer(1)},
  };
  std::vector<std::string> before;
  for (const Variable& v : request) {
    before.push_back(raw(v.param));
    ASSERT_EQ(phase(v.param, kSnmpReserve1, v.value), kSnmpNoError) << v.param->name();
  }
  for (const Variable& v : request) ASSERT_EQ(phase(v.param, kSnmpAction, v.value), kSnmpNoError);
  // Every value must change after ACTION, or the UNDO check below would prove nothing.
  for (size_t i = 0; i < std::size(request); ++i) EXPECT_NE(raw(request[i].param), before[i]);
  for (const Variable& v : request) EXPECT_EQ(phase(v.param, kSnmpUndo, v.value), kSnmpNoError);
  for (size_t i = 0; i < std::size(request); ++i) {
    EXPECT_EQ(raw(request[i].param), before[i]) << request[i].param->name();
    EXPECT_FALSE(request[i].param->modified()) << request[i].param->name();
  }
  // UNDO restores the missing value, not an empty string, as hasValue shows.
  EXPECT_EQ(loose.value(), "");
  EXPECT_FALSE(loose.hasValue());
  // Nothing stays kept: a second UNDO has nothing to restore.
  ASSERT_EQ(param("sys_name")->setFromString("later", -1), kActionReinit);
  EXPECT_EQ(phase(param("sys_name"), kSnmpUndo, octets("x")), kSnmpNoError);
  EXPECT_EQ(param("sys_name")->text(), "later");
  paramTable().resetModified();
  // Only ACTION and UNDO ran, so no COMMIT wrote params.dat.
  EXPECT_EQ(savedFile(), "");  // nothing was committed
}

TEST_F(SnmpAccessTest, GetCopiesATextWhileAnotherTaskSetsIt) {
  Param* community = param("snmpv1_community");
  // The two texts differ in length, so a copy made while the writer switches between them would
  // mix the two.
  const std::string values[] = {std::string(64, 'a'), "b"};
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop.load(); ++i) community->setFromString(values[i & 1].c_str(), -1);
  });
  for (int i = 0; i < 20000; ++i) {
    const std::string got = raw(community);
    // Any read must be one whole value: either text or the default "zidaza" the writer may not yet
    // have replaced.
    if (got != values[0] && got != values[1] && got != "zidaza") {
      ADD_FAILURE() << "torn value " << got;
      break;
    }
  }
  // The writer loops until stop is set, so it has to be stopped and joined before the parameter
  // goes away.
  stop = true;
  writer.join();
}

}  // namespace
