// Form fields applied to the parameter store (the setting pages' forms).
#pragma once

#include <string_view>

// Sets the parameters that the fields of form name (query string or urlencoded body, raw): a
// name that begins with "__" is taken without them; a name that begins with a-z is looked up by
// exact name among the parameters present on this model; its value is decoded and set through
// the parameter's text setter. A password-hash parameter ignores "****" and values with a byte
// above 127; read-only status parameters are never written. Returns the number of values
// accepted.
int applyFormToParams(std::string_view form);
