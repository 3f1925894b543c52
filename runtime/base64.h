// Base64 in the standard alphabet with '=' padding, as mail bodies and HTTP authentication use it.
#pragma once

#include <cstddef>

// Encodes length bytes into destination (size bytes, terminator included), breaking lines with
// CR LF after 80 characters (the first line starts at startColumn). Input that does not fit is
// dropped; returns the number of characters written.
int base64Encode(const unsigned char* source, size_t length, char* destination, size_t size,
                 int startColumn);
// Decodes until the end of the text, the first character outside the alphabet ('=' included)
// or size - 1 output bytes; writes a 0 after the output and returns the number of bytes.
int base64Decode(const char* source, unsigned char* destination, size_t size);
