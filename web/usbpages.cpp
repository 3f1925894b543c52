// The start page, the USB port table and the device access page (web/pages.h).
//
// The USB table is read only through copies (copyPortRec takes them under the table mutex): a
// record may leave the table, or be reused for another device, while a page is made.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "net/netif.h"
#include "params/param.h"
#include "params/product.h"
#include "params/table.h"
#include "runtime/text.h"
#include "usbsrv/access.h"
#include "usbsrv/devcmd.h"
#include "usbsrv/usbtable.h"
#include "web/httpconn.h"
#include "web/pages.h"
#include "web/pagetable.h"
#include "web/seams.h"

namespace {

// The model's USB port count.
int portCount() {
  return static_cast<int>(std::min(productInfo().usb_ports_phy, kMaxPhysicalPorts));
}

// Whether the viewer may act on the ports: every viewer while sessKeys is off, else an
// administrator's session.
bool viewerIsAdmin(const HttpConn& connection) {
  return !paramTable().isOn("sessKeys") || connection.sessionLevel == kPageAdmin;
}

// The per-port parameter prefix<port>, nullptr when the device has none.
Param* portParam(const char* prefix, int port) {
  return paramTable().find(prefix, static_cast<int>(strlen(prefix)), port);
}

// The key of the per-port list parameter prefix<port>, "" when there is none.
std::string listKey(const char* prefix, int port) {
  const Param* param = portParam(prefix, port);
  if (!param || param->type() != ParamType::List) return {};
  const char* key = static_cast<const P3List*>(param)->currentKey();
  return key ? key : "";
}

// The raw text of the per-port text parameter prefix<port>, "" when there is none.
std::string portText(const char* prefix, int port) {
  const Param* param = portParam(prefix, port);
  if (!param || param->type() != ParamType::String) return {};
  return static_cast<const StringParam*>(param)->value();
}

// name + n as a variable name.
std::string indexed(const char* name, int n) { return name + std::to_string(n); }

// The device texts of a row: "???" for an empty one.
const char* deviceText(const char* text) { return text[0] ? text : "???"; }

bool livePortRec(const UsbPortSnapshot& rec) {
  return rec.state == kPortPresent || rec.state == kPortAttached;
}

// One record as the table shows it: its index and its copy.
struct ShownRec {
  int index = -1;
  UsbPortSnapshot rec;
};

// Copies of every live record (present or attached), in index order.
std::vector<ShownRec> liveRecords() {
  std::vector<ShownRec> out;
  for (int index = 0; index < portRecordCount(); ++index) {
    ShownRec shown;
    shown.index = index;
    if (copyPortRec(index, &shown.rec) && livePortRec(shown.rec)) out.push_back(shown);
  }
  return out;
}

// The translated text with its "%s" replaced by the escaped outside text; the text alone
// after the translation when the translation has no "%s".
std::string withOutsideText(const char* translated, const std::string& outside) {
  std::string text = translated;
  const size_t at = text.find("%s");
  if (at == std::string::npos) return text + " " + htmlEscape(outside);
  return text.replace(at, 2, htmlEscape(outside));
}

// The state text of a row with a device whose port is on (stored markup).
std::string deviceStateText(HttpConn& connection, const ShownRec& shown) {
  const std::string owner = paramTable().textOf("usb_owner_", shown.index + 1);
  if (owner == "Available") return connection.translate("Available");
  if (shown.rec.state == kPortAttached)
    return withOutsideText(connection.translate("Occupied by %s"), owner);
  return htmlEscape(owner);
}

// The VLAN cell of a port: "&lowast;" unbound, "k:id" for a binding to VLAN set k (id -1 when
// the set has no id), "&mdash;" for a binding beyond the port count.
void setVlanCell(HttpConn& connection, int n, int port) {
  const int k = paramTable().intOr("dyr_2vlan_", 0, port);
  const std::string name = indexed("UTAB_VLan_", n);
  if (k < 1) {
    connection.setVar(name.c_str(), "&lowast;");
  } else if (k <= portCount()) {
    connection.setVarf(name.c_str(), "%d:%d", k, paramTable().intOr("ip4vlan_id_", -1, k));
  } else {
    connection.setVar(name.c_str(), "&mdash;");
  }
}

// Sets name + n unless it is set already (stored escaped).
void setTextOnce(HttpConn& connection, const std::string& name, const std::string& text) {
  if (!connection.getVar(name.c_str())) connection.setVarText(name.c_str(), text.c_str());
}

// One row of the USB port table for the record shown (nullptr: the port has no device) on
// port; rowCounter is increased first. Returns whether a client holds the device.
bool usbDeviceTable(HttpConn& connection, const ShownRec* shown, int port, int& rowCounter,
                    bool firstOfPort, bool morePerPort) {
  const int n = ++rowCounter;
  const char* page = requestRowPath(connection);
  const bool devAcc = strcmp(page, "/security/devacc.html") == 0;
  const UsbDeviceIdent* dev = shown ? &shown->rec.dev : nullptr;
  const bool portOff = paramTable().isOn("dyr_poff_", port);

  if (port % 2 != 0) connection.setVarIdx("UTAB_odd_", n, "1");
  std::string product;  // the row's product text, stored escaped
  if (dev) {
    product = deviceText(dev->productName);
    connection.setVarIdxText("UTAB_manu_", n, deviceText(dev->manufacturer));
    connection.setVarIdxText("UTAB_prod_", n, product.c_str());
    connection.setVarIdxText("UTAB_sern_", n, deviceText(dev->serial));
  } else {
    connection.setVarIdx("UTAB_manu_", n, "&ndash;");
    connection.setVarIdx("UTAB_prod_", n,
                         devAcc ? connection.translate("No device connected") : "&ndash;");
    connection.setVarIdx("UTAB_sern_", n, "&ndash;");
  }
  connection.setVarIdxf("UTAB_slotnr_", n, "%d", port);

  std::string state;  // stored as it is: markup and escaped outside texts
  if (portOff) {
    state = connection.translate("Port deactivated");
  } else if (dev) {
    connection.setVarIdxf("UTAB_prodID_", n, "%04x", static_cast<unsigned>(dev->product) & 0xffff);
    connection.setVarIdxf("UTAB_vendID_", n, "%04x", static_cast<unsigned>(dev->vendor) & 0xffff);
    state = deviceStateText(connection, *shown);
  } else {
    state = connection.translate("No device connected");
  }
  connection.setVarIdx("UTAB_devs_", n, state.c_str());

  const std::string mode = listKey("dyr_accctrl_", port);
  if (mode == "ids" || mode == "keyids") {
    const bool passes = shown && checkPortIds(shown->index, port);
    connection.setVarIdx(passes ? "UTAB_chain_" : "UTAB_chainred_", n, "1");
  }

  const std::string tag = portText("dyr_tag_", port);
  const std::string header = indexed("SLOTHDR_", port);
  if (firstOfPort) {
    connection.setVarIdxf("UTAB_slot_", n, "%d", port);
    if (portOff) {
      connection.setVarIdx("UTAB_poff_", n, "1");
      setTextOnce(connection, header, connection.translate("Port deactivated"));
    }
    if (paramTable().isOn("dyr_sec_", port)) connection.setVarIdx("UTAB_sec_", n, "1");
    if ((swFeatures() & kFeatureCompression) && paramTable().isOn("dyr_comp_", port))
      connection.setVarIdx("UTAB_comp_", n, "1");
    if (!tag.empty()) {
      connection.setVarIdxText("UTAB_tag_", n, tag.c_str());
      setTextOnce(connection, header, tag);
    }
    setVlanCell(connection, n, port);
    if (portParam("dyr_keyval_", port) && (mode == "key" || mode == "keyids"))
      connection.setVarIdx("UTAB_key_", n, "1");
    setTextOnce(connection, header,
                dev ? product : std::string(connection.translate("No device connected")));
  }

  // The port's tag gets a row of its own under the device on the pages that show tags.
  const bool tagRow = firstOfPort && !tag.empty() && dev &&
                      (strcmp(page, "/start.html") == 0 ||
                       strcmp(page, "/security/encrypt.html") == 0);
  if (firstOfPort && (morePerPort || tagRow)) connection.setVarIdx("UTAB_succs_", n, "1");
  int last = n;
  if (tagRow) {
    last = ++rowCounter;
    connection.setVarIdxText("UTAB_prod_", last, product.c_str());
    connection.setVarIdx("UTAB_devs_", last, state.c_str());
  }
  // A "1" set above for the same row stays: the first pair of a name wins.
  if (!morePerPort) connection.setVarIdx("UTAB_succs_", last, "0");
  return shown && shown->rec.state == kPortAttached;
}

// "disconnect=P" with P a port number: P, else 0.
int disconnectPort(HttpConn& connection) {
  const char* field = connection.getFormField("disconnect");
  if (!field || !field[0] || strlen(field) > 2) return 0;
  for (const char* c = field; *c; ++c)
    if (*c < '0' || *c > '9') return 0;
  const int port = atoi(field);
  return port >= 1 && port <= portCount() ? port : 0;
}

// LeftPow/RightPow and, on models without the relay, LeftLink/RightLink.
void setPowerAndLink(HttpConn& connection) {
  const PanelSources panel = panelSources();
  auto colour = [](bool bad) { return bad ? "red" : "green"; };
  if (swFeatures() & kFeatureRelay) {
    // The GPIO device's supply word: a supply missing per bit. A word that could not be read
    // tells nothing, so nothing is shown.
    uint32_t word = 0;
    if (panel.supplyWord && !panel.supplyWord(&word)) return;
    connection.setVar("LeftPow", colour(word & 1));
    connection.setVar("RightPow", colour(word & 2));
    return;
  }
  uint32_t mask = 0;
  // An answer without a mask comes from the model that is always linked.
  if (eth0Interface().phyLinkMask(&mask) && mask == 0) mask = 0x11;
  connection.setVar("LeftLink", colour(!(mask & 0x10)));
  connection.setVar("RightLink", colour(!(mask & 0x01)));
  const uint32_t power = panel.powerStatus ? panel.powerStatus() : 0;
  connection.setVar("LeftPow", colour(power & 2));
  connection.setVar("RightPow", colour(power & 1));
}

// The USB port table variables of usbTableSummary over copies of the live records.
void usbTableOf(HttpConn& connection, const std::vector<ShownRec>& records) {
  const bool admin = viewerIsAdmin(connection);
  int rows = 0;
  int shownCount = 0;
  for (int port = 1; port <= portCount(); ++port) {
    std::vector<const ShownRec*> onPort;
    for (const ShownRec& shown : records)
      if (shown.rec.dev.port == port) onPort.push_back(&shown);
    const int firstRow = rows + 1;
    bool inUse = false;
    if (onPort.empty()) {
      usbDeviceTable(connection, nullptr, port, rows, true, false);
    } else {
      for (size_t i = 0; i < onPort.size(); ++i)
        inUse |= usbDeviceTable(connection, onPort[i], port, rows, i == 0, i + 1 < onPort.size());
      shownCount += static_cast<int>(onPort.size());
    }
    if (inUse && admin) connection.setVarIdx("UTAB_hot_", firstRow, "1");
  }
  connection.setVarf("UTAB#", "%d", rows);
  connection.setVarf("USB_MAXDEVS", "%d", portRecordCount());
  connection.setVarf("USB_PLUGGED", "%d", shownCount);
}

}  // namespace

