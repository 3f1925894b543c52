// Parameter objects: one named configuration or status value of one of seven kinds, with its
// flag word, limits, modified flag and own mutex.
//
// Values, flags and the modified flag are atomics or guarded by the parameter's mutex, so any
// task may read and set any parameter; text values are handed out as copies, never as pointers
// into the object.
//
// The daemon's lock order, with this module's mutexes in it: "Lock order" in DESIGN.md.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include "runtime/netaddress.h"

// Flag bits of a parameter.
inline constexpr uint32_t kFlagReadOnly = 0x1;         // status value set by the system
inline constexpr uint32_t kFlagNoSnmp = 0x2;           // not reachable by SNMP
inline constexpr uint32_t kFlagSecret = 0x4;           // shown and returned as "****"
inline constexpr uint32_t kFlagNeverPresent = 0x8;     // absent on every device
inline constexpr uint32_t kFlagTranslated = 0x10;      // value text / list labels are translated
inline constexpr uint32_t kFlagVolatile = 0x20;        // never saved, a change has no action
inline constexpr uint32_t kFlagHashed = 0x40;          // stored as a password hash
inline constexpr uint32_t kFlagFeatureMask = 0xfff000; // required bits of sw_features
inline constexpr uint32_t kFlagAbsent = 0x1000000;     // not present on this device
inline constexpr uint32_t kFlagPerPort = 0x2000000;    // absent above the physical port count
inline constexpr uint32_t kFlagPerPortZero = 0x4000000;  // absent for any port number
inline constexpr uint32_t kFlagPerSlot = 0x8000000;    // absent above the model's device slots
inline constexpr uint32_t kFlagApplyAtOnce = 0x10000000;  // a change needs only the save
inline constexpr uint32_t kFlagSnmpKeyText = 0x20000000;  // list exchanged by key text in SNMP
inline constexpr uint32_t kFlagReinit = 0x40000000;    // a change re-initialises the services
// Not saved and without action bits: absent or volatile.
inline constexpr uint32_t kFlagsNotSaved = kFlagAbsent | kFlagVolatile;
// Hidden from SNMP: absent or not by SNMP.
inline constexpr uint32_t kFlagsHiddenFromSnmp = kFlagAbsent | kFlagNoSnmp;

// Feature bits: bits of sw_features and the required-feature bits of the parameter flags.
inline constexpr uint32_t kFeatureMail = 0x1000;         // mail notification and SNMP traps
inline constexpr uint32_t kFeatureAccessControl = 0x2000;  // port access control, per-port VLANs
inline constexpr uint32_t kFeatureWlan = 0x4000;
inline constexpr uint32_t kFeaturePortPower = 0x8000;    // USB port power switching
inline constexpr uint32_t kFeatureCompression = 0x10000; // USB compression setting
inline constexpr uint32_t kFeatureIp4Vlan = 0x20000;
inline constexpr uint32_t kFeatureDisplay = 0x40000;     // two-character status display
inline constexpr uint32_t kFeatureEvents = 0x80000;      // link and power-supply events
inline constexpr uint32_t kFeatureBuzzer = 0x100000;
inline constexpr uint32_t kFeatureSdSlot = 0x200000;
inline constexpr uint32_t kFeatureRelay = 0x400000;

// Apply classes of setFromString and action bits of the change collection.
inline constexpr int kActionSave = 1;
inline constexpr int kActionReinit = 2;
inline constexpr int kActionRestart = 4;
inline constexpr int kActionChanged = 128;

// SNMP SET phases (the agent library's write-method actions), in the order the library runs them.
inline constexpr int kSnmpReserve1 = 0;  // check only; nothing is stored
inline constexpr int kSnmpReserve2 = 1;
inline constexpr int kSnmpAction = 2;    // store, keeping the old value
inline constexpr int kSnmpCommit = 3;    // make permanent: collect the changes and save
inline constexpr int kSnmpFree = 4;      // drop what was kept
inline constexpr int kSnmpUndo = 5;      // restore what ACTION kept
// ASN.1 value types that reach setBySnmp.
inline constexpr int kAsnInteger = 0x02;
inline constexpr int kAsnOctetString = 0x04;
inline constexpr int kAsnIpAddress = 0x40;
inline constexpr int kAsnUnsigned = 0x42;  // Unsigned32 / Gauge32
// SNMP error-status values that setBySnmp returns.
inline constexpr int kSnmpNoError = 0;
inline constexpr int kSnmpNoSuchName = 2;
inline constexpr int kSnmpNoAccess = 6;
inline constexpr int kSnmpWrongType = 7;
inline constexpr int kSnmpWrongLength = 8;
inline constexpr int kSnmpWrongValue = 10;
inline constexpr int kSnmpCommitFailed = 14;

