// The daemon's SNMP agent through the net-snmp tools from the peer namespace: the constant and
// parameter objects, SETs that are taken, refused or partly refused, a walk of the parameter MIB
// against the objects the model should have (also with the MIB file's names), and the SNMPv3
// users' rights. One daemon per model serves all tests of its suite.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "params/models.h"
#include "params/param.h"
#include "params/table.h"
#include "snmp/mibs.h"
#include "snmp_fixture.h"
#include "tests/support/param_testing.h"
#include "tests/support/tlstesting.h"

namespace {

using snmpe2e::Reply;
using snmpe2e::Tools;

// The community and the SNMPv3 users the daemons are configured with.
constexpr const char* kCommunity = "kvd-e2e-rw";
const std::string kV2c = snmpe2e::community(kCommunity);
const std::string kAdmin = snmpe2e::user("admin", "SHA", "admin-secret", "AES", "admin-phrase");
const std::string kReader = snmpe2e::user("reader", "MD5", "reader-secret");

const std::map<std::string, std::string> kAgentParams = {
    {"snmpv1", "on"},
    {"snmpv1_community", kCommunity},
    {"snmpv1_ronly", "off"},
    {"snmpv3", "on"},
    {"admin_name", "admin"},
    {"admin_pwd", "admin-secret"},
    {"admin_hash", "sha"},
    {"admin_cipher", "aes"},
    {"admin_passphrase", "admin-phrase"},
    {"admin_rights", "readwrite"},
    {"any_name", "reader"},
    {"any_pwd", "reader-secret"},
    {"any_hash", "md5"},
    {"any_cipher", "---"},
    {"any_rights", "readonly"},
};

// Arcs as dotted text with a leading dot.
std::string dotted(const uint32_t* arcs, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += "." + std::to_string(arcs[i]);
  return text;
}

// The instance OID (.0) of a MIB object below the enterprise.
std::string instanceOid(const MibObject& object) {
  return snmpe2e::kEnterprise + dotted(object.name, object.nameLength) + ".0";
}

// The instance OID of the parameter MIB's object bound to the parameter ("" when none).
std::string oidOf(const std::string& param) {
  for (const auto& object : paramMibObjects())
    if (object.param && param == object.param) return instanceOid(object);
  return "";
}

// Numeric OID order.
bool oidLess(const std::string& a, const std::string& b) {
  auto arcs = [](const std::string& oid) {
    std::vector<unsigned long> out;
    for (size_t at = 0; at < oid.size(); ++at)
      if (oid[at] == '.') out.push_back(strtoul(oid.c_str() + at + 1, nullptr, 10));
    return out;
  };
  return arcs(a) < arcs(b);
}

// The instances a walk of the parameter MIB subtree (.2) should give on the model, in OID
// order: the objects of both MIBs below .2 whose parameter answers an SNMP GET in a table built
// for the model (absent or hidden parameters and lists without a row give none; the USB server
// hides the device-record parameters above the model's record count), the constants, and the
// system objects.
std::vector<std::string> expectedWalk(const std::string& model) {
  kvdtest::TempRoot root;
  ParamTable table;
  kvdtest::buildForModel(table, root, model);
  const int records = usbRecordCount(productInfo().usbtable_product_id);
  std::vector<std::string> oids;
  auto add = [&](const MibObject& object) {
    if (object.name[0] != 2) return;
    if (object.param) {
      const Param* param = table.findAny(object.param);
      SnmpRaw raw;
      if (!param || !param->getRaw(&raw)) return;
      const std::string name = object.param;
      if (param->hasAnyFlag(kFlagPerSlot) &&
          atoi(name.c_str() + name.find_last_not_of("0123456789") + 1) > records)
        return;
    }
    oids.push_back(instanceOid(object));
  };
  for (const auto& object : paramMibObjects()) add(object);
  for (const auto& object : systemMibObjects()) add(object);
  std::sort(oids.begin(), oids.end(), oidLess);
  return oids;
}

std::vector<std::string> oidsOf(const Reply& reply) {
  std::vector<std::string> oids;
  for (const auto& varbind : reply.varbinds) oids.push_back(varbind.oid);
  return oids;
}

// The tools and their reading against Debian's snmpd in the device namespace: values and
// exceptions, refusals by name, the users' rights and the failed logins that the daemon's tests
// expect of the daemon as well.
TEST(SnmpTools, ReadTheReferenceAgent) {
  if (!testbed::available()) GTEST_SKIP() << "needs root and network namespaces";
  testbed::Testbed bed;
  ASSERT_TRUE(bed.ok());
  ASSERT_EQ(bed.run("dut", std::string("ip addr add ") + snmpe2e::kDevice +
                               "/24 dev eth0 && ip link set eth0 up"),
            0);
  Tools tools(bed, bed.root() + "/snmp-tools");
  snmpe2e::ReferenceAgent snmpd(bed, bed.root() + "/snmpd");
  ASSERT_TRUE(snmpd.start(std::string("agentaddress udp:161\n") + "rwcommunity  " + kCommunity +
                              "\n"
                              "createUser admin SHA 'admin-secret' AES 'admin-phrase'\n"
                              "rwuser \"admin\" priv\n"
                              "createUser reader MD5 'reader-secret'\n"
                              "rouser \"reader\" auth\n"
                              "override -rw .1.3.6.1.4.1.32473.2.1.1.0 integer 5\n"
                              "override .1.3.6.1.4.1.32473.2.1.2.0 octet_str \"two words\"\n",
                          tools, kV2c))
      << snmpd.log();
  const std::string number = ".1.3.6.1.4.1.32473.2.1.1.0", text = ".1.3.6.1.4.1.32473.2.1.2.0";

  const Reply read = tools.get(kV2c, {number, text, ".1.3.6.1.4.1.32473.2.1.3.0"});
  ASSERT_EQ(read.varbinds.size(), 3u) << read.text;
  EXPECT_EQ(read.varbinds[0].type + " " + read.varbinds[0].value, "INTEGER 5");
  EXPECT_EQ(read.varbinds[1].type + " " + read.varbinds[1].value, "STRING two words");
  EXPECT_EQ(read.varbinds[2].type, "");
  EXPECT_NE(read.varbinds[2].value.find("No Such Object"), std::string::npos);
  for (bool bulk : {false, true})
    EXPECT_EQ(oidsOf(tools.walk(kV2c, snmpe2e::kParamMib, bulk)),
              (std::vector<std::string>{number, text}));

  EXPECT_EQ(tools.set(kV2c, {{text, 's', "x"}}).error, "notWritable");
  EXPECT_EQ(tools.set(kV2c, {{number, 's', "x"}}).error, "wrongType");
  EXPECT_EQ(tools.set(snmpe2e::communityV1(kCommunity), {{text, 's', "x"}}).error, "noSuchName");
  EXPECT_EQ(tools.set(kAdmin, {{number, 'i', "6"}}).status, 0);
  EXPECT_EQ(tools.get(kReader, number).value(number), "6");
  const Reply refused = tools.set(kReader, {{number, 'i', "7"}});
  EXPECT_NE(refused.status, 0);
  EXPECT_FALSE(refused.error.empty()) << refused.text;
  for (const auto& security :
       {snmpe2e::user("admin", "SHA", "admin-secret", "AES", "other-phrase") + " -t 1 -r 0",
        snmpe2e::user("reader", "MD5", "other-secret") + " -t 1 -r 0"}) {
    const Reply denied = tools.get(security, number);
    EXPECT_NE(denied.status, 0) << security;
    EXPECT_TRUE(denied.varbinds.empty()) << security << ": " << denied.text;
  }
}

// The OIDs of a walk missing from the expected ones and those it has in addition.
std::string difference(std::vector<std::string> walked, std::vector<std::string> expected) {
  std::sort(walked.begin(), walked.end());
  std::sort(expected.begin(), expected.end());
  std::vector<std::string> missing, extra;
  std::set_difference(expected.begin(), expected.end(), walked.begin(), walked.end(),
                      std::back_inserter(missing));
  std::set_difference(walked.begin(), walked.end(), expected.begin(), expected.end(),
                      std::back_inserter(extra));
  std::string text = "\nmissing:";
  for (const auto& oid : missing) text += " " + oid;
  text += "\nin addition:";
  for (const auto& oid : extra) text += " " + oid;
  return text;
}

// One daemon per suite, with the agent's parameters, on the model of the suite's Model().
template <typename Model>
class SnmpAgentTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testbed::available()) return;
    signal(SIGPIPE, SIG_IGN);
    bed_ = new testbed::Testbed(Model::name());
    if (!bed_->ok()) return;
    tlstest::installPair(bed_->root(), 0, "kvd-e2e");
    std::map<std::string, std::string> params = kAgentParams;
    for (const auto& [key, value] : Model::params()) params[key] = value;
    bed_->writeParams(params);
    tools_ = new Tools(*bed_, bed_->root() + "/snmp-tools");
    daemon_ = new testbed::Daemon(*bed_);
    if (daemon_->start() <= 0 || !daemon_->waitForError("Master running on eth0", 20000)) return;
    // The agent answers once its library has read the configuration.
    up_ = testbed::eventually([] { return tools_->get(kV2c, ".1.3.6.1.2.1.1.3.0").status == 0; },
                              20000);
  }

  static void TearDownTestSuite() {
    if (daemon_) {
      daemon_->signal(SIGTERM);
      EXPECT_EQ(daemon_->waitExit(), 0) << daemon_->errorText();
    }
    delete daemon_;
    delete tools_;
    delete bed_;
    daemon_ = nullptr;
    tools_ = nullptr;
    bed_ = nullptr;
    up_ = false;
  }

  void SetUp() override {
    if (!testbed::available()) GTEST_SKIP() << "needs root and network namespaces";
    ASSERT_TRUE(bed_ && bed_->ok());
    ASSERT_TRUE(up_) << "the agent does not answer\n"
                     << (daemon_ ? daemon_->errorText() + daemon_->outputText() : "");
  }

  static Reply get(const std::string& oid, const std::string& security = kV2c) {
    return tools_->get(security, oid);
  }

  // Expects each refused SET to fail with its error status and leave the object's value.
  struct Refusal {
    std::string param;
    char type;
    std::string value;
    std::string error;  // "" for any refusal
  };
  void expectRefused(const std::vector<Refusal>& refusals, const std::string& security = kV2c) {
    for (const auto& [param, type, value, error] : refusals) {
      const std::string oid = param.rfind('.', 0) == 0 ? param : oidOf(param);
      ASSERT_FALSE(oid.empty()) << param << " has no object";
      const std::string before = get(oid).value(oid);
      const Reply reply = tools_->set(security, {{oid, type, value}});
      EXPECT_NE(reply.status, 0) << param << ": " << reply.text;
      if (error.empty())
        EXPECT_FALSE(reply.error.empty()) << param << ": " << reply.text;
      else
        EXPECT_EQ(reply.error, error) << param << ": " << reply.text;
      EXPECT_EQ(get(oid).value(oid), before) << param;
    }
  }

  // The walk of the parameter MIB gives exactly the model's objects, in OID order, also as a
  // bulk walk; with the MIB file every object shows its name.
  void expectWalkOfModel() {
    const std::vector<std::string> expected = expectedWalk(Model::name());
    ASSERT_FALSE(expected.empty());
    for (bool bulk : {false, true}) {
      const Reply walk = tools_->walk(kV2c, snmpe2e::kParamMib, bulk);
      EXPECT_EQ(walk.status, 0) << walk.text;
      EXPECT_EQ(oidsOf(walk), expected)
          << (bulk ? "bulk walk" : "walk") << difference(oidsOf(walk), expected);
    }

    const std::string mibs = std::string(KVD_BINARY_DIR) + "/mibs";
    const std::string options = "-M " + snmpe2e::shellQuote(mibs) + " -m ZAV-MIB";
    const Reply named = tools_->walk(kV2c, snmpe2e::kParamMib, false, options);
    EXPECT_EQ(named.status, 0) << named.text;
    // Each line names its object: "ZAV-MIB::descriptor.0 = ...", no arcs left in numbers.
    std::istringstream lines(named.text);
    size_t count = 0;
    for (std::string line; std::getline(lines, line);) {
      const size_t equals = line.find(" = ");
      if (equals == std::string::npos) continue;
      ++count;
      const std::string name = line.substr(0, equals);
      EXPECT_TRUE(name.rfind("ZAV-MIB::", 0) == 0 && name.find('.') == name.size() - 2 &&
                  name.back() == '0')
          << line;
    }
    EXPECT_EQ(count, expected.size());

    std::string out;
    bed_->run("peer",
              tools_->environment() + "snmptranslate " + options + " -On ZAV-MIB::" +
                  paramMibObjects().front().descriptor + " 2>&1",
              &out);
    EXPECT_EQ(out, snmpe2e::kEnterprise +
                       dotted(paramMibObjects().front().name,
                              paramMibObjects().front().nameLength) +
                       "\n");
  }

  static testbed::Testbed* bed_;
  static testbed::Daemon* daemon_;
  static Tools* tools_;
  static bool up_;
};

