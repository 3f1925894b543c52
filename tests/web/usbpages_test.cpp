// The start page, the USB port table and the device access page: the handlers run on a request
// object of their own (no socket) over device records written into the USB table, and the
// variables they set are read back.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "net/netif.h"
#include "params/param.h"
#include "params/table.h"
#include "tests/support/param_testing.h"
#include "tests/web/web_fixture.h"
#include "usbsrv/session.h"
#include "usbsrv/usbtable.h"
#include "web/httpconn.h"
#include "web/pages.h"
#include "web/pagetable.h"
#include "web/seams.h"

namespace {

// usbPage serves both the USB table and the encryption page; only the start page is open to user
// level.
PageEntry gRows[] = {
    {"/start.html", kPageUser, kPageTemplate, 1, startPage},
    {"/device/usb.html", kPageAdmin, kPageTemplate, 1, usbPage},
    {"/security/encrypt.html", kPageAdmin, kPageTemplate, 1, usbPage},
    {"/security/devacc.html", kPageAdmin, kPageTemplate, 1, devAccPage},
};

// Counts calls of the releasePort hook that useModel installs. It is reset per model and per
// disconnect case.
std::atomic<int> gReleases{0};

// The port table outlives a test, so every record that portRec returns is freed before the next
// test plugs its own.
void emptyUsbTable() {
  for (int i = 0; i < kUsbMaxRecords; ++i)
    if (UsbPortRec* rec = portRec(i)) freePortRec(*rec);
}

// One device as the tests plug it.
struct Device {
  int port;
  const char* manufacturer;
  const char* product;
  const char* serial;
  int vendor;
  int productId;
  // kPortPresent is a device that is plugged but held by nobody. Tests pass kPortAttached for a
  // held device and kPortGone for one that must not be shown.
  int32_t state = kPortPresent;
};

class UsbPages : public ::testing::Test {
 protected:
  void SetUp() override { useModel("dyr-6004"); }
  // Hooks, sources, the page table and parameters are all process-wide, so each is emptied so that
  // later tests start bare.
  void TearDown() override {
    emptyUsbTable();
    setUsbSrvHooks({});
    setPanelSources({});
    setInfoSources({});
    setCurrentPageTable(nullptr);
    paramTable().clear();
  }

  // May be called again inside a test to switch models. It rebuilds the parameters, then the port
  // table, reinstalls the page table and the release hook, and zeroes gReleases.
  void useModel(const char* model) {
    kvdtest::buildForModel(paramTable(), root_, model);
    initPortTable();
    setCurrentPageTable(&table_);
    gReleases = 0;
    UsbSrvHooks hooks;
    hooks.releasePort = [](int) { ++gReleases; };
    setUsbSrvHooks(hooks);
  }

  // Writes the device into record index, as a scan and an attach would leave it.
  static void plug(int index, const Device& d) {
    // The lock is held while the record is filled, so no reader sees a device half written.
    PortTableLock lock;
    UsbPortRec& rec = *portRec(index);
    rec.state = d.state;
    rec.dev.port = d.port;
    rec.dev.vendor = d.vendor;
    rec.dev.product = d.productId;
    // snprintf cuts a text that is too long to the field size and always ends it with a zero.
    snprintf(rec.dev.manufacturer, sizeof rec.dev.manufacturer, "%s", d.manufacturer);
    snprintf(rec.dev.productName, sizeof rec.dev.productName, "%s", d.product);
    snprintf(rec.dev.serial, sizeof rec.dev.serial, "%s", d.serial);
  }

  // An ASSERT inside a helper only returns from the helper: a refused value is reported, but the
  // calling test goes on. Param::set returns 0 when it rejects the value.
  static void set(const std::string& name, const char* value) {
    Param* param = paramTable().find(name.c_str());
    ASSERT_NE(param, nullptr) << name;
    ASSERT_NE(param->set(value, -1), 0) << name << " = " << value;
  }

