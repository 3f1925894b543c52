/*
 * Turns the per-port parameters of the parameter table into access decisions. Each rule reads
 * prefix<port> through portParam, and a missing or mistyped parameter means the port has no such
 * rule. Key texts are fetched by requiredKey only when the port's mode asks for a key, and every
 * copy is wiped with OPENSSL_cleanse once it has been used. attachRefusal combines the device-list
 * test, the session's provenPorts bit, the VLAN binding and the TLS demand, and
 * deviceCommandRefusal lets the record's owner pass before applying those same rules.
 */
#include "usbsrv/access.h"

#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "params/param.h"
#include "params/product.h"
#include "params/table.h"
#include "usbsrv/session.h"
#include "usbsrv/usbtable.h"

namespace {

bool validPort(int port) { return port >= 1 && port <= usbwire::kMaxPorts; }

// The parameter prefix<port>, or NULL when it does not exist on this device.
Param* portParam(const char* prefix, int port) {
  // The table is searched by the prefix text, its length and the port number.
  return paramTable().find(prefix, static_cast<int>(strlen(prefix)), port);
}

// The access mode list of port, NULL without one.
const P3List* accessMode(int port) {
  Param* p = portParam("dyr_accctrl_", port);
  // A dyr_accctrl_ parameter of any type but List counts as no mode, so the port then has no
  // access rule.
  return p && p->type() == ParamType::List ? static_cast<const P3List*>(p) : nullptr;
}

bool modeHasIds(const P3List& mode) { return mode.isKey("ids") || mode.isKey("keyids"); }

bool modeHasKey(const P3List& mode) { return mode.isKey("key") || mode.isKey("keyids"); }

// The port's key when a proof is required, else "". The caller clears it after use.
std::string requiredKey(int port) {
  if (!validPort(port)) return {};
  const P3List* mode = accessMode(port);
  Param* key = portParam("dyr_keyval_", port);
  // Any missing piece, a non-String key or a mode without "key"/"keyids" yields "". Callers read
  // "" as no proof required, so an empty key value also needs no proof.
  if (!mode || !key || key->type() != ParamType::String || !modeHasKey(*mode)) return {};
  return static_cast<const StringParam*>(key)->value();
}

void clearKey(std::string& key) {
  // Overwrites the key bytes in place before the string is destroyed.
  if (!key.empty()) OPENSSL_cleanse(key.data(), key.size());
}

bool onOff(const char* prefix, int port) {
  if (!validPort(port)) return false;
  Param* p = portParam(prefix, port);
  return p && p->isOn();
}

}  // namespace

bool checkPortAccess(int index, int port) {
  if (!isPortIndex(index) || !validPort(port)) return false;
  const P3List* mode = accessMode(port);
  if (!mode) return true;
  // A mode without a device list, such as "key" alone, admits every device.
  return modeHasIds(*mode) ? checkPortIds(index, port) : true;
}

bool checkPortIds(int index, int port) {
  if (!validPort(port)) return false;
  UsbPortSnapshot rec;
  if (!copyPortRec(index, &rec)) return false;
  if (rec.state != kPortPresent && rec.state != kPortAttached) return false;
  Param* list = portParam("dyr_vendprodIDs_", port);
  if (!list || list->type() != ParamType::String) return false;
  // The record's own ids: the published usb_vendid/usb_prodid texts are empty before publication
  // and after removal, and ":" alone would match any list.
  char ids[16];
  // The mask keeps four hex digits each: vendor 0x046d and product 0xc52b give "046d:c52b". The
  // 16-byte buffer holds those 9 characters and the NUL.
  snprintf(ids, sizeof ids, "%04x:%04x", static_cast<unsigned>(rec.dev.vendor) & 0xffff,
           static_cast<unsigned>(rec.dev.product) & 0xffff);
  // Plain substring search: the list text is not split, so the ids may appear anywhere in it.
  return static_cast<const StringParam*>(list)->value().find(ids) != std::string::npos;
}

bool portRequiresProof(int port) {
  std::string key = requiredKey(port);
  const bool required = !key.empty();
  clearKey(key);
  return required;
}

