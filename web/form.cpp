/*
 * Applies a raw urlencoded form to the parameter store. Each field from nextFormField is filtered
 * by name and then by decoded value before the parameter's text setter writes it. Password-hash
 * parameters are also screened by ignoredPassword.
 */
#include "web/form.h"

#include <string>

#include "params/param.h"
#include "params/table.h"
#include "web/httpparse.h"

namespace {

// Whether a password-hash parameter must ignore value: the mask "****" or a byte above 127.
bool ignoredPassword(const std::string& value) {
  if (value == "****") return true;
  for (const char c : value)
    if (static_cast<unsigned char>(c) > 127) return true;
  return false;
}

}  // namespace

int applyFormToParams(std::string_view form) {
  int accepted = 0;
  FormField field;
  while (nextFormField(form, field)) {
    std::string_view name = field.name;
    if (name.starts_with("__")) name.remove_prefix(2);
    // For example, "__ip_addr" is looked up as "ip_addr"; a name still starting outside a-z after
    // the strip, or left empty, is skipped.
    if (name.empty() || name[0] < 'a' || name[0] > 'z') continue;
    if (name.find('\0') != std::string_view::npos) continue;
    Param* param = paramTable().find(name.data(), static_cast<int>(name.size()));
    if (!param || param->hasAnyFlag(kFlagReadOnly)) continue;
    const std::string value = urlDecoded(field.value);
    if (value.find('\0') != std::string::npos) continue;  // no text of a parameter holds one
    // An empty value bypasses the screen, so it still reaches the setter.
    if (param->hasAnyFlag(kFlagHashed) && !value.empty() && ignoredPassword(value)) continue;
    // Only a nonzero result from setFromString counts toward the returned total.
    if (param->setFromString(value.c_str(), static_cast<int>(value.size())) != 0) ++accepted;
  }
  return accepted;
}