  // A request for path with the query, from a viewer of level, after the access check.
  std::unique_ptr<HttpConn> request(const char* path, const std::string& query = "",
                                    int level = kPageAdmin) {
    // The connection has no socket; it gets only the page row and the session level that the
    // access check would have set.
    auto c = std::make_unique<HttpConn>(nullptr, false);
    c->pageRow = table_.lookup(path);
    EXPECT_GE(c->pageRow, 0) << path;
    c->sessionLevel = level;
    // formStart and formEnd point into query_, so the query must outlive the handler call. Each
    // new request overwrites the previous request's buffer.
    query_ = query;
    if (!query_.empty()) {
      c->formStart = query_.data();
      c->formEnd = query_.data() + query_.size();
    }
    return c;
  }

  // The handler's variables for path.
  std::unique_ptr<HttpConn> show(const char* path, const std::string& query = "",
                                 int level = kPageAdmin) {
    auto c = request(path, query, level);
    // The template pages all report 1 when their variables are set.
    EXPECT_EQ(table_.row(c->pageRow).handler(*c), 1) << path;
    return c;
  }

  // "<unset>" tells a missing variable apart from one the handler set to the empty string.
  static std::string var(const HttpConn& c, const std::string& name) {
    const char* value = c.getVar(name.c_str());
    return value ? value : "<unset>";
  }

