/*
 * Looks up a parameter by name in the parameter table and returns its text, its number or whether
 * it is nonzero, with a fallback when absent.
 */
#include "daemon/settings.h"

#include "params/param.h"
#include "params/table.h"

std::string settingText(const char* name) {
  const Param* param = paramTable().find(name);
  return param ? param->text() : std::string();
}

int settingInt(const char* name, int fallback) {
  const Param* param = paramTable().find(name);
  return param ? param->intValue() : fallback;
}

bool settingOn(const char* name) { return settingInt(name, 0) != 0; }
