// SNMP access to parameters: the raw value of a GET and the phases of a SET, per class.
//
// RESERVE1 checks everything a later phase could refuse, so that ACTION finds nothing wrong
// short of running out of memory. ACTION keeps the parameter's old value in a slot of its own
// (keyed by the parameter, used by the agent's thread only) that COMMIT, FREE and UNDO drop;
// UNDO restores it first.
#include <arpa/inet.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>

#include "params/param.h"
#include "params/table.h"

namespace {

constexpr char kMasked[] = "****";
// The longest value a SET takes, as setFromString; a GET copies at most this much.
constexpr size_t kMaxValueLength = sizeof(SnmpRaw::bytes);

// The old value that one parameter's ACTION kept for the request in progress.
struct Kept {
  int32_t word = 0;          // integers, switches and lists (row index)
  bool textWasNull = false;  // texts
  std::string text;
  uint8_t mac[6] = {};
  NetAddress address;
};

// The kept values by parameter; agent thread only.
std::unordered_map<const Param*, Kept>& keptValues() {
  static auto* kept = new std::unordered_map<const Param*, Kept>;  // lives until the process ends
  return *kept;
}

// The slot for an ACTION to fill, or NULL when this request already kept the parameter's value
// (a variable named twice: the first kept value is the one to restore).
Kept* keepSlot(const Param* param) {
  auto [it, fresh] = keptValues().try_emplace(param);
  return fresh ? &it->second : nullptr;
}

// Moves the kept value out and drops the slot; false when ACTION kept nothing.
bool takeKept(const Param* param, Kept* out) {
  auto it = keptValues().find(param);
  if (it == keptValues().end()) return false;
  *out = std::move(it->second);
  keptValues().erase(it);
  return true;
}

void dropKept(const Param* param) { keptValues().erase(param); }

void copyRaw(SnmpRaw* raw, const void* bytes, size_t length) {
  if (length > kMaxValueLength) length = kMaxValueLength;
  if (length) memcpy(raw->bytes, bytes, length);
  raw->length = length;
}

void copyRawInt(SnmpRaw* raw, int32_t value) { copyRaw(raw, &value, sizeof value); }

// COMMIT: an SNMP-set ip_addr records its origin, then every change of the request is collected
// and saved.
void commit(const Param* param) {
  dropKept(param);
  if (strcmp(param->name(), "ip_addr") == 0) {
    if (Param* origin = paramTable().findAny("ip_setby")) origin->setFromString("snmp", -1);
  }
  applyAndSaveParams(paramTable());
}

// Restores what ACTION kept for the parameter, if anything, and clears its modified flag.
using UndoFn = void (*)(Param* param);

// The phases every class answers alike: hidden in RESERVE1 and ACTION, RESERVE2, COMMIT, FREE,
// UNDO through undo (when given) and unknown phases. -1 when the class handles the phase (checks
// and stores, or an UNDO without undo).
int commonPhase(Param* param, int phase, UndoFn undo) {
  switch (phase) {
    case kSnmpReserve1:
    case kSnmpAction:
      return param->hasAnyFlag(kFlagsHiddenFromSnmp) ? kSnmpNoSuchName : -1;
    case kSnmpUndo:
      if (!undo) return -1;
      undo(param);
      return kSnmpNoError;
    case kSnmpCommit:
      commit(param);
      return kSnmpNoError;
    case kSnmpFree:
      dropKept(param);
      return kSnmpNoError;
    default:
      return kSnmpNoError;
  }
}

// An INTEGER or Unsigned32 value of 4 bytes or of a long (as the agent library hands them over)
// that must fit in 32 signed bits.
int readInteger(const uint8_t* value, int type, size_t length, int32_t* out) {
  if (type != kAsnInteger && type != kAsnUnsigned) return kSnmpWrongType;
  if (!value) return kSnmpWrongLength;
  int64_t wide;
  if (length == sizeof(int32_t)) {
    int32_t v;
    memcpy(&v, value, sizeof v);
    wide = type == kAsnUnsigned ? int64_t(static_cast<uint32_t>(v)) : int64_t(v);
  } else if (length == sizeof(long)) {
    long v;
    memcpy(&v, value, sizeof v);
    wide = type == kAsnUnsigned && v < 0 ? INT64_MAX : int64_t(v);
  } else {
    return kSnmpWrongLength;
  }
  if (wide < INT32_MIN || wide > INT32_MAX) return kSnmpWrongValue;
  *out = static_cast<int32_t>(wide);
  return kSnmpNoError;
}

// A text value of an OCTET STRING: its bytes, at most the longest value a SET takes.
int readText(const uint8_t* value, int type, size_t length, std::string* out) {
  if (type != kAsnOctetString) return kSnmpWrongType;
  if (length > kMaxValueLength || (!value && length)) return kSnmpWrongLength;
  if (length) out->assign(reinterpret_cast<const char*>(value), length);
  else out->clear();
  return kSnmpNoError;
}

bool hasNul(const std::string& text) { return text.find('\0') != std::string::npos; }

// An IPv6 address text (not NUL-terminated in the request).
int readIp6(const uint8_t* value, int type, size_t length, NetAddress* out) {
  if (type != kAsnOctetString) return kSnmpWrongType;
  char text[64];
  if (!value || length >= sizeof text || memchr(value, 0, length)) return kSnmpWrongType;
  memcpy(text, value, length);
  text[length] = '\0';
  out->clear(true);
  if (inet_pton(AF_INET6, text, &out->v6.sin6_addr) != 1) return kSnmpWrongType;
  if (length > 40) return kSnmpWrongLength;
  return kSnmpNoError;
}

void undoAddress(Param* param) {
  Kept kept;
  if (!takeKept(param, &kept)) return;
  auto* address = static_cast<Ip4Param*>(param);
  address->setAddress(kept.address);
  address->clearModified();
}

void undoMac(Param* param) {
  Kept kept;
  if (!takeKept(param, &kept)) return;
  static_cast<MacParam*>(param)->store(kept.mac);
  param->clearModified();
}

// ACTION of an address class: keeps the old address and stores the new one.
int storeAddress(Ip4Param* param, const NetAddress& next) {
  if (Kept* kept = keepSlot(param)) kept->address = param->address();
  param->setAddress(next);
  return kSnmpNoError;
}

// UNDO of the integer and list classes: the kept word back, unmodified.
void undoWord(Param* param) {
  Kept kept;
  if (!takeKept(param, &kept)) return;
  param->setValue(kept.word);
  param->clearModified();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Param

int Param::getRaw(SnmpRaw* /*raw*/) const { return 0; }

int Param::setBySnmp(int /*phase*/, const uint8_t* /*value*/, int /*type*/, size_t /*length*/) {
  puts("ERROR: Call base Param class setBySnmp function ?!");
  return kSnmpNoAccess;
}

// ---------------------------------------------------------------------------------------------
// IntParam, OnOffParam

int IntParam::getRaw(SnmpRaw* raw) const {
  if (hasAnyFlag(kFlagsHiddenFromSnmp)) return 0;
  copyRawInt(raw, value());
  return 1;
}

int IntParam::setBySnmp(int phase, const uint8_t* value, int type, size_t length) {
  const int common = commonPhase(this, phase, undoWord);
  if (common >= 0) return common;
  int32_t next = 0;
  const int status = readInteger(value, type, length, &next);
  if (status != kSnmpNoError) return status;
  if (kind() != 0 && (next < limits().min || next > limits().max)) return kSnmpWrongValue;
  if (phase == kSnmpAction) {
    if (Kept* kept = keepSlot(this)) kept->word = this->value();
    setValue(next);
  }
  return kSnmpNoError;
}

// ---------------------------------------------------------------------------------------------
// StringParam

int StringParam::getRaw(SnmpRaw* raw) const {
  if (hasAnyFlag(kFlagsHiddenFromSnmp)) return 0;
  std::lock_guard guard(mutex_);
  if (!value_ || !*value_) {
    raw->length = 0;
  } else if (hasAnyFlag(kFlagSecret | kFlagHashed)) {
    copyRaw(raw, kMasked, sizeof kMasked - 1);
  } else {
    copyRaw(raw, value_, strlen(value_));
  }
  return 1;
}

int StringParam::setBySnmp(int phase, const uint8_t* value, int type, size_t length) {
  const int common = commonPhase(this, phase, nullptr);  // its own UNDO below
  if (common >= 0) return common;
  if (phase == kSnmpUndo) {
    Kept kept;
    if (!takeKept(this, &kept)) return kSnmpNoError;
    if (kept.textWasNull) {
      std::lock_guard guard(mutex_);
      if (owned_) free(value_);
      value_ = nullptr;
      owned_ = false;
    } else {
      store(kept.text.data(), kept.text.size(), false);  // the stored form, never hashed again
    }
    clearModified();
    return kSnmpNoError;
  }
  std::string text;
  const int status = readText(value, type, length, &text);
  if (status != kSnmpNoError) return status;
  const bool secret = hasAnyFlag(kFlagSecret | kFlagHashed);
  // The mask a GET returned leaves a secret as it is.
  if (!(secret && text == kMasked)) {
    const Limits range = limits();
    const bool clearsSecret = secret && text.empty();
    const int64_t n = static_cast<int64_t>(length);
    if (kind() == 2 && !clearsSecret && (n < range.min || n > range.max)) return kSnmpWrongLength;
    if (hasNul(text) || !validate(text.c_str())) return kSnmpWrongValue;
  }
  if (phase != kSnmpAction) return kSnmpNoError;
  if (Kept* kept = keepSlot(this)) {
    std::lock_guard guard(mutex_);
    kept->textWasNull = value_ == nullptr;
    if (value_) kept->text = value_;
  }
  if (!set(text.data(), static_cast<int>(text.size()))) {
    dropKept(this);
    return kSnmpCommitFailed;
  }
  return kSnmpNoError;
}

// ---------------------------------------------------------------------------------------------
// MacParam

int MacParam::getRaw(SnmpRaw* raw) const {
  if (hasAnyFlag(kFlagsHiddenFromSnmp)) return 0;
  uint8_t mac[6];
  bytes(mac);
  copyRaw(raw, mac, sizeof mac);
  return 1;
}

int MacParam::setBySnmp(int phase, const uint8_t* value, int type, size_t length) {
  const int common = commonPhase(this, phase, undoMac);
  if (common >= 0) return common;
  if (type != kAsnOctetString) return kSnmpWrongType;
  if (length != sizeof mac_ || !value) return kSnmpWrongLength;
  if (phase != kSnmpAction) return kSnmpNoError;
  uint8_t old[6];
  bytes(old);
  if (Kept* kept = keepSlot(this)) memcpy(kept->mac, old, sizeof old);
  if (memcmp(old, value, sizeof old) != 0) {
    store(value);
    markModified();
  }
  return kSnmpNoError;
}

// ---------------------------------------------------------------------------------------------
// Ip4Param, Ip6Address

int Ip4Param::getRaw(SnmpRaw* raw) const {
  if (hasAnyFlag(kFlagsHiddenFromSnmp)) return 0;
  const NetAddress a = address();
  if (a.sa.sa_family == AF_INET) copyRaw(raw, &a.v4.sin_addr, 4);
  else if (a.sa.sa_family == AF_INET6) copyRaw(raw, &a.v6.sin6_addr, 16);
  else raw->length = 0;
  return 1;
}

int Ip4Param::setBySnmp(int phase, const uint8_t* value, int type, size_t length) {
  const int common = commonPhase(this, phase, undoAddress);
  if (common >= 0) return common;
  if (type != kAsnIpAddress) return kSnmpWrongType;
  if (length != 4 || !value) return kSnmpWrongLength;
  if (phase != kSnmpAction) return kSnmpNoError;
  NetAddress next;
  next.clear(false);
  memcpy(&next.v4.sin_addr, value, 4);
  return storeAddress(this, next);
}

int Ip6Address::setBySnmp(int phase, const uint8_t* value, int type, size_t length) {
  const int common = commonPhase(this, phase, undoAddress);
  if (common >= 0) return common;
  NetAddress next;
  const int status = readIp6(value, type, length, &next);
  if (status != kSnmpNoError || phase != kSnmpAction) return status;
  return storeAddress(this, next);
}

// ---------------------------------------------------------------------------------------------
// P3List

int P3List::getRaw(SnmpRaw* raw) const {
  if (hasAnyFlag(kFlagsHiddenFromSnmp)) return 0;
  const int32_t row = current();
  if (row < 0 || row >= rowCount()) return 0;
  if (hasAnyFlag(kFlagSnmpKeyText)) copyRaw(raw, rows_[row].key, strlen(rows_[row].key));
  else copyRawInt(raw, row);
  return 1;
}

int P3List::setBySnmp(int phase, const uint8_t* value, int type, size_t length) {
  const int common = commonPhase(this, phase, undoWord);
  if (common >= 0) return common;
  if (hasAnyFlag(kFlagSnmpKeyText)) {
    std::string text;
    const int status = readText(value, type, length, &text);
    if (status == kSnmpWrongLength) return kSnmpWrongValue;  // longer than any key
    if (status != kSnmpNoError) return status;
    if (hasNul(text) || !validate(text.c_str())) return kSnmpWrongValue;
    if (phase != kSnmpAction) return kSnmpNoError;
    if (Kept* kept = keepSlot(this)) kept->word = current();
    if (!set(text.c_str(), -1)) {
      dropKept(this);
      return kSnmpCommitFailed;
    }
    return kSnmpNoError;
  }
  int32_t row = 0;
  const int status = readInteger(value, type, length, &row);
  if (status != kSnmpNoError) return status;
  if (row < 0 || row >= rowCount()) return kSnmpWrongValue;
  if (phase == kSnmpAction) {
    if (Kept* kept = keepSlot(this)) kept->word = current();
    setValue(row);
  }
  return kSnmpNoError;
}