  kvdtest::TempRoot root_;
  PageTable table_{gRows, sizeof gRows / sizeof gRows[0]};
  std::string query_;
};

TEST_F(UsbPages, PortsWithoutDevicesGetOneEmptyRowEach) {
  set("dyr_accctrl_1", "ids");
  auto c = show("/device/usb.html");
  // dyr-6004 has four ports, so four rows when none holds a device.
  EXPECT_EQ(var(*c, "UTAB#"), "4");
  EXPECT_EQ(var(*c, "USB_PLUGGED"), "0");
  EXPECT_EQ(var(*c, "USB_MAXDEVS"), std::to_string(portRecordCount()));
  for (int n = 1; n <= 4; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(var(*c, "UTAB_slot_" + std::to_string(n)), std::to_string(n));
    EXPECT_EQ(var(*c, "UTAB_prod_" + std::to_string(n)), "&ndash;");
    EXPECT_EQ(var(*c, "UTAB_devs_" + std::to_string(n)), "No device connected");
    EXPECT_EQ(var(*c, "UTAB_succs_" + std::to_string(n)), "0");
    // Only odd rows get the odd mark: rows 1 and 3.
    EXPECT_EQ(var(*c, "UTAB_odd_" + std::to_string(n)), n % 2 ? "1" : "<unset>");
    EXPECT_EQ(var(*c, "SLOTHDR_" + std::to_string(n)), "No device connected");
  }
  // The ids mode marks a port without a device red; the other ports get no mark.
  EXPECT_EQ(var(*c, "UTAB_chainred_1"), "1");
  EXPECT_EQ(var(*c, "UTAB_chain_1"), "<unset>");
  EXPECT_EQ(var(*c, "UTAB_chainred_2"), "<unset>");
  EXPECT_EQ(var(*c, "UTAB_hot_1"), "<unset>");

  // The device access page names the missing device in the product column.
  auto devacc = show("/security/devacc.html");
  // The same empty port gets a different product text here than the "&ndash;" on the USB table.
  EXPECT_EQ(var(*devacc, "UTAB_prod_1"), "No device connected");
}

TEST_F(UsbPages, DevicesOfOnePortFollowEachOtherWithSuccessorMarks) {
  // Records 0 and 2 are both on port 2, record 1 is on port 3, and the gone record is skipped.
  // That gives 4 ports + 1 extra row = 5 rows and 3 plugged devices.
  plug(0, {2, "Epson", "Printer", "S1", 0x04b8, 0x0005});
  plug(1, {3, "", "", "", 0x1111, 0x2222});
  plug(2, {2, "Acme", "Stick", "S2", 0x1234, 0xabcd});
  plug(3, {1, "Gone", "Gone", "", 1, 1, kPortGone});  // not shown
  set("dyr_accctrl_2", "keyids");
  set("dyr_vendprodIDs_2", "04b8:0005");
  auto c = show("/device/usb.html");
  EXPECT_EQ(var(*c, "UTAB#"), "5");
  EXPECT_EQ(var(*c, "USB_PLUGGED"), "3");
  const struct {
    int n;
    const char* slot;
    const char* product;
    const char* manufacturer;
    const char* succs;
    const char* chain;
  } rows[] = {
      {1, "1", "&ndash;", "&ndash;", "0", "<unset>"},
      {2, "2", "Printer", "Epson", "1", "chain"},
      {3, "<unset>", "Stick", "Acme", "0", "chainred"},
      {4, "3", "???", "???", "0", "<unset>"},
      {5, "4", "&ndash;", "&ndash;", "0", "<unset>"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.n);
    const std::string n = std::to_string(row.n);
    EXPECT_EQ(var(*c, "UTAB_slot_" + n), row.slot);
    EXPECT_EQ(var(*c, "UTAB_prod_" + n), row.product);
    EXPECT_EQ(var(*c, "UTAB_manu_" + n), row.manufacturer);
    EXPECT_EQ(var(*c, "UTAB_succs_" + n), row.succs);
    const bool chain = strcmp(row.chain, "chain") == 0, red = strcmp(row.chain, "chainred") == 0;
    EXPECT_EQ(var(*c, "UTAB_chain_" + n), chain ? "1" : "<unset>");
    EXPECT_EQ(var(*c, "UTAB_chainred_" + n), red ? "1" : "<unset>");
  }
  EXPECT_EQ(var(*c, "UTAB_vendID_2"), "04b8");
  EXPECT_EQ(var(*c, "UTAB_prodID_3"), "abcd");
  // A successor row has no slot of its own but names its port in slotnr.
  EXPECT_EQ(var(*c, "UTAB_slotnr_3"), "2");
  EXPECT_EQ(var(*c, "SLOTHDR_2"), "Printer");
  EXPECT_EQ(var(*c, "UTAB_key_2"), "1");

  auto devacc = show("/security/devacc.html");
  // Each port's devices are listed in record order as vendor:product hex pairs, each followed by a
  // space. A port with no device gets no variable.
  EXPECT_EQ(var(*devacc, "VendProds_2"), "04b8:0005 1234:abcd ");
  EXPECT_EQ(var(*devacc, "VendProds_3"), "1111:2222 ");
  EXPECT_EQ(var(*devacc, "VendProds_1"), "<unset>");
}

// On the pages that show tags, a tagged port with a device takes an extra row. The tag heads the
// port and the device moves to a successor row, so later ports shift down by one.
TEST_F(UsbPages, ATaggedPortGetsATagRowOnlyWhereTagsAreShown) {
  plug(0, {2, "Acme", "Stick", "S", 1, 2});
  set("dyr_tag_2", "<b>lab</b>");
  set("dyr_tag_3", "desk");  // no device: no tag row
  const struct {
    const char* path;
    bool tagRow;
  } pages[] = {{"/start.html", true}, {"/security/encrypt.html", true},
               {"/device/usb.html", false}, {"/security/devacc.html", false}};
  for (const auto& page : pages) {
    SCOPED_TRACE(page.path);
    auto c = show(page.path);
    // Tag pages have 5 rows, the others 4.
    EXPECT_EQ(var(*c, "UTAB#"), page.tagRow ? "5" : "4");
    EXPECT_EQ(var(*c, "UTAB_tag_2"), "&lt;b&gt;lab&lt;/b&gt;");
    EXPECT_EQ(var(*c, "SLOTHDR_2"), "&lt;b&gt;lab&lt;/b&gt;");
    EXPECT_EQ(var(*c, "UTAB_succs_2"), page.tagRow ? "1" : "0");
    if (page.tagRow) {
      EXPECT_EQ(var(*c, "UTAB_slot_3"), "<unset>");
      EXPECT_EQ(var(*c, "UTAB_prod_3"), "Stick");
      EXPECT_EQ(var(*c, "UTAB_devs_3"), var(*c, "UTAB_devs_2"));
      EXPECT_EQ(var(*c, "UTAB_succs_3"), "0");
      EXPECT_EQ(var(*c, "UTAB_slot_4"), "3");
    }
    // The port without a device shows its tag but keeps one row.
    EXPECT_EQ(var(*c, page.tagRow ? "UTAB_tag_4" : "UTAB_tag_3"), "desk");
  }
}

// The deactivation text replaces the device status whether a device is plugged or not. The product
// is still shown, but its id is not.
TEST_F(UsbPages, ADeactivatedPortSaysSoWhateverIsPlugged) {
  plug(0, {3, "Acme", "Stick", "S", 1, 2});
  set("dyr_poff_3", "on");
  set("dyr_poff_4", "on");
  auto c = show("/device/usb.html");
  for (const char* n : {"3", "4"}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(var(*c, std::string("UTAB_devs_") + n), "Port deactivated");
    EXPECT_EQ(var(*c, std::string("UTAB_poff_") + n), "1");
    EXPECT_EQ(var(*c, std::string("SLOTHDR_") + n), "Port deactivated");
  }
  EXPECT_EQ(var(*c, "UTAB_prod_3"), "Stick");
  EXPECT_EQ(var(*c, "UTAB_prodID_3"), "<unset>");
  EXPECT_EQ(var(*c, "UTAB_poff_2"), "<unset>");
}

TEST_F(UsbPages, OwnerAndDeviceTextsAreEscaped) {
  const char* hostile = "<img src=x onerror=alert(1)>";
  // Only record 0 is attached, so only its owner text gets the "Occupied by" prefix and the
  // disconnect offer. The owner texts of the other records are shown escaped as they stand.
  plug(0, {1, "A&B", hostile, "\"1\"", 1, 2, kPortAttached});
  plug(1, {2, "Acme", "Stick", "S", 1, 2});
  plug(2, {3, "Acme", "Disk", "S", 1, 3});
  set("usb_owner_1", "<b>pc</b> (10.0.0.9)");
  set("usb_owner_2", "<i>left</i>");  // an owner text of a record no client holds
  set("usb_owner_3", "Available");
  auto c = show("/start.html");
  EXPECT_EQ(var(*c, "UTAB_prod_1"), "&lt;img src=x onerror=alert(1)&gt;");
  EXPECT_EQ(var(*c, "SLOTHDR_1"), "&lt;img src=x onerror=alert(1)&gt;");
  EXPECT_EQ(var(*c, "UTAB_manu_1"), "A&amp;B");
  EXPECT_EQ(var(*c, "UTAB_sern_1"), "&quot;1&quot;");
  EXPECT_EQ(var(*c, "UTAB_devs_1"), "Occupied by &lt;b&gt;pc&lt;/b&gt; (10.0.0.9)");
  EXPECT_EQ(var(*c, "UTAB_devs_2"), "&lt;i&gt;left&lt;/i&gt;");
  EXPECT_EQ(var(*c, "UTAB_devs_3"), "Available");
  // The held device offers the administrator its disconnect.
  EXPECT_EQ(var(*c, "UTAB_hot_1"), "1");
  EXPECT_EQ(var(*c, "UTAB_hot_2"), "<unset>");

  set("sessKeys", "on");
  // With sessions on, a user-level viewer gets no disconnect offer.
  EXPECT_EQ(var(*show("/start.html", "", kPageUser), "UTAB_hot_1"), "<unset>");
}

TEST_F(UsbPages, VlanCellAndKeyMarkFollowThePortParameters) {
  set("ip4vlan_id_2", "100");
  const struct {
    const char* binding;
    const char* cell;
  } cases[] = {{"0", "&lowast;"}, {"2", "2:100"}, {"4", "4:1"}, {"5", "&mdash;"}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.binding);
    set("dyr_2vlan_1", k.binding);
    EXPECT_EQ(var(*show("/device/usb.html"), "UTAB_VLan_1"), k.cell);
  }
  const struct {
    const char* mode;
    const char* key;
  } modes[] = {{"---", "<unset>"}, {"key", "1"}, {"ids", "<unset>"}, {"keyids", "1"}};
  for (const auto& m : modes) {
    SCOPED_TRACE(m.mode);
    set("dyr_accctrl_1", m.mode);
    EXPECT_EQ(var(*show("/device/usb.html"), "UTAB_key_1"), m.key);
  }
}