template <typename Model>
testbed::Testbed* SnmpAgentTest<Model>::bed_ = nullptr;
template <typename Model>
testbed::Daemon* SnmpAgentTest<Model>::daemon_ = nullptr;
template <typename Model>
Tools* SnmpAgentTest<Model>::tools_ = nullptr;
template <typename Model>
bool SnmpAgentTest<Model>::up_ = false;

// The largest model: twenty ports, access control with per-port IPv4 VLANs.
struct TwentyPorts {
  static std::string name() { return "dyr-6020d"; }
  static std::map<std::string, std::string> params() { return {{"dyr_sec_5", "on"}}; }
};
// A four-port model with the status display.
struct WithDisplay {
  static std::string name() { return "dyr-d4"; }
  static std::map<std::string, std::string> params() { return {}; }
};

using SnmpTwentyPorts = SnmpAgentTest<TwentyPorts>;
using SnmpWithDisplay = SnmpAgentTest<WithDisplay>;

TEST_F(SnmpTwentyPorts, ConstantsAndParameterObjects) {
  struct Case {
    const char* oid;
    const char* type;  // "" for an exception
    const char* value;
  };
  const Case cases[] = {
      {".1.3.6.1.4.1.32473.2.43.2.1.1.7.0", "INTEGER", "7"},
      {".1.3.6.1.4.1.32473.2.40.10.1.0", "INTEGER", "8"},
      {".1.3.6.1.4.1.32473.2.50.1.1.0", "INTEGER", "20"},
      {".1.3.6.1.4.1.32473.2.50.2.1.2.5.0", "INTEGER", "1"},  // dyr_sec_5, on in params.dat
      {".1.3.6.1.4.1.32473.2.1.22.0", "", "No Such Instance currently exists at this OID"},
  };
  for (const auto& [oid, type, value] : cases) {
    const Reply reply = get(oid);
    ASSERT_EQ(reply.varbinds.size(), 1u) << oid << ": " << reply.text;
    EXPECT_EQ(reply.varbinds[0].type, type) << oid;
    EXPECT_EQ(reply.varbinds[0].value, value) << oid;
  }
  // An object's name without the instance is no instance.
  const Reply bare = get(".1.3.6.1.4.1.32473.2.50.2.1.2.5");
  ASSERT_EQ(bare.varbinds.size(), 1u) << bare.text;
  EXPECT_EQ(bare.varbinds[0].type, "");
  EXPECT_NE(bare.varbinds[0].value.find("No Such"), std::string::npos) << bare.text;
}