// The raw SNMP value of a parameter, copied out under the parameter's lock: a 32-bit integer in
// host order (length 4), a text, six MAC bytes, or 4 / 16 address bytes in network order.
struct SnmpRaw {
  uint8_t bytes[1024];
  size_t length = 0;
};

// The action bits (kActionSave ...) that the COMMITs of SNMP SETs collected since the last call;
// the call clears them. For the agent's thread, which decides what a finished SET sets off.
int takeSnmpCommitBits();

// The current-row value of a list without a selection, and the "current row" selector.
inline constexpr int32_t kNoRow = INT32_MIN;

// The class of a parameter object.
enum class ParamType : uint8_t { Int, OnOff, String, Mac, Ip4, Ip6, List };

// A {min, max} pair: the value range of integers, the length range of texts.
struct Limits {
  int32_t min;
  int32_t max;
};

// One constant row of a list parameter's choice table: the stored key, the label shown to users
// and an optional third column (NULL where unused).
struct ListRow {
  const char* key;
  const char* label;
  const char* extra;
};

// Base class of every parameter.
class Param {
 public:
  // kind: 2 when the value (or text length) must lie within limits, 0 for no limits; for a list
  // the number of rows.
  Param(const char* name, int kind, Limits limits, uint32_t flags, ParamType type);
  virtual ~Param() = default;
  Param(const Param&) = delete;
  Param& operator=(const Param&) = delete;

  // 1 when the text is an acceptable value, else 0.
  virtual int validate(const char* text) const = 0;
  // Writes the text form (masked or translated where the kind says so); size 0 means no limit.
  // Returns the number of characters written.
  virtual int toText(char* buffer, int size) const = 0;
  // The text of one column of one row for lists; every other kind returns toText.
  virtual int rowText(int /*selector*/, char* buffer, int size) const { return toText(buffer, size); }
  // Writes the parameter-file form of the value (no line end); 0, or -1 when the stream failed.
  virtual int write(FILE* file) const = 0;
  // Sets the value from text (length -1: NUL-terminated); non-zero when accepted.
  virtual int set(const char* text, int length) = 0;
  // Whether the value counts as set.
  virtual bool hasValue() const = 0;
  // The number of rows (lists), 1 for the other kinds.
  virtual int rowCount() const { return 1; }
  // Integers: value != 0; other kinds false.
  virtual bool isOn() const { return false; }
  // Integers: value == 0; other kinds true.
  virtual bool isOff() const { return true; }

  // SNMP GET: copies the raw value into raw and returns 1; 0 (nothing copied) when the
  // parameter is hidden from SNMP (absent, or flag 0x2) or is a list without a current row.
  virtual int getRaw(SnmpRaw* raw) const;
  // One phase of an SNMP SET (kSnmpReserve1 .. kSnmpUndo) with the value's bytes, its ASN.1 type
  // and length; returns the SNMP error status (kSnmpNoError ...). RESERVE1 checks type, length
  // and value and stores nothing; ACTION stores and keeps this parameter's old value; COMMIT
  // collects the changes and saves the file (applyAndSaveParams); UNDO restores the value that
  // this parameter's ACTION kept. Called from the agent's thread only.
  virtual int setBySnmp(int phase, const uint8_t* value, int type, size_t length);

  // validate, then set; returns the apply class of this parameter (128 changed only,
  // 2 re-initialise, 4 restart) when the value was taken, 0 when refused or when the parameter
  // is absent or volatile. Texts of 1025 characters or more are refused.
  int setFromString(const char* text, int length);

  // Locks the parameter's mutex (not recursive).
  void lock() const;
  // Unlocks the parameter's mutex.
  void unlock() const;

