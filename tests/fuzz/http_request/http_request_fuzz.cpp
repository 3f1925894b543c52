// Feeds request bytes to the header line machine in pieces whose sizes come from the input, into
// an input buffer of the connection's size; then decodes and cleans the path it gave and walks
// the form fields of the query and of the bytes after the header.
//
// Input: byte 0 % 8 = n, then n piece sizes (each byte + 1, used in turn; n = 0: all at once),
// then the request bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "web/httpparse.h"

namespace {

struct Outcome {
  int result = kScanMore;
  int parsePos = 0;
  HttpHead head;
};

// Scans request (at most the input buffer) in pieces; the buffer is an exact-size heap block so
// that any read past it is caught.
void scan(const uint8_t* request, size_t size, const uint8_t* pieces, size_t pieceCount,
          std::vector<char>& buffer, Outcome& out) {
  buffer.assign(kHttpInputSize, '\0');
  HttpHeaderScan state;
  const size_t total = size < buffer.size() ? size : buffer.size();
  size_t fill = 0;
  for (size_t turn = 0; fill < total; ++turn) {
    size_t add = pieceCount ? pieces[turn % pieceCount] + 1u : total;
    if (add > total - fill) add = total - fill;
    memcpy(buffer.data() + fill, request + fill, add);
    fill += add;
    out.result = httpScanHeader(state, out.head, buffer.data(), static_cast<int>(fill));
    if (state.parsePos < 0 || static_cast<size_t>(state.parsePos) > fill) abort();
    if (out.result != kScanMore) break;
  }
  out.parsePos = state.parsePos;
  if (out.result < kScanMore || out.result > kScanClose) abort();
  if (out.result == kScanComplete && state.state != kHttpBodyRead) abort();
}

void walkForm(std::string_view form) {
  FormField field;
  std::string_view rest = form;
  bool first = true;
  while (nextFormField(rest, field)) {
    const std::string value = urlDecoded(field.value);
    if (value.size() > field.value.size()) abort();
    std::string found;
    // The first field is always found under its own name.
    if (first && (!findFormField(form, field.name, found) || found != value)) abort();
    first = false;
  }
  std::string ignored;
  (void)findFormField(form, "action", ignored);
}

void checkPath(const HttpHead& head) {
  char path[kHttpPathSize];
  memcpy(path, head.path, sizeof path);
  if (strnlen(path, sizeof path) == sizeof path) abort();
  char* query = nullptr;
  if (!decodeRequestPath(path, &query)) return;
  char language[3] = {'?', '?', '?'};
  normalizePath(path, language);
  if (path[0] != '/') abort();
  if (language[0] != '\0' && (!isLanguageCode({language, 2}) || language[2] != '\0')) abort();
  // No climbing: no "." or ".." segment and no empty one is left.
  const std::string_view clean(path);
  for (const char* bad : {"//", "/./", "/../"})
    if (clean.find(bad) != std::string_view::npos) abort();
  if (clean.ends_with("/.") || clean.ends_with("/..")) abort();
  if (query) walkForm(query);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t pieceCount = data[0] % 8;
  if (size < 1 + pieceCount) return 0;
  const uint8_t* pieces = data + 1;
  const uint8_t* request = pieces + pieceCount;
  const size_t requestSize = size - 1 - pieceCount;

  std::vector<char> buffer;
  Outcome whole;
  scan(request, requestSize, nullptr, 0, buffer, whole);
  Outcome pieced;
  scan(request, requestSize, pieces, pieceCount, buffer, pieced);
  // The pieces a request arrives in change nothing.
  if (pieced.result != whole.result || pieced.parsePos != whole.parsePos ||
      strcmp(pieced.head.path, whole.head.path) != 0 ||
      pieced.head.boundary != whole.head.boundary ||
      pieced.head.partStart != whole.head.partStart ||
      pieced.head.keepAlive != whole.head.keepAlive)
    abort();

  const HttpHead& head = pieced.head;
  if (head.boundary.size() > 202 || head.partStart > pieced.parsePos) abort();
  if (pieced.result != kScanComplete) return 0;
  checkPath(head);
  long long length = 0;
  if (head.contentLength && parseContentLength(head.contentLength, length) && length < 0) abort();
  walkForm({buffer.data() + pieced.parsePos,
            strnlen(buffer.data() + pieced.parsePos, buffer.size() - pieced.parsePos)});
  return 0;
}
