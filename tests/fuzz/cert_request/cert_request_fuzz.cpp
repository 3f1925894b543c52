// Feeds arbitrary form texts to the check of a certificate or request order: the first byte
// picks the mode, the rest is split at '\n' into cn, on, ln, ctry and the six date fields. An
// accepted self-signed order must have dates that are valid and in order.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "security/certgen.h"

namespace {

int number(const char* text) { return static_cast<int>(strtol(text, nullptr, 10)); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int mode = data[0] % 2 ? kCertRequest : kCertSelf;
  static constexpr int kFields[] = {kAttrCn,    kAttrOn,    kAttrLn,    kAttrCtry, kAttrSyear,
                                    kAttrSmon,  kAttrSday,  kAttrEyear, kAttrEmon, kAttrEday};
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  CertInfo info;
  size_t at = 0;
  for (int field : kFields) {
    const size_t end = std::min(text.find('\n', at), text.size());
    info.setAttribute(field, text.data() + at, static_cast<int>(end - at), 0, "", false);
    at = std::min(end + 1, text.size());
  }
  certGenerationState = kCertNone;
  if (checkCertRequest(info, mode) != 1 || mode == kCertRequest) return 0;
  const int sy = number(info.attribute(kAttrSyear)), sm = number(info.attribute(kAttrSmon)),
            sd = number(info.attribute(kAttrSday)), ey = number(info.attribute(kAttrEyear)),
            em = number(info.attribute(kAttrEmon)), ed = number(info.attribute(kAttrEday));
  if (!validDate(sy, sm, sd) || !validDate(ey, em, ed) ||
      ey * 372 + em * 31 + ed < sy * 372 + sm * 31 + sd || certGenerationState != kCertRequested)
    abort();
  return 0;
}