TEST_F(UsbPages, DisconnectNeedsAnAdministratorWhileSessionsAreOn) {
  plug(0, {2, "Acme", "Stick", "S", 1, 2, kPortAttached});
  const struct {
    bool sessKeys;
    int level;
    const char* query;
    bool done;     // the disconnect ran: the page refreshes itself
    int releases;  // attachments released
  } cases[] = {
      {true, kPageUser, "disconnect=2", false, 0},   {true, kPageAdmin, "disconnect=5", false, 0},
      {true, kPageAdmin, "disconnect=2x", false, 0}, {true, kPageAdmin, "disconnect=-2", false, 0},
      {true, kPageAdmin, "disconnect=0", false, 0},  {true, kPageAdmin, "disconnect=1", true, 0},
      {true, kPageAdmin, "disconnect=2", true, 1},   {false, kPageUser, "disconnect=2", true, 1},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.query) + (k.sessKeys ? " sessions" : " open") + " level " +
                 std::to_string(k.level));
    set("sessKeys", k.sessKeys ? "on" : "off");
    gReleases = 0;
    // Reset before each case, so every case starts from the same record state.
    portRec(0)->attachment.releasePublished = false;
    auto c = show("/start.html", k.query, k.level);
    EXPECT_EQ(gReleases.load(), k.releases);
    if (k.done) {
      EXPECT_STREQ(c->refreshTarget, "/start.html");
      EXPECT_EQ(c->refreshDelay, 3);
    } else {
      EXPECT_EQ(c->refreshTarget, nullptr);
    }
  }
}

