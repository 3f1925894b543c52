// Feeds arbitrary bytes to the params.dat reader, in own and imported mode, and checks that no
// value it accepted could break the file's line format.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "params/param.h"
#include "params/table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ParamTable* table = [] {
    auto* t = new ParamTable;
    t->build();
    return t;
  }();
  if (size == 0) return 0;
  FILE* file = fmemopen(const_cast<uint8_t*>(data), size, "r");
  if (!file) return 0;
  table->read(file, data[0] & 1);
  fclose(file);
  table->resetModified();

  int count = 0;
  Param* const* params = table->entries(&count);
  for (int i = 0; i < count; ++i) {
    if (params[i]->type() != ParamType::String) continue;
    const std::string value = static_cast<StringParam*>(params[i])->value();
    for (unsigned char c : value) {
      if (c < 0x20 || c == 0x7f) {
        fprintf(stderr, "control character in %s\n", params[i]->name());
        abort();
      }
    }
  }
  return 0;
}
