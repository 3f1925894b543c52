#include "daemon/fatlabel.h"

bool fatSetVolumeLabel(const char*, char*) { return false; }