TEST_F(UsbPages, StartPageShowsIdentityCardAndSupplies) {
  auto c = show("/start.html");
  // The start page shows the model's serial number.
  EXPECT_EQ(var(*c, "SerialNo"), "15020230801008");  // project 150, 2023-08, serial 1008
  // The demo model has no SD slot: no card name even with a card source.
  InfoSources sources;
  sources.sdVolumeLabel = [](char* buffer, int size) {
    return snprintf(buffer, static_cast<size_t>(size), "<KVD>");
  };
  setInfoSources(sources);
  // dyr-6004 has no SD slot, so the card name stays unset even though a card source is installed.
  EXPECT_EQ(var(*show("/start.html"), "SDNam"), "<unset>");
  useModel("dyr-d4");
  setInfoSources(sources);
  EXPECT_EQ(var(*show("/start.html"), "SDNam"), "&lt;KVD&gt;");
}

TEST_F(UsbPages, PowerBitsPerModelFamily) {
  // Static, so the lambdas below can read them without capturing as the cases change them.
  static uint32_t word = 0;
  static bool readable = true;
  PanelSources panel;
  panel.supplyWord = [](uint32_t* out) {
    *out = word;
    return readable;
  };
  panel.powerStatus = [] { return word; };
  // The model that is always linked answers without a mask: both connectors are linked.
  setPhyModel(0, PhyLinkModel::kAlwaysLink);
  const struct {
    const char* model;
    uint32_t word;
    bool readable;
    const char* left;
    const char* right;
    const char* link;  // LeftLink, "<unset>" on the relay model
  } cases[] = {
      // The relay model colours the GPIO supply word: bit 0 left, bit 1 right.
      {"dyr-r4", 0, true, "green", "green", "<unset>"},
      {"dyr-r4", 1, true, "red", "green", "<unset>"},
      {"dyr-r4", 2, true, "green", "red", "<unset>"},
      {"dyr-r4", 3, false, "<unset>", "<unset>", "<unset>"},
      // Other models colour the display's power bits: bit 1 left, bit 0 right.
      {"dyr-d4", 1, true, "green", "red", "green"},
      {"dyr-d4", 2, true, "red", "green", "green"},
      {"dyr-6004", 0, true, "green", "green", "green"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.model) + " " + std::to_string(k.word));
    useModel(k.model);
    word = k.word;
    readable = k.readable;
    setPanelSources(panel);
    auto c = show("/start.html");
    EXPECT_EQ(var(*c, "LeftPow"), k.left);
    EXPECT_EQ(var(*c, "RightPow"), k.right);
    EXPECT_EQ(var(*c, "LeftLink"), k.link);
    EXPECT_EQ(var(*c, "RightLink"), k.link);
  }
}

