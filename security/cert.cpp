#include "security/cert.h"

void mirrorToSdCard(const char*) {}
