#include "runtime/text.h"

#include <libintl.h>

#include <cstring>
#include <mutex>

#include "platform/paths.h"

namespace {
std::mutex translationLock;
}

int asciiCaseCompare(const char* a, const char* b) {
  const auto* x = reinterpret_cast<const unsigned char*>(a);
  const auto* y = reinterpret_cast<const unsigned char*>(b);
  for (; *x; ++x, ++y) {
    const int cx = *x > 'Z' ? *x - 32 : *x;
    const int cy = *y > 'Z' ? *y - 32 : *y;
    if (cx != cy) return cx - cy;
  }
  return 0;
}

char* skipFirstWord(char* text) {
  char* p = text;
  while (*p && *p != ' ' && *p != '\t') ++p;
  while (*p == ' ' || *p == '\t') ++p;
  size_t length = strlen(p);
  while (length > 0 && (p[length - 1] == '\n' || p[length - 1] == '\r')) p[--length] = '\0';
  return p;
}

void initMessageCatalogue() {
  std::lock_guard lock(translationLock);
  bindtextdomain("kvd", platform::kvdPath("/romfs/locale").c_str());
  bind_textdomain_codeset("kvd", "UTF-8");
  textdomain("kvd");
}

const char* getmuText(const char* text) {
  std::lock_guard lock(translationLock);
  return gettext(text);
}

const char* translateIn(const char* /*language*/, const char* text) { return text; }
