/*
 * Tests the SNMP system objects by building the record the agent library would hand to a find
 * method and calling var_zavSystem or var_system_mib directly. Each call checks the value bytes
 * returned, the name written back and the write method offered. The fixture builds the dyr-6004
 * parameter table under a private root and swaps the shutdown hook for a counter, so the phases of
 * writeSystemAction can be checked by shutdowns started and by the removal of /etc/params.dat.
 * Registration is checked in a forked child, which reports the first failing object through its
 * exit status.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "snmp/mibs.h"
#include "snmp/sysmib.h"
#include "tests/support/param_testing.h"

namespace {

using kvdtest::TempRoot;

// Counts calls of the shutdown hook. SetUp zeroes it, and SystemActionPhases zeroes it again
// before each case, so each expectation counts only one write.
int shutdownStarts = 0;
void countShutdown() { ++shutdownStarts; }

// The record the library hands to a find method: the registration base followed by the arcs.
struct variable record(const std::vector<oid>& base, const MibObject& object, FindVarMethod* find) {
  struct variable vp = {};
  vp.magic = static_cast<u_char>(object.magic);
  vp.type = static_cast<char>(object.type);
  vp.findVar = find;
  // namelen is a u_char and name a fixed array, so the base plus the object's arcs must fit both.
  vp.namelen = static_cast<u_char>(base.size() + object.nameLength);
  std::copy(base.begin(), base.end(), vp.name);
  std::copy(object.name, object.name + object.nameLength, vp.name + base.size());
  return vp;
}

const std::vector<oid> kEnterprise(std::begin(kEnterpriseArcs), std::end(kEnterpriseArcs));

// std::equal with both ranges also compares lengths, so {2, 1} does not match {2, 1, 3}. On no
// match the test fails, but the first object is still returned so the caller gets a valid
// reference.
const MibObject& systemObject(std::initializer_list<uint32_t> arcs) {
  for (const MibObject& object : systemMibObjects())
    if (std::equal(arcs.begin(), arcs.end(), object.name, object.name + object.nameLength))
      return object;
  ADD_FAILURE() << "no object";
  return systemMibObjects().front();
}

// One find call on the system object with the request name; the value's bytes, or nullopt.
struct Found {
  bool matched = false;
  std::string bytes;
  std::vector<oid> name;
  WriteMethod* write = nullptr;
};

// The name goes into a MAX_OID_LEN buffer because the method may rewrite it in place on a GETNEXT
// (exact 0). The length comes back through its pointer, so found.name holds what the method wrote
// even when it returned no value.
Found find(FindVarMethod* method, struct variable& vp, std::vector<oid> name, int exact) {
  Found found;
  oid buffer[MAX_OID_LEN] = {};
  std::copy(name.begin(), name.end(), buffer);
  size_t length = name.size();
  size_t varLen = 0;
  WriteMethod* write = nullptr;
  const u_char* value = method(&vp, buffer, &length, exact, &varLen, &write);
  found.write = write;
  found.name.assign(buffer, buffer + length);
  if (!value) return found;
  found.matched = true;
  found.bytes.assign(reinterpret_cast<const char*>(value), varLen);
  return found;
}

// An integer value must be exactly sizeof(long) bytes. The copy is clamped so a shorter value
// still yields a defined number after the expectation fails.
long integerOf(const Found& found) {
  long value = 0;
  EXPECT_EQ(found.bytes.size(), sizeof value);
  memcpy(&value, found.bytes.data(), std::min(found.bytes.size(), sizeof value));
  return value;
}

// Scalars answer only to the .0 instance, which is the default here. The printer row test passes 1
// and 2 instead.
std::vector<oid> instanceOf(const struct variable& vp, oid instance = 0) {
  std::vector<oid> name(vp.name, vp.name + vp.namelen);
  name.push_back(instance);
  return name;
}

class SystemMibTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kvdtest::buildForModel(paramTable(), root_, "dyr-6004");
    // The software file is removed before loadProductIdentity runs again, because buildForModel
    // already loaded the identity with the fixture's files in place.
    std::filesystem::remove(root_("/flash/software.bin"));
    loadProductIdentity();
    shutdownStarts = 0;
    systemActionShutdown = countShutdown;
  }
  TempRoot root_;
};

TEST_F(SystemMibTest, ObjectsReadTheDeviceIdentity) {
  // The 16 integer cases plus the MAC, name and version below make the 19 objects.
  ASSERT_EQ(systemMibObjects().size(), 19u);
  struct Case {
    std::initializer_list<uint32_t> arcs;
    long value;
  };
  // dyr-6004 without /flash/software.bin: the installed software's values are 0.
  const Case integers[] = {
      {{2, 1, 4}, 150},  {{2, 1, 5}, 150},        {{2, 1, 6}, 12},  {{2, 1, 7}, 0x00200080},
      {{2, 1, 8}, 3},    {{2, 1, 9}, 1008},       {{2, 1, 10}, 2023}, {{2, 1, 11}, 8},
      {{2, 1, 12}, 0},   {{2, 1, 13}, 0},         {{2, 1, 14}, 0},  {{2, 1, 16}, 2},
      {{2, 1, 17}, 8},   {{2, 1, 33}, 0},         {{2, 2, 1}, 4},   {{2, 8, 1}, 0},
  };
  for (const Case& c : integers) {
    struct variable vp = record(kEnterprise, systemObject(c.arcs), var_zavSystem);
    SCOPED_TRACE(vp.name[vp.namelen - 1]);
    const Found found = find(var_zavSystem, vp, instanceOf(vp), 1);
    ASSERT_TRUE(found.matched);
    EXPECT_EQ(integerOf(found), c.value);
    // Only the object with kSystemActionMagic hands back a write method.
    EXPECT_EQ(found.write != nullptr, vp.magic == kSystemActionMagic);
  }
  struct variable mac = record(kEnterprise, systemObject({2, 1, 3}), var_zavSystem);
  EXPECT_EQ(find(var_zavSystem, mac, instanceOf(mac), 1).bytes,
            std::string("\x02\x4b\x7d\x10\x96\x08", 6));
  struct variable name = record(kEnterprise, systemObject({2, 1, 2}), var_zavSystem);
  EXPECT_EQ(find(var_zavSystem, name, instanceOf(name), 1).bytes, "ZAV109608");
  struct variable version = record(kEnterprise, systemObject({1, 1}), var_zavSystem);
  EXPECT_EQ(find(var_zavSystem, version, instanceOf(version), 1).bytes,
            "ZAV DYR-6004; version 0.0.0");
}

TEST_F(SystemMibTest, OnlyInstanceZeroMatches) {
  struct variable vp = record(kEnterprise, systemObject({2, 1, 3}), var_zavSystem);
  EXPECT_FALSE(find(var_zavSystem, vp, instanceOf(vp, 1), 1).matched);
  // A GET on the object's name without an instance arc matches nothing.
  EXPECT_FALSE(find(var_zavSystem, vp, std::vector<oid>(vp.name, vp.name + vp.namelen), 1).matched);
  // GETNEXT from the object's own name lands on .0; from .0 it passes on.
  const Found next = find(var_zavSystem, vp, std::vector<oid>(vp.name, vp.name + vp.namelen), 0);
  EXPECT_TRUE(next.matched);
  EXPECT_EQ(next.name, instanceOf(vp));
  EXPECT_FALSE(find(var_zavSystem, vp, instanceOf(vp), 0).matched);
  // The action object offers its write method also for another instance.
  struct variable action = record(kEnterprise, systemObject({2, 8, 1}), var_zavSystem);
  const Found other = find(var_zavSystem, action, instanceOf(action, 3), 1);
  EXPECT_FALSE(other.matched);
  EXPECT_EQ(other.write, &writeSystemAction);
}

TEST_F(SystemMibTest, PrinterResetReadsNotResettingOnRowOneOnly) {
  const MibObject reset{1, kAsnInteger, 2, 4, {5, 1, 1, 3}, nullptr, ""};
  struct variable vp = record({1, 3, 6, 1, 2, 1, 43}, reset, var_system_mib);
  const Found row = find(var_system_mib, vp, instanceOf(vp, 1), 1);
  ASSERT_TRUE(row.matched);
  EXPECT_EQ(integerOf(row), 3);
  ASSERT_NE(row.write, nullptr);
  long value = 4;
  // An ACTION write of 4 to row 1 reports no error. The row is not read again afterwards.
  EXPECT_EQ(row.write(ACTION, reinterpret_cast<u_char*>(&value), ASN_INTEGER, sizeof value,
                      nullptr, nullptr, 0),
            SNMP_ERR_NOERROR);
  for (oid instance : {0, 2}) {
    const Found none = find(var_system_mib, vp, instanceOf(vp, instance), 1);
    EXPECT_FALSE(none.matched) << instance;
    // Rows 0 and 2 give no value yet still offer the write method.
    EXPECT_NE(none.write, nullptr) << instance;
  }
  // A GETNEXT from the column's own name lands on row 1.
  EXPECT_EQ(find(var_system_mib, vp, std::vector<oid>(vp.name, vp.name + vp.namelen), 0).name,
            instanceOf(vp, 1));
}

TEST_F(SystemMibTest, SystemActionPhases) {
  struct Case {
    int phase;
    u_char type;
    long value;
    size_t length;
    int status;
    int shutdowns;
    bool fileRemoved;
  };
  // RESERVE1 checks the type, then the length: an octet string fails as WRONGTYPE and 4 bytes as
  // WRONGLENGTH. Only ACTION acts. With 10 it starts one shutdown; with 9 it starts one and
  // removes the parameter file; with 11 nothing happens. 10 + 2^32 also does nothing, so the whole
  // long is compared and not its low 32 bits. COMMIT with 9 does nothing.
  const Case cases[] = {
      {RESERVE1, ASN_OCTET_STR, 10, sizeof(long), SNMP_ERR_WRONGTYPE, 0, false},
      {RESERVE1, ASN_INTEGER, 10, 4, SNMP_ERR_WRONGLENGTH, 0, false},
      {RESERVE1, ASN_INTEGER, 10, sizeof(long), SNMP_ERR_NOERROR, 0, false},
      {RESERVE2, ASN_INTEGER, 10, sizeof(long), SNMP_ERR_NOERROR, 0, false},
      {COMMIT, ASN_INTEGER, 9, sizeof(long), SNMP_ERR_NOERROR, 0, false},
      {ACTION, ASN_INTEGER, 11, sizeof(long), SNMP_ERR_NOERROR, 0, false},
      {ACTION, ASN_INTEGER, 10 + (1L << 32), sizeof(long), SNMP_ERR_NOERROR, 0, false},
      {ACTION, ASN_INTEGER, 10, sizeof(long), SNMP_ERR_NOERROR, 1, false},
      {ACTION, ASN_INTEGER, 9, sizeof(long), SNMP_ERR_NOERROR, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "phase " << c.phase << " value " << c.value);
    shutdownStarts = 0;
    // Saving before every case recreates /etc/params.dat, so a removal can be seen per case.
    ASSERT_EQ(paramTable().save(), 0);
    long value = c.value;
    EXPECT_EQ(writeSystemAction(c.phase, reinterpret_cast<u_char*>(&value), c.type, c.length,
                                nullptr, nullptr, 0),
              c.status);
    EXPECT_EQ(shutdownStarts, c.shutdowns);
    EXPECT_EQ(!std::filesystem::exists(root_("/etc/params.dat")), c.fileRemoved);
  }
}

TEST(SystemMibObjects, DescriptorsAreLettersAndDigitsAndUnique) {
  std::set<std::string> seen;
  for (const MibObject& object : systemMibObjects()) {
    EXPECT_FALSE(object.descriptor.empty());
    for (char ch : object.descriptor) EXPECT_TRUE(isalnum(static_cast<unsigned char>(ch))) << object.descriptor;
    EXPECT_TRUE(seen.insert(object.descriptor).second) << object.descriptor;
    // The action object has access 2, every other object 1.
    EXPECT_EQ(object.access, object.magic == kSystemActionMagic ? 2 : 1);
  }
}

// In a child (the library initialises once per process): every object answers from its own
// registration. The exit status names the first object that does not.
int registerInChild(const TempRoot& root) {
  // The library's persistent and configuration paths point into the test root, and MIBS is set
  // empty.
  setenv("SNMP_PERSISTENT_DIR", root("/var").c_str(), 1);
  setenv("SNMPCONFPATH", root("/var").c_str(), 1);
  setenv("MIBS", "", 1);
  // Exit codes are 100 when init_agent fails, 1 to 19 for the first object whose subtree lacks the
  // ZAV-System label, 50 when the printer reset row lacks ZAV-PrtCompat, and 0 when everything is
  // found.
  if (init_agent("kvdtest") != 0) return 100;
  init_zav_mib();
  int index = 1;
  for (const MibObject& object : systemMibObjects()) {
    std::vector<oid> name = kEnterprise;
    name.insert(name.end(), object.name, object.name + object.nameLength);
    name.push_back(0);
    const netsnmp_subtree* tree = netsnmp_subtree_find(name.data(), name.size(), nullptr, "");
    if (!tree || !tree->label_a || strcmp(tree->label_a, "ZAV-System") != 0) return index;
    ++index;
  }
  const oid reset[] = {1, 3, 6, 1, 2, 1, 43, 5, 1, 1, 3, 1};
  const netsnmp_subtree* tree = netsnmp_subtree_find(reset, OID_LENGTH(reset), nullptr, "");
  if (!tree || !tree->label_a || strcmp(tree->label_a, "ZAV-PrtCompat") != 0) return 50;
  return 0;
}

TEST_F(SystemMibTest, RegistersEveryObject) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // _exit skips atexit handlers and static destructors, so the child does not run the parent's
  // test teardown.
  if (child == 0) _exit(registerInChild(root_));
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // The assertions before this show the child ended by exit and not by a signal; only then is the
  // status its return value.
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
