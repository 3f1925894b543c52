// ByteBuffer: the one buffer record of the system. It points either at memory it allocated itself
// (owned) or at memory that belongs to somebody else, and never grows on its own: reserve room
// first, then fill it.
#pragma once

struct ByteBuffer {
  char* base = nullptr;  // start of the memory, nullptr when there is none
  int capacity = 0;      // size of the memory in bytes
  int owned = 0;         // 1 when reserve() allocated the memory and release() frees it
  char* data = nullptr;  // start of the content
  int length = 0;        // content bytes at data

  // Zeroes all fields.
  void init();
  // Zeroes all fields without freeing: the memory has been handed on.
  void forget();
  // Empties the content: data := base, length := 0.
  void rewind();
  // Frees owned memory and zeroes all fields.
  void release();
  // Makes an empty buffer of at least size bytes; keeps an owned base that is large enough.
  // Returns 1, or 0 after reporting a failed allocation (data is then nullptr).
  int reserve(int size);
  // Appends printf-style text into the remaining room; truncated output fills the room up to a
  // terminating NUL, which is not counted in the length.
  void appendf(const char* format, ...) __attribute__((format(printf, 2, 3)));
};
