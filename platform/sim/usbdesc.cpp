/*
 * Parses the text description of a simulated USB device into a UsbDeviceDesc and serializes
 * descriptors from it. parseUsbDescription runs a Parser over the text line by line, skipping
 * blank and '#' lines and dispatching each statement by its first word. config, interface,
 * endpoint, name, extra and report attach to the last configuration and its last alternate
 * setting, so the order of lines sets the nesting. finish then checks required statements, gives
 * names their string indexes and fills defaults; an error becomes "line N: reason" with -EINVAL.
 * The builders turn the result into little-endian device, configuration and language descriptors,
 * or hand back the raw bytes verbatim when a raw statement was given.
 */
#include "platform/sim/usbdesc.h"

#include <cerrno>
#include <cstring>
#include <set>

namespace platform {
namespace {

// kMaxRaw caps the raw bytes and kMaxControlData the data of one control answer.
constexpr size_t kMaxRaw = 1 << 20;
constexpr size_t kMaxControlData = 4096;
// A model report may hold at most this many bytes, and at most 32 configurations and 32 distinct
// interface numbers per configuration are accepted.
constexpr size_t kMaxReport = 1024;
constexpr size_t kMaxConfigs = 32;
constexpr size_t kMaxInterfaces = 32;
// 126 UTF-16 units give a string descriptor bLength of 2 + 2*126 = 254; 127 units would need 256,
// which does not fit the length byte.
constexpr size_t kMaxStringUnits = 126;

// Newlines are not blank because run has already split the text into lines.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Splits on runs of blanks and never yields empty words; a blank line gives an empty vector.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isBlank(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !isBlank(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Returns -1 for anything that is not a hex digit, which callers treat as malformed.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decimal, or hexadecimal with 0x; no sign, no octal. False when malformed or above max.
bool parseNumber(std::string_view s, uint64_t max, uint64_t& out) {
  uint64_t v = 0;
  int base = 10;
  // The prefix counts only when digits follow it, so "0x" alone is read as decimal and fails on
  // the 'x'.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  // More than 16 digits are refused outright. Checking v against max after every digit keeps v
  // bounded before the next multiply; for example "0x1ff" with max 255 fails at 0x1ff = 511.
  if (s.empty() || s.size() > 16) return false;
  for (char c : s) {
    int d = hexDigit(c);
    if (d < 0 || d >= base) return false;
    v = v * base + d;
    if (v > max) return false;
  }
  out = v;
  return true;
}

// Takes 1 to 4 hex digits without a 0x prefix, so "1234" gives 0x1234 and "12345" fails.
bool parseHexWord(std::string_view s, uint16_t& out) {
  if (s.empty() || s.size() > 4) return false;
  unsigned v = 0;
  for (char c : s) {
    int d = hexDigit(c);
    if (d < 0) return false;
    v = v * 16 + d;
  }
  out = static_cast<uint16_t>(v);
  return true;
}

// "M.mm" as binary-coded decimal (2.10 → 0x0210), or a plain number.
bool parseBcd(std::string_view s, uint16_t& out) {
  // Each decimal digit becomes one nibble: "2.10" builds 0x2, then 0x21, then 0x210. The major
  // part has 1 or 2 digits and the minor part exactly 2, so "10.00" gives 0x1000.
  size_t dot = s.find('.');
  if (dot == std::string_view::npos) {
    uint64_t v;
    if (!parseNumber(s, 0xffff, v)) return false;
    out = static_cast<uint16_t>(v);
    return true;
  }
  std::string_view major = s.substr(0, dot), minor = s.substr(dot + 1);
  if (major.empty() || major.size() > 2 || minor.size() != 2) return false;
  unsigned v = 0;
  for (char c : major) {
    if (c < '0' || c > '9') return false;
    v = v * 16 + (c - '0');
  }
  for (char c : minor) {
    if (c < '0' || c > '9') return false;
    v = v * 16 + (c - '0');
  }
  out = static_cast<uint16_t>(v);
  return true;
}

// Every token from index from on must be an even-length run of hex pairs, and all are
// concatenated. max bounds the total size of out including bytes already there, so repeated extra
// statements share one 0xffff cap. With no tokens it succeeds without appending anything.
bool parseHexBytes(const std::vector<std::string_view>& tokens, size_t from,
                   std::vector<uint8_t>& out, size_t max) {
  for (size_t t = from; t < tokens.size(); ++t) {
    std::string_view s = tokens[t];
    if (s.size() % 2) return false;
    for (size_t i = 0; i < s.size(); i += 2) {
      int hi = hexDigit(s[i]), lo = hexDigit(s[i + 1]);
      if (hi < 0 || lo < 0) return false;
      if (out.size() >= max) return false;
      out.push_back(static_cast<uint8_t>(hi * 16 + lo));
    }
  }
  return true;
}

// UTF-8 to a string descriptor (UTF-16LE); false for malformed text or more than 126 units.
bool textToDescriptor(std::string_view text, std::vector<uint8_t>& out) {
  // Decodes UTF-8 by hand: the lead byte gives the sequence length n and its payload bits, and
  // each continuation byte must match 10xxxxxx.
  std::vector<uint16_t> units;
  for (size_t i = 0; i < text.size();) {
    unsigned char c = text[i];
    uint32_t cp;
    size_t n;
    if (c < 0x80) {
      cp = c;
      n = 1;
    } else if ((c & 0xe0) == 0xc0) {
      cp = c & 0x1f;
      n = 2;
    } else if ((c & 0xf0) == 0xe0) {
      cp = c & 0x0f;
      n = 3;
    } else if ((c & 0xf8) == 0xf0) {
      cp = c & 0x07;
      n = 4;
    } else {
      return false;
    }
    if (i + n > text.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      unsigned char cc = text[i + k];
      if ((cc & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    // Refuses overlong forms, values above U+10FFFF and surrogates; for example C0 80 decodes to
    // 0, which is below kMin[2] = 0x80.
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    // Code points above the BMP become a surrogate pair: U+1F600 minus 0x10000 is 0xF600, which
    // gives 0xD83D and 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      units.push_back(static_cast<uint16_t>(0xd800 + (cp >> 10)));
      units.push_back(static_cast<uint16_t>(0xdc00 + (cp & 0x3ff)));
    } else {
      units.push_back(static_cast<uint16_t>(cp));
    }
    i += n;
  }
  // The limit counts UTF-16 units, so text made only of characters above the BMP can hold at most
  // 63 of them.
  if (units.size() > kMaxStringUnits) return false;
  out.clear();
  // The descriptor is bLength, type 3 (string), then each unit low byte first.
  out.push_back(static_cast<uint8_t>(2 + 2 * units.size()));
  out.push_back(3);
  for (uint16_t u : units) {
    out.push_back(u & 0xff);
    out.push_back(u >> 8);
  }
  return true;
}

// Strips one pair of surrounding quotes and leaves inner quotes alone, so quoting keeps leading or
// trailing blanks that trim would drop.
std::string_view textValue(std::string_view rest) {
  rest = trim(rest);
  if (rest.size() >= 2 && rest.front() == '"' && rest.back() == '"') {
    rest.remove_prefix(1);
    rest.remove_suffix(1);
  }
  return rest;
}

// The rest of the line after the first n words.
std::string_view afterWords(std::string_view line, size_t n) {
  // Unlike words, this keeps the inner spacing of the rest of the line, so names and strings may
  // contain blanks.
  size_t i = 0;
  for (size_t w = 0; w < n; ++w) {
    while (i < line.size() && isBlank(line[i])) ++i;
    while (i < line.size() && !isBlank(line[i])) ++i;
  }
  return line.substr(i);
}

// Accepts "fail ERRNO" for both keys. reenumerate and gone are allowed only for reset, and enotty
// and reset only for ioctl5520. An unknown errno name gives 0 from usbErrnoFromName and fails
// here.
bool parseBehaviour(const std::vector<std::string_view>& w, bool is5520, UsbBehaviour& out) {
  if (w.size() < 2) return false;
  std::string_view mode = w[1];
  if (mode == "fail") {
    if (w.size() != 3) return false;
    out.kind = UsbBehaviour::Fail;
    out.error = usbErrnoFromName(w[2]);
    return out.error > 0;
  }
  if (w.size() != 2) return false;
  if (mode == "ok") {
    out = {UsbBehaviour::Ok, 0};
  } else if (!is5520 && mode == "reenumerate") {
    out = {UsbBehaviour::Reenumerate, 0};
  } else if (!is5520 && mode == "gone") {
    out = {UsbBehaviour::Gone, 0};
  } else if (is5520 && mode == "enotty") {
    out = {UsbBehaviour::NotSupported, 0};
  } else if (is5520 && mode == "reset") {
    out = {UsbBehaviour::Reset, 0};
  } else {
    return false;
  }
  return true;
}

// Writes straight into the caller's description and error string. A statement handler records why
// it failed with bad, and run turns that into "line N: reason".
class Parser {
 public:
  Parser(UsbDeviceDesc& d, std::string& e) : desc_(d), error_(e) {}

  int run(std::string_view text) {
    // Starts from an empty description so earlier contents never leak in. After a failure the
    // caller's description holds whatever was parsed up to the bad line.
    desc_ = UsbDeviceDesc{};
    int lineNo = 0;
    while (!text.empty()) {
      size_t nl = text.find('\n');
      std::string_view line = text.substr(0, nl);
      // A final line without a newline is still parsed.
      text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
      ++lineNo;
      line = trim(line);
      if (line.empty() || line.front() == '#') continue;
      if (!statement(line)) return fail(lineNo);
    }
    // A problem found by finish is reported with the number of the last line read.
    if (!finish()) return fail(lineNo);
    return 0;
  }

 private:
  int fail(int lineNo) {
    error_ = "line " + std::to_string(lineNo) + ": " + reason_;
    return -EINVAL;
  }
  // Returns false so handlers can write return bad(...) in one step.
  bool bad(std::string why) {
    reason_ = std::move(why);
    return false;
  }

  // Sets a generic "bad WHAT" reason. Callers that then call bad themselves, such as config,
  // interface and bus, replace it with their own message.
  bool num(std::string_view s, uint64_t max, uint64_t& v, const char* what) {
    if (!parseNumber(s, max, v)) return bad(std::string("bad ") + what + " \"" + std::string(s) + "\"");
    return true;
  }

  // Index 0 is refused and duplicates are rejected. Both the descriptor bytes and the original
  // text are kept under the index.
  bool setString(uint8_t index, std::string_view text) {
    if (index == 0) return bad("string index 0 is the language list");
    if (desc_.strings.count(index)) return bad("string " + std::to_string(index) + " given twice");
    std::vector<uint8_t> d;
    if (!textToDescriptor(text, d)) return bad("string is not UTF-8 or longer than 126 characters");
    desc_.strings[index] = std::move(d);
    desc_.texts[index] = std::string(text);
    return true;
  }

  // Returns the last alternate setting of the last configuration. It is null right after a new
  // config line, even when earlier configurations have interfaces.
  UsbAltSettingDesc* currentAlt() {
    if (desc_.configs.empty() || desc_.configs.back().alts.empty()) return nullptr;
    return &desc_.configs.back().alts.back();
  }

  bool statement(std::string_view line) {
    std::vector<std::string_view> w = words(line);
    std::string_view key = w[0];
    uint64_t v = 0;
    bool inConfig = !desc_.configs.empty();

    if (key == "config") return configStatement(w);
    if (key == "interface") return interfaceStatement(w);
    if (key == "endpoint") return endpointStatement(w);
    if (key == "name") {
      std::string_view text = textValue(afterWords(line, 1));
      if (!inConfig) return bad("name outside a configuration");
      // Names are only recorded here and get their index in finish, so that they avoid indexes
      // claimed by string lines further down. When an interface is open the name belongs to its
      // current alternate setting (forInterface 1); otherwise it belongs to the configuration.
      // Positions are stored as indexes because the vectors can still grow.
      pendingNames_.push_back({currentAlt() ? 1 : 0, desc_.configs.size() - 1,
                               currentAlt() ? desc_.configs.back().alts.size() - 1 : 0,
                               std::string(text)});
      return true;
    }
    if (key == "extra" || key == "report") {
      UsbAltSettingDesc* alt = currentAlt();
      if (!alt) return bad(std::string(key) + " outside an interface");
      if (key == "extra") {
        if (!parseHexBytes(w, 1, alt->extra, 0xffff)) return bad("bad extra bytes");
        return true;
      }
      std::vector<uint8_t> report;
      if (!parseHexBytes(w, 1, report, kMaxReport)) return bad("bad report bytes");
      alt->reports.push_back(std::move(report));
      return true;
    }
    if (key == "id") {
      // Takes exactly one word of 1 to 4 hex digits on each side of the colon, with no 0x prefix.
      size_t colon = w.size() == 2 ? w[1].find(':') : std::string_view::npos;
      if (colon == std::string_view::npos || !parseHexWord(w[1].substr(0, colon), desc_.vendor) ||
          !parseHexWord(w[1].substr(colon + 1), desc_.product))
        return bad("id wants VVVV:PPPP");
      haveId_ = true;
      return true;
    }
    if (key == "usb" || key == "bcddevice") {
      if (w.size() != 2 || !parseBcd(w[1], key == "usb" ? desc_.bcdUsb : desc_.bcdDevice))
        return bad(std::string(key) + " wants M.mm");
      return true;
    }
    if (key == "class") {
      uint64_t c, s, p;
      if (w.size() != 4) return bad("class wants CLASS SUBCLASS PROTOCOL");
      if (!num(w[1], 255, c, "class") || !num(w[2], 255, s, "subclass") ||
          !num(w[3], 255, p, "protocol"))
        return false;
      desc_.cls = c;
      desc_.subClass = s;
      desc_.protocol = p;
      return true;
    }
    if (key == "maxpacket0") {
      if (w.size() != 2 || !num(w[1], 255, v, "maxpacket0")) return false;
      desc_.maxPacket0 = v;
      haveMaxPacket0_ = true;
      return true;
    }
    if (key == "speed") {
      // Only these exact spellings are accepted, and they are stored as written. The last three
      // make usbSuperSpeed true.
      static constexpr std::string_view kSpeeds[] = {"1.5", "12", "480", "5000", "10000", "20000"};
      if (w.size() != 2) return bad("speed wants one value");
      for (std::string_view s : kSpeeds)
        if (w[1] == s) {
          desc_.speed = std::string(s);
          return true;
        }
      return bad("unknown speed \"" + std::string(w[1]) + "\"");
    }
    if (key == "bus") {
      if (w.size() != 2 || !num(w[1], 255, v, "bus") || v == 0) return bad("bus wants 1..255");
      desc_.bus = static_cast<int>(v);
      return true;
    }
    if (key == "devpath") {
      if (w.size() != 2) return bad("devpath wants one value");
      std::string_view p = w[1];
      // A devpath has 1 to 7 dot-separated parts, each a decimal from 1 to 255 without a leading
      // zero. "1.4.2" passes with depth 3, while "1.04" and "1.0" fail.
      size_t depth = 0;
      while (true) {
        size_t dot = p.find('.');
        std::string_view part = p.substr(0, dot);
        if (part.size() > 1 && part[0] == '0') return bad("bad devpath");
        if (!parseNumber(part, 255, v) || v == 0 || part.find('x') != std::string_view::npos)
          return bad("bad devpath");
        if (++depth > 7) return bad("devpath deeper than 7 tiers");
        if (dot == std::string_view::npos) break;
        p.remove_prefix(dot + 1);
      }
      desc_.devpath = std::string(w[1]);
      return true;
    }
    if (key == "ports") {
      if (w.size() != 2 || !num(w[1], 255, v, "ports")) return false;
      desc_.ports = static_cast<int>(v);
      return true;
    }
    // A repeated lang line replaces the earlier list. "lang none" leaves the list empty and stops
    // finish from adding 0x0409. At most 126 ids fit the language descriptor's length byte.
    if (key == "lang") {
      desc_.languages.clear();
      if (w.size() == 2 && w[1] == "none") {
        haveLang_ = true;
        return true;
      }
      if (w.size() < 2 || w.size() > 1 + kMaxStringUnits) return bad("lang wants language ids");
      for (size_t i = 1; i < w.size(); ++i) {
        if (!num(w[i], 0xffff, v, "language id")) return false;
        desc_.languages.push_back(static_cast<uint16_t>(v));
      }
      haveLang_ = true;
      return true;
    }
    if (key == "manufacturer" || key == "product" || key == "serial") {
      // These three use the fixed string indexes 1, 2 and 3, and a later "string 1" or a name
      // cannot take those indexes again.
      uint8_t index = key == "manufacturer" ? 1 : key == "product" ? 2 : 3;
      if (!setString(index, textValue(afterWords(line, 1)))) return false;
      (index == 1 ? desc_.iManufacturer : index == 2 ? desc_.iProduct : desc_.iSerial) = index;
      return true;
    }
    if (key == "string" || key == "stringraw") {
      // stringraw stores 1 to 255 hex bytes verbatim as the descriptor under that index, with no
      // text kept beside it.
      if (w.size() < 2 || !num(w[1], 255, v, "string index")) return false;
      if (key == "string") return setString(static_cast<uint8_t>(v), textValue(afterWords(line, 2)));
      if (v == 0) return bad("string index 0 is the language list");
      if (desc_.strings.count(v)) return bad("string " + std::to_string(v) + " given twice");
      std::vector<uint8_t> d;
      if (!parseHexBytes(w, 2, d, 255) || d.empty()) return bad("bad string bytes");
      desc_.strings[v] = std::move(d);
      return true;
    }
    if (key == "control") return controlStatement(w);
    if (key == "reset" || key == "ioctl5520") {
      bool is5520 = key == "ioctl5520";
      if (!parseBehaviour(w, is5520, is5520 ? desc_.request5520 : desc_.reset))
        return bad("bad " + std::string(key) + " mode");
      return true;
    }
    if (key == "activeconfig") {
      // activeconfig 0 is accepted here and skips the existence check in finish.
      if (w.size() != 2 || !num(w[1], 255, v, "configuration value")) return false;
      desc_.activeConfig = static_cast<int>(v);
      return true;
    }
    // raw lines accumulate up to kMaxRaw bytes and, once present, replace the whole built
    // descriptor stream.
    if (key == "raw") {
      desc_.hasRaw = true;
      if (!parseHexBytes(w, 1, desc_.raw, kMaxRaw)) return bad("bad raw bytes");
      return true;
    }
    return bad("unknown statement \"" + std::string(key) + "\"");
  }

  // The form is "control TYPE REQUEST VALUE INDEX ANSWER...". A "*" leaves wValue or wIndex at its
  // UsbControlAnswer default instead of parsing it. Answers are kept in the order given.
  bool controlStatement(const std::vector<std::string_view>& w) {
    UsbControlAnswer a;
    uint64_t v;
    if (w.size() < 6) return bad("control wants TYPE REQUEST VALUE INDEX ANSWER");
    if (!num(w[1], 255, v, "bmRequestType")) return false;
    a.requestType = v;
    if (!num(w[2], 255, v, "bRequest")) return false;
    a.request = v;
    for (int k = 0; k < 2; ++k) {
      int& field = k ? a.index : a.value;
      if (w[3 + k] == "*") continue;
      if (!num(w[3 + k], 0xffff, v, k ? "wIndex" : "wValue")) return false;
      field = static_cast<int>(v);
    }
    std::string_view kind = w[5];
    if (kind == "data") {
      a.kind = UsbControlAnswer::Data;
      if (!parseHexBytes(w, 6, a.data, kMaxControlData)) return bad("bad control data");
    } else if (w.size() != 6 && kind != "fail") {
      return bad("unexpected words after the answer");
    } else if (kind == "ok") {
      a.kind = UsbControlAnswer::Ok;
    } else if (kind == "stall") {
      a.kind = UsbControlAnswer::Stall;
    } else if (kind == "timeout") {
      a.kind = UsbControlAnswer::Timeout;
    } else if (kind == "fail") {
      a.kind = UsbControlAnswer::Fail;
      // "fail" without a name, or with more than one word after it, gives error 0 and is rejected.
      a.error = w.size() == 7 ? usbErrnoFromName(w[6]) : 0;
      if (a.error <= 0) return bad("fail wants an errno name");
    } else {
      return bad("unknown answer \"" + std::string(kind) + "\"");
    }
    desc_.answers.push_back(std::move(a));
    return true;
  }

  // The form is "config VALUE [attributes N] [maxpower MA]", with options in name-value pairs.
  // maxpower is capped at 2040 mA because 2040/8 = 255 fills bMaxPower at SuperSpeed.
  bool configStatement(const std::vector<std::string_view>& w) {
    UsbConfigDesc c;
    uint64_t v;
    if (w.size() < 2 || !num(w[1], 255, v, "configuration value")) return bad("config wants a value");
    c.value = v;
    for (size_t i = 2; i < w.size(); i += 2) {
      if (i + 1 >= w.size()) return bad("config option without value");
      if (w[i] == "attributes") {
        if (!num(w[i + 1], 255, v, "attributes")) return false;
        c.attributes = v;
      } else if (w[i] == "maxpower") {
        if (!num(w[i + 1], 2040, v, "maxpower")) return false;
        c.maxPowerMa = v;
      } else {
        return bad("unknown config option \"" + std::string(w[i]) + "\"");
      }
    }
    // A duplicate value is detected only after the options are parsed, so an option error is
    // reported first.
    for (const UsbConfigDesc& other : desc_.configs)
      if (other.value == c.value) return bad("configuration value given twice");
    if (desc_.configs.size() >= kMaxConfigs) return bad("more than 32 configurations");
    desc_.configs.push_back(std::move(c));
    return true;
  }

  // The form is "interface N [alt A] [class C S P] [model M]". Options may come in any order, and
  // a repeated option overwrites the earlier one.
  bool interfaceStatement(const std::vector<std::string_view>& w) {
    if (desc_.configs.empty()) return bad("interface outside a configuration");
    UsbAltSettingDesc a;
    uint64_t v;
    if (w.size() < 2 || !num(w[1], 255, v, "interface number")) return bad("interface wants a number");
    a.number = v;
    for (size_t i = 2; i < w.size();) {
      std::string_view opt = w[i];
      if (opt == "alt" && i + 1 < w.size()) {
        if (!num(w[i + 1], 255, v, "alternate setting")) return false;
        a.alternate = v;
        i += 2;
      } else if (opt == "class" && i + 3 < w.size()) {
        uint64_t c, s, p;
        if (!num(w[i + 1], 255, c, "class") || !num(w[i + 2], 255, s, "subclass") ||
            !num(w[i + 3], 255, p, "protocol"))
          return false;
        a.cls = c;
        a.subClass = s;
        a.protocol = p;
        i += 4;
      } else if (opt == "model" && i + 1 < w.size()) {
        static constexpr std::pair<std::string_view, UsbModel> kModels[] = {
            {"none", UsbModel::None},     {"loopback", UsbModel::Loopback},
            {"sourcesink", UsbModel::SourceSink}, {"reports", UsbModel::Reports},
            {"iso", UsbModel::Iso},       {"hub", UsbModel::Hub}};
        bool found = false;
        // The model names are distinct, so at most one entry matches even without a break.
        for (auto& [name, model] : kModels)
          if (w[i + 1] == name) {
            a.model = model;
            found = true;
          }
        if (!found) return bad("unknown model \"" + std::string(w[i + 1]) + "\"");
        i += 2;
      } else {
        return bad("bad interface option \"" + std::string(opt) + "\"");
      }
    }
    UsbConfigDesc& c = desc_.configs.back();
    // Counts distinct interface numbers including the new one; extra alternate settings of the
    // same number do not count toward 32.
    std::set<uint8_t> numbers{a.number};
    for (const UsbAltSettingDesc& other : c.alts) {
      if (other.number == a.number && other.alternate == a.alternate)
        return bad("interface and alternate setting given twice");
      numbers.insert(other.number);
    }
    if (numbers.size() > kMaxInterfaces) return bad("more than 32 interfaces");
    c.alts.push_back(std::move(a));
    return true;
  }

  bool endpointStatement(const std::vector<std::string_view>& w) {
    UsbAltSettingDesc* alt = currentAlt();
    if (!alt) return bad("endpoint outside an interface");
    UsbEndpointDesc e;
    uint64_t v;
    if (w.size() < 4) return bad("endpoint wants ADDRESS TYPE SIZE");
    if (!num(w[1], 255, v, "endpoint address")) return false;
    // Bits 0x70 must be clear and the endpoint number nonzero, while the direction bit 0x80 is
    // free. 0x81 passes; 0x00 and 0x90 fail.
    if ((v & 0x70) || (v & 0x0f) == 0) return bad("endpoint address must be 0x01..0x0f or 0x81..0x8f");
    e.address = v;
    if (w[2] == "bulk") {
      // bmAttributes holds the transfer type: 2 for bulk, 3 for interrupt and 1 for iso.
      e.attributes = 2;
    } else if (w[2] == "interrupt") {
      e.attributes = 3;
    } else if (w[2] == "iso") {
      e.attributes = 1;
    } else {
      return bad("endpoint type must be bulk, interrupt or iso");
    }
    if (!num(w[3], 0xffff, v, "wMaxPacketSize")) return false;
    e.maxPacket = v;
    // The interval defaults to 0 for bulk and 1 otherwise, unless "interval N" follows as words 4
    // and 5.
    e.interval = e.attributes == 2 ? 0 : 1;
    if (w.size() == 6 && w[4] == "interval") {
      if (!num(w[5], 255, v, "interval")) return false;
      e.interval = v;
    } else if (w.size() != 4) {
      return bad("bad endpoint options");
    }
    // The same address twice in one alternate setting is rejected, but the same number in the
    // other direction (0x01 and 0x81) is allowed.
    for (const UsbEndpointDesc& other : alt->endpoints)
      if (other.address == e.address) return bad("endpoint given twice in one alternate setting");
    alt->endpoints.push_back(e);
    return true;
  }

  bool finish() {
    if (!haveId_) return bad("no id");
    if (desc_.devpath.empty()) return bad("no devpath");
    if (desc_.configs.empty()) return bad("no configuration");
    // At SuperSpeed bMaxPacketSize0 is an exponent, so the default 9 means 2^9 = 512 bytes; an
    // explicit maxpacket0 line is kept as given.
    if (!haveMaxPacket0_ && usbSuperSpeed(desc_)) desc_.maxPacket0 = 9;
    // Names get the first free string indexes from 4 on.
    unsigned next = 4;
    for (const PendingName& n : pendingNames_) {
      while (next <= 255 && desc_.strings.count(next)) ++next;
      if (next > 255) return bad("no free string index");
      if (!setString(static_cast<uint8_t>(next), n.text)) return false;
      if (n.forInterface)
        desc_.configs[n.config].alts[n.alt].iInterface = static_cast<uint8_t>(next);
      else
        desc_.configs[n.config].iConfiguration = static_cast<uint8_t>(next);
    }
    // US English is the default language only when some string exists and no lang line was given.
    if (!haveLang_ && !desc_.strings.empty()) desc_.languages = {0x0409};
    for (const UsbConfigDesc& c : desc_.configs) {
      std::set<uint8_t> withAlt0, all;
      for (const UsbAltSettingDesc& a : c.alts) {
        all.insert(a.number);
        if (a.alternate == 0) withAlt0.insert(a.number);
      }
      // Every interface number of a configuration must have an alternate setting 0; "interface 1
      // alt 1" alone fails here.
      if (withAlt0 != all) return bad("an interface of configuration " + std::to_string(c.value) +
                                      " has no alternate setting 0");
      // The configuration is built to measure it. The builder clamps only the wTotalLength field
      // and not the vector it returns, so an oversize configuration is still caught here.
      if (usbConfigDescriptors(desc_, &c - desc_.configs.data()).size() > 0xffff)
        return bad("configuration longer than 65535 bytes");
    }
    if (desc_.activeConfig > 0) {
      bool found = false;
      for (const UsbConfigDesc& c : desc_.configs) found |= c.value == desc_.activeConfig;
      if (!found) return bad("activeconfig names no configuration");
    }
    return true;
  }

  // config and alt are vector indexes resolved in finish, and forInterface selects iInterface (1)
  // or iConfiguration (0).
  struct PendingName {
    int forInterface;
    size_t config, alt;
    std::string text;
  };

  UsbDeviceDesc& desc_;
  std::string& error_;
  std::string reason_;
  std::vector<PendingName> pendingNames_;
  // These flags record statements whose absence finish reports or replaces with a default.
  bool haveId_ = false, haveLang_ = false, haveMaxPacket0_ = false;
};

// Writes a 16-bit value low byte first, as USB descriptors require.
void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(v & 0xff);
  out.push_back(v >> 8);
}

}  // namespace

// Returns 0, or -EINVAL with error set to "line N: reason".
int parseUsbDescription(std::string_view text, UsbDeviceDesc& out, std::string& error) {
  return Parser(out, error).run(text);
}

bool usbSuperSpeed(const UsbDeviceDesc& desc) {
  return desc.speed == "5000" || desc.speed == "10000" || desc.speed == "20000";
}

// Builds the 18-byte device descriptor (type 1) in standard field order; bNumConfigurations is the
// number of configurations parsed, at most 32.
std::vector<uint8_t> usbDeviceDescriptor(const UsbDeviceDesc& d) {
  std::vector<uint8_t> out{18, 1};
  put16(out, d.bcdUsb);
  out.insert(out.end(), {d.cls, d.subClass, d.protocol, d.maxPacket0});
  put16(out, d.vendor);
  put16(out, d.product);
  put16(out, d.bcdDevice);
  out.insert(out.end(), {d.iManufacturer, d.iProduct, d.iSerial,
                         static_cast<uint8_t>(d.configs.size())});
  return out;
}

// Returns an empty vector for an index past the last configuration.
std::vector<uint8_t> usbConfigDescriptors(const UsbDeviceDesc& d, size_t i) {
  if (i >= d.configs.size()) return {};
  const UsbConfigDesc& c = d.configs[i];
  bool super = usbSuperSpeed(d);
  std::set<uint8_t> interfaces;
  for (const UsbAltSettingDesc& a : c.alts) interfaces.insert(a.number);
  // bMaxPower counts 2 mA units, 8 mA units at SuperSpeed.
  unsigned power = super ? (c.maxPowerMa + 7) / 8 : (c.maxPowerMa + 1) / 2;
  // Bytes 2 and 3 (wTotalLength) are zero until the end. bNumInterfaces counts distinct interface
  // numbers, not alternate settings. For power, 500 mA gives 250 below SuperSpeed and 900 mA gives
  // (900+7)/8 = 113 at SuperSpeed; values above 255 are clamped.
  std::vector<uint8_t> out{9, 2, 0, 0, static_cast<uint8_t>(interfaces.size()), c.value,
                           c.iConfiguration, c.attributes,
                           static_cast<uint8_t>(power > 255 ? 255 : power)};
  // Alternate settings follow in file order, each followed by its extra bytes and then its
  // endpoints.
  for (const UsbAltSettingDesc& a : c.alts) {
    out.insert(out.end(), {9, 4, a.number, a.alternate, static_cast<uint8_t>(a.endpoints.size()),
                           a.cls, a.subClass, a.protocol, a.iInterface});
    out.insert(out.end(), a.extra.begin(), a.extra.end());
    for (const UsbEndpointDesc& e : a.endpoints) {
      out.insert(out.end(), {7, 5, e.address, e.attributes});
      put16(out, e.maxPacket);
      out.push_back(e.interval);
      // At SuperSpeed each endpoint is followed by a 6-byte companion descriptor (type 0x30) with
      // all its fields zero.
      if (super) out.insert(out.end(), {6, 0x30, 0, 0, 0, 0});
    }
  }
  // Only the wTotalLength field is clamped at 0xffff; the returned vector keeps its full length.
  size_t total = out.size() > 0xffff ? 0xffff : out.size();
  out[2] = total & 0xff;
  out[3] = total >> 8;
  return out;
}

// A raw description replaces the whole stream, so no descriptor is built from the other
// statements.
std::vector<uint8_t> usbDescriptorStream(const UsbDeviceDesc& d) {
  if (d.hasRaw) return d.raw;
  std::vector<uint8_t> out = usbDeviceDescriptor(d);
  for (size_t i = 0; i < d.configs.size(); ++i) {
    std::vector<uint8_t> c = usbConfigDescriptors(d, i);
    out.insert(out.end(), c.begin(), c.end());
  }
  return out;
}

// Returns an empty vector when there are no languages; otherwise bLength, type 3, then each id low
// byte first.
std::vector<uint8_t> usbLanguageDescriptor(const UsbDeviceDesc& d) {
  if (d.languages.empty()) return {};
  std::vector<uint8_t> out{static_cast<uint8_t>(2 + 2 * d.languages.size()), 3};
  for (uint16_t id : d.languages) put16(out, id);
  return out;
}

// Matches a glibc errno name such as "EPIPE" against strerrorname_np for every value from 1 to
// 4095, then falls back to a number from 1 to 4095 in parseNumber form. Anything else gives 0.
int usbErrnoFromName(std::string_view name) {
  for (int e = 1; e < 4096; ++e) {
    const char* known = strerrorname_np(e);
    if (known && name == known) return e;
  }
  uint64_t v;
  if (parseNumber(name, 4095, v) && v > 0) return static_cast<int>(v);
  return 0;
}

// The reverse of usbErrnoFromName: a value with no known name comes out as decimal text.
std::string usbErrnoName(int error) {
  const char* name = strerrorname_np(error);
  return name ? name : std::to_string(error);
}

}  // namespace platform