TEST_F(UsbPages, DeviceAccessPageNeedsTheFeatureAndShowsKeysMasked) {
  set("dyr_keyval_2", "s3cret");
  auto c = show("/security/devacc.html");
  // A stored key is shown only as "****"; a port without a key gets the empty string.
  EXPECT_EQ(var(*c, "dyr_keyval_2"), "****");
  EXPECT_EQ(var(*c, "dyr_keyval_1"), "");
  EXPECT_EQ(var(*c, "dyr_keyval_4"), "");
  EXPECT_NE(var(*c, "UTAB#"), "<unset>");

  useModel("unknown");  // no access control
  auto other = request("/security/devacc.html");
  // Without access control the handler refuses the page with -1 instead of setting variables.
  EXPECT_EQ(devAccPage(*other), -1);
}

// The start page served from the real templates: every row of the table reaches the page.
class ServedStartPage : public webtest::WebTest {
 protected:
  void SetUp() override {
    WebTest::SetUp();
    // The real templates are copied from the source tree, so the check covers the template's table
    // loop as well as the handler.
    std::filesystem::copy(std::string(KVD_SOURCE_DIR) + "/romfs/templates",
                          root_("/romfs/templates"),
                          std::filesystem::copy_options::recursive |
                              std::filesystem::copy_options::overwrite_existing);
    // The port table is rebuilt after WebTest::SetUp has loaded the model's parameters.
    initPortTable();
  }
  void TearDown() override {
    // Tasks are stopped in WebTest::TearDown before the table is emptied, so no connection is
    // still reading a record.
    WebTest::TearDown();
    emptyUsbTable();
  }
  PageTable table_{gRows, sizeof gRows / sizeof gRows[0]};
};

TEST_F(ServedStartPage, ShowsEveryPortRowAndTheDisconnectOfAHeldDevice) {
  {
    PortTableLock lock;
    UsbPortRec& rec = *portRec(0);
    rec.state = kPortAttached;
    rec.dev.port = 1;
    snprintf(rec.dev.productName, sizeof rec.dev.productName, "Stick<1>");
  }
  start(&table_);
  webtest::Client client(port_);
  ASSERT_TRUE(
      client.send("GET /start.html HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
  const webtest::Response r = client.next();
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("<tr><td>1</td><td>Stick&lt;1&gt;</td><td>?\?\?</td>"), std::string::npos)
      << r.body;
  EXPECT_NE(r.body.find("name=\"disconnect\" value=\"1\""), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("<tr><td>4</td><td>&ndash;</td><td>&ndash;</td>"), std::string::npos);
  // An empty first pair of cells would mean a row whose variables the template did not resolve.
  EXPECT_EQ(r.body.find("<tr><td></td><td></td>"), std::string::npos) << "a row without its values";
}

}  // namespace
