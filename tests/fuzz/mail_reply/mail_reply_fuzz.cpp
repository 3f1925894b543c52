// Feeds arbitrary server bytes, in pieces, to the mail client's line splitting and hands every
// line to the reply, STAT, LIST and APOP parsers; checks what they give back.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mail/mailclient.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte chooses the piece size, as a server's segments would cut the stream.
  const size_t piece = data[0] % 64 + 1;
  const char* text = reinterpret_cast<const char*>(data + 1);
  const size_t length = size - 1;

  std::string pending;
  bool discarding = false;
  char line[kMailLineSize];
  for (size_t at = 0; at < length; at += piece) {
    pending.append(text + at, std::min(piece, length - at));
    for (int n; (n = takeMailLine(pending, line, discarding)) >= 0;) {
      if (n >= kMailLineSize || strlen(line) > static_cast<size_t>(n)) abort();
      if (memchr(line, '\n', static_cast<size_t>(n))) abort();
      const int code = replyLineCode(line);
      if (code < 0 || code > 999) abort();
      int32_t count = -1, total = -1;
      if (parseStatReply(line, &count, &total) && (count < 0 || total < 0)) abort();
      MailListEntry entry;
      if (parseListLine(line, &entry) == 1 &&
          (entry.number < 1 || entry.size < 0 || entry.size > INT32_MAX - 3))
        abort();
      char digest[33];
      if (apopDigest(line, "password", digest) == 0 && strlen(digest) != 32) abort();
    }
    if (pending.size() >= static_cast<size_t>(kMailLineSize) && !discarding) abort();
  }

  std::string stuffed;
  dotStuff(text, static_cast<int>(length), stuffed);
  bool lineStart = true;
  for (size_t i = 0; i < stuffed.size(); ++i) {
    if (lineStart && stuffed[i] == '.' && (i + 1 >= stuffed.size() || stuffed[i + 1] != '.')) abort();
    if (lineStart && stuffed[i] == '.') ++i;  // the stuffed pair
    if (i < stuffed.size() && stuffed[i] == '\n' && (i == 0 || stuffed[i - 1] != '\r')) abort();
    lineStart = i < stuffed.size() && stuffed[i] == '\n';
  }
  return 0;
}