TEST_F(SnmpTwentyPorts, SetIsReadBackAndSaved) {
  const std::string secure1 = ".1.3.6.1.4.1.32473.2.50.2.1.2.1.0";
  ASSERT_EQ(get(secure1).value(secure1), "0");
  Reply set = tools_->set(kV2c, {{secure1, 'i', "1"}});
  ASSERT_EQ(set.status, 0) << set.text;
  EXPECT_EQ(get(secure1).value(secure1), "1");

  const std::string vlan1 = oidOf("ip4vlan_id_1");
  ASSERT_FALSE(vlan1.empty());
  set = tools_->set(kV2c, {{vlan1, 'i', "4094"}});
  ASSERT_EQ(set.status, 0) << set.text;
  EXPECT_EQ(get(vlan1).value(vlan1), "4094");
  const std::string saved = testbed::readFile(bed_->path("/etc/params.dat"));
  EXPECT_NE(saved.find("ip4vlan_id_1 = 4094\n"), std::string::npos) << saved;
  EXPECT_NE(saved.find("dyr_sec_1 = on\n"), std::string::npos) << saved;

  // A key-text list reads and writes the key of its row.
  const std::string zone = oidOf("ntp_tzone");
  ASSERT_FALSE(zone.empty());
  set = tools_->set(kV2c, {{zone, 's', "GMT/BST (EU)"}});
  ASSERT_EQ(set.status, 0) << set.text;
  const Reply read = get(zone);
  ASSERT_EQ(read.varbinds.size(), 1u) << read.text;
  EXPECT_EQ(read.varbinds[0].type, "STRING");
  EXPECT_EQ(read.varbinds[0].value, "GMT/BST (EU)");
}

