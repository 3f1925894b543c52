// The reply rules over received header texts: the input up to its first NUL is a From address,
// and the rest a subject. An accepted address holds no byte that could end or extend the RCPT
// command or the To header; a reply subject holds no control character and fits its buffer.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mail/mailclient.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t split = input.find('\0');
  // Received header texts are at most 127 characters.
  const std::string from = input.substr(0, std::min<size_t>(split, kMailHeaderText - 1));
  const std::string subject =
      split == std::string::npos ? "" : input.substr(split + 1, kMailHeaderText - 1);

  if (replyAddressUsable(from.c_str())) {
    for (const char c : from) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte <= ' ' || byte == 0x7f || c == '<' || c == '>' || c == ',') abort();
    }
  }
  char reply[kMailHeaderText + 8];
  replySubject(subject.c_str(), reply, sizeof reply);
  const size_t length = strnlen(reply, sizeof reply);
  if (length == sizeof reply || strncmp(reply, "Re: ", 4) != 0) abort();
  for (size_t i = 0; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(reply[i]);
    if (byte < ' ' || byte == 0x7f) abort();
  }
  return 0;
}
