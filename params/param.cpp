/*
 * Implements the parameter classes declared in params/param.h: reading, checking, storing and
 * formatting integer, on/off, text, MAC, IPv4/IPv6 and list values, plus a reader for IPv4 filter
 * patterns. A text change usually enters through setFromString, which bounds and NUL-terminates a
 * copy, runs the class's validate and then its set, and maps the flag word to an apply class. Each
 * set stores through an atomic exchange or under the parameter's mutex, and raises the modified
 * flag only on a real change; a later change collection clears it with takeModified. Output goes
 * through toText (bounded, masked or translated), write (parameter-file form) or text() (toText
 * into a 2048-byte buffer).
 */
#include "params/param.h"

#include <arpa/inet.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "runtime/password.h"
#include "runtime/text.h"

namespace {

// Longest text setFromString and setStoredHash take: 1024 characters pass, 1025 are refused.
constexpr int kMaxSetLength = 1024;
// Shown instead of a non-empty secret or hashed value; StringParam::set treats this text coming
// back as "keep the current value".
constexpr char kMasked[] = "****";
// The stored form of the hash of the empty password that the web forms send back unchanged.
constexpr char kStoredHashEcho[] = "Vb8bNw2.xHa3Z";

// Reads a decimal integer the way atoi does (leading white space, an optional sign, the leading
// digits; no digits give 0), but in 64 bits: false when the value leaves the int32 range.
bool parseLeadingInt(const char* text, int32_t* out) {
  const char* p = text;
  while (isspace(static_cast<unsigned char>(*p))) ++p;
  bool negative = false;
  // Records the sign and steps past it in one expression, so "+7" and "-7" both reach the digit
  // loop.
  if (*p == '-' || *p == '+') negative = *p++ == '-';
  int64_t value = 0;
  for (; isdigit(static_cast<unsigned char>(*p)); ++p) {
    value = value * 10 + (*p - '0');
    // Stops before int64 could overflow; INT32_MAX + 1 is let through so that "-2147483648"
    // survives, while "2147483648" passes here and fails the range test below.
    if (value > int64_t(INT32_MAX) + 1) return false;
  }
  if (negative) value = -value;
  if (value < INT32_MIN || value > INT32_MAX) return false;
  *out = static_cast<int32_t>(value);
  return true;
}

// Reads up to four "%d" fields separated by '.' as sscanf("%d.%d.%d.%d") counts them; a field
// too large for 32 bits is kept as a value outside every octet range.
int parseDottedFields(const char* text, int64_t fields[4]) {
  const char* p = text;
  int n = 0;
  while (n < 4) {
    while (isspace(static_cast<unsigned char>(*p))) ++p;
    bool negative = false;
    if (*p == '-' || *p == '+') negative = *p++ == '-';
    // A field without digits ends the count: "1.2.x" gives 2.
    if (!isdigit(static_cast<unsigned char>(*p))) break;
    int64_t value = 0;
    for (; isdigit(static_cast<unsigned char>(*p)); ++p) {
      // Digits past 2^40 no longer grow the value, so a huge field stays far above 255 without
      // overflowing.
      if (value < (int64_t(1) << 40)) value = value * 10 + (*p - '0');
    }
    fields[n++] = negative ? -value : value;
    // Ends after the fourth field or when no '.' follows; "1.2.3.4.5" counts 4 and ignores the
    // rest, "10.1" counts 2.
    if (n == 4 || *p != '.') break;
    ++p;
  }
  return n;
}

// Bytes below 0x20 and DEL count; bytes from 0x80 up pass.
bool hasControlCharacter(const char* text, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// Copies at most size - 1 characters (all when size <= 0) and terminates; returns the count.
int copyText(const char* text, char* buffer, int size) {
  size_t n = strlen(text);
  // Example: size 4 and "12345" copy "123" and return 3; with size 0 the whole text is copied, so
  // the buffer must already fit it.
  if (size > 0 && n > static_cast<size_t>(size - 1)) n = static_cast<size_t>(size - 1);
  memcpy(buffer, text, n);
  buffer[n] = '\0';
  return static_cast<int>(n);
}

// A NUL-terminated copy of text with the given length (-1: already terminated) in local storage
// when it fits; false when the text is longer than the storage.
template <size_t N>
const char* terminated(const char* text, int length, char (&storage)[N]) {
  // Length -1 hands back the caller's own pointer, uncopied.
  if (length < 0) return text;
  // One byte is kept for the NUL, so a 31-byte storage takes at most 30 characters.
  if (static_cast<size_t>(length) >= N) return nullptr;
  memcpy(storage, text, static_cast<size_t>(length));
  storage[length] = '\0';
  return storage;
}

// Checked in this order: absent or volatile gives 0 whatever else is set, apply-at-once beats
// reinit, and a plain saved parameter needs a restart.
int applyClass(uint32_t flags) {
  if (flags & kFlagsNotSaved) return 0;
  if (flags & kFlagApplyAtOnce) return kActionChanged;
  if (flags & kFlagReinit) return kActionReinit;
  return kActionRestart;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Param

Param::Param(const char* name, int kind, Limits limits, uint32_t flags, ParamType type)
    : name_(name), flags_(flags), limits_(limits), kind_(kind), type_(type) {}

void Param::lock() const { mutex_.lock(); }

void Param::unlock() const { mutex_.unlock(); }

int Param::setFromString(const char* text, int length) {
  if (!text) return 0;
  const size_t n = length < 0 ? strlen(text) : static_cast<size_t>(length);
  if (n > kMaxSetLength) {
    perror("!PARAMS SET ILLEGAL VALUES!");
    return 0;
  }
  // Texts up to 64 characters are copied to the stack; longer ones go to the heap and are freed
  // before returning.
  char local[65];
  char* copy = local;
  if (n >= sizeof local) {
    copy = static_cast<char*>(malloc(n + 1));
    if (!copy) {
      perror("Out Of Mem in SET");
      return 0;
    }
  }
  memcpy(copy, text, n);
  copy[n] = '\0';
  // Both steps see a NUL-terminated copy, so a caller may pass a length without a terminator; set
  // runs only when validate accepted.
  const bool ok = validate(copy) && set(copy, -1) != 0;
  if (copy != local) free(copy);
  // The class is returned even when set stored nothing new (an equal text or number still returns
  // 1 from set); the modified flag tells whether it changed.
  return ok ? applyClass(flags()) : 0;
}

bool Param::setValue(int32_t word) {
  int32_t old;
  if (type_ == ParamType::Int || type_ == ParamType::OnOff) {
    // The cast relies on type_ matching the real class; OnOffParam is an IntParam, so both read
    // the same value_.
    old = static_cast<IntParam*>(this)->value_.exchange(word);
  } else if (type_ == ParamType::List) {
    old = static_cast<P3List*>(this)->current_.exchange(word);
  } else {
    return false;
  }
  // An equal word leaves the modified flag as it was; it is never cleared here.
  if (old == word) return false;
  markModified();
  return true;
}

int Param::setInt(int32_t value) {
  if (type_ != ParamType::Int && type_ != ParamType::OnOff) return 0;
  // Only kind 2 checks limits: OnOffParam has kind 2 and limits {0, 1}, so setInt(2) on it returns
  // 0.
  if (kind_ == 2 && (value < limits_.min || value > limits_.max)) return 0;
  setValue(value);
  return 1;
}

int32_t Param::intValue() const {
  if (type_ == ParamType::Int || type_ == ParamType::OnOff)
    return static_cast<const IntParam*>(this)->value();
  if (type_ == ParamType::List) return static_cast<const P3List*>(this)->current();
  return 0;
}

std::string Param::text() const {
  char buffer[2048];
  // Longer values are cut at 2047 characters by copyText; a negative count is treated as empty.
  const int n = toText(buffer, sizeof buffer);
  return std::string(buffer, static_cast<size_t>(n > 0 ? n : 0));
}

// ---------------------------------------------------------------------------------------------
// IntParam

IntParam::IntParam(const char* name, int32_t value, int kind, Limits limits, uint32_t flags,
                   ParamType type)
    : Param(name, kind, limits, flags, type), value_(value) {}

int IntParam::validate(const char* text) const {
  // Unchecked kinds accept any text here; set then reads what leading digits it finds.
  if (kind() != 2) return 1;
  if (!text) return 0;
  // One leading '-' is skipped, then only letters and digits pass: " 5" and "+5" are refused,
  // while "12ab" passes and parses as 12.
  const char* p = text[0] == '-' ? text + 1 : text;
  for (; *p; ++p) {
    if (!isalnum(static_cast<unsigned char>(*p))) return 0;
  }
  int32_t value;
  if (!parseLeadingInt(text, &value)) return 0;
  // Example: limits {1, 100} refuse "0" and "101" and accept "100".
  return value >= limits().min && value <= limits().max;
}

int IntParam::toText(char* buffer, int size) const {
  // 16 bytes hold the longest value, "-2147483648", with its NUL.
  char text[16];
  snprintf(text, sizeof text, "%d", value());
  return copyText(text, buffer, size);
}

int IntParam::write(FILE* file) const { return fprintf(file, "%d", value()) < 0 ? -1 : 0; }

int IntParam::set(const char* text, int length) {
  if (!text || length > 30) return 0;
  char storage[31];
  const char* t = terminated(text, length, storage);
  int32_t value;
  // Text without digits parses as 0 and is stored, so set("abc", -1) sets 0 and returns 1.
  if (!t || !parseLeadingInt(t, &value)) return 0;
  setValue(value);
  return 1;
}

// ---------------------------------------------------------------------------------------------
// OnOffParam

OnOffParam::OnOffParam(const char* name, int value, uint32_t flags)
    : IntParam(name, value, 2, Limits{0, 1}, flags, ParamType::OnOff) {}

int OnOffParam::validate(const char* text) const {
  // Compares without case, while set below needs exactly "on" or "off": "ON" validates, set
  // refuses it, and setFromString("ON") returns 0.
  return text && (strcasecmp(text, "on") == 0 || strcasecmp(text, "off") == 0);
}

int OnOffParam::toText(char* buffer, int size) const {
  const char* text = isOn() ? "on" : "off";
  const int length = static_cast<int>(strlen(text));
  // Refuses rather than truncates: size 3 cannot hold "off" with its NUL and returns 0; size 0
  // means no limit.
  if (size > 0 && size < length + 1) return 0;
  memcpy(buffer, text, static_cast<size_t>(length) + 1);
  return length;
}

int OnOffParam::write(FILE* file) const { return fputs(isOn() ? "on" : "off", file) < 0 ? -1 : 0; }

int OnOffParam::set(const char* text, int length) {
  if (!text) return 0;
  int32_t next;
  // With length -1 the whole terminated text must match; with a given length only exactly 2 or 3
  // matching characters do.
  if ((length < 0 && strcmp(text, "on") == 0) || (length == 2 && memcmp(text, "on", 2) == 0)) {
    next = 1;
  } else if ((length < 0 && strcmp(text, "off") == 0) ||
             (length == 3 && memcmp(text, "off", 3) == 0)) {
    next = 0;
  } else {
    return 0;
  }
  // Compare-exchange loop: a concurrent change or spurious failure reloads current, and the loop
  // ends without a write once the value already equals next.
  int32_t current = value_.load();
  while (current != next) {
    if (value_.compare_exchange_weak(current, next)) {
      // A flip back to the collected state before the next collection leaves it unmodified.
      if (current == 0 || current == 1) flipModified();
      else markModified();
      break;
    }
  }
  return 1;
}

// ---------------------------------------------------------------------------------------------
// StringParam

StringParam::StringParam(const char* name, const char* value, int kind, Limits limits, uint32_t flags)
    : Param(name, kind, limits, flags, ParamType::String), value_(const_cast<char*>(value)) {}

StringParam::~StringParam() {
  // Only a value allocated by store is freed; the constant default from the constructor never is.
  if (owned_) free(value_);
}

namespace {

// The status display's idle text: two upper-case letters or digits, but no error code E<digit>.
bool validDisplayText(const char* text) {
  if (!text || strlen(text) != 2) return false;
  for (int i = 0; i < 2; ++i) {
    const char c = text[i];
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  // Example: "E5" is refused as an error code, "EA" and "5E" are accepted.
  return !(text[0] == 'E' && text[1] >= '0' && text[1] <= '9');
}

bool validTextLength(size_t length, bool hashed, uint32_t flags, Limits limits) {
  // An empty secret or hashed text is accepted whatever the minimum, so such a value can be
  // cleared.
  if (length == 0 && (flags & (kFlagSecret | kFlagHashed))) return true;
  int64_t n = static_cast<int64_t>(length);
  // For hashed text the limits apply to 11 per started block of 8 characters plus 2: 8 characters
  // count 13, 9 count 24.
  if (hashed && length > 0) n = 11 * ((n - 1) / 8 + 1) + 2;
  return n >= limits.min && n <= limits.max;
}

}  // namespace

int StringParam::validate(const char* text) const {
  // The parameter named "disp_def" is judged by the display rules alone, which refuse NULL; other
  // parameters accept NULL below.
  if (strcmp(name(), "disp_def") == 0) return validDisplayText(text);
  if (!text) return 1;
  const size_t length = strlen(text);
  if (hasControlCharacter(text, length)) return 0;
  if (kind() != 2) return 1;
  return validTextLength(length, hasAnyFlag(kFlagHashed), flags(), limits());
}

int StringParam::set(const char* text, int length) {
  if (!text) return 0;
  const size_t n = length < 0 ? strlen(text) : static_cast<size_t>(length);
  // The masked text coming back keeps the current value, returns success and leaves the modified
  // flag alone.
  if (hasAnyFlag(kFlagSecret | kFlagHashed) && n == 4 && memcmp(text, kMasked, 4) == 0) return 1;
  if (hasAnyFlag(kFlagHashed) && n == sizeof kStoredHashEcho - 1 &&
      memcmp(text, kStoredHashEcho, n) == 0)
    return 1;
  // The parameter file holds one value per line: no text may carry a line end or other
  // control characters into it, whichever path it came by.
  if (hasControlCharacter(text, n)) return 0;
  return store(text, n, hasAnyFlag(kFlagHashed));
}

int StringParam::store(const char* text, size_t length, bool hash) {
  std::lock_guard guard(mutex_);
  if (hash) {
    // For hashed values the comparison goes through checkPasswordHash against the stored hash; a
    // result of 1 keeps the current value and flag.
    if (checkPasswordHash(text, static_cast<int>(length), value_) == 1) return 1;
  } else if (value_ && strlen(value_) == length && memcmp(value_, text, length) == 0) {
    return 1;
  }
  char* next;
  // An empty text is not hashed but stored as an empty string, even for hashed parameters.
  if (hash && length > 0) {
    next = newPasswordHash(text, static_cast<int>(length));
  } else {
    next = static_cast<char*>(malloc(length + 1));
    if (next) {
      memcpy(next, text, length);
      next[length] = '\0';
    }
  }
  if (!next) return 0;  // out of memory, or a password too long to hash: keep the old value
  // The mutex is held throughout, so readers never see the freed pointer.
  if (owned_) free(value_);
  value_ = next;
  owned_ = true;
  markModified();
  return 1;
}

int StringParam::setStoredHash(const char* text, int length) {
  if (!text) return 0;
  const size_t n = length < 0 ? strlen(text) : static_cast<size_t>(length);
  if (n > kMaxSetLength || hasControlCharacter(text, n)) return 0;
  if (kind() == 2 && !validTextLength(n, false, flags(), limits())) return 0;
  if (!store(text, n, false)) return 0;
  return applyClass(flags());
}

int StringParam::toText(char* buffer, int size) const {
  std::lock_guard guard(mutex_);
  if (!value_) {
    // Writes a NUL even with size 0, so the buffer needs at least one byte.
    buffer[0] = '\0';
    return 0;
  }
  const char* shown = value_;
  // An empty secret shows as empty, not as the mask, so an unset secret stays distinguishable from
  // a set one.
  if (*value_ && hasAnyFlag(kFlagSecret | kFlagHashed)) shown = kMasked;
  else if (*value_ && hasAnyFlag(kFlagTranslated)) shown = getmuText(value_);
  return copyText(shown, buffer, size);
}

int StringParam::write(FILE* file) const {
  std::lock_guard guard(mutex_);
  // The file form is the raw value: secrets and hashes are written unmasked.
  if (!value_) return 0;
  return fputs(value_, file) < 0 ? -1 : 0;
}

bool StringParam::hasValue() const {
  std::lock_guard guard(mutex_);
  return value_ && *value_;
}

std::string StringParam::value() const {
  std::lock_guard guard(mutex_);
  return value_ ? std::string(value_) : std::string();
}

bool StringParam::equals(const char* text) const {
  std::lock_guard guard(mutex_);
  // A NULL value and a NULL text both compare as "".
  return strcmp(value_ ? value_ : "", text ? text : "") == 0;
}

std::string paramValueText(const Param* param) {
  if (!param) return std::string();
  // Text values are read raw, so a secret appears unmasked here, unlike in toText.
  if (param->type() != ParamType::String) return param->text();
  const auto* text = static_cast<const StringParam*>(param);
  std::string value = text->value();
  if (!value.empty() && param->hasAnyFlag(kFlagTranslated)) return getmuText(value.c_str());
  return value;
}

// ---------------------------------------------------------------------------------------------
// MacParam

MacParam::MacParam(const char* name, const uint8_t value[6], int kind, Limits limits, uint32_t flags)
    : Param(name, kind, limits, flags, ParamType::Mac) {
  memcpy(mac_, value, sizeof mac_);
}

int MacParam::validate(const char* text) const {
  if (!text) return 0;
  unsigned long f[6];
  // Colon or dash separators; any text after the sixth field is ignored.
  int n = sscanf(text, "%lx:%lx:%lx:%lx:%lx:%lx", &f[0], &f[1], &f[2], &f[3], &f[4], &f[5]);
  if (n != 6) n = sscanf(text, "%lx-%lx-%lx-%lx-%lx-%lx", &f[0], &f[1], &f[2], &f[3], &f[4], &f[5]);
  if (n != 6) return 0;
  for (unsigned long field : f) {
    // Each field must fit one byte: "100:0:0:0:0:0" is refused.
    if (field > 0xff) return 0;
  }
  return 1;
}

int MacParam::toText(char* buffer, int size) const {
  // 18 bytes hold 17 characters and the NUL; size 0 is refused too, not treated as unlimited.
  if (size < 18) return 0;
  uint8_t mac[6];
  bytes(mac);
  formatMac(mac, buffer);
  return 17;
}

int MacParam::write(FILE* file) const {
  uint8_t mac[6];
  bytes(mac);
  char text[18];
  formatMac(mac, text);
  return fputs(text, file) < 0 ? -1 : 0;
}

int MacParam::set(const char* text, int length) {
  if (!text) return 0;
  char storage[64];
  const char* t = terminated(text, length, storage);
  if (!t) return 0;
  std::lock_guard guard(mutex_);
  // parseMac writes into mac_ under the lock, so readers never copy half-written bytes; its result
  // is returned and, when non-zero, marks the change.
  const int changed = parseMac(mac_, t);
  if (changed) markModified();
  return changed;
}

bool MacParam::hasValue() const {
  uint8_t mac[6];
  bytes(mac);
  // The all-zero address counts as unset.
  for (uint8_t b : mac) {
    if (b) return true;
  }
  return false;
}

void MacParam::store(const uint8_t mac[6]) {
  std::lock_guard guard(mutex_);
  memcpy(mac_, mac, sizeof mac_);
}

void MacParam::bytes(uint8_t out[6]) const {
  std::lock_guard guard(mutex_);
  memcpy(out, mac_, sizeof mac_);
}

// ---------------------------------------------------------------------------------------------
// Ip4Param and Ip6Address

Ip4Param::Ip4Param(const char* name, const NetAddress& value, int kind, Limits limits,
                   uint32_t flags, ParamType type)
    : Param(name, kind, limits, flags, type) {
  address_.clear(value.isV6());
  address_.assign(value);
}

int Ip4Param::validate(const char* text) const {
  if (!text) return 0;
  int64_t fields[4];
  if (parseDottedFields(text, fields) != 4) return 0;
  for (int64_t field : fields) {
    if (field < 0 || field > 255) return 0;
  }
  return 1;
}

int Ip4Param::toText(char* buffer, int size) const {
  // A size below minTextSize_ (20 for IPv4, 40 for IPv6) is refused before formatting, however
  // short the text; size 0 means no limit.
  if (size > 0 && size < minTextSize_) return 0;
  char text[NetAddress::kTextSize];
  address().toText(text);
  const int length = static_cast<int>(strlen(text));
  if (size > 0 && length >= size) return 0;
  memcpy(buffer, text, static_cast<size_t>(length) + 1);
  return length;
}

int Ip4Param::write(FILE* file) const {
  char text[NetAddress::kTextSize];
  address().toText(text);
  return fputs(text, file) < 0 ? -1 : 0;
}

int Ip4Param::set(const char* text, int length) {
  if (!text) return 0;
  char storage[64];
  const char* t = terminated(text, length, storage);
  if (!t) return 0;
  NetAddress parsed;
  parsed.clear(false);
  if (inet_pton(AF_INET, t, &parsed.v4.sin_addr) != 1) return 0;
  return setParsed(parsed);
}

int Ip4Param::setParsed(const NetAddress& parsed) {
  std::lock_guard guard(mutex_);
  // An equal address returns 0, so setting the current address again makes setFromString return 0.
  if (parsed.equals(address_)) return 0;
  address_.clear(parsed.isV6());
  address_.assign(parsed);
  markModified();
  return 1;
}

bool Ip4Param::hasValue() const { return address().isSet(); }

bool Ip4Param::isLinkLocal() const { return address().isLinkLocal(); }

bool Ip4Param::setAddress(const NetAddress& address) { return setParsed(address) != 0; }

NetAddress Ip4Param::address() const {
  std::lock_guard guard(mutex_);
  return address_;
}

namespace {
// The base constructor gets an IPv6-family address so address_ already has that family before the
// default text is parsed into it.
NetAddress clearedV6() {
  NetAddress a;
  a.clear(true);
  return a;
}
}  // namespace

Ip6Address::Ip6Address(const char* name, const char* value, int kind, Limits limits, uint32_t flags)
    : Ip4Param(name, clearedV6(), kind, limits, flags, ParamType::Ip6) {
  // 39 characters of the longest IPv6 text plus the NUL.
  minTextSize_ = 40;
  if (!value || inet_pton(AF_INET6, value, &address_.v6.sin6_addr) != 1) {
    fprintf(stderr, "ERROR: Ip6Address initialization faild with:[%s]!\n", value ? value : "");
    address_.clear(true);
  }
}

int Ip6Address::validate(const char* text) const {
  in6_addr a;
  return text && inet_pton(AF_INET6, text, &a) == 1;
}

int Ip6Address::set(const char* text, int length) {
  if (!text) return 0;
  char storage[64];
  const char* t = terminated(text, length, storage);
  if (!t) return 0;
  NetAddress parsed;
  parsed.clear(true);
  if (inet_pton(AF_INET6, t, &parsed.v6.sin6_addr) != 1) return 0;
  return setParsed(parsed);
}

// ---------------------------------------------------------------------------------------------
// P3List

P3List::P3List(const char* name, const char* value, int rowCount, const ListRow* rows, uint32_t flags)
    : Param(name, rowCount, Limits{0, rowCount - 1}, flags, ParamType::List), rows_(rows),
      current_(kNoRow) {
  // A default key that is NULL or in no row leaves the list without a selection.
  current_.store(indexOf(value));
}

int P3List::indexOf(const char* text) const {
  if (!text) return kNoRow;
  for (int i = 0; i < rowCount(); ++i) {
    // Case-sensitive; with duplicate keys the first row wins.
    if (strcmp(rows_[i].key, text) == 0) return i;
  }
  return kNoRow;
}

int P3List::validate(const char* text) const { return indexOf(text) != kNoRow; }

int P3List::set(const char* text, int length) {
  if (!text) return 0;
  char storage[128];
  const char* t = terminated(text, length, storage);
  // A text too long for the 128-byte storage counts as no row and is refused.
  const int row = t ? indexOf(t) : kNoRow;
  if (row == kNoRow) return 0;
  // Re-selecting the current row must not clear a change that is still to be collected.
  if (current_.exchange(row) != row) markModified();
  return 1;
}

int P3List::rowText(int selector, char* buffer, int size) const {
  // Example: 0x10003 selects the label of row 3; any negative selector, kNoRow among them, selects
  // the current row's key.
  const int32_t row = selector < 0 ? current() : (selector & 0xffff);
  // No selection yields an empty text (terminated only when size is not 0).
  if (selector < 0 && row == kNoRow) {
    if (size != 0) buffer[0] = '\0';
    return 0;
  }
  if (row < 0 || row >= rowCount()) {
    fprintf(stderr, "ERROR P3List ill base idx:x%08x\n", static_cast<unsigned>(row));
    return 0;
  }
  const ListRow& r = rows_[row];
  const char* text = r.key;
  if (selector & 0x10000) {
    text = r.label;
    // Only labels are translated; keys and the extra column never are.
    if (text && hasAnyFlag(kFlagTranslated)) text = getmuText(text);
  } else if (selector & 0x20000) {
    text = r.extra;
  }
  if (!text) text = "";
  size_t n = strlen(text);
  // Example: size 5 and key "ethernet" copy "ether" with no NUL and return 5.
  if (size > 0 && n > static_cast<size_t>(size)) n = static_cast<size_t>(size);
  memcpy(buffer, text, n);
  if (size <= 0 || n < static_cast<size_t>(size)) buffer[n] = '\0';
  return static_cast<int>(n);
}

int P3List::toText(char* buffer, int size) const { return rowText(kNoRow, buffer, size); }

int P3List::write(FILE* file) const {
  const int32_t row = current();
  // No selection writes nothing and still returns 0.
  if (row < 0 || row >= rowCount()) return 0;
  return fputs(rows_[row].key, file) < 0 ? -1 : 0;
}

const char* P3List::currentKey() const {
  const int32_t row = current();
  return row >= 0 && row < rowCount() ? rows_[row].key : "";
}

// Unlike indexOf this ignores case, and "" matches whenever no row is selected.
bool P3List::isKey(const char* text) const { return text && strcasecmp(text, currentKey()) == 0; }

bool P3List::isOneOf(const char* const* texts) const {
  for (; texts && *texts; ++texts) {
    if (isKey(*texts)) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// parseIpPattern

int parseIpPattern(const char* text, uint32_t* address, uint32_t* mask, char* description,
                   size_t size) {
  *address = 0;
  *mask = 0;
  char addressText[20] = "";
  char maskText[20] = "";
  int64_t fields[4] = {};
  // NULL text counts as zero fields.
  const int n = text ? parseDottedFields(text, fields) : 0;
  const bool star = text && strchr(text, '*');
  bool usable = false;
  bool octetsValid = true;
  for (int i = 0; i < n; ++i) {
    if (fields[i] < 0 || fields[i] > 255) octetsValid = false;
  }
  // Any octet outside 0..255 makes the pattern unusable with address and mask left 0 and both
  // description texts empty.
  if (!octetsValid) {
    usable = false;
  } else if (n <= 0) {
    if (star) *mask = 0xffffffff;
    strcpy(addressText, "0.0.0.0");
    strcpy(maskText, star ? "255.255.255.255" : "0.0.0.0");
    usable = star;
  } else if (n == 4 || star) {
    size_t a = 0;
    size_t m = 0;
    for (int i = 0; i < 4; ++i) {
      const uint32_t octet = i < n ? static_cast<uint32_t>(fields[i]) : 0;
      const uint32_t octetMask = i < n ? 0xff : 0;
      *address = (*address << 8) | octet;
      *mask = (*mask << 8) | octetMask;
      // The fourth octet is followed by a space, so both description texts end in one.
      const char separator = i < 3 ? '.' : ' ';
      a += static_cast<size_t>(snprintf(addressText + a, sizeof addressText - a, "%u%c", octet, separator));
      m += static_cast<size_t>(snprintf(maskText + m, sizeof maskText - m, "%u%c", octetMask, separator));
    }
    usable = true;
  }
  if (description && size > 0) snprintf(description, size, " IpAddr:%s IpMask:%s", addressText, maskText);
  return usable ? 1 : 0;
}
