// The request parsing functions: the header line machine over whole and byte-wise input, the
// request path, Content-Length and the form fields.
#include "web/httpparse.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// What one scan of a request gave, as text that two scans can be compared by.
struct Scanned {
  // Starts as kScanMore, so an empty request, which never enters the scan loop, reports that more
  // input is needed.
  int result = kScanMore;
  std::string head;
};

// An absent header prints as "(none)", so it differs in the description from a header that is
// present but empty.
std::string text(const char* value) { return value ? value : "(none)"; }

// Every field of the head and the scanner's position and state are joined into one string, each
// "key=value" ending in a space. Tests search for parts with that trailing space, so "length=12 "
// cannot match inside "length=120 ".
std::string describe(const HttpHeaderScan& scan, const HttpHead& head) {
  return "method=" + std::to_string(head.method) + " path=" + head.path +
         " version=" + head.version + " http09=" + std::to_string(head.http09) +
         " keep=" + std::to_string(head.keepAlive) + " length=" + text(head.contentLength) +
         " cookie=" + text(head.cookie) + " host=" + text(head.host) +
         " origin=" + text(head.origin) + " site=" + text(head.secFetchSite) +
         " boundary=" + head.boundary + " upload=" + head.uploadName +
         " part=" + std::to_string(head.partStart) + " pos=" + std::to_string(scan.parsePos) +
         " state=" + std::to_string(scan.state) + " ";
}

// Feeds request into an input buffer as a connection would: chunk bytes at a time (0: all at
// once), scanning after each, until the scan gives a result other than kScanMore.
Scanned scan(const std::string& request, size_t chunk) {
  // The buffer is static to keep a buffer of kHttpInputSize bytes off the stack. It is zeroed on
  // each call, so no bytes of an earlier, longer request remain beyond fill.
  static char buffer[kHttpInputSize];
  memset(buffer, 0, sizeof buffer);
  HttpHeaderScan scan;
  HttpHead head;
  Scanned out;
  // A request longer than the buffer is cut to the buffer's size.
  const size_t size = std::min(request.size(), sizeof buffer);
  size_t fill = 0;
  while (fill < size) {
    // A chunk of 0 adds the whole request in one step. For example, a 19-byte request with chunk 7
    // is scanned at fills of 7, 14 and 19.
    const size_t add = chunk == 0 ? size : std::min(chunk, size - fill);
    memcpy(buffer + fill, request.data() + fill, add);
    fill += add;
    // The same scan and head objects go into every call with a growing fill, so the scanner has to
    // resume from its saved state. The test checks that this gives what one whole call gives.
    out.result = httpScanHeader(scan, head, buffer, static_cast<int>(fill));
    // Scanning stops at the first final result. In chunked mode, later bytes such as a second
    // request are never copied in.
    if (out.result != kScanMore) break;
  }
  // The description is taken even when the input ran out, so partial heads are compared as well.
  out.head = describe(scan, head);
  return out;
}

struct HeadCase {
  const char* name;
  std::string request;
  int result;
  std::vector<std::string> expected;  // "key=value" parts of the description
};

const std::string kMultipartHead =
    "POST /upload.html HTTP/1.1\r\n"
    "Content-Type: multipart/form-data; boundary=\"XyZ\"\r\n"
    "Content-Length: 120\r\n\r\n";
// A blank line in the preamble ends no header: the part still starts after the main header.
const std::string kPartHead =
    "preamble\r\n\r\n--XyZ\r\nContent-Disposition: form-data; name=\"f\"; "
    "filename=\"a b.txt\"\r\n\r\n";
// The body offset the scanner reports for a multipart request is the length of the main header,
// which is where the preamble starts.
const std::string kPartAt = "part=" + std::to_string(kMultipartHead.size()) + " ";

