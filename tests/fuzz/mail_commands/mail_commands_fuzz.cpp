// Feeds arbitrary server bytes, in pieces, as two messages: the head that "TOP n 0" returns,
// read by the header parser, and the body that follows "RETR", read by the parameter or the
// attachment parser. Checks the bounds of the parse state and that no line is taken from the
// stream after a message's closing "." line.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mail/mailclient.h"
#include "mail/mailparse.h"
#include "params/table.h"

namespace {

const int kValidCommands[] = {0, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19};

void checkState(const MailParseState& state) {
  if (strnlen(state.from, sizeof state.from) >= sizeof state.from ||
      strnlen(state.date, sizeof state.date) >= sizeof state.date ||
      strnlen(state.subject, sizeof state.subject) >= sizeof state.subject)
    abort();
  if (state.boundaryDepth < -1 || state.boundaryDepth >= kMailBoundaryLevels) abort();
  for (int level = 0; level <= state.boundaryDepth; ++level) {
    const size_t length = strnlen(state.boundaries[level], kMailBoundarySize);
    if (length < 2 || length >= kMailBoundarySize) abort();
  }
  bool known = false;
  for (int code : kValidCommands) known = known || code == state.command;
  if (!known) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool built = [] {
    paramTable().build();
    return true;
  }();
  (void)built;
  if (size < 2) return 0;
  const size_t piece = data[0] % 64 + 1;
  const int mode = data[1] % 3;  // 0 headers only, 1 parameters, 2 attachment
  const bool restricted = (data[1] & 0x80) != 0;
  const char* text = reinterpret_cast<const char*>(data + 2);
  const size_t length = size - 2;

  std::string pending;
  bool discarding = false;
  size_t at = 0;
  bool closed = false;  // the current message's "." line has been taken
  auto readRaw = [&](char* line) -> int {
    if (closed) abort();  // read past the end of the message
    for (;;) {
      const int n = takeMailLine(pending, line, discarding);
      if (n >= 0) {
        if (n >= kMailLineSize || strlen(line) > static_cast<size_t>(n)) abort();
        if (n == 1 && line[0] == '.') closed = true;
        return n;
      }
      if (at >= length) return -1;
      pending.append(text + at, std::min(piece, length - at));
      at += piece;
    }
  };

  MailParseState state;
  resetMailParse(state);
  MailReader head;
  head.readRaw = readRaw;
  parseMailHeaders(head, state);
  checkState(state);
  if (!head.ended) abort();
  if (mode == 0) return 0;

  closed = false;
  MailReader body;
  body.readRaw = readRaw;
  const std::string tan = "0123456789abcdef";
  if (mode == 1) {
    int bits = 0;
    const int result = applyMailParameters(body, state, tan, restricted, &bits);
    if (result != 0 && result != 1) abort();
    if (bits & ~(128 | 1 | 2 | 4)) abort();
  } else {
    const int fd = extractMailAttachment(body, state, tan, restricted);
    if (fd >= 0) close(fd);
    else if (fd < -4) abort();
    if (restricted && fd >= 0) abort();
  }
  if (!body.ended) abort();
  checkState(state);
  return 0;
}
