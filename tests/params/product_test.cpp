// Device identity files, the per-model adaptation, feature queries and the model table.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>

#include "tests/support/param_testing.h"
#include "params/models.h"
#include "params/product.h"
#include "params/table.h"

namespace {

using kvdtest::TempRoot;
using kvdtest::writeFile;

// ---------------------------------------------------------------------------------------------
// Identity files

TEST(Identity, ProductParamsFile) {
  // readProductParams takes no path, so the file has to be written at the location that root(...)
  // maps "/conf.d/product_params" to while root lives.
  TempRoot root;
  // The trailing "\r" on the first line must not spoil product_id=120. compat_id and oem_id are
  // read as hexadecimal: 4000 gives 0x4000 and 1f gives 0x1f. The line without '=' and the unknown
  // key are ignored. The 1500-character line carries "serial_no=5", and serial_no still ends at
  // 42.
  writeFile(root("/conf.d/product_params"),
            "product_id=120\r\n"
            "compat_id=4000\n"          // hexadecimal: shares a bit with the WLAN mask
            "oem_id=1f\n"
            "product_name=DYR-D4\n"
            "no equals sign here\n"
            "unknown_key=5\n"
            "ethaddr0=02-4b-7d-01-02-03\n"
            "device_types=UUCSE?\n"
            "usb_ports_phy=33\n"         // clamped to 20
            "hw_project=7\n"
            "gpio_hw_project=51\n"
            "usbtable_product_id=3\n" +
                std::string(1500, 'x') + "=serial_no=5\n" +  // over-long line: skipped whole
                "serial_no=42\n");
  ProductInfo p;
  // readProductParams fills the record it is given and reports whether the file could be read.
  ASSERT_TRUE(readProductParams(p));
  EXPECT_EQ(p.product_id, 120u);
  EXPECT_EQ(p.compat_id, 0x4000u);
  EXPECT_EQ(p.oem_id, 0x1fu);
  EXPECT_STREQ(p.product_name, "DYR-D4");
  // The dash-separated pairs of ethaddr0 are parsed as hexadecimal bytes in order.
  const uint8_t mac[6] = {0x02, 0x4b, 0x7d, 0x01, 0x02, 0x03};
  EXPECT_EQ(memcmp(p.hw_address, mac, 6), 0);
  EXPECT_STREQ(p.device_types, "UUCSE?");
  // device_types "UUCSE?" has six characters, giving six printer ports. Its two 'U' give the
  // server ports, and C, S and E add one each to the sum checked next. '?' adds only to
  // printer_ports.
  EXPECT_EQ(p.printer_ports, 6u);
  EXPECT_EQ(p.usb_server_ports, 2u);
  EXPECT_EQ(p.c_ports + p.s_ports + p.e_ports, 3u);
  // 33 is above the cap, so usb_ports_phy becomes kMaxPhysicalPorts.
  EXPECT_EQ(p.usb_ports_phy, kMaxPhysicalPorts);
  EXPECT_EQ(p.hw_project, 7u);
  EXPECT_EQ(p.gpio_hw_project, 51u);
  EXPECT_EQ(p.usbtable_product_id, 3u);
  EXPECT_EQ(p.serial_no, 42u);
}

// The same record is read three times, and printer_ports takes whichever key comes later. UUUU
// alone gives 4. A later printer_ports=2 gives 2. A printer_ports=2 followed by UUU gives 3.
TEST(Identity, PortCountFollowsTheLastOfDeviceTypesAndPrinterPorts) {
  TempRoot root;
  ProductInfo p;
  writeFile(root("/conf.d/product_params"), "device_types=UUUU\n");
  readProductParams(p);
  EXPECT_EQ(p.usb_server_ports, 4u);
  EXPECT_EQ(p.printer_ports, 4u);
  writeFile(root("/conf.d/product_params"), "device_types=UUUU\nprinter_ports=2\n");
  readProductParams(p);
  EXPECT_EQ(p.printer_ports, 2u);
  writeFile(root("/conf.d/product_params"), "printer_ports=2\ndevice_types=UUU\n");
  readProductParams(p);
  EXPECT_EQ(p.printer_ports, 3u);
}

// "0a:0b:zz:0d" holds four pairs. "zz" yields 0x00 instead of stopping the parse, and bytes five
// and six stay zero.
TEST(Identity, ShortHardwareAddressReadsOnlyPairsInsideTheValue) {
  TempRoot root;
  ProductInfo p;
  writeFile(root("/conf.d/product_params"), "ethaddr0=0a:0b:zz:0d\n");
  readProductParams(p);
  const uint8_t mac[6] = {0x0a, 0x0b, 0x00, 0x0d, 0x00, 0x00};
  EXPECT_EQ(memcmp(p.hw_address, mac, 6), 0);
}

// With no identity files under the root, loadProductIdentity leaves every record zeroed and the
// name empty.
TEST(Identity, MissingFilesLeaveZeroRecords) {
  TempRoot root;
  loadProductIdentity();
  EXPECT_EQ(productInfo().product_id, 0u);
  EXPECT_STREQ(productInfo().product_name, "");
  EXPECT_EQ(firmwareInfo().compat_level, 0u);
  EXPECT_EQ(softwareInfo().version, 0u);
  // A 127-byte software.bin is refused: readSoftwareHeader returns false and leaves software_id at
  // zero.
  writeFile(root("/flash/software.bin"), std::string(127, 'x'));
  SoftwareInfo s;
  EXPECT_FALSE(readSoftwareHeader(s));
  EXPECT_EQ(s.software_id, 0u);
}

TEST(Identity, FixtureRecordsAndTexts) {
  TempRoot root;
  // useModel installs the dyr-d4 identity files, and the records checked below are read from them.
  root.useModel("dyr-d4");
  // 0x40080 is 262272 in decimal, which is the text getProductInfo gives for compat_id below.
  EXPECT_EQ(firmwareInfo().compat_id, 0x40080u);
  EXPECT_EQ(firmwareInfo().compat_level, 3u);
  EXPECT_EQ(firmwareInfo().firmware_version, 12u);
  EXPECT_EQ(softwareInfo().compat_id, 0x40080u);
  EXPECT_EQ(softwareInfo().software_id, 7u);
  EXPECT_EQ(softwareInfo().version, 4u);
  EXPECT_EQ(softwareInfo().release, 2u);
  EXPECT_EQ(softwareInfo().subrelease, 17u);

  char text[64];
  // Each row pairs a text getter with a key and the exact text it must write into the buffer.
  struct Case {
    int (*get)(const char*, char*, size_t);
    const char* key;
    const char* text;
  };
  // Some keys come back as the fixed text " -- 2Do --" instead of a number. Examples are
  // software_id through both getProductInfo and getSoftwareInfo, and version through
  // getFirmwareInfo.
  const Case cases[] = {
      {getProductInfo, "product_id", "120"},     {getProductInfo, "compat_id", "262272"},
      {getProductInfo, "product_icon", "DYR-D4"}, {getProductInfo, "default_name", "ZAV107802"},
      {getProductInfo, "hw_address", "02:4b:7d:10:78:02"}, {getProductInfo, "usb_ports_phy", "4"},
      {getProductInfo, "software_id", " -- 2Do --"}, {getSoftwareInfo, "subrelease", "17"},
      {getSoftwareInfo, "software_id", " -- 2Do --"}, {getFirmwareInfo, "firmware_version", "12"},
      {getFirmwareInfo, "version", " -- 2Do --"},
  };
  for (const Case& c : cases) {
    c.get(c.key, text, sizeof text);
    EXPECT_STREQ(text, c.text) << c.key;
  }
  // "DYR-D4" is six characters, so the getter returns 6. The 4-byte buffer holds only "DYR" plus
  // the terminator.
  EXPECT_EQ(getProductInfo("product_name", text, 4), 6);  // the snprintf count
  EXPECT_STREQ(text, "DYR");
}

// ---------------------------------------------------------------------------------------------
// Per-model adaptation

struct ModelCase {
  const char* fixture;
  uint32_t features;
  uint32_t ports;        // usb_ports_phy after the corrections
  int serverPorts;       // dyrPortNumber
  // Each name in present must be found by find.
  std::set<std::string> present;
  // Each name in absent must be missing from find but still reachable through findAny, so the
  // parameter stays in the table with the absent mark.
  std::set<std::string> absent;
};

// Lets googletest print a failing parameter as its fixture name instead of its raw bytes.
void PrintTo(const ModelCase& c, std::ostream* os) { *os << c.fixture; }

class RuntimeEnvTest : public testing::TestWithParam<ModelCase> {};

TEST_P(RuntimeEnvTest, FeaturesPortsAndAbsentParameters) {
  const ModelCase& c = GetParam();
  TempRoot root;
  ParamTable& table = paramTable();
  // buildForModel builds the shared table for the fixture's identity files. The feature mask and
  // corrected port count are read back afterwards.
  kvdtest::buildForModel(table, root, c.fixture);
  EXPECT_EQ(swFeatures(), c.features);
  EXPECT_EQ(productInfo().usb_ports_phy, c.ports);
  EXPECT_EQ(table.findAny("dyrPortNumber")->intValue(), c.serverPorts);
  for (const std::string& name : c.present) EXPECT_NE(table.find(name.c_str()), nullptr) << name;
  for (const std::string& name : c.absent) {
    EXPECT_EQ(table.find(name.c_str()), nullptr) << name;
    // findAny still reaches parameters that find skips, so absence hides an entry without removing
    // it.
    EXPECT_NE(table.findAny(name.c_str()), nullptr) << name;
  }
  // Always absent: never-present parameters and the syslog client's.
  for (const char* name : {"netcon", "netcon_port", "syslog", "syslog_ipa", "syslog_upo"})
    EXPECT_EQ(table.find(name), nullptr) << name;
  // Per-port parameters exist exactly up to the port count.
  EXPECT_EQ(table.maxIndex("dyr_sec_", 8), static_cast<int>(c.ports));
  // paramTable() is shared by every test, so it is emptied before the next parameter builds it
  // again.
  table.clear();
}

// The feature masks match the feature queries. The 0x5000 of dyr-1101w is the e-mail bit 0x1000
// plus the WLAN bit 0x4000. The 0x3eb000 of dyr-d4 is group 3's 0x3eb << 12. The 0x4000 of
// dyr-1002w is the WLAN bit alone.
const ModelCase kModelCases[] = {
    // Group 3: display, buzzer and SD slot; four ports; small models have no daily restart.
    {"dyr-d4", 0x3eb000, 4, 4,
     {"disp_def", "beepSDc", "autoSync", "dyr_poff_4", "ip4vlan_id_4", "mailto_1", "noti_sdinout_2", "dyr_sec_4"},
     {"dyr_sec_5", "dailyrestart", "relay_ctrl", "wifi", "wifi_psk", "dyr_comp_1", "btn_wps_pbc"}},
    // Group 4: relay and SD slot, no display or buzzer.
    {"dyr-r4", 0x6ab000, 4, 4,
     {"relay_ctrl", "relay_eve_udea", "autoSync", "noti_pwr_1", "dyr_keyval_4"},
     {"disp_def", "beepLnk", "beepSDc", "disp_sdc", "dyr_poff_5"}},
    // Group 5 ("DYR-K2"): 6 ports in the identity file, raised to 8; daily restart from 8 ports.
    {"dyr-k2", 0x2b000, 8, 8,
     {"dyr_poff_8", "ip4vlan_gate_8", "dailyrestart", "dyr_accctrl_8"},
     {"dyr_poff_9", "autoSync", "relay_on", "noti_lnk_1"}},
    // Group 8 ("DYR-K3"): 2 ports lowered to 1; USB compression; no VLANs.
    {"dyr-k3", 0x1b000, 1, 1,
     {"dyr_comp_1", "dyr_poff_1", "dyr_keyval_1"},
     {"dyr_comp_2", "dyr_sec_2", "ip4vlan_on_2", "disp_def", "dailyrestart"}},
    // Group 1 with a WLAN compat bit: the WLAN parameters exist, the wifi switch does not.
    {"dyr-1002w", 0x4000, 2, 2,
     {"wifi_name", "wifi_psk", "btn_wps_pbc", "dyr_sec_2", "dyr_tag_2"},
     {"wifi", "mailto_1", "dyr_poff_1", "dyr_keyval_1", "dyr_comp_1"}},
    // Group 10, WLAN: mail and WLAN; one port.
    {"dyr-1101w", 0x5000, 1, 1,
     {"wifi", "wifi_encrypt", "smtp_srv", "trapto_2", "dyr_sec_1"},
     {"dyr_sec_2", "noti_lnk_1", "trap_sdinout", "dyr_poff_1", "ip4vlan_on_1"}},
    // Unknown product: group 11, no features.
    {"unknown", 0x0, 3, 3,
     {"dyr_sec_3", "ip_addr", "dyr_port"},
     {"dyr_sec_4", "mailto_1", "wifi", "dyr_keyval_1", "autoSync"}},
};

// googletest accepts only letters, digits and underscores in parameter names, so "dyr-1002w"
// becomes "dyr_1002w".
INSTANTIATE_TEST_SUITE_P(Models, RuntimeEnvTest, testing::ValuesIn(kModelCases),
                         [](const testing::TestParamInfo<ModelCase>& info) {
                           std::string name = info.param.fixture;
                           for (char& ch : name)
                             if (ch == '-') ch = '_';
                           return name;
                         });

// The table is built before setRuntimeEnv and stderr is captured around that call only. Exactly
// one correction line must appear for dyr-k2's raise to eight ports.
TEST(RuntimeEnv, CorrectionMessage) {
  TempRoot root;
  ParamTable table;
  root.useModel("dyr-k2");
  table.build();
  testing::internal::CaptureStderr();
  setRuntimeEnv(table);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "setRuntimeEnv BugFix DYR-K2 force usb_port_phy -> 8\n");
}

