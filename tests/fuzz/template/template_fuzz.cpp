// Expands template bytes into an exact-size heap buffer whose room comes from the input, with
// 2000-byte texts (full of characters that are escaped) behind variables, parameters and
// certificate attributes, and an include file that includes itself.
//
// Input: byte 0 gives the room (64 + 16 * byte), byte 1 bit 0 the script-mode start, then the
// template bytes.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "params/param.h"
#include "params/product.h"
#include "params/table.h"
#include "web/engine.h"
#include "web/httpconn.h"
#include "web/seams.h"

namespace {

// The one connection every input expands against, built once in LLVMFuzzerInitialize; it carries
// the language and the variables the templates name.
HttpConn* gConnection = nullptr;

// Repeats a 16-character pattern of characters that escaping or template syntax treats specially,
// then cuts the result to exactly 2000 characters.
std::string longText() {
  std::string text;
  while (text.size() < 2000) text += "<&\"'>a{}|ML(\"x\")";
  text.resize(2000);
  return text;
}

// Installed as the certificate attribute source: copies at most size - 1 characters of the long
// text and ends them with a NUL, so a 40-byte buffer gets 39 characters and its terminator.
int longCertificate(int, const char*, char* buffer, int size) {
  static const std::string text = longText();
  const int length = std::min(size - 1, static_cast<int>(text.size()));
  memcpy(buffer, text.data(), static_cast<size_t>(length));
  buffer[length] = '\0';
  return length;
}

// Aborts rather than returning, because every later input depends on these fixture files.
void writeFile(const std::string& path, const std::string& content) {
  FILE* file = fopen(path.c_str(), "w");
  if (!file) abort();
  fwrite(content.data(), 1, content.size(), file);
  fclose(file);
}

}  // namespace

// The order matters: the root must be set and the model fixture copied before the product identity
// is loaded and the parameter table built, and the table must exist before the runtime environment
// and parameter values are set.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char pattern[] = "/tmp/kvd-template-fuzz-XXXXXX";
  const char* root = mkdtemp(pattern);
  if (!root) abort();
  setenv("KVD_ROOT", root, 1);
  namespace fs = std::filesystem;
  fs::copy(std::string(KVD_SOURCE_DIR) + "/tests/fixtures/models/dyr-6004", root,
           fs::copy_options::recursive);
  fs::create_directories(std::string(root) + "/romfs/templates/sub");
  // An include file that names itself, so that expanding it leads back into itself.
  writeFile(std::string(root) + "/romfs/templates/inc.html", "<{Long}{./inc.html}>");
  writeFile(std::string(root) + "/romfs/templates/sub/r.html", "{[UTAB]{_Long}{~?{.}|}}");
  loadProductIdentity();
  paramTable().build();
  setRuntimeEnv(paramTable());
  const std::string text = longText();
  // A model without one of these names is skipped, since findAny gives null for it.
  for (const char* name : {"sys_contact", "sys_name", "usb_manu_1", "usb_prod_2"})
    if (Param* param = paramTable().findAny(name)) param->set(text.c_str(), -1);
  setCertVarSource(longCertificate);
  gConnection = new HttpConn(nullptr, false);
  snprintf(gConnection->language, sizeof gConnection->language, "de");
  gConnection->setVar("Long", text.c_str());
  gConnection->setVar("Long0", text.c_str());
  gConnection->setVar("Long1", text.c_str());
  gConnection->setVar("UTAB#", "3");
  // BIG# holds the largest 32-bit int, 2147483647.
  gConnection->setVar("BIG#", "2147483647");
  gConnection->setVar("x", "ABC");
  gConnection->refreshTarget = "/start.html";
  gConnection->refreshDelay = -3;
  return 0;
}

// For example, byte 0 of 0x10 gives room 64 + 16 * 16 = 320; the buffer has kTemplateSlack more
// bytes behind the end pointer it is given.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const int room = 64 + 16 * data[0];
  const bool script = data[1] & 1;
  // The template text starts after the two control bytes.
  FILE* stream = fmemopen(const_cast<uint8_t*>(data + 2), size - 2, "r");
  if (!stream) return 0;
  auto buffer = std::make_unique<char[]>(static_cast<size_t>(room) + kTemplateSlack);
  TemplateReader reader{stream, gConnection, 0};
  const int written = expandTemplate(reader, buffer.get(), buffer.get() + room,
                                     kNoIndex | (script ? kScriptModeFlag : 0), 255);
  fclose(stream);
  // A negative count, or one beyond the end of the slack, aborts.
  if (written < 0 || written > room + kTemplateSlack) abort();
  return 0;
}