std::vector<HeadCase> headCases() {
  // In "get", pos=47 is 26 bytes of request line, 19 bytes of Host line and the 2-byte blank line.
  // In "head", pos=19 stops after the first request, so the second one is left unread. The
  // HTTP/0.9 request completes at the end of its 13-byte line. A 2048-byte path is accepted and
  // one byte more is rejected. A quoted boundary becomes "--XyZ". An empty expected list checks
  // only the result.
  return {
      {"get", "GET /index.html HTTP/1.1\r\nHost: dev.example\r\n\r\n", kScanComplete,
       {"method=1 ", "path=/index.html ", "version=HTTP/1.1 ", "http09=0 ", "host=dev.example ",
        "keep=0 ", "state=6 ", "pos=47 "}},
      {"head", "HEAD / HTTP/1.0\r\n\r\nGET / HTTP/1.0\r\n\r\n", kScanComplete,
       {"method=2 ", "version=HTTP/1.0 ", "pos=19 "}},
      {"post", "POST /a.html HTTP/1.1\r\nContent-Length: 12\r\nContent-Length: 13\r\n\r\nx=1",
       kScanComplete, {"method=4 ", "length=12 ", "boundary= "}},
      {"bare line feeds", "GET /x  HTTP/1.1\nHost: h\n\n", kScanComplete,
       {"path=/x ", "host=h ", "pos=26 "}},
      {"empty lines before the request line", "\r\n\nGET / HTTP/1.1\r\n\r\n", kScanComplete,
       {"method=1 ", "path=/ "}},
      {"a lone CR inside a line", "GET / HTTP/1.1\r\nHost: a\rb\r\n\r\n", kScanComplete,
       {"host=a b "}},
      {"unknown method", "PUT / HTTP/1.1\r\n\r\n", kScanNotImplemented, {}},
      {"lower-case method", "get / HTTP/1.1\r\n\r\n", kScanNotImplemented, {}},
      {"version 1.2", "GET / HTTP/1.2\r\n\r\n", kScanBadRequest, {}},
      {"version 2.0", "GET / HTTP/2.0\r\n\r\n", kScanBadRequest, {}},
      {"version without minor", "GET / HTTP/1\r\n\r\n", kScanBadRequest, {}},
      {"version text", "GET / HTTPS/1.1\r\n\r\n", kScanBadRequest, {}},
      {"version with a sign", "GET / HTTP/+1.1\r\n\r\n", kScanBadRequest, {}},
      {"version followed by text", "GET / HTTP/1.1 x\r\n\r\n", kScanBadRequest, {}},
      {"space without version", "GET / \r\n\r\n", kScanBadRequest, {}},
      {"HTTP/0.9", "GET /a.html\r\nHost: x\r\n", kScanComplete,
       {"method=1 ", "path=/a.html ", "version=HTTP/0.9 ", "http09=1 ", "host=(none) ",
        "pos=13 ", "state=6 "}},
      {"version 0.x stays 0.9", "GET /a HTTP/0.9\r\n", kScanComplete, {"http09=1 "}},
      {"HEAD in HTTP/0.9", "HEAD /\r\n", kScanBadRequest, {}},
      {"path of 2048", "GET /" + std::string(2047, 'a') + " HTTP/1.0\r\n\r\n", kScanComplete,
       {}},
      {"path of 2049", "GET /" + std::string(2048, 'a') + " HTTP/1.0\r\n\r\n", kScanBadRequest,
       {}},
      {"header line without colon", "GET / HTTP/1.1\r\nNoColon\r\n\r\n", kScanClose, {}},
      {"Cookie2 first", "GET / HTTP/1.1\r\nCookie2: a=1\r\nCookie: b=2\r\n\r\n", kScanComplete,
       {"cookie=a=1 "}},
      {"host with port", "GET / HTTP/1.1\r\nhost:  dev.example:8080 \r\n\r\n", kScanComplete,
       {"host=dev.example "}},
      {"IPv6 host", "GET / HTTP/1.1\r\nHost: [::1]:80\r\nHost: second\r\n\r\n", kScanComplete,
       {"host=[::1] "}},
      {"keep-alive", "GET / HTTP/1.1\r\nConnection: Keep-Alive\r\n\r\n", kScanComplete,
       {"keep=2 "}},
      {"close", "GET / HTTP/1.1\r\nConnection: close\r\n\r\n", kScanComplete, {"keep=1 "}},
      {"close stays", "GET / HTTP/1.1\r\nConnection: close\r\nConnection: keep-alive\r\n\r\n",
       kScanComplete, {"keep=1 "}},
      {"origin and fetch site kept first",
       "POST / HTTP/1.1\r\nOrigin: http://a.example\r\nSec-Fetch-Site: same-origin\r\n"
       "origin: http://b.example\r\nSEC-FETCH-SITE: cross-site\r\nOriginal: x\r\n\r\n",
       kScanComplete, {"origin=http://a.example ", "site=same-origin "}},
      {"multipart",
       kMultipartHead + kPartHead + "DATA", kScanComplete,
       {"boundary=--XyZ ", "upload=\"a b.txt\" ", kPartAt, "length=120 ",
        "pos=" + std::to_string(kMultipartHead.size() + kPartHead.size()) + " "}},
      {"multipart closing delimiter is no boundary line",
       kMultipartHead + "--XyZ--\r\n\r\n", kScanMore, {kPartAt}},
      {"empty boundary", "POST / HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=\r\n",
       kScanBadRequest, {}},
      {"boundary of 201",
       "POST / HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=" +
           std::string(201, 'b') + "\r\n",
       kScanBadRequest, {}},
      {"boundary of 200",
       "POST / HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=" +
           std::string(200, 'b') + "\r\n\r\n",
       kScanMore, {}},
      {"no boundary for GET", "GET / HTTP/1.1\r\nX: boundary=1\r\n\r\n", kScanComplete,
       {"boundary= "}},
  };
}