int startPage(HttpConn& connection) {
  if (const int port = disconnectPort(connection); port && viewerIsAdmin(connection)) {
    usbSrvDisconnectPort(port);
    connection.refreshTarget = "/start.html";
    connection.refreshDelay = 3;
  }
  const ProductInfo& product = productInfo();
  connection.setVarf("SerialNo", "%03d%04d%02d%05d", static_cast<int>(product.hw_project),
                     static_cast<int>(product.year), static_cast<int>(product.month),
                     static_cast<int>(product.serial_no));
  setCurrentTimeVar(connection);
  setPowerAndLink(connection);
  if (swFeatures() & kFeatureSdSlot) {
    const InfoSources sources = infoSources();
    char label[64] = {};
    if (sources.sdVolumeLabel && sources.sdVolumeLabel(label, sizeof label) > 0)
      connection.setVarText("SDNam", label);
  }
  char link[128];
  if (eth0Interface().linkStateText(link, sizeof link) > 0)
    connection.setVarText("LinkString", link);
  usbTableSummary(connection);
  return 1;
}

int usbPage(HttpConn& connection) {
  const int result = setParamsPage(connection);
  if (result != 1) return result;
  usbTableSummary(connection);
  return 1;
}

int devAccPage(HttpConn& connection) {
  if (!(swFeatures() & kFeatureAccessControl)) return -1;
  const int result = setParamsPage(connection);
  if (result != 1) return result;
  // The keys as the parameters show them: a set key only as its mask.
  const int keys = paramTable().maxIndex("dyr_keyval_", static_cast<int>(strlen("dyr_keyval_")));
  for (int n = 1; n <= keys; ++n)
    if (const Param* key = portParam("dyr_keyval_", n))
      connection.setVarIdxText("dyr_keyval_", n, key->text().c_str());
  const std::vector<ShownRec> records = liveRecords();
  for (int port = 1; port <= portCount(); ++port) {
    std::string ids;
    char one[16];
    for (const ShownRec& shown : records) {
      if (shown.rec.dev.port != port) continue;
      snprintf(one, sizeof one, "%04x:%04x ", static_cast<unsigned>(shown.rec.dev.vendor) & 0xffff,
               static_cast<unsigned>(shown.rec.dev.product) & 0xffff);
      ids += one;
    }
    if (!ids.empty()) connection.setVarIdx("VendProds_", port, ids.c_str());
  }
  usbTableOf(connection, records);
  return 1;
}

void usbTableSummary(HttpConn& connection) { usbTableOf(connection, liveRecords()); }