TEST(RuntimeEnv, ValuesOfParametersMadeAbsentAreStillLoaded) {
  TempRoot root;
  root.useModel("dyr-1101w");
  ParamTable table;
  table.build();
  // Leading blanks and blanks around '=' in params.dat are accepted.
  kvdtest::writeFile(root("/etc/params.dat"), " syslog_ipa = 10.0.0.7\n dyr_sec_3 = on\n");
  EXPECT_EQ(table.load(), 1);
  setRuntimeEnv(table);
  EXPECT_EQ(table.find("syslog_ipa"), nullptr);
  // The loaded value survives setRuntimeEnv marking syslog_ipa absent, and it stays reachable
  // through findAny.
  EXPECT_EQ(table.findAny("syslog_ipa")->text(), "10.0.0.7");
  EXPECT_TRUE(table.findAny("dyr_sec_3")->isOn());
  table.resetModified();
  ASSERT_EQ(table.save(), 0);
  // The saved file leaves the absent parameter out even though its value was loaded.
  EXPECT_EQ(kvdtest::readFile(root("/etc/params.dat")).find("syslog_ipa"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Features

TEST(Features, Queries) {
  TempRoot root;
  ParamTable& table = paramTable();
  // The case-by-case answers below hold for dyr-1101w, whose mask is 0x5000.
  kvdtest::buildForModel(table, root, "dyr-1101w");  // mail and WLAN
  struct Case {
    const char* name;
    int available;
  };
  // Upper- and lower-case spellings such as "KVD" and "kvd" give the same answer. Names that match
  // no row give 0.
  const Case cases[] = {
      {"trap", 1},  {"TRAPS", 1}, {"email", 1},   {"wlan", 1},   {"kvd", 1},     {"KVD", 1},
      {"syslog", 0}, {"SYSLOG", 0}, {"poswitch", 0}, {"ucomp", 0}, {"acc", 0},    {"nosuch", 0},
      {"", 1},      // a leading part of the first row
  };
  for (const Case& c : cases) EXPECT_EQ(featureAvailable(c.name), c.available) << c.name;
  // The single-feature queries return the mask bit itself, not 1: 0x1000 for e-mail and 0x4000 for
  // WLAN.
  EXPECT_EQ(featureEmail(), 0x1000);
  EXPECT_EQ(featureWlan(), 0x4000);
  EXPECT_EQ(featureAccctrl(), 0);
  EXPECT_EQ(featureSyslog(), 0);

  // Rebuilding the same table for another model changes the answers. dyr-k3's 0x1b000 contains
  // 0x8000, so featurePoswitch returns that bit.
  kvdtest::buildForModel(table, root, "dyr-k3");
  EXPECT_EQ(featureAvailable("trap"), 1);
  EXPECT_EQ(featureAvailable("ucomp"), 1);
  EXPECT_EQ(featurePoswitch(), 0x8000);
  EXPECT_EQ(featureIp4vlan(), 0);
  kvdtest::buildForModel(table, root, "unknown");
  EXPECT_EQ(featureAvailable("trap"), 0);
  // snmpd is answered 1 even for the unknown model, whose mask is zero.
  EXPECT_EQ(featureAvailable("snmpd"), 1);
  table.clear();
}

// ---------------------------------------------------------------------------------------------
// The model table

TEST(ModelTable, GroupsAndIds) {
  // Each product id must appear once and map back to its own group. The group counts add up to 23
  // models in groups 1 to 10.
  std::map<int, int> perGroup;
  std::set<uint32_t> ids;
  for (const ModelInfo& m : allModels()) {
    ++perGroup[m.group];
    EXPECT_TRUE(ids.insert(m.product_id).second) << m.product_id;
    EXPECT_EQ(modelGroupOf(m.product_id), m.group);
    EXPECT_LE(m.usb_ports_phy, kMaxPhysicalPorts);
    EXPECT_NE(findUsbModel(m.usbtable_product_id), nullptr) << m.product_name;
  }
  EXPECT_EQ(perGroup, (std::map<int, int>{{1, 2}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 5}, {7, 1},
                                         {8, 1}, {9, 2}, {10, 8}}));
  // Ids that match no model, such as 0 and 999, fall into kUnknownModelGroup, which has no
  // features.
  EXPECT_EQ(modelGroupOf(0), kUnknownModelGroup);
  EXPECT_EQ(modelGroupOf(999), kUnknownModelGroup);
  EXPECT_EQ(modelGroup(3).features, 0x3ebu << 12);
  EXPECT_EQ(modelGroup(kUnknownModelGroup).features, 0u);
}

TEST(ModelTable, EveryPropertyIsReachedAndConsistent) {
  auto count = [](uint32_t trait) {
    int n = 0;
    for (const ModelInfo& m : allModels()) n += (m.traits & trait) ? 1 : 0;
    return n;
  };
  EXPECT_EQ(count(kTraitStartBeep), 3);
  EXPECT_EQ(count(kTraitPowerOnDefault), 6);
  EXPECT_EQ(count(kTraitTwoPhy), 1);
  EXPECT_EQ(count(kTraitPhyProbeWlan), 1);
  EXPECT_EQ(count(kTraitCablelessWlan), 1);
  EXPECT_EQ(count(kTraitQrxTemplates), 1);
  EXPECT_EQ(count(kTraitActivityLed), 2);

  std::map<PortLineLayout, int> layouts;
  int quirks = 0;
  // The layouts counted here total 11 GPIO models. Each must be used by at least one model's
  // gpio_hw_project.
  for (const GpioModel& g : allGpioModels()) {
    ++layouts[g.layout];
    quirks += g.port1Quirk;
    if (g.port1Quirk) {
      EXPECT_EQ(g.layout, PortLineLayout::Paired);
    }
    bool used = false;
    for (const ModelInfo& m : allModels()) used |= m.gpio_hw_project == g.gpio_hw_project;
    EXPECT_TRUE(used) << g.gpio_hw_project;
  }
  EXPECT_EQ(layouts[PortLineLayout::Paired], 4);
  EXPECT_EQ(layouts[PortLineLayout::PairedShifted], 2);
  EXPECT_EQ(layouts[PortLineLayout::SingleLine], 4);
  EXPECT_EQ(layouts[PortLineLayout::Extended], 1);
  EXPECT_EQ(quirks, 1);
  // A gpio project that matches no entry falls back to the Wide layout.
  EXPECT_EQ(gpioModel(12345).layout, PortLineLayout::Wide);

  int indicators = 0;
  int wps = 0;
  std::set<int> recordCounts;
  for (const ModelInfo& m : allModels()) {
    // Rebuilds each model's mask from its group's features plus 0x4000 when the compat id is a
    // WLAN one. Those two bits are what the checks below need.
    const uint32_t features = modelGroup(m.group).features | (isWlanCompat(m.compat_id) ? 0x4000 : 0);
    const UsbModel* usb = findUsbModel(m.usbtable_product_id);
    indicators += usb->portIndicators;
    recordCounts.insert(usbRecordCount(m.usbtable_product_id));
    if (usb->wpsButton) {
      ++wps;
      EXPECT_TRUE(features & 0x4000) << m.product_name << ": the WPS button needs WLAN";
    }
    // The extended GPIO interface drives the status display: only the display model has it.
    EXPECT_EQ(gpioModel(m.gpio_hw_project).layout == PortLineLayout::Extended,
              (features & 0x40000) != 0)
        << m.product_name;
    // Models with the power-on default trait never carry the 0x8000 bit.
    if (m.traits & kTraitPowerOnDefault) {
      EXPECT_FALSE(features & 0x8000) << m.product_name;
    }
    if (m.traits & (kTraitPhyProbeWlan | kTraitCablelessWlan)) {
      EXPECT_TRUE(isWlanCompat(m.compat_id)) << m.product_name;
    }
  }
  // The totals below cover every model's USB entry. Unknown USB ids get the default record count
  // and match level.
  EXPECT_EQ(indicators, 10);
  EXPECT_EQ(wps, 1);
  EXPECT_EQ(recordCounts, (std::set<int>{5, 6, 10, 12, 16, 40}));
  EXPECT_EQ(usbRecordCount(12345), kDefaultUsbRecords);
  EXPECT_EQ(usbMatchLevel(12345), kDefaultMatchLevel);
}

TEST(ModelTable, FixturesAgreeWithTheTable) {
  for (const char* fixture : {"dyr-d4", "dyr-r4", "dyr-k2", "dyr-k3", "dyr-1002w", "dyr-1101w"}) {
    TempRoot root;
    root.useModel(fixture);
    // currentModel must find a table entry for every fixture's identity, and the identity fields
    // must equal that entry.
    const ModelInfo* m = currentModel();
    ASSERT_NE(m, nullptr) << fixture;
    EXPECT_STREQ(productInfo().product_name, m->product_name);
    EXPECT_EQ(productInfo().compat_id, m->compat_id);
    EXPECT_EQ(productInfo().gpio_hw_project, m->gpio_hw_project);
    EXPECT_EQ(productInfo().usbtable_product_id, m->usbtable_product_id);
    EXPECT_EQ(productInfo().usb_ports_phy, m->usb_ports_phy);
    EXPECT_STREQ(productInfo().device_types, m->device_types);
  }
}

TEST(ModelTable, DevicePathRules) {
  struct Case {
    uint32_t code;
    int ports, bus, a, b, c;
    int port;
  };
  const Case cases[] = {
      {3, 4, 1, 1, 4, 0, 4},    {3, 4, 1, 1, 5, 0, -1},  {3, 4, 1, 1, 0, 0, -1},  // second is port
      {5, 8, 1, 2, 3, 0, 8},    {5, 8, 1, 1, 1, 0, 1},   {5, 8, 1, 3, 1, 0, -1},  // five-port hubs
      {7, 8, 1, 1, 6, 0, 6},    {7, 8, 1, 1, 7, 2, 8},   {7, 8, 1, 1, 7, 3, -1},  // hub behind six
      {11, 2, 2, 1, 0, 0, 2},   {11, 2, 3, 1, 0, 0, -1},                         // one hub per port
      {18, 1, 2, 1, 1, 0, 1},   {18, 1, 1, 1, 1, 0, -1},                         // fixed plus second
      {999, 4, 1, 1, 1, 0, -1},                                                   // unknown model
  };
  for (const Case& c : cases)
    EXPECT_EQ(usbPortFromDevpath(c.code, c.ports, c.bus, c.a, c.b, c.c), c.port)
        << c.code << " bus " << c.bus << " " << c.a << "." << c.b << "." << c.c;
}

}  // namespace

namespace {

TEST(StartUp, DemoModelThroughInitParamStore) {
  // KVD_ROOT points the store at the dyr-6004 fixture. reloadEnvironment is needed both after
  // setting it and after unsetting it, so later tests no longer see it.
  setenv("KVD_ROOT", KVD_SOURCE_DIR "/tests/fixtures/models/dyr-6004", 1);
  platform::reloadEnvironment();
  initParamStore();
  unsetenv("KVD_ROOT");
  platform::reloadEnvironment();
  EXPECT_EQ(productInfo().product_id, 150u);
  // 790 parameters are counted before setRuntimeEnv marks any as absent.
  ASSERT_EQ(paramTable().count(), 790);
  setRuntimeEnv(paramTable());
  EXPECT_EQ(swFeatures(), 0x2b000u);
  // dyr_poff_4 is present and dyr_poff_5 is not, which shows four ports after the adaptation.
  EXPECT_NE(paramTable().find("dyr_poff_4"), nullptr);
  EXPECT_EQ(paramTable().find("dyr_poff_5"), nullptr);
  paramTable().clear();
  TempRoot root;
  // With the table cleared, save returns -1 under a fresh root instead of writing a file.
  EXPECT_EQ(paramTable().save(), -1);  // an empty table never replaces the file
}

}  // namespace