TEST(HttpScanHeader, RequestsGiveTheSameHeadWholeAndByteWise) {
  // Each case is scanned whole and checked against its result and parts. Byte-wise and 7-byte
  // scans must then give the identical result and the full description, including pos and state.
  for (const HeadCase& c : headCases()) {
    SCOPED_TRACE(c.name);
    const Scanned whole = scan(c.request, 0);
    EXPECT_EQ(whole.result, c.result) << whole.head;
    for (const std::string& part : c.expected) EXPECT_NE(whole.head.find(part), std::string::npos)
        << "want " << part << " in " << whole.head;
    for (size_t chunk : {1, 7}) {
      const Scanned pieces = scan(c.request, chunk);
      EXPECT_EQ(pieces.result, whole.result);
      EXPECT_EQ(pieces.head, whole.head);
    }
  }
}

struct PathCase {
  const char* raw;
  bool ok;
  const char* path;      // decoded and cleaned
  const char* query;     // nullptr: none
  const char* language;
};

TEST(RequestPath, DecodesCleansAndTakesTheLanguage) {
  // Notable rows: a fragment is dropped but a '?' after it still starts the query. An encoded %3F
  // stays in the path. The query keeps its escapes, even the invalid %zz, while %zz, a cut-off %2
  // or %00 in the path fail. A path without a leading slash fails.
  const PathCase cases[] = {
      {"/index_fr.html", true, "/index.html", nullptr, "fr"},
      {"/start_de.html?x=1", true, "/start.html", "x=1", "de"},
      {"/x_de", true, "/x", nullptr, "de"},
      {"/a//b/../c.html", true, "/a/b/c.html", nullptr, ""},
      {"/x/..", true, "/x/", nullptr, ""},
      {"/x/.", true, "/x/", nullptr, ""},
      {"/..", true, "/", nullptr, ""},
      {"/../.././../etc/passwd", true, "/etc/passwd", nullptr, ""},
      {"/%2e%2e/%2E%2E/etc", true, "/etc", nullptr, ""},
      {"/a/.b/...c/x..", true, "/a/.b/...c/x..", nullptr, ""},
      {"/start_%0d%0a.html", true, "/start_\r\n.html", nullptr, ""},
      {"/page_1x.html", true, "/page_1x.html", nullptr, ""},
      {"/page_DE.html", true, "/page_DE.html", nullptr, ""},
      {"/a_b_en.html", true, "/a_b.html", nullptr, "en"},
      {"/help/helpde_x.html", true, "/help/helpde_x.html", nullptr, "de"},
      {"/help/helpXY_x.html", true, "/help/helpXY_x.html", nullptr, ""},
      {"/help/helpde.h", true, "/help/helpde.h", nullptr, ""},
      {"/a%20b+c.html?x=%41&y=%zz", true, "/a b c.html", "x=%41&y=%zz", ""},
      {"/a#frag?q=1", true, "/a", "q=1", ""},
      {"/a#frag", true, "/a", nullptr, ""},
      {"/a%3Fb?c", true, "/a?b", "c", ""},
      {"/a%2", false, "", nullptr, ""},
      {"/a%zz", false, "", nullptr, ""},
      {"/a%00b", false, "", nullptr, ""},
      {"a.html", false, "", nullptr, ""},
      {"", false, "", nullptr, ""},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.raw);
    char path[kHttpPathSize];
    // snprintf cuts a raw path that is longer than kHttpPathSize.
    snprintf(path, sizeof path, "%s", c.raw);
    // query starts non-null, so the cases that expect nullptr show that decodeRequestPath clears
    // it when there is no query.
    char* query = path;
    // ASSERT ends the whole test on a mismatch, because normalizing a path that was wrongly
    // rejected would tell nothing.
    ASSERT_EQ(decodeRequestPath(path, &query), c.ok);
    if (!c.ok) continue;
    // The language starts as "xx", so an expected "" proves that normalizePath wrote it even when
    // no language suffix was found.
    char language[3] = {'x', 'x', '\0'};
    normalizePath(path, language);
    EXPECT_STREQ(path, c.path);
    EXPECT_EQ(text(query), text(c.query));
    EXPECT_STREQ(language, c.language);
  }
}

