/*
 * Builds and sends the HTTP responses of a connection. Status and header lines and the error pages
 * are appended to the fixed response buffer by append, and flush sends them through httpSendAll
 * with a stall limit. A template page in the output string follows its header through bufferWrite
 * and flushOutput. Lines holds the header groups that the 200, 302 and error answers share. A
 * failed append or send marks the connection dead and not kept alive, so later appends return -1
 * and later flushes send nothing.
 */
#include "web/response.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "runtime/streamconnection.h"
#include "runtime/tick.h"
#include "web/httpconn.h"

namespace {

// Indexed by tm_wday; kMonths by tm_mon.
constexpr const char* kWeekdays[] = {"Sun,", "Mon,", "Tue,", "Wed,", "Thu,", "Fri,", "Sat,"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct MimeRow {
  const char* extension;
  const char* type;
};
// Matched in any case against the text after the last '.'; the first equal extension wins.
constexpr MimeRow kMimeTypes[] = {
    {"JPG", "image/jpeg"},
    {"JPEG", "image/jpeg"},
    {"JPE", "image/jpeg"},
    {"GIF", "image/gif"},
    {"PNG", "image/png"},
    {"CSS", "text/css"},
    {"TXT", "text/plain"},
    {"TEXT", "text/plain"},
    {"BIN", "application/octet-stream"},
    {"ZIP", "application/zip"},
    {"GZ", "application/zip"},
    {"PHP", "application/x-httpd-php"},
    {"CGI", "application/x-httpd-cgi"},
    {"JS", "application/x-javascript"},
};

// The quoted path of the 404 page stays below this many bytes, so the page fits the buffer.
constexpr size_t kQuotedPathMax = 4096;

// The path as the 404 page quotes it: cut at its first '<' or '?', HTML-escaped.
std::string quotedPath(const char* path) {
  // For example, "/a&b.html?x=1" becomes "/a&amp;b.html". An entity that would pass kQuotedPathMax
  // ends the text before it: 4094 bytes followed by '&' (5 more) stay 4094.
  std::string out;
  for (const char* p = path; *p && *p != '<' && *p != '?'; ++p) {
    const char* entity = nullptr;
    switch (*p) {
      case '&': entity = "&amp;"; break;
      case '>': entity = "&gt;"; break;
      case '"': entity = "&quot;"; break;
      case '\'': entity = "&#39;"; break;
      default: break;
    }
    const size_t add = entity ? strlen(entity) : 1;
    if (out.size() + add > kQuotedPathMax) break;
    if (entity) out += entity;
    else out += *p;
  }
  return out;
}

struct ErrorPage {
  int status;
  const char* statusLine;
  const char* body;  // a path quoted between body and bodyEnd when bodyEnd is set
  const char* bodyEnd;
};
constexpr ErrorPage kBadRequest = {
    400, "HTTP/1.1 400 Bad Request\r\n",
    "<HTML><HEAD><TITLE>400 Bad Request</TITLE></HEAD>\n<BODY><H1>400 Bad Request</H1>\n"
    "Your client has issued a malformed or illegal request.\n</BODY></HTML>\n",
    nullptr};
constexpr ErrorPage kNotFound = {
    404, "HTTP/1.1 404 Not Found\r\n",
    "<HTML><HEAD><TITLE>404 Not Found</TITLE></HEAD>\n<BODY><H1>404 Not Found</H1>\n"
    "The requested URL ",
    " was not found on this server.\n</BODY></HTML>\n"};
constexpr ErrorPage kServerError = {
    500, "HTTP/1.1 500 Server Error\r\n",
    "<HTML><HEAD><TITLE>500 Server Error</TITLE></HEAD>\n<BODY><H1>500 Server Error</H1>\n"
    "The server encountered an internal error and could not complete your request.\n"
    "</BODY></HTML>\n",
    nullptr};
constexpr ErrorPage kNotImplemented = {
    501, "HTTP/1.1 501 Not Implemented\r\n",
    "<HTML><HEAD><TITLE>501 Not Implemented</TITLE></HEAD>\n<BODY><H1>501 Not Implemented</H1>\n"
    "POST to non-script is not supported.\n</BODY></HTML>\n",
    nullptr};

// The header line groups of every response, appended to the response buffer.
struct Lines {
  HttpConn& c;

  // Keep-Alive is offered only with at least one request remaining, a keep-alive request and a
  // status below 500. remaining 3 gives "max=3"; anything else says close.
  void common() {
    char date[kHttpDateSize];
    c.append("Date: ");
    c.append(httpDate(date, 0));
    c.append("\r\nServer: Zav HTTP Server\r\n");
    if (c.remaining >= 1 && c.head.keepAlive == kKeepAlive && c.status < 500) {
      char line[96];
      snprintf(line, sizeof line, "Connection: Keep-Alive\r\nKeep-Alive: timeout=%d, max=%d\r\n",
               kHttpKeepAliveSeconds, c.remaining);
      c.append(line);
    } else {
      c.append("Connection: close\r\n");
    }
    c.append("Accept-Charset: UTF-8\r\n");
  }
  // An explicit content type wins, and its attachment name is used for this one response and then
  // cleared. Without one the type comes from the path's extension. The charset is added in either
  // case.
  void contentType() {
    c.append("Content-Type: ");
    if (c.contentType) {
      c.append(c.contentType);
      if (!c.attachmentName.empty()) {
        c.append("\r\nContent-disposition: attachment; filename=");
        c.append(c.attachmentName.c_str());
        c.attachmentName.clear();
      }
    } else {
      c.append(mimeTypeOf(c.head.path));
    }
    c.append("; charset=UTF-8\r\n");
  }
  void contentLength(long long length) {
    char line[48];
    snprintf(line, sizeof line, "Content-Length: %lld\r\n", length);
    c.append(line);
  }
  void lastModified(time_t time) {
    char date[kHttpDateSize];
    c.append("Last-Modified: ");
    c.append(httpDate(date, time));
    c.append("\r\n");
  }

  // keepAlive is cleared before common(), so the header announces close. An HTTP/0.9 request gets
  // the body alone, and a HEAD request the header alone.
  void error(const ErrorPage& page) {
    c.head.keepAlive = kKeepClose;
    c.status = page.status;
    if (!c.head.http09) {
      c.append(page.statusLine);
      common();
      c.append("Content-Type: text/html; charset=UTF-8\r\n\r\n");
    }
    if (c.head.method != kHttpHead) {
      c.append(page.body);
      if (page.bodyEnd) {
        c.append(quotedPath(c.head.path).c_str());
        c.append(page.bodyEnd);
      }
    }
    c.flush();
  }
};

}  // namespace

// The modulo steps keep the indexes within the tables and the year at four digits.
char* httpDate(char* buffer, time_t time) {
  if (time == 0) time = ::time(nullptr);
  struct tm parts {};
  gmtime_r(&time, &parts);
  snprintf(buffer, kHttpDateSize, "%s %02d %s %04d %02d:%02d:%02d GMT",
           kWeekdays[parts.tm_wday % 7], parts.tm_mday, kMonths[parts.tm_mon % 12],
           (parts.tm_year + 1900) % 10000, parts.tm_hour, parts.tm_min, parts.tm_sec);
  return buffer;
}

// For example, "/img/logo.PNG" gives "image/png". "/a.b/c" finds ".b/c", which matches no row, so
// "text/html".
const char* mimeTypeOf(const char* path) {
  const char* dot = path ? strrchr(path, '.') : nullptr;
  if (!dot || strlen(dot + 1) > 11) return "text/html";
  for (const MimeRow& row : kMimeTypes)
    if (strcasecmp(dot + 1, row.extension) == 0) return row.type;
  return "text/html";
}

// The stall clock restarts with each byte written. A send result of 0 or more ends with length. On
// failure the growth of bytesWritten counts as progress. Only -1 retries; any other error stops
// with the count so far.
int httpSendAll(StreamConnection& connection, const char* data, int length, int64_t stallTicks) {
  int sent = 0;
  int64_t progress = tickCount();
  while (sent < length) {
    const int64_t left = stallTicks - (tickCount() - progress);
    if (left <= 0) break;
    const uint32_t before = connection.bytesWritten;
    const int result = connection.send(data + sent, length - sent, left, false);
    if (result >= 0) return length;
    // The pieces written before the wait that failed count as progress. A TLS write that
    // waited wrote nothing: the same bytes are offered again.
    const int moved = static_cast<int>(connection.bytesWritten - before);
    sent += moved;
    if (moved > 0) progress = tickCount();
    // -1: the wait timed out or a network-changed message ended it; the limit decides.
    if (result != -1) break;
  }
  return sent;
}

// Returns the bytes held, or -1 on a dead connection. Text that does not fit kills the connection
// instead of cutting a header line short; null or empty text is a no-op.
int HttpConn::append(const char* text) {
  if (state == kHttpDead) return -1;
  if (!text || !*text) return responseHeld;
  const size_t length = strlen(text);
  if (length > static_cast<size_t>(kHttpResponseSize - responseHeld)) {
    state = kHttpDead;
    head.keepAlive = kKeepClose;
    return -1;
  }
  memcpy(response + responseHeld, text, length);
  responseHeld += static_cast<int>(length);
  return responseHeld;
}

// The buffer is cleared whether or not the send worked. Nothing due counts as sent on a live
// connection. Returns 0, or -2 after marking the connection dead.
int HttpConn::flush() {
  const int due = responseHeld - responseSent;
  const bool sent = state != kHttpDead && connection &&
                    (due <= 0 ||
                     httpSendAll(*connection, response + responseSent, due, kHttpStallTicks) == due);
  responseHeld = responseSent = 0;
  if (sent) return 0;
  state = kHttpDead;
  head.keepAlive = kKeepClose;
  return -2;
}

// The output string's memory is released after the send, and outputSent is clamped so it never
// passes the size.
int HttpConn::flushOutput() {
  bool sent = state != kHttpDead && connection;
  const size_t due = output.size() - std::min(outputSent, output.size());
  // Sent in pieces that fit an int; each piece has the whole stall limit from its progress.
  for (size_t done = 0; sent && done < due;) {
    const int piece = static_cast<int>(std::min<size_t>(due - done, 1 << 30));
    sent = httpSendAll(*connection, output.data() + outputSent + done, piece, kHttpStallTicks) ==
           piece;
    done += static_cast<size_t>(piece);
  }
  std::string().swap(output);
  outputSent = 0;
  if (sent) return 0;
  state = kHttpDead;
  head.keepAlive = kKeepClose;
  return -2;
}

void HttpConn::sendHeader200() {
  status = 200;
  if (head.http09) return;
  Lines lines{*this};
  append("HTTP/1.1 200 OK\r\n");
  lines.common();
  // The length line is left out when contentLength is 0 and lengthKnown is not set.
  if (contentLength != 0 || lengthKnown) lines.contentLength(contentLength);
  lines.lastModified(modified);
  lines.contentType();
  append("\r\n");
}

// Returns 0 in every case. A header that fails to send skips the body, and a HEAD request drops
// the output unsent.
int HttpConn::bufferWrite() {
  modified = ::time(nullptr);
  contentLength = static_cast<long long>(output.size());
  status = 200;
  if (!head.http09) {
    Lines lines{*this};
    append("HTTP/1.1 200 OK\r\n");
    lines.common();
    append("Cache-Control: no-cache\r\nX-Frame-Options: deny\r\n");
    // The template's length is exact: an empty page says so, for a kept-alive client.
    lines.contentLength(contentLength);
    lines.lastModified(modified);
    lines.contentType();
    append("Pragma: No-cache\r\n\r\n");
    if (flush() < 0) return 0;
  }
  if (head.method == kHttpHead) {
    std::string().swap(output);
    outputSent = 0;
    return 0;
  }
  flushOutput();
  return 0;
}

// The target is "/" plus the name without its extension, then "_" and the language, then the
// extension: "/network/ipv4.html" with language "de" gives "/network/ipv4_de.html". The '.' is
// searched only after the last '/', so a dot in a directory is not taken. snprintf cuts a target
// longer than 126 characters.
void HttpConn::redirect(const char* path, const char* extraHeaderLine) {
  const char* name = path ? path : "";
  if (*name == '/') ++name;
  const char* slash = strrchr(name, '/');
  const char* dot = strrchr(slash ? slash : name, '.');
  const int nameLength = dot ? static_cast<int>(dot - name) : static_cast<int>(strlen(name));
  // Only a code of two letters a-z goes into the target (it ends up in a header line).
  const bool withLanguage = isLanguageCode(language);
  char target[127];
  snprintf(target, sizeof target, "/%.*s%s%s%s", nameLength, name, withLanguage ? "_" : "",
           withLanguage ? language : "", dot ? dot : "");

  head.keepAlive = kKeepClose;
  status = 302;
  if (!head.http09) {
    Lines lines{*this};
    append("HTTP/1.1 302 Moved Temporarily\r\n");
    lines.common();
    append("Content-Type: text/html; charset=UTF-8\r\nLocation: ");
    append(target);
    if (extraHeaderLine && *extraHeaderLine) {
      append("\r\n");
      append(extraHeaderLine);
    }
    append("\r\n\r\n");
  }
  if (head.method != kHttpHead) {
    append(
        "<HTML><HEAD><TITLE>302 Moved Temporarily</TITLE></HEAD>\n<BODY>\n<H1>302 Moved</H1>"
        "The document has moved\n<A HREF=\"");
    append(target);
    append("\">here</A>.\n</BODY></HTML>\n");
  }
  flush();
}

// The four error answers each close the connection after sending their page.
void HttpConn::badRequest() { Lines{*this}.error(kBadRequest); }
void HttpConn::notFound() { Lines{*this}.error(kNotFound); }
void HttpConn::serverError() { Lines{*this}.error(kServerError); }
void HttpConn::notImplemented() { Lines{*this}.error(kNotImplemented); }
