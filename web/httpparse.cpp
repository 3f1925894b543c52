#include "web/httpparse.h"

#include <charconv>
#include <cstring>

#include "runtime/text.h"

namespace {

// The longest multipart boundary parameter taken; a longer one is a bad request.
constexpr size_t kMaxBoundary = 200;

// The byte of %XX at text (text[0] == '%'), or -1 when two hexadecimal digits do not follow.
int escapedByte(const char* text, const char* end) {
  if (end - text < 3) return -1;
  const int high = hexValue(text[1]);
  const int low = hexValue(text[2]);
  return high < 0 || low < 0 ? -1 : high * 16 + low;
}

// Decodes '+' and %XX of text[0, n) in place; a '%' without two hexadecimal digits stays as it
// is. Returns the decoded length.
size_t decodeInPlace(char* text, size_t n) {
  const char* end = text + n;
  char* out = text;
  for (const char* in = text; in < end; ++in) {
    const int byte = *in == '%' ? escapedByte(in, end) : -1;
    if (byte >= 0) {
      *out++ = static_cast<char>(byte);
      in += 2;
    } else {
      *out++ = *in == '+' ? ' ' : *in;
    }
  }
  return static_cast<size_t>(out - text);
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

bool startsWith(const char* text, const char* prefix) {
  return strncmp(text, prefix, strlen(prefix)) == 0;
}

// Drops trailing spaces and tabs of a NUL-terminated text in place.
void trimTrailingBlanks(char* text) {
  size_t n = strlen(text);
  while (n > 0 && isBlank(text[n - 1])) text[--n] = '\0';
}

// Reads decimal digits at *text (at least one) into value, capped so that no overflow occurs.
bool scanNumber(const char*& text, unsigned& value) {
  if (*text < '0' || *text > '9') return false;
  value = 0;
  for (; *text >= '0' && *text <= '9'; ++text)
    if (value < 1000) value = value * 10 + static_cast<unsigned>(*text - '0');
  return true;
}

// The boundary of a line holding "boundary=": "--" + the rest of the line with one pair of
// surrounding double quotes removed. False for an empty or overlong boundary.
bool takeBoundary(const char* rest, std::string& boundary) {
  std::string_view text(rest);
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"')
    text = text.substr(1, text.size() - 2);
  if (text.empty() || text.size() > kMaxBoundary) return false;
  boundary = "--";
  boundary += text;
  return true;
}

// Handles one complete line (NUL-terminated at its end) by the header sub-state.
int handleLine(HttpHead& head, char* line) {
  if (head.subState == kHttpSkipMp) {
    if (line == head.boundary) head.subState = 0;
    return kScanMore;
  }
  if (head.subState == 0) {
    if (const char* name = strstr(line, "filename=")) head.uploadName = name + 9;
    return kScanMore;
  }
  if (head.method == kHttpPost && head.boundary.empty()) {
    if (const char* found = strstr(line, "boundary=")) {
      return takeBoundary(found + 9, head.boundary) ? kScanMore : kScanBadRequest;
    }
  }
  if (head.requestLineSeen) return scanHeaderLine(head, line) ? kScanMore : kScanClose;
  const int result = parseRequestLine(head, line);
  if (result != kScanComplete) return result;
  return head.http09 ? kScanComplete : kScanMore;
}

// Drops repeated '/' and "." and ".." segments after every '/' in place.
void dropDotSegments(char* path) {
  char* out = path;
  const char* in = path;
  while (*in) {
    const char c = *in++;
    *out++ = c;
    if (c != '/') continue;
    for (;;) {
      if (*in == '/') {
        ++in;
      } else if (in[0] == '.' && (in[1] == '/' || in[1] == '\0')) {
        in += in[1] ? 2 : 1;
      } else if (in[0] == '.' && in[1] == '.' && (in[2] == '/' || in[2] == '\0')) {
        in += in[2] ? 3 : 2;
      } else {
        break;
      }
    }
  }
  *out = '\0';
}

}  // namespace

int httpScanHeader(HttpHeaderScan& scan, HttpHead& head, char* buffer, int fill) {
  if (scan.state == kHttpBodyRead) return kScanComplete;
  while (scan.parsePos < fill) {
    const int pos = scan.parsePos++;
    const char c = buffer[pos];
    bool lineDone = false;
    switch (scan.state) {
      case kHttpReadHeader:
        if (c == '\r' || c == '\n') {
          scan.lineEnd = pos;
          scan.state = c == '\r' ? kHttpOneCr : kHttpOneLf;
          lineDone = c == '\n';
        }
        break;
      case kHttpOneCr:
      case kHttpTwoCr:
        if (c == '\n') {
          if (scan.state == kHttpOneCr) {
            scan.state = kHttpOneLf;
            lineDone = true;
          } else {
            scan.state = kHttpBodyRead;
          }
        } else if (c != '\r') {
          // A CR that ends nothing counts as a space of the line.
          const int from = scan.state == kHttpOneCr ? scan.lineEnd : scan.lineStart;
          for (int i = from; i < pos; ++i) buffer[i] = ' ';
          scan.state = kHttpReadHeader;
        }
        break;
      case kHttpOneLf:
        if (c == '\r') {
          scan.state = kHttpTwoCr;
        } else if (c == '\n') {
          scan.state = kHttpBodyRead;
        } else {
          scan.state = kHttpReadHeader;
        }
        break;
      default:
        return kScanClose;
    }

    if (lineDone) {
      buffer[scan.lineEnd] = '\0';
      char* line = buffer + scan.lineStart;
      if (!head.requestLineSeen && *line == '\0') {
        // Empty lines before the request line are skipped.
        scan.state = kHttpReadHeader;
      } else {
        const int result = handleLine(head, line);
        if (result == kScanComplete) scan.state = kHttpBodyRead;
        if (result != kScanMore) return result;
      }
      scan.lineStart = scan.parsePos;
    } else if (scan.state == kHttpBodyRead) {
      if (!head.boundary.empty() && head.subState != 0) {
        // The body begins here: skip to the boundary line and read the part headers.
        if (head.subState == kHttpNoMp) head.partStart = scan.parsePos;
        head.subState = kHttpSkipMp;
        scan.state = kHttpReadHeader;
        scan.lineStart = scan.parsePos;
      } else {
        return kScanComplete;
      }
    }
  }
  return kScanMore;
}

int parseRequestLine(HttpHead& head, char* line) {
  head.requestLineSeen = true;
  // A line refused before its version is taken (unknown method, overlong path, unsupported
  // version) is still answered with a status line when it ends in a version of HTTP/1 or later:
  // a bare body would read as an HTTP/0.9 answer to such a client.
  if (const char* last = strrchr(line, ' ');
      last && startsWith(last + 1, "HTTP/") && last[6] >= '1' && last[6] <= '9')
    head.http09 = false;
  if (startsWith(line, "GET ")) {
    head.method = kHttpGet;
  } else if (startsWith(line, "HEAD ")) {
    head.method = kHttpHead;
  } else if (startsWith(line, "POST ")) {
    head.method = kHttpPost;
  } else {
    return kScanNotImplemented;
  }
  char* path = strchr(line, ' ');
  while (*path == ' ') ++path;
  char* pathEnd = strchr(path, ' ');
  const size_t length = pathEnd ? static_cast<size_t>(pathEnd - path) : strlen(path);
  if (length >= static_cast<size_t>(kHttpPathSize)) return kScanBadRequest;
  memcpy(head.path, path, length);
  head.path[length] = '\0';

  if (pathEnd) {
    char* version = pathEnd;
    while (*version == ' ') ++version;
    const char* p = version;
    unsigned major = 0;
    unsigned minor = 0;
    if (!startsWith(p, "HTTP/")) return kScanBadRequest;
    p += 5;
    if (!scanNumber(p, major) || *p++ != '.' || !scanNumber(p, minor)) return kScanBadRequest;
    for (const char* rest = p; *rest; ++rest)
      if (!isBlank(*rest)) return kScanBadRequest;
    if (major >= 2 || (major == 1 && minor >= 2)) return kScanBadRequest;
    if (major == 1) {
      version[p - version] = '\0';
      head.version = version;
      head.http09 = false;
    }
  }
  if (head.http09 && head.method == kHttpHead) return kScanBadRequest;
  return kScanComplete;
}

int scanHeaderLine(HttpHead& head, char* line) {
  char* colon = strchr(line, ':');
  if (!colon) return 0;
  *colon = '\0';
  headerName(line);
  char* value = colon + 1;
  while (isBlank(*value)) ++value;
  trimTrailingBlanks(value);

  const std::string_view name(line);
  if (name == "CONTENT_LENGTH") {
    if (!head.contentLength) head.contentLength = value;
  } else if (name.starts_with("COOKIE")) {
    if (!head.cookie) head.cookie = value;
  } else if (name.starts_with("HOST")) {
    if (!head.host) {
      char* portFrom = value;
      if (*value == '[') {
        char* close = strchr(value, ']');
        portFrom = close ? close : value + strlen(value);
      }
      if (char* port = strchr(portFrom, ':')) *port = '\0';
      head.host = value;
    }
  } else if (name == "CONNECTION") {
    if (head.keepAlive != kKeepClose) {
      headerName(value);
      head.keepAlive = startsWith(value, "KEEP_ALIVE") ? kKeepAlive : kKeepClose;
    }
  } else if (name == "ORIGIN") {
    if (!head.origin) head.origin = value;
  } else if (name == "SEC_FETCH_SITE") {
    if (!head.secFetchSite) head.secFetchSite = value;
  }
  return 1;
}

void headerName(char* text) {
  for (; *text; ++text) {
    if (*text == '-') {
      *text = '_';
    } else if (*text >= 'a' && *text <= 'z') {
      *text = static_cast<char>(*text - 'a' + 'A');
    }
  }
}

int urlDecode(char* text) {
  const size_t n = decodeInPlace(text, strlen(text));
  text[n] = '\0';
  return static_cast<int>(n);
}

bool decodeRequestPath(char* path, char** queryOut) {
  *queryOut = nullptr;
  if (path[0] != '/') return false;
  char* end = path + strcspn(path, "?#");
  for (const char* in = path; in < end; ++in)
    if (*in == '%' && escapedByte(in, end) <= 0) return false;
  // '#' ends the path; a '?' after it still starts the query.
  char* question = *end == '#' ? strchr(end, '?') : (*end == '?' ? end : nullptr);
  if (question) *queryOut = question + 1;
  path[decodeInPlace(path, static_cast<size_t>(end - path))] = '\0';
  return true;
}

bool isLanguageCode(std::string_view text) {
  return text.size() == 2 && text[0] >= 'a' && text[0] <= 'z' && text[1] >= 'a' &&
         text[1] <= 'z';
}

void normalizePath(char* path, char language[3]) {
  language[0] = '\0';
  dropDotSegments(path);
  // "_xx" before the extension or at the end is the page language.
  for (char* underscore = strchr(path, '_'); underscore; underscore = strchr(underscore + 1, '_')) {
    if (underscore[1] == '\0' || underscore[2] == '\0') break;
    const char after = underscore[3];
    if ((after == '.' || after == '\0') && isLanguageCode({underscore + 1, 2})) {
      language[0] = underscore[1];
      language[1] = underscore[2];
      language[2] = '\0';
      memmove(underscore, underscore + 3, strlen(underscore + 3) + 1);
      dropDotSegments(path);  // "/_de../x" has become "/../x"
      return;
    }
  }
  constexpr std::string_view kHelp = "/help/help";
  if (strlen(path) > 15 && startsWith(path, "/help/help") &&
      isLanguageCode({path + kHelp.size(), 2})) {
    language[0] = path[kHelp.size()];
    language[1] = path[kHelp.size() + 1];
    language[2] = '\0';
  }
}

bool parseContentLength(const char* text, long long& out) {
  if (!text) return false;
  while (isBlank(*text)) ++text;
  const char* end = text + strlen(text);
  while (end > text && isBlank(end[-1])) --end;
  if (text == end || *text < '0' || *text > '9') return false;
  long long value = 0;
  const auto [stop, error] = std::from_chars(text, end, value);
  if (error != std::errc() || stop != end) return false;
  out = value;
  return true;
}

bool nextFormField(std::string_view& form, FormField& out) {
  const size_t equals = form.find('=');
  if (equals == std::string_view::npos) {
    form = {};
    return false;
  }
  out.name = form.substr(0, equals);
  std::string_view value = form.substr(equals + 1);
  const size_t amp = value.find('&');
  form = amp == std::string_view::npos ? std::string_view() : value.substr(amp + 1);
  if (amp != std::string_view::npos) value = value.substr(0, amp);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r' ||
                            value.back() == '\n'))
    value.remove_suffix(1);
  out.value = value;
  return true;
}

bool findFormField(std::string_view form, std::string_view name, std::string& value) {
  FormField field;
  while (nextFormField(form, field)) {
    if (field.name == name) {
      value = urlDecoded(field.value);
      return true;
    }
  }
  return false;
}

std::string urlDecoded(std::string_view text) {
  std::string out(text);
  out.resize(decodeInPlace(out.data(), out.size()));
  return out;
}
