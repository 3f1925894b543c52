#include "usbsrv/usbids.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "platform/paths.h"

namespace {

// Lines are read in chunks of this size; the rest of a longer line is dropped.
constexpr int kLineSize = 128;
constexpr size_t kNameMax = 63;

// Reads one line (at most kLineSize - 1 bytes of it) into line; false at the end of the file.
bool readLine(FILE* f, char (&line)[kLineSize]) {
  if (!fgets(line, sizeof line, f)) return false;
  size_t n = strlen(line);
  if (n > 0 && line[n - 1] != '\n') {
    int c;
    while ((c = fgetc(f)) != EOF && c != '\n') {
    }
  }
  return true;
}

// The id of "XXXX  " at text (four hexadecimal digits and two spaces), or -1.
int idAt(const char* text) {
  int id = 0;
  for (int i = 0; i < 4; ++i) {
    if (!isxdigit(static_cast<unsigned char>(text[i]))) return -1;
    id = id * 16 + (isdigit(static_cast<unsigned char>(text[i])) ? text[i] - '0'
                                                                 : (tolower(text[i]) - 'a' + 10));
  }
  return text[4] == ' ' && text[5] == ' ' ? id : -1;
}

// Copies the name at text up to the line end, at most 63 characters and size - 1.
void copyName(const char* text, char* out, size_t size) {
  if (!out || size == 0) return;
  size_t n = strcspn(text, "\r\n");
  if (n > kNameMax) n = kNameMax;
  if (n > size - 1) n = size - 1;
  memcpy(out, text, n);
  out[n] = '\0';
}

}  // namespace

int lookupUsbIds(const char* path, int vendor, int product, char* manufacturer,
                 size_t manufacturerSize, char* productName, size_t productSize) {
  FILE* f = fopen(platform::kvdPath(path).c_str(), "re");
  if (!f) return 0;
  bool wantManufacturer = manufacturer && manufacturerSize > 0 && manufacturer[0] == '\0';
  bool wantProduct = productName && productSize > 0 && productName[0] == '\0';
  bool inVendor = false;
  char line[kLineSize];
  while (readLine(f, line)) {
    if (line[0] != '\t' && line[0] != '\0') {
      if (inVendor) break;  // the next vendor (or comment, class list) ends the vendor's block
      if (idAt(line) != vendor) continue;
      inVendor = true;
      if (wantManufacturer) copyName(line + 6, manufacturer, manufacturerSize);
      if (!wantProduct) break;
    } else if (inVendor && line[0] == '\t' && idAt(line + 1) == product) {
      copyName(line + 7, productName, productSize);
      break;
    }
  }
  fclose(f);
  return inVendor ? 1 : 0;
}
