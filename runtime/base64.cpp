/*
 * Encoding turns each group of up to three input bytes into four alphabet characters and pads a
 * short last group with '='. Decoding shifts six bits per character into an accumulator and emits
 * a byte each time eight bits have collected.
 */
#include "runtime/base64.h"

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int decodeValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

int base64Encode(const unsigned char* source, size_t length, char* destination, size_t size,
                 int startColumn) {
  if (size == 0) return 0;
  // One byte is kept for the terminator; a zero size writes nothing, not even the terminator.
  size_t room = size - 1;
  size_t out = 0;
  size_t lineStart = 0;
  int column = startColumn;
  size_t in = 0;
  while (room >= 4 && in < length) {
    // A last group of one byte gives two characters and "==", a group of two bytes three
    // characters and "=".
    const size_t take = length - in < 3 ? length - in : 3;
    unsigned group = static_cast<unsigned>(source[in]) << 16;
    if (take > 1) group |= static_cast<unsigned>(source[in + 1]) << 8;
    if (take > 2) group |= source[in + 2];
    in += take;
    destination[out] = kAlphabet[(group >> 18) & 63];
    destination[out + 1] = kAlphabet[(group >> 12) & 63];
    destination[out + 2] = take > 1 ? kAlphabet[(group >> 6) & 63] : '=';
    destination[out + 3] = take > 2 ? kAlphabet[group & 63] : '=';
    out += 4;
    room -= 4;
    // With startColumn 0 the break comes after 80 characters (80 > 79); with startColumn 10 it
    // comes after 72, the first multiple of 4 above 69.
    if (static_cast<long>(out - lineStart) > 79 - column && room > 1) {
      destination[out++] = '\r';
      destination[out++] = '\n';
      room -= 2;
      lineStart = out;
      column = 0;
    }
  }
  destination[out] = '\0';
  return static_cast<int>(out);
}

int base64Decode(const char* source, unsigned char* destination, size_t size) {
  if (size == 0) return 0;
  size_t out = 0;
  unsigned bits = 0;
  int count = 0;
  for (const char* p = source; *p; ++p) {
    const int value = decodeValue(*p);
    if (value < 0) break;
    bits = (bits << 6) | static_cast<unsigned>(value);
    count += 6;
    if (count >= 8) {
      if (out >= size - 1) break;
      count -= 8;
      destination[out++] = static_cast<unsigned char>(bits >> count);
      // Only the bits not yet emitted stay: two characters give 12 bits, one byte goes out and 4
      // bits remain.
      bits &= (1u << count) - 1;
    }
  }
  destination[out] = 0;
  return static_cast<int>(out);
}
