/*
 * Implements the small text helpers and the translation of texts through compiled gettext
 * catalogues. translateIn and getmuText map a two-letter code to one of 676 slots. catalogueOf
 * loads that slot's file once, through cataloguePath and MessageCatalogue::load, using a
 * double-checked lock on loadLock, and publishes the pointer with a release store. Later lookups
 * run MessageCatalogue::find on data that no longer changes and take no lock. setCatalogueLanguage
 * only changes which slot getmuText reads. The hex, comparison, uptime and escaping helpers share
 * no state.
 */
#include "runtime/text.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <vector>

#include "platform/paths.h"

namespace {

// The catalogue magic as read in the file's own byte order, and as read in the other order; a
// match with the second makes word() swap every later word.
constexpr uint32_t kMoMagic = 0x950412de;
constexpr uint32_t kMoMagicSwapped = 0xde120495;
// Seven 32-bit header words; load reads the first five: magic, revision, count and the two table
// offsets.
constexpr size_t kMoHeaderSize = 28;
// Catalogues larger than this are not read (the appliance's are a few hundred KiB).
constexpr size_t kMoMaxSize = 16 << 20;

// One slot per two-letter code a-z: null until the language was first asked for, then its
// catalogue (an empty one when it has none).
constexpr int kCodes = 26 * 26;
// Each pointer goes from null to a catalogue once and is never reset or freed, so a returned
// translation stays valid for the whole process.
std::atomic<const MessageCatalogue*> catalogues[kCodes];
std::mutex loadLock;

// The device's language for getmuText: its slot, -1 for none.
std::atomic<int> deviceLanguage{-1};

// The slot of a two-letter code a-z, else -1.
int codeSlot(const char* code) {
  if (!code || code[0] < 'a' || code[0] > 'z' || code[1] < 'a' || code[1] > 'z' || code[2])
    return -1;
  // Only exactly two lowercase letters qualify, because code[2] must be the NUL: "de" gives slot 3
  // * 26 + 4 = 82, while "deu" and "DE" give -1.
  return (code[0] - 'a') * 26 + (code[1] - 'a');
}

bool isFile(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// The catalogue of the slot, loaded on first use and kept.
const MessageCatalogue& catalogueOf(int slot) {
  // Fast path without the mutex; this acquire load pairs with the release store below, so a
  // non-null pointer comes with the catalogue's finished contents.
  if (const MessageCatalogue* loaded = catalogues[slot].load(std::memory_order_acquire))
    return *loaded;
  std::lock_guard lock(loadLock);
  // Checked again under the lock, because another thread may have loaded the slot between the
  // first load and the lock.
  if (const MessageCatalogue* loaded = catalogues[slot].load(std::memory_order_acquire))
    return *loaded;
  auto* catalogue = new MessageCatalogue;  // kept for the whole process
  // Rebuilds the code from the slot: slot 82 gives 'a' + 3 and 'a' + 4, which is "de".
  const char code[3] = {static_cast<char>('a' + slot / 26), static_cast<char>('a' + slot % 26),
                        '\0'};
  const std::string path = cataloguePath(code);
  // Without a file the empty catalogue is still stored, so a language that has no catalogue is
  // searched for only once, and find then returns nullptr for every text.
  if (!path.empty()) {
    std::ifstream file(path, std::ios::binary);
    std::string bytes;
    char piece[65536];
    // Reads in 64 KiB pieces until end of file or until the size passes kMoMaxSize, so an
    // oversized file is read at most one piece past the limit before it is rejected.
    while (file && bytes.size() <= kMoMaxSize) {
      file.read(piece, sizeof piece);
      bytes.append(piece, static_cast<size_t>(file.gcount()));
    }
    // The catalogue stays empty on either failure (load resets itself) and is stored below all the
    // same.
    if (bytes.size() > kMoMaxSize || !catalogue->load(std::move(bytes)))
      fprintf(stderr, "translation: %s is no usable message catalogue\n", path.c_str());
  }
  catalogues[slot].store(catalogue, std::memory_order_release);
  return *catalogue;
}

// The translation of text in the slot's language, text itself without one.
const char* translateInSlot(int slot, const char* text) {
  // A negative slot, a null text or an empty text is returned unchanged, without loading any
  // catalogue.
  if (slot < 0 || !text || !*text) return text;
  const char* translation = catalogueOf(slot).find(text);
  return translation ? translation : text;
}

}  // namespace

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool decodeHex(std::string_view text, std::vector<uint8_t>* out) {
  // An odd length fails before out is touched. Otherwise out is resized up front, so for "0aZZ" it
  // ends with size 2, out[0] = 0x0A, and out[1] holding its old value or zero.
  if (text.size() % 2 != 0) return false;
  out->resize(text.size() / 2);
  for (size_t i = 0; i < out->size(); ++i) {
    const int high = hexValue(text[2 * i]);
    const int low = hexValue(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    (*out)[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return true;
}

int asciiCaseCompare(const char* a, const char* b) {
  const auto* x = reinterpret_cast<const unsigned char*>(a);
  const auto* y = reinterpret_cast<const unsigned char*>(b);
  // The loop runs only while a has bytes. When b is shorter, its NUL meets a non-zero byte of a
  // and returns, so b is never read past its end. For "abc" against "ABD", 'c' becomes 67 against
  // 68, giving -1.
  for (; *x; ++x, ++y) {
    const int cx = *x > 'Z' ? *x - 32 : *x;
    const int cy = *y > 'Z' ? *y - 32 : *y;
    if (cx != cy) return cx - cy;
  }
  return 0;
}

int formatUptime(int64_t ticks, char* buffer, size_t size) {
  // 6000 ticks of 1/100 s make a minute. 1,000,000 ticks give 166 minutes, which is 0 days, 2
  // hours and 46 minutes, written as "  0/02/46".
  const int64_t minutes = ticks / 6000;
  const int length = snprintf(buffer, size, "%3d/%02d/%02d", static_cast<int>(minutes / 1440),
                              static_cast<int>(minutes / 60 % 24), static_cast<int>(minutes % 60));
  // snprintf returns the length it wanted to write, so the result is capped at size - 1. A zero
  // size writes nothing and returns 0.
  if (length < 0 || size == 0) return 0;
  return std::min(length, static_cast<int>(size) - 1);
}

char* skipFirstWord(char* text) {
  char* p = text;
  while (*p && *p != ' ' && *p != '\t') ++p;
  while (*p == ' ' || *p == '\t') ++p;
  // Trailing CR and LF characters, in any mix, are cut by writing NULs into the caller's buffer.
  size_t length = strlen(p);
  while (length > 0 && (p[length - 1] == '\n' || p[length - 1] == '\r')) p[--length] = '\0';
  return p;
}

uint32_t MessageCatalogue::word(size_t offset) const {
  uint32_t value;
  // memcpy, because an offset inside the string's storage need not be aligned to 4 bytes.
  memcpy(&value, bytes_.data() + offset, sizeof value);
  return swapped_ ? __builtin_bswap32(value) : value;
}

const char* MessageCatalogue::entry(uint32_t tableOffset, uint32_t index) const {
  // Each table entry is an 8-byte {length, offset} pair; the offset word at +4 points to the
  // string in bytes_.
  return bytes_.data() + word(tableOffset + size_t{index} * 8 + 4);
}

bool MessageCatalogue::load(std::string bytes) {
  *this = MessageCatalogue{};
  if (bytes.size() < kMoHeaderSize) return false;
  bytes_ = std::move(bytes);
  const uint32_t magic = word(0);
  if (magic != kMoMagic && magic != kMoMagicSwapped) {
    *this = MessageCatalogue{};
    return false;
  }
  swapped_ = magic == kMoMagicSwapped;
  const uint32_t revision = word(4);
  const uint32_t count = word(8);
  const uint32_t originals = word(12);
  const uint32_t translations = word(16);
  // The size is 64-bit, so sums such as originals + count * 8 cannot wrap in 32 bits.
  const uint64_t size = bytes_.size();
  // Major revisions 0 and 1 share this layout; each table holds count {length, offset} pairs.
  bool valid = (revision >> 16) <= 1 && uint64_t{originals} + uint64_t{count} * 8 <= size &&
               uint64_t{translations} + uint64_t{count} * 8 <= size &&
               originals % 4 == 0 && translations % 4 == 0;
  for (uint32_t i = 0; valid && i < count; ++i) {
    for (const uint32_t table : {originals, translations}) {
      const uint64_t length = word(table + size_t{i} * 8);
      const uint64_t offset = word(table + size_t{i} * 8 + 4);
      // Each string needs its NUL at offset + length inside the bytes: for length 5 at offset 100,
      // byte 105 must exist and be 0. This check lets entry() and find() use the strings
      // unchecked.
      if (offset + length >= size || bytes_[offset + length] != '\0') valid = false;
    }
  }
  if (!valid) {
    *this = MessageCatalogue{};
    return false;
  }
  count_ = count;
  originals_ = originals;
  translations_ = translations;
  return true;
}

const char* MessageCatalogue::find(const char* text) const {
  uint32_t low = 0, high = count_;
  while (low < high) {
    const uint32_t middle = low + (high - low) / 2;
    // The search relies on the originals being sorted in strcmp order.
    const int order = strcmp(text, entry(originals_, middle));
    if (order == 0) {
      const char* translation = entry(translations_, middle);
      // An empty translation counts as none, so translateInSlot falls back to the original text.
      return *translation ? translation : nullptr;
    }
    if (order < 0)
      high = middle;
    else
      low = middle + 1;
  }
  return nullptr;
}

std::string cataloguePath(const char* code) {
  const std::string locale = platform::kvdPath("/romfs/locale");
  const std::string file = "/LC_MESSAGES/kvd.mo";
  // The plain two-letter directory wins over any directory named by a locale.
  if (std::string direct = locale + "/" + code + file; isFile(direct)) return direct;
  // Directories named by their locale (de_DE.UTF-8): the first in name order.
  std::vector<std::string> names;
  if (DIR* dir = opendir(locale.c_str())) {
    const std::string prefix = std::string(code) + "_";
    // readdir order is unspecified, hence the sort below: "de_AT.UTF-8" is tried before
    // "de_DE.UTF-8".
    while (const dirent* item = readdir(dir))
      if (strncmp(item->d_name, prefix.c_str(), prefix.size()) == 0) names.push_back(item->d_name);
    closedir(dir);
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names)
    if (std::string path = locale + "/" + name + file; isFile(path)) return path;
  // An empty path makes catalogueOf store an empty catalogue without opening anything.
  return "";
}

const char* translateIn(const char* language, const char* text) {
  return translateInSlot(codeSlot(language), text);
}

// Only the slot is stored; the catalogue itself loads on the first lookup in that language.
void setCatalogueLanguage(const char* code) { deviceLanguage.store(codeSlot(code)); }

const char* getmuText(const char* text) { return translateInSlot(deviceLanguage.load(), text); }

std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Works byte by byte. The bytes of a multibyte UTF-8 sequence are all 0x80 or above, so they
  // pass through unchanged.
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string urlEncodePath(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // isalnum is given the unsigned byte. In the C locale only ASCII letters and digits pass, so
    // "ä" (bytes C3 A4) becomes "%C3%A4".
    if (std::isalnum(byte) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out += c;
    } else {
      out += '%';
      // High nibble first: a space (0x20) becomes "%20".
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
  }
  return out;
}
