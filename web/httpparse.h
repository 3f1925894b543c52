// HTTP request parsing as plain functions over the bytes of one request: the header line
// machine, the request line, the header lines the server uses, the request path (decoding,
// cleaning, the page language in it), Content-Length, and the fields of a form. Nothing here
// does I/O or touches the parameters; the connection task (web/httpconn.h) feeds it the bytes it
// read, and every length is bounded by what arrived.
#pragma once

#include <string>
#include <string_view>

// The request states of a connection task. 0 to 3 are the header line states; 4 and 5 are the
// header sub-states (ordinary header lines, skipping to a multipart boundary; 0 = inside the
// part headers).
enum HttpState : int {
  kHttpReadHeader = 0,   // inside a header line
  kHttpOneCr = 1,        // a CR ended a line
  kHttpOneLf = 2,        // a line ended (LF)
  kHttpTwoCr = 3,        // CR after an empty line start
  kHttpNoMp = 4,         // sub-state: ordinary header lines
  kHttpSkipMp = 5,       // sub-state: skipping to the multipart boundary
  kHttpBodyRead = 6,     // reading request body bytes
  kHttpBodyWrite = 7,    // consuming buffered body bytes
  kHttpZipcoRead = 8,    // not served: stepping in it ends the connection
  kHttpFileRead = 9,     // sending a whole file
  kHttpPipeRead = 10,    // reading a page generator's pipe
  kHttpFileWrite = 11,   // sending buffered pipe output, then back to kHttpPipeRead
  kHttpFileDone = 12,    // sending the rest, then the end
  kHttpBufferRead = 13,  // running the template engine into the output buffer
  kHttpBufferWrite = 14, // writing the header and the template output
  kHttpDone = 15,        // flushing the response buffer, then the end
  kHttpDead = 16,        // the end, keep-alive off
};

// Request methods.
enum HttpMethod : int { kHttpNoMethod = 0, kHttpGet = 1, kHttpHead = 2, kHttpPost = 4 };

// The keep-alive decision of a request.
enum HttpKeepAlive : int { kKeepUndecided = 0, kKeepClose = 1, kKeepAlive = 2 };

// The request path field: at most 2048 characters and NUL.
inline constexpr int kHttpPathSize = 2049;
// The connection task's input buffer: a request header must fit it whole.
inline constexpr int kHttpInputSize = 8192;
// The largest multipart part content that is stored; a larger one is read and dropped.
inline constexpr long long kHttpMaxUpload = 8192000;
// The requests one connection may carry after its first.
inline constexpr int kHttpMaxRequests = 15;

// What the header of one request gave. Texts point into the caller's input buffer (lines are
// NUL-terminated in place) unless they are strings; nullptr when the line did not come.
struct HttpHead {
  int method = kHttpNoMethod;
  bool requestLineSeen = false;     // the request line has been parsed
  char path[kHttpPathSize] = {};    // the raw request path (decoded later in place)
  const char* version = "HTTP/0.9"; // or the version text of the request line
  bool http09 = true;               // until a request line with HTTP/1.0 or 1.1 is seen
  int keepAlive = kKeepUndecided;
  const char* contentLength = nullptr;
  const char* cookie = nullptr;     // Cookie, or a longer name that begins with it (Cookie2)
  const char* host = nullptr;       // cut before a port; an IPv6 literal keeps its brackets
  const char* origin = nullptr;     // the first Origin line
  const char* secFetchSite = nullptr;  // the first Sec-Fetch-Site line
  std::string boundary;             // "--" + the multipart boundary, empty when none
  std::string uploadName;           // the part header's text after "filename=", quotes kept
  int subState = kHttpNoMp;         // kHttpNoMp, kHttpSkipMp, or 0 inside the part headers
  int partStart = 0;                // offset where the multipart body begins (0 = none)
};

// The line machine's position in the input buffer.
struct HttpHeaderScan {
  int state = kHttpReadHeader;  // kHttpReadHeader..kHttpTwoCr while reading, then kHttpBodyRead
  int parsePos = 0;             // next byte to look at
  int lineStart = 0;            // first byte of the current line
  int lineEnd = 0;              // the CR or LF that ended the current line
};

// Results of httpScanHeader.
enum HttpScanResult : int {
  kScanMore = 0,            // every byte is parsed and the header is not complete yet
  kScanComplete = 1,        // the header (and, with a boundary, the part headers) is in;
                            // parsePos is the first byte after it; also an HTTP/0.9 request line
  kScanBadRequest = 2,      // answer 400
  kScanNotImplemented = 3,  // answer 501 (unknown method)
  kScanClose = 4,           // a header line without ':': end without a response
};

// Moves the line machine over buffer[scan.parsePos, fill): each complete line is NUL-terminated
// in place and handled by the sub-state (request line, header line, boundary, part headers).
// A header end while a boundary is known starts the part header scan (sub-state kHttpSkipMp,
// partStart := the body's first byte). Returns one of HttpScanResult.
int httpScanHeader(HttpHeaderScan& scan, HttpHead& head, char* buffer, int fill);

// Parses the request line (NUL-terminated): method, path (copied into head.path), version.
// kScanComplete for a valid line (head.http09 tells whether header lines follow), else
// kScanNotImplemented or kScanBadRequest.
int parseRequestLine(HttpHead& head, char* line);
// Takes one header line (NUL-terminated, changed in place): Content-Length, Cookie, Host,
// Connection, Origin, Sec-Fetch-Site. 1, or 0 for a line without ':'.
int scanHeaderLine(HttpHead& head, char* line);
// Upper-cases a header name in place and turns every '-' into '_'.
void headerName(char* text);

// Decodes %XX (hexadecimal digits of either case) and '+' in place; a '%' without two
// hexadecimal digits after it is copied as it stands. Returns the new length.
int urlDecode(char* text);
// Decodes the request path in place: '?' ends the path and the query starts after it; '#' ends
// the path and a later '?' still starts the query (*queryOut := the query, or nullptr). False
// for a '%' without two hexadecimal digits, an encoded NUL, or a path that does not begin with
// '/'.
bool decodeRequestPath(char* path, char** queryOut);
// Cleans the decoded path in place: repeated '/' and "./" and "../" segments are dropped (no
// climbing above the root; a trailing "." or ".." segment goes too). A "_xx" before the
// extension or at the end, xx two lower-case letters a-z, is cut out and becomes the language
// code; without one, "/help/help" + xx + ... gives it. language gets two letters and NUL, or ""
// when the path carries none.
void normalizePath(char* path, char language[3]);
// Whether text is a language code: exactly two lower-case letters a-z.
bool isLanguageCode(std::string_view text);

// Content-Length as a number: decimal digits only (leading and trailing blanks allowed), no
// sign, no overflow. False otherwise.
bool parseContentLength(const char* text, long long& out);

// One field of a form (query string or urlencoded body), raw (not decoded).
struct FormField {
  std::string_view name;
  std::string_view value;  // trailing white space dropped
};
// Takes the next field off form: the name runs to the next '=' (so a field without '=' becomes
// part of the following field's name), the value from there to the next '&' or the end. False
// when no '=' is left.
bool nextFormField(std::string_view& form, FormField& out);
// The decoded value of the first field whose raw name is exactly name (fields as
// nextFormField takes them; a name inside another name does not match); false when there is
// none. The form is not changed.
bool findFormField(std::string_view form, std::string_view name, std::string& value);
// The decoded text ('+' and %XX as urlDecode).
std::string urlDecoded(std::string_view text);
