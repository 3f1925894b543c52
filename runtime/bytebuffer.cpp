/*
 * Memory is freed only when reserve allocated it (owned), and every path that drops the memory
 * resets all fields to a default ByteBuffer, so base, capacity and owned always agree.
 */
#include "runtime/bytebuffer.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "runtime/task.h"

void ByteBuffer::init() { *this = ByteBuffer{}; }

void ByteBuffer::forget() { *this = ByteBuffer{}; }

void ByteBuffer::rewind() {
  data = base;
  length = 0;
}

void ByteBuffer::release() {
  if (owned) free(base);
  *this = ByteBuffer{};
}

int ByteBuffer::reserve(int size) {
  // An owned buffer that is already large enough is only emptied, so repeated reserves of one size
  // allocate once.
  if (owned && base && capacity >= size) {
    rewind();
    return 1;
  }
  if (owned) free(base);
  *this = ByteBuffer{};  // a foreign base is dropped, never freed
  // A size of 0 or less still allocates one byte, so data is non-null after a successful call.
  data = static_cast<char*>(malloc(size > 0 ? static_cast<size_t>(size) : 1));
  if (!data) {
    fprintf(stderr, "FATAL ERROR MEM FAULT size:%d %s !!\n", size, currentTaskName());
    return 0;
  }
  base = data;
  capacity = size;
  owned = 1;
  return 1;
}

void ByteBuffer::appendf(const char* format, ...) {
  if (!data) return;
  const int room = capacity - length;
  if (room <= 0) return;
  va_list args;
  va_start(args, format);
  const int printed = vsnprintf(data + length, static_cast<size_t>(room), format, args);
  va_end(args);
  // vsnprintf keeps room for its NUL: at most room - 1 characters are in the buffer.
  if (printed > 0) length += printed < room ? printed : room - 1;
}