  // Integers and lists: stores a new value word (row index for lists) and sets the modified flag
  // when it differs; returns whether it differed. Never clears the modified flag. Other kinds: 0.
  bool setValue(int32_t word);
  // Integers: refuses (0) a value outside the limits of a checked parameter, else stores it
  // through setValue and returns 1. Other kinds: 0.
  int setInt(int32_t value);
  // Integers: the value; lists: the current row index; other kinds 0.
  int32_t intValue() const;
  // The value's text form as toText writes it, without a size limit.
  std::string text() const;

  // The parameter name.
  const char* name() const { return name_; }
  // The parameter class.
  ParamType type() const { return type_; }
  // The flag word.
  uint32_t flags() const { return flags_.load(std::memory_order_relaxed); }
  // Whether the flags share a bit with mask.
  bool hasAnyFlag(uint32_t mask) const { return (flags() & mask) != 0; }
  // Sets flag bits (the start-up adaptation and the USB server mark parameters absent).
  void addFlags(uint32_t bits) { flags_.fetch_or(bits, std::memory_order_relaxed); }
  // Whether the parameter is absent on this device.
  bool absent() const { return hasAnyFlag(kFlagAbsent); }
  // 2 for checked limits, 0 for unchecked; a list's row count.
  int kind() const { return kind_; }
  // The limits pair (value or length range).
  Limits limits() const { return limits_; }
  // Whether the value changed since the last change collection.
  bool modified() const { return modified_.load() != 0; }
  // Clears the modified flag and returns whether it was set (the change collection).
  bool takeModified() { return modified_.exchange(0) != 0; }
  // Clears the modified flag (an undone change).
  void clearModified() { modified_.store(0); }

 protected:
  void markModified() { modified_.store(1); }
  void flipModified() { modified_.fetch_xor(1); }

  mutable std::mutex mutex_;

 private:
  const char* name_;
  std::atomic<uint32_t> flags_;
  Limits limits_;
  int kind_;
  std::atomic<uint8_t> modified_{0};
  ParamType type_;
};

// A signed 32-bit integer.
class IntParam : public Param {
 public:
  IntParam(const char* name, int32_t value, int kind, Limits limits, uint32_t flags,
           ParamType type = ParamType::Int);
  int validate(const char* text) const override;
  int toText(char* buffer, int size) const override;
  int write(FILE* file) const override;
  int set(const char* text, int length) override;
  bool hasValue() const override { return true; }
  bool isOn() const override { return value() != 0; }
  bool isOff() const override { return value() == 0; }
  // SNMP access: the value as a 32-bit integer.
  int getRaw(SnmpRaw* raw) const override;
  int setBySnmp(int phase, const uint8_t* value, int type, size_t length) override;
  // The value.
  int32_t value() const { return value_.load(std::memory_order_relaxed); }

 protected:
  friend class Param;
  std::atomic<int32_t> value_;
};

// An on/off switch: an integer 0 or 1 with the texts "on" and "off".
class OnOffParam : public IntParam {
 public:
  OnOffParam(const char* name, int value, uint32_t flags);
  int validate(const char* text) const override;
  int toText(char* buffer, int size) const override;
  int write(FILE* file) const override;
  int set(const char* text, int length) override;
  // "yes" when on, "no" when off.
  const char* yesNo() const { return isOn() ? "yes" : "no"; }
};

// A text; secret texts are masked, hashed ones stored as password hashes, translated ones
// shown through the message catalogue.
class StringParam : public Param {
 public:
  // The default text is constant and not copied.
  StringParam(const char* name, const char* value, int kind, Limits limits, uint32_t flags);
  ~StringParam() override;
  int validate(const char* text) const override;
  int toText(char* buffer, int size) const override;
  int write(FILE* file) const override;
  int set(const char* text, int length) override;
  bool hasValue() const override;
  // A copy of the raw value (unmasked, untranslated).
  std::string value() const;
  // Whether the raw value equals text.
  bool equals(const char* text) const;
  // Takes a stored password hash from the parameter file unchanged (validated as plain text);
  // returns the apply class as setFromString does.
  int setStoredHash(const char* text, int length);
  // SNMP access: the text, "****" for a set secret.
  int getRaw(SnmpRaw* raw) const override;
  int setBySnmp(int phase, const uint8_t* value, int type, size_t length) override;

 private:
  int store(const char* text, size_t length, bool hash);
  char* value_;
  bool owned_ = false;
};

