// Random alphanumeric texts (session keys, one-time codes) from the system's CSPRNG.
#pragma once

#include <string>

// Writes n characters of the 62-character alphabet 0-9, A-Z, a-z, uniformly distributed; no
// terminator.
void randomAlnum(char* destination, int n);
// Writes 16 random alphanumeric characters and a NUL into destination (17 bytes), or replaces
// the one-time code of the mail commands when destination is nullptr.
void newTan(char* destination);
// A copy of the current one-time code ("OxYSZ" until the first newTan(nullptr)).
std::string currentTan();
