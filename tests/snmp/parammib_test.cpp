// The parameter MIB: its object table against the parameter catalogue, the generated MIB file
// read by the SNMP tools, the find and write methods, and the registration in the agent library.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "params/table.h"
#include "snmp/mibs.h"
#include "snmp/parammib.h"

namespace {

// Parameters that no object of the parameter MIB is bound to. beepLnk would share beepPwr's name
// .2.50.13, which the library cannot register twice.
std::set<std::string> unboundParameters() {
  // Each name here must have no object; the check below requires every catalogue parameter to be
  // either bound or listed here, never both.
  std::set<std::string> names = {
      "autoSync", "cpuLoadPoll", "dailyrestart", "debugflags", "disp_lnk", "disp_pwr", "disp_sdc",
      "ip_bootp_addr", "life", "mailto_1", "mailto_2", "netcon", "netcon_ipaddr", "netcon_mac",
      "netcon_port", "noti_act_1", "noti_act_2", "noti_dev_1", "noti_dev_2", "noti_lnk_1",
      "noti_lnk_2", "noti_pup_1", "noti_pup_2", "noti_pwr_1", "noti_pwr_2", "noti_sdinout_1",
      "noti_sdinout_2", "noti_sdunusable_1", "noti_sdunusable_2", "noti_stat_1", "noti_stat_2",
      "notistat_d", "notistat_h", "notistat_tm", "ntp_update", "sessKeyTimeout", "sessKeyTimer",
      "sessKeyUList", "sessKeys", "syslog", "syslog_ipa", "syslog_upo", "tcp_maxseg", "trap_lnk",
      "trap_pwr", "trap_sdinout", "trap_sdunusable", "trapact", "trapcommu_1", "trapcommu_2",
      "trapdev", "trappup", "trapto_1", "trapto_2", "dyr_heartbeat", "beepLnk"};
  // Adds dyr_prereset_1 to dyr_prereset_20.
  for (int n = 1; n <= 20; ++n) names.insert("dyr_prereset_" + std::to_string(n));
  return names;
}

// Dotted text of the object's OID without the instance arc; an object with arcs 2, 50, 13 gives
// ".1.3.6.1.4.1.32473.2.50.13".
std::string arcsText(const MibObject& object) {
  std::string text = ".1.3.6.1.4.1.32473";
  for (int i = 0; i < object.nameLength; ++i) text += "." + std::to_string(object.name[i]);
  return text;
}

// The object's instance: 1.3.6.1.4.1.32473, its arcs and .0.
std::vector<oid> instanceOf(const MibObject& object) {
  // Starts from kEnterpriseArcs, appends the object's arcs and then the scalar instance arc 0.
  std::vector<oid> name(std::begin(kEnterpriseArcs), std::end(kEnterpriseArcs));
  name.insert(name.end(), object.name, object.name + object.nameLength);
  name.push_back(0);
  return name;
}

// After recording a failure it returns the first object, so callers still get a valid reference
// and the test goes on.
const MibObject& objectNamed(const std::string& descriptor) {
  for (const MibObject& object : paramMibObjects())
    if (object.descriptor == descriptor) return object;
  ADD_FAILURE() << "no object " << descriptor;
  return paramMibObjects().front();
}

class ParamMibTest : public testing::Test {
 protected:
  // The table is built once for the whole suite, since each test only reads it.
  static void SetUpTestSuite() { paramTable().build(); }
};

TEST_F(ParamMibTest, ObjectsBindCatalogueParametersByKind) {
  std::set<std::string> bound;
  std::set<std::string> oids;
  std::set<std::string> descriptors;
  std::set<int> magics;
  std::map<int, int> byType, byAccess;
  int constants = 0;
  for (const MibObject& object : paramMibObjects()) {
    SCOPED_TRACE(object.descriptor);
    // Each object's OID and descriptor must be unique within the MIB.
    EXPECT_TRUE(oids.insert(arcsText(object)).second) << arcsText(object);
    EXPECT_TRUE(descriptors.insert(object.descriptor).second);
    EXPECT_TRUE(isalpha(object.descriptor[0]) && islower(object.descriptor[0]));
    EXPECT_EQ(object.descriptor.find_first_not_of(
                  "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"),
              std::string::npos);
    // Every object has at least three arcs, the first being 2.
    EXPECT_GE(object.nameLength, 3);
    EXPECT_EQ(object.name[0], 2u);
    ++byType[object.type];
    ++byAccess[object.access];
    // An object bound to no parameter is a constant: a read-only INTEGER with magic 1 to 20.
    if (!object.param) {
      ++constants;
      EXPECT_GE(object.magic, 1);
      EXPECT_LE(object.magic, 20);
      EXPECT_EQ(object.type, kAsnInteger);
      EXPECT_EQ(object.access, 1);
      continue;
    }
    // Parameter objects have unique magics from 130 to 844, and no parameter is bound twice.
    EXPECT_TRUE(magics.insert(object.magic).second);
    EXPECT_GE(object.magic, 130);
    EXPECT_LE(object.magic, 844);
    EXPECT_TRUE(bound.insert(object.param).second) << object.param;
    Param* param = paramTable().findAny(object.param);
    ASSERT_NE(param, nullptr) << object.param;
    // Int and OnOff map to INTEGER, List to INTEGER except ntp_tzone, Ip4 to IpAddress, and every
    // other type to OCTET STRING.
    int expected = kAsnOctetString;
    switch (param->type()) {
      case ParamType::Int:
      case ParamType::OnOff:
        expected = kAsnInteger;
        break;
      case ParamType::List:
        expected = std::string(object.param) == "ntp_tzone" ? kAsnOctetString : kAsnInteger;
        break;
      case ParamType::Ip4:
        expected = kAsnIpAddress;
        break;
      default:
        break;
    }
    EXPECT_EQ(object.type, expected) << object.param;
  }
  // The layout's figures less beepLnk's record (an INTEGER, read-write parameter object).
  EXPECT_EQ(paramMibObjects().size(), 774u);
  // Totals agree: 355 + 354 + 65 = 774 by type, 422 + 352 = 774 by access, and 774 less the 60
  // constants gives the 714 bound parameters.
  EXPECT_EQ(byType[kAsnInteger], 355);
  EXPECT_EQ(byType[kAsnOctetString], 354);
  EXPECT_EQ(byType[kAsnIpAddress], 65);
  EXPECT_EQ(byAccess[2], 422);
  EXPECT_EQ(byAccess[1], 352);
  EXPECT_EQ(constants, 60);
  EXPECT_EQ(bound.size(), 714u);

  const std::set<std::string> unbound = unboundParameters();
  // Each catalogue parameter must appear in exactly one of the bound and unbound sets.
  for (int i = 0; i < paramTable().count(); ++i) {
    std::string name = paramTable().at(i)->name();
    EXPECT_NE(bound.count(name) + unbound.count(name), 0u) << name << " has no object";
    EXPECT_FALSE(bound.count(name) && unbound.count(name)) << name;
  }
}

// Runs the command, returning its standard output; its standard error goes to *errors.
std::string run(const std::string& command, std::string* errors) {
  // mkstemp creates a unique file for the command's standard error; the descriptor is closed
  // because the shell redirection opens it by path.
  char errorPath[] = "/tmp/kvd-mibtest-XXXXXX";
  int fd = mkstemp(errorPath);
  close(fd);
  std::string output;
  FILE* pipe = popen((command + " 2>" + errorPath).c_str(), "r");
  char buffer[4096];
  // If popen fails, the loop never runs and status becomes -1.
  for (size_t n; pipe && (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
  int status = pipe ? pclose(pipe) : -1;
  std::ifstream in(errorPath);
  errors->assign(std::istreambuf_iterator<char>(in), {});
  unlink(errorPath);
  // A nonzero exit status is appended to the errors, so a check for empty errors also fails when
  // the command fails.
  if (status != 0) *errors += "\nexit status " + std::to_string(status);
  return output;
}

std::vector<std::string> nonEmptyLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

TEST_F(ParamMibTest, MibFileTranslatesEveryObjectBothWaysSilently) {
  // Without snmptranslate on the path the test is skipped.
  if (system("command -v snmptranslate >/dev/null") != 0) GTEST_SKIP() << "no snmptranslate";
  namespace fs = std::filesystem;
  fs::path home = fs::temp_directory_path() / ("kvd-mibtest-" + std::to_string(getpid()));
  // The tools keep their state in the persistent directory; made beforehand so that they do
  // not report creating it.
  fs::create_directories(home / "cert_indexes");
  // The empty MIBS keeps the default modules out, -M points at the generated MIB directory and -m
  // loads only ZAV-MIB.
  std::string tool = "MIBS= SNMPCONFPATH=" + home.string() + " SNMP_PERSISTENT_DIR=" +
                     home.string() + " snmptranslate -M " KVD_BINARY_DIR "/mibs -m ZAV-MIB";

  // One command per direction for all objects: -On prints numeric OIDs, and the default prints
  // module::descriptor, one line per argument in order.
  std::string byName = tool + " -On", byNumber = tool;
  std::vector<std::string> numbers, names;
  for (const MibObject& object : paramMibObjects()) {
    byName += " ZAV-MIB::" + object.descriptor;
    byNumber += " " + arcsText(object);
    numbers.push_back(arcsText(object));
    names.push_back("ZAV-MIB::" + object.descriptor);
  }
  std::string errors;
  EXPECT_EQ(nonEmptyLines(run(byName, &errors)), numbers);
  EXPECT_EQ(errors, "");
  EXPECT_EQ(nonEmptyLines(run(byNumber, &errors)), names);
  EXPECT_EQ(errors, "");

  // The nested pair and a column object with its type and access.
  std::string described = run(tool + " -Td ZAV-MIB::dyrPortCount ZAV-MIB::hwFilter3", &errors);
  EXPECT_EQ(errors, "");
  EXPECT_NE(described.find("dyrPortNumber(1) 1 }"), std::string::npos) << described;
  EXPECT_NE(described.find("SYNTAX\tOCTET STRING"), std::string::npos) << described;
  EXPECT_NE(described.find("ACCESS\tread-write"), std::string::npos) << described;
  fs::remove_all(home);
}

// What the find method gives for the instance of one object, as the library's old-style handler
// calls it: with a copy of the record that holds the object's full name.
struct Found {
  u_char* value = nullptr;
  size_t length = 0;
  WriteMethod* write = nullptr;
};

// Builds a variable record as the library does, with the object's full name without the instance
// arc; the requested name is padded with zero arcs up to MAX_OID_LEN while length keeps its real
// arc count. exact = 1 asks for that exact name.
Found find(const MibObject& object, std::vector<oid> requested, int exact = 1) {
  struct variable record = {};
  record.type = object.type;
  record.acl = object.access;
  record.findVar = var_zavAutoMib;
  std::vector<oid> name = instanceOf(object);
  name.pop_back();
  std::copy(name.begin(), name.end(), record.name);
  // namelen is a u_char, so the name must have at most 255 arcs.
  record.namelen = static_cast<u_char>(name.size());
  size_t length = requested.size();
  requested.resize(MAX_OID_LEN);
  Found found;
  found.value = var_zavAutoMib(&record, requested.data(), &length, exact, &found.length,
                               &found.write);
  return found;
}

// Each constant reads as a 4-byte integer with no write method, and only at its .0 instance.
TEST_F(ParamMibTest, ConstantObjectsReadTheirValue) {
  const struct {
    const char* descriptor;
    long value;
  } cases[] = {{"ip4vlanIndex7", 7}, {"ipFilterCount", 8}, {"dyrPortCount", 20},
               {"hwFilterIndex1", 1}, {"dyrPortIndex20", 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.descriptor);
    const MibObject& object = objectNamed(c.descriptor);
    Found found = find(object, instanceOf(object));
    ASSERT_NE(found.value, nullptr);
    ASSERT_EQ(found.length, sizeof(int32_t));
    EXPECT_EQ(*reinterpret_cast<int32_t*>(found.value), c.value);
    EXPECT_EQ(found.write, nullptr);
    // The object's name without the instance arc is no instance.
    std::vector<oid> bare = instanceOf(object);
    bare.pop_back();
    EXPECT_EQ(find(object, bare).value, nullptr);
  }
}

// Access 2 marks a read-write object, yet the find method gives neither a value nor a write
// method.
TEST_F(ParamMibTest, ParameterHiddenFromSnmpHasNoValueAndNoWriteMethod) {
  // language is not reachable by SNMP, though its object is read-write.
  const MibObject& object = objectNamed("language");
  EXPECT_EQ(object.access, 2);
  Found found = find(object, instanceOf(object));
  EXPECT_EQ(found.value, nullptr);
  EXPECT_EQ(found.write, nullptr);
}

TEST_F(ParamMibTest, ObjectsAreFoundByTheirFullName) {
  for (const MibObject& object : paramMibObjects()) {
    std::vector<oid> name = instanceOf(object);
    // paramMibObjectAt takes the full name without the instance arc and must give back the very
    // record in the table.
    EXPECT_EQ(paramMibObjectAt(name.data(), name.size() - 1), &object) << object.descriptor;
  }
  std::vector<oid> inner = instanceOf(objectNamed("dyrPortCount"));
  // dyrPortCount sits below dyrPortNumber, so dropping two arcs from its instance finds
  // dyrPortNumber, and three give .2.50, which is no object.
  EXPECT_EQ(paramMibObjectAt(inner.data(), inner.size() - 2), &objectNamed("dyrPortNumber"));
  EXPECT_EQ(paramMibObjectAt(inner.data(), inner.size() - 3), nullptr);  // .2.50
  EXPECT_EQ(paramMibObjectAt(inner.data(), inner.size()), nullptr);      // below the constant
  // Differs only in the enterprise arc, 32474 in place of 32473.
  oid other[] = {1, 3, 6, 1, 4, 1, 32474, 2, 50, 1};
  EXPECT_EQ(paramMibObjectAt(other, std::size(other)), nullptr);
}

TEST_F(ParamMibTest, WriteMethodPrintsAndPassesThePhaseToTheParameter) {
  const MibObject& object = objectNamed("dyrSec5");
  std::vector<oid> name = instanceOf(object);
  int32_t on = 1;
  Param* param = paramTable().find("dyr_sec_5");
  ASSERT_NE(param, nullptr);
  // RESERVE1 only checks: the same call straight to the parameter gives the same status.
  testing::internal::CaptureStdout();
  // The direct call is captured first so that its output can be compared with what the wrapper
  // prints after its own line.
  int direct = param->setBySnmp(kSnmpReserve1, reinterpret_cast<uint8_t*>(&on), kAsnInteger, 4);
  std::string directOutput = testing::internal::GetCapturedStdout();
  testing::internal::CaptureStdout();
  // The wrapper prints "call wrapper dyr_sec_5" and then passes the phase, value, type and length
  // on to the parameter, returning its status.
  int status = callWrapper(kSnmpReserve1, reinterpret_cast<u_char*>(&on), ASN_INTEGER, 4, nullptr,
                           name.data(), name.size());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "call wrapper dyr_sec_5\n" + directOutput);
  EXPECT_EQ(status, direct);

  // A name that is no parameter object's instance is not writable and prints nothing.
  std::vector<oid> constant = instanceOf(objectNamed("dyrPortCount"));
  // The parameter object's name without the .0 instance arc.
  std::vector<oid> bare(name.begin(), name.end() - 1);
  for (std::vector<oid>* requested : {&constant, &bare}) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(callWrapper(kSnmpReserve1, reinterpret_cast<u_char*>(&on), ASN_INTEGER, 4, nullptr,
                          requested->data(), requested->size()),
              SNMP_ERR_NOTWRITABLE);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  }
}

// The agent library keeps process-wide state: the registration is checked in a child process.
TEST_F(ParamMibTest, EveryObjectIsRegisteredInTheAgentLibrary) {
  namespace fs = std::filesystem;
  fs::path home = fs::temp_directory_path() / ("kvd-mibreg-" + std::to_string(getpid()));
  fs::create_directories(home);
  // The threadsafe style runs the death-test statement in a fresh run of the test binary, so the
  // agent library starts with no earlier state.
  testing::FLAGS_gtest_death_test_style = "threadsafe";
  EXPECT_EXIT(
      {
        setenv("SNMPCONFPATH", home.c_str(), 1);
        setenv("SNMP_PERSISTENT_DIR", home.c_str(), 1);
        setenv("MIBS", "", 1);
        netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_PERSIST_STATE, 1);
        init_agent("kvd-mibtest");
        init_zavAutoMib();
        int missing = 0;
        for (const MibObject& object : paramMibObjects()) {
          std::vector<oid> name = instanceOf(object);
          // An object counts as registered when the subtree found for its instance starts exactly
          // at the object's name without the instance arc.
          netsnmp_subtree* tree = netsnmp_subtree_find(name.data(), name.size(), nullptr, "");
          if (!tree || snmp_oid_compare(tree->start_a, tree->start_len, name.data(),
                                        name.size() - 1) != 0) {
            fprintf(stderr, "not registered: %s\n", object.descriptor.c_str());
            ++missing;
          }
        }
        fflush(stdout);
        _exit(missing == 0 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
  fs::remove_all(home);
}

}  // namespace
