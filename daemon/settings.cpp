#include "daemon/settings.h"

// Until the parameter store is linked in, every parameter reads as absent.
std::string settingText(const char*) { return {}; }
int settingInt(const char*, int fallback) { return fallback; }
bool settingOn(const char*) { return false; }
