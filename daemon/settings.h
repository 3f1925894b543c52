// Read access to the parameters that start-up and supervision use, by name.
#pragma once

#include <string>

// The parameter's value as text; "" when the parameter does not exist.
std::string settingText(const char* name);
// The parameter's value as a number; fallback when it does not exist.
int settingInt(const char* name, int fallback);
// Whether an on/off parameter is on; false when it does not exist.
bool settingOn(const char* name);
