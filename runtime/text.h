// Small text routines and the translation of user-visible texts.
//
// Translations come from the compiled gettext catalogues (.mo) under /romfs/locale, read
// directly: no locale of the C library, no environment. Each language's catalogue is loaded
// once on first use (under one mutex) and kept for the whole process; lookups read the loaded,
// never changed data without a lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Compares byte by byte with a-z equal to A-Z (every byte above 'Z' is lowered by 32); returns
// the difference of the first differing pair, 0 when a ends (a prefix of b compares equal).
int asciiCaseCompare(const char* a, const char* b);
// The value of a hexadecimal digit (either case), -1 for any other character.
int hexValue(char c);
// Decodes a hexadecimal text of even length (digits of either case) into out, replacing its
// contents. False for an odd length or any other character; out then holds the bytes decoded so
// far, which a caller decoding a secret wipes.
bool decodeHex(std::string_view text, std::vector<uint8_t>* out);
// The text with &, <, >, " and ' written as HTML character references: safe in element content
// and in quoted attribute values.
std::string htmlEscape(std::string_view text);
// The text with every byte other than A-Z a-z 0-9 and -._~/ written as %XX: safe as the path or
// query of a link (a '/' stays a separator).
std::string urlEncodePath(std::string_view text);
// The running time of ticks (1/100 s) as "%3d/%02d/%02d": days, hours (0..23) and minutes
// (0..59), by integer division; the length written into buffer (cut to size - 1).
int formatUptime(int64_t ticks, char* buffer, size_t size);
// Skips the first word and the blanks and tabs after it; cuts a trailing CR or LF of the rest in
// place and returns the rest.
char* skipFirstWord(char* text);
// The translation of text into the device's language (setCatalogueLanguage); text itself when
// there is none. The result lives for the whole process.
const char* getmuText(const char* text);
// Makes the language with the code (two letters a-z, such as "de") the one of getmuText; any
// other code makes getmuText return its texts untranslated.
void setCatalogueLanguage(const char* code);
// The translation of text into the language with the code (two letters, such as "de"), read
// from that language's compiled catalogue under /romfs/locale; text itself when there is no
// catalogue or no translation. Needs no locale of the C library and no environment, so
// concurrent requests in different languages do not disturb each other. The result lives for
// the whole process.
const char* translateIn(const char* language, const char* text);

// One compiled gettext catalogue (the .mo format, either byte order) held in memory.
class MessageCatalogue {
 public:
  // Takes the file's bytes and checks the header, both tables and every string against their
  // size (each string must end in a NUL inside the bytes). Returns false, and holds nothing, for
  // bytes that are no such catalogue.
  bool load(std::string bytes);
  // The translation of text (the first form of a plural entry), or nullptr when the catalogue
  // has none or the translation is empty. Binary search over the originals, which the format
  // keeps sorted.
  const char* find(const char* text) const;
  // The number of entries (0 when nothing is loaded).
  uint32_t count() const { return count_; }

 private:
  // The 32-bit word at offset in the file's byte order (the caller checked the offset).
  uint32_t word(size_t offset) const;
  // The string of entry index in the table at tableOffset (checked by load).
  const char* entry(uint32_t tableOffset, uint32_t index) const;

  std::string bytes_;
  bool swapped_ = false;
  uint32_t count_ = 0;
  uint32_t originals_ = 0;
  uint32_t translations_ = 0;
};

// The file of the language's catalogue: /romfs/locale/<code>/LC_MESSAGES/kvd.mo when it exists,
// else the same file under the first directory of /romfs/locale whose name begins with
// "<code>_" (such as de_DE.UTF-8); "" when there is none. Paths under the path root.
std::string cataloguePath(const char* code);
