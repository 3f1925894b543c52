// TextSink: where a status page body writes its text. The web's page generator stream is one
// (its write puts the bytes into the page's pipe); StringSink keeps the text in memory.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <string>

class TextSink {
 public:
  virtual ~TextSink() = default;

  // Writes length bytes of data: 0 when all were taken, -1 on failure.
  virtual int write(const char* data, size_t length) = 0;

  // Formats into a 4096-byte buffer (at most 4095 characters are kept) and writes the result;
  // returns write's result, -1 when the format fails.
  int printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
};

inline int TextSink::printf(const char* format, ...) {
  char buffer[4096];
  va_list args;
  va_start(args, format);
  const int n = vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (n < 0) return -1;
  const size_t length = static_cast<size_t>(n) < sizeof buffer ? static_cast<size_t>(n)
                                                                 : sizeof buffer - 1;
  return write(buffer, length);
}

// A sink that appends everything to a string.
class StringSink : public TextSink {
 public:
  // Appends the bytes; always 0.
  int write(const char* data, size_t length) override {
    text_.append(data, length);
    return 0;
  }
  // The text written so far.
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};