// Six MAC bytes.
class MacParam : public Param {
 public:
  MacParam(const char* name, const uint8_t value[6], int kind, Limits limits, uint32_t flags);
  int validate(const char* text) const override;
  int toText(char* buffer, int size) const override;
  int write(FILE* file) const override;
  int set(const char* text, int length) override;
  bool hasValue() const override;
  // Copies the six bytes in under the lock; the modified flag is not touched.
  void store(const uint8_t mac[6]);
  // Copies the six bytes out.
  void bytes(uint8_t out[6]) const;
  // SNMP access: the six bytes.
  int getRaw(SnmpRaw* raw) const override;
  int setBySnmp(int phase, const uint8_t* value, int type, size_t length) override;

 private:
  uint8_t mac_[6];
};

// An IPv4 address.
class Ip4Param : public Param {
 public:
  Ip4Param(const char* name, const NetAddress& value, int kind, Limits limits, uint32_t flags,
           ParamType type = ParamType::Ip4);
  int validate(const char* text) const override;
  int toText(char* buffer, int size) const override;
  int write(FILE* file) const override;
  int set(const char* text, int length) override;
  bool hasValue() const override;
  // Whether the address lies in 169.254.0.0/16.
  bool isLinkLocal() const;
  // Stores the address when it differs (family and address) and then sets the modified flag;
  // returns whether it differed.
  bool setAddress(const NetAddress& address);
  // A copy of the address.
  NetAddress address() const;
  // SNMP access: the 4 or 16 address bytes in network order (Ip6Address too); an IpAddress SET.
  int getRaw(SnmpRaw* raw) const override;
  int setBySnmp(int phase, const uint8_t* value, int type, size_t length) override;

 protected:
  int setParsed(const NetAddress& parsed);
  int minTextSize_ = 20;
  NetAddress address_;
};

// An IPv6 address.
class Ip6Address : public Ip4Param {
 public:
  // Parses the default text; one that does not parse is reported and leaves "::".
  Ip6Address(const char* name, const char* value, int kind, Limits limits, uint32_t flags);
  int validate(const char* text) const override;
  int set(const char* text, int length) override;
  // SNMP access: a SET by the address text.
  int setBySnmp(int phase, const uint8_t* value, int type, size_t length) override;
};

// A choice of one row of a constant row table.
class P3List : public Param {
 public:
  // The current row is the row of the default key, none when the key is NULL or in no row.
  P3List(const char* name, const char* value, int rowCount, const ListRow* rows, uint32_t flags);
  int validate(const char* text) const override;
  // The key of the current row.
  int toText(char* buffer, int size) const override;
  // selector: the row in the low 16 bits, 0x10000 the label column, 0x20000 the extra column,
  // negative the current row. Copies all of the text when size is 0, else at most size
  // characters, and terminates it only when room remains; returns the count.
  int rowText(int selector, char* buffer, int size) const override;
  int write(FILE* file) const override;
  int set(const char* text, int length) override;
  bool hasValue() const override { return current() != kNoRow; }
  // SNMP access: the current row's index, or its key text with flag 0x20000000.
  int getRaw(SnmpRaw* raw) const override;
  int setBySnmp(int phase, const uint8_t* value, int type, size_t length) override;
  int rowCount() const override { return kind(); }
  // The index of the row whose key equals text (case-sensitive), kNoRow when none.
  int indexOf(const char* text) const;
  // The key of the current row, "" when none is selected.
  const char* currentKey() const;
  // Whether text equals the current key without regard to case.
  bool isKey(const char* text) const;
  // isKey for any text of a NULL-terminated list.
  bool isOneOf(const char* const* texts) const;
  // The current row index, kNoRow when none.
  int32_t current() const { return current_.load(std::memory_order_relaxed); }
  // The row table.
  const ListRow* rows() const { return rows_; }

 private:
  friend class Param;
  const ListRow* rows_;
  std::atomic<int32_t> current_;
};

// A copy of a text parameter's value, translated when it has flag 0x10 and is non-empty; the
// toText form for the other kinds; "" for NULL.
std::string paramValueText(const Param* param);

// Reads an IPv4 filter pattern ("10.1.2.3", "192.168.*", "*") into a host-order address and
// mask; returns 1 when the pattern is usable. Octets outside 0..255 make it unusable. When
// description is given it receives " IpAddr:%s IpMask:%s" within size bytes.
int parseIpPattern(const char* text, uint32_t* address, uint32_t* mask, char* description = nullptr,
                   size_t size = 0);