TEST(ContentLength, DigitsOnly) {
  const struct {
    const char* text;
    bool ok;
    long long value;
  } cases[] = {
      {"0", true, 0},       {"123", true, 123}, {" 42\t", true, 42},
      {"9223372036854775807", true, 9223372036854775807LL},
      {"9223372036854775808", false, 0},      {"-1", false, 0},
      {"+1", false, 0},     {"", false, 0},     {" ", false, 0},
      {"1a", false, 0},     {"1 2", false, 0},  {"0x10", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The value is preset to -7 to show that a rejected text leaves it unchanged.
    long long value = -7;
    EXPECT_EQ(parseContentLength(c.text, value), c.ok);
    EXPECT_EQ(value, c.ok ? c.value : -7);
  }
  long long value = 0;
  // A null text, as for an absent header, is rejected.
  EXPECT_FALSE(parseContentLength(nullptr, value));
}

// The fields of form as "name=value;" in order.
std::string fields(std::string_view form) {
  std::string out;
  FormField field;
  // The loop ends when nextFormField returns false. Each field is appended as "name=value;", so
  // the count of ';' equals the count of fields.
  while (nextFormField(form, field))
    out += std::string(field.name) + "=" + std::string(field.value) + ";";
  return out;
}

TEST(FormFields, SplitAtEqualsAndAmpersand) {
  // A trailing part without '=' gives no field. "a&b=1" is a single field, so a part without '='
  // runs on into the next. Trailing blanks are cut from values, and values are not decoded.
  EXPECT_EQ(fields("x=1&y"), "x=1;");
  EXPECT_EQ(fields("a&b=1"), "a&b=1;");
  EXPECT_EQ(fields("a=1 \t&b=&c=%41+x"), "a=1;b=;c=%41+x;");
  EXPECT_EQ(fields("a=1&"), "a=1;");
  EXPECT_EQ(fields(""), "");
}

TEST(FormFields, FindMatchesWholeNamesWithoutChangingTheForm) {
  // Unlike nextFormField, findFormField decodes the value ("bob+smith%21" gives "bob smith!"). It
  // matches only whole names, so "user" and "ame" are not found inside "username" and "name".
  const std::string form = "username=joe&name=bob+smith%21&action=save&empty=";
  const struct {
    const char* name;
    bool found;
    const char* value;
  } cases[] = {
      {"name", true, "bob smith!"}, {"username", true, "joe"}, {"action", true, "save"},
      {"empty", true, ""},          {"user", false, ""},       {"ame", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // "unset" shows that a name that is not found leaves the output untouched.
    std::string value = "unset";
    EXPECT_EQ(findFormField(form, c.name, value), c.found);
    EXPECT_EQ(value, c.found ? c.value : "unset");
  }
  EXPECT_EQ(form, "username=joe&name=bob+smith%21&action=save&empty=");
}

TEST(UrlDecode, InPlaceAndCopy) {
  char text[] = "a+b%41%4a%4%zz%";
  // 11 is the new length: "a bAJ" plus the six kept characters "%4%zz%". Incomplete or invalid
  // escapes are copied as they are.
  EXPECT_EQ(urlDecode(text), 11);
  EXPECT_STREQ(text, "a bAJ%4%zz%");
  EXPECT_EQ(urlDecoded("a+b%41%4a%4%zz%"), "a bAJ%4%zz%");
  // The copying form keeps a decoded NUL as one byte of the result.
  EXPECT_EQ(urlDecoded("%00"), std::string(1, '\0'));
}

TEST(HeaderName, UpperCaseAndUnderscores) {
  char name[] = "sec-Fetch-site9";
  // Letters become upper case and '-' becomes '_', while digits stay as they are.
  headerName(name);
  EXPECT_STREQ(name, "SEC_FETCH_SITE9");
}

}  // namespace