int keyProofCrypt(int port, uint32_t challenge, char out[14]) {
  out[0] = '\0';
  std::string key = requiredKey(port);
  int result = 0;
  if (!key.empty()) result = usbwire::cryptProof(key.c_str(), challenge, out);
  clearKey(key);
  return result;
}

int keyProofSha1(int port, uint32_t challenge, uint8_t out[usbwire::kSha1ProofSize]) {
  std::string key = requiredKey(port);
  int result = 0;
  if (!key.empty()) {
    usbwire::sha1Proof(key.c_str(), challenge, out);
    result = 1;
  }
  clearKey(key);
  return result;
}

bool checkKeyProof(int port, uint32_t challenge, const usbwire::KeyProofList& list) {
  if (!portRequiresProof(port)) return true;
  uint8_t expected[usbwire::kSha1ProofSize] = {};
  bool verdict = false;
  if (list.form == usbwire::ProofForm::kCrypt) {
    char hash[14];
    // The first two characters of the crypt output are skipped. The next kCryptProofSize
    // characters fill the front of expected, and the rest of expected stays zero.
    if (keyProofCrypt(port, challenge, hash) && strlen(hash) == 2 + usbwire::kCryptProofSize) {
      memcpy(expected, hash + 2, usbwire::kCryptProofSize);
      verdict = usbwire::matchKeyProof(list, port, expected);
    }
    OPENSSL_cleanse(hash, sizeof hash);
  } else if (keyProofSha1(port, challenge, expected)) {
    verdict = usbwire::matchKeyProof(list, port, expected);
  }
  // expected is wiped on every path, including when no proof could be computed.
  OPENSSL_cleanse(expected, sizeof expected);
  return verdict;
}

bool portVlanAllows(int port, int vlanId) {
  if (!validPort(port)) return false;
  Param* binding = portParam("dyr_2vlan_", port);
  if (!binding) return true;
  const int k = binding->intValue();
  if (k <= 0) return true;
  int wanted = -1;
  // Example: dyr_2vlan_3 = 2 looks up ip4vlan_id_2. If 2 exceeds the physical port count, or that
  // parameter is missing, wanted stays -1 and only untagged sessions pass.
  if (k <= static_cast<int>(productInfo().usb_ports_phy)) {
    if (Param* id = portParam("ip4vlan_id_", k)) wanted = id->intValue();
  }
  return wanted == vlanId;
}

bool checkPortVlan(int port, int vlanId) {
  // kNoSessionVlan is tested first because portVlanAllows returns true for an unbound port.
  return vlanId != kNoSessionVlan && portVlanAllows(port, vlanId);
}

bool portRequiresTls(int port) { return onOff("dyr_sec_", port); }

bool portNeedsPrereset(int port) { return onOff("dyr_prereset_", port); }

uint32_t attachRefusal(const UsbSrvWatch* session, int index, int port) {
  // validPort is checked before the shift, so the bit for ports 1..20 fits in 32 bits.
  const bool proven = !portRequiresProof(port) || (session && validPort(port) &&
                                                   (session->provenPorts & (1u << port)) != 0);
  // The rule refusals are checked before the TLS demand, so a plain session that fails a rule gets
  // kCodeAccessRefused, not kCodeNeedsTls.
  if (!checkPortAccess(index, port) || !proven || !checkPortVlan(port, usbSrvVlanId(session)))
    return usbwire::kCodeAccessRefused;
  if (!isTlsSession(session) && portRequiresTls(port)) return usbwire::kCodeNeedsTls;
  return usbwire::kCodeNone;
}

uint32_t deviceCommandRefusal(const UsbSrvWatch* session, int index, int port) {
  // The owner is compared under the table lock. The lock ends with this block, before
  // attachRefusal runs.
  if (const UsbPortRec* rec = portRec(index); rec && session) {
    PortTableLock tableLock;
    if (rec->owner == session) return usbwire::kCodeNone;
  }
  return attachRefusal(session, index, port);
}