TEST_F(SnmpTwentyPorts, RefusedSetsChangeNothing) {
  expectRefused({
      {"ip4vlan_id_1", 'i', "0", "wrongValue"},
      {"snmpv1_community", 's', std::string(65, 'c'), "wrongLength"},
      {"ntp_tzone", 's', "Nowhere", "wrongValue"},
      {"usb_manu_1", 's', "maker", "notWritable"},
      {".1.3.6.1.4.1.32473.2.1.22.0", 'i', "1", ""},  // language: not reachable by SNMP
  });
  // A read-only object never reaches a write method.
  EXPECT_EQ(daemon_->outputText().find("call wrapper usb_manu_1"), std::string::npos);

  // The second variable's refusal keeps the first one from being stored.
  const std::string secure2 = ".1.3.6.1.4.1.32473.2.50.2.1.2.2.0";
  const Reply both = tools_->set(kV2c, {{secure2, 'i', "1"},
                                        {oidOf("snmpv1_community"), 's', std::string(65, 'c')}});
  EXPECT_EQ(both.error, "wrongLength") << both.text;
  EXPECT_EQ(get(secure2).value(secure2), "0");
}

TEST_F(SnmpTwentyPorts, WalkGivesTheModelsObjects) { expectWalkOfModel(); }

TEST_F(SnmpTwentyPorts, UsersReadAndSetByTheirRights) {
  const std::string secure3 = ".1.3.6.1.4.1.32473.2.50.2.1.2.3.0";
  const std::string wrongPhrase =
      snmpe2e::user("admin", "SHA", "admin-secret", "AES", "other-phrase") + " -t 1 -r 0";
  const std::string wrongPassword = snmpe2e::user("reader", "MD5", "other-secret") + " -t 1 -r 0";

  Reply read = get(secure3, kAdmin);
  EXPECT_EQ(read.value(secure3), "0") << read.text;
  read = get(secure3, kReader);
  EXPECT_EQ(read.value(secure3), "0") << read.text;
  for (const auto& security : {wrongPhrase, wrongPassword}) {
    read = get(secure3, security);
    EXPECT_NE(read.status, 0) << security;
    EXPECT_TRUE(read.varbinds.empty()) << security << ": " << read.text;
  }

  expectRefused({{secure3, 'i', "1", ""}}, kReader);
  const Reply set = tools_->set(kAdmin, {{secure3, 'i', "1"}});
  EXPECT_EQ(set.status, 0) << set.text;
  EXPECT_EQ(get(secure3, kReader).value(secure3), "1");
}

TEST_F(SnmpWithDisplay, DisplayCodeAndAbsentPorts) {
  expectRefused({{"disp_def", 's', "E1", "wrongValue"}});
  // Port 5 does not exist on a four-port model.
  const Reply absent = get(".1.3.6.1.4.1.32473.2.50.2.1.2.5.0");
  ASSERT_EQ(absent.varbinds.size(), 1u) << absent.text;
  EXPECT_EQ(absent.varbinds[0].value, "No Such Instance currently exists at this OID");
}

TEST_F(SnmpWithDisplay, WalkGivesTheModelsObjects) { expectWalkOfModel(); }

}  // namespace
