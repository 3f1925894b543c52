// Runs one SNMP SET of one parameter: the input picks the parameter (two bytes), the value type
// (one byte), whether the request ends in COMMIT or UNDO (one byte); the rest is the value.
// After UNDO the parameter holds its old value unmodified; after COMMIT a text holds no control
// character that could break params.dat. The table saves under a private root.
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "params/param.h"
#include "params/table.h"
#include "platform/paths.h"

namespace {

void check(bool ok, const char* what, const Param* p) {
  if (ok) return;
  fprintf(stderr, "%s: %s\n", what, p->name());
  abort();
}

std::string rawOf(const Param* p) {
  SnmpRaw raw;
  if (!p->getRaw(&raw)) return "<none>";
  check(raw.length <= sizeof raw.bytes, "raw length", p);
  return std::string(reinterpret_cast<const char*>(raw.bytes), raw.length);
}

// The exact stored value: texts unmasked, NULL apart from empty.
std::string storedOf(const Param* p) {
  if (p->type() != ParamType::String) return p->text();
  const auto* text = static_cast<const StringParam*>(p);
  return std::string(text->hasValue() ? "=" : "-") + text->value();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ParamTable* table = [] {
    static char root[] = "/tmp/kvd-snmp-set-fuzz-XXXXXX";
    if (!mkdtemp(root)) abort();
    setenv("KVD_ROOT", root, 1);
    platform::reloadEnvironment();
    std::string etc = std::string(root) + "/etc";
    mkdir(etc.c_str(), 0700);
    paramTable().build();
    return &paramTable();
  }();
  if (size < 4) return 0;
  static const int kTypes[] = {kAsnInteger, kAsnOctetString, kAsnIpAddress, kAsnUnsigned};
  Param* p = table->at(((data[0] << 8) | data[1]) % table->count());
  const int type = data[2] < 4 * 60 ? kTypes[data[2] % 4] : data[2];
  const bool commit = data[3] & 1;
  // The value in a buffer of its own exact size, so that a read beyond it is caught.
  const size_t length = size - 4;
  uint8_t* value = static_cast<uint8_t*>(malloc(length ? length : 1));
  memcpy(value, data + 4, length);

  table->resetModified();
  const std::string before = storedOf(p);
  const std::string rawBefore = rawOf(p);
  int status = p->setBySnmp(kSnmpReserve1, value, type, length);
  if (status == kSnmpNoError) status = p->setBySnmp(kSnmpReserve2, value, type, length);
  if (status != kSnmpNoError) {
    p->setBySnmp(kSnmpFree, value, type, length);
    check(storedOf(p) == before && !p->modified(), "refused value stored", p);
  } else {
    status = p->setBySnmp(kSnmpAction, value, type, length);
    if (commit && status == kSnmpNoError) {
      p->setBySnmp(kSnmpCommit, value, type, length);
      check(!p->modified(), "modified after COMMIT", p);
      for (unsigned char c : storedOf(p)) check(c >= 0x20 && c != 0x7f, "control character", p);
    } else {
      p->setBySnmp(kSnmpUndo, value, type, length);
      check(storedOf(p) == before, "UNDO lost the old value", p);
      check(rawOf(p) == rawBefore, "UNDO changed the raw value", p);
      check(!p->modified(), "modified after UNDO", p);
    }
  }
  free(value);
  return 0;
}
