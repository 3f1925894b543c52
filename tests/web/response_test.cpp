// The response writer through a socket pair: the exact bytes of the headers and the fixed
// pages, the keep-alive lines, the buffer limit and the send stall limit.
#include "web/response.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <string>
#include <thread>

#include "platform/paths.h"
#include "runtime/bytebuffer.h"
#include "runtime/streamconnection.h"
#include "tests/support/param_testing.h"
#include "tests/support/tlstesting.h"
#include "web/httpconn.h"
#include "web_testing.h"

namespace {

using webtest::ConnPair;
using webtest::undated;

// The common lines with the dates replaced, for a response that closes the connection.
const std::string kCommonClose =
    "Date: D\r\nServer: Zav HTTP Server\r\nConnection: close\r\nAccept-Charset: UTF-8\r\n";

// Each case maps a path to the type chosen from its last extension, in any letter case, so
// "/x.tar.gz" goes by "gz". A path with no dot, an empty extension, an unknown extension such as
// "jpgjpgjpgjpg", or an empty string all fall back to text/html.
TEST(MimeType, ByExtensionInAnyCase) {
  const struct {
    const char* path;
    const char* type;
  } cases[] = {
      {"/a.jpg", "image/jpeg"},       {"/a.JPEG", "image/jpeg"},
      {"/a.jpe", "image/jpeg"},       {"/pics/logo.gif", "image/gif"},
      {"/pics/logo.Png", "image/png"}, {"/style.css", "text/css"},
      {"/t.txt", "text/plain"},       {"/t.text", "text/plain"},
      {"/bin/parameters.bin", "application/octet-stream"},
      {"/x.zip", "application/zip"},  {"/x.tar.gz", "application/zip"},
      {"/x.php", "application/x-httpd-php"}, {"/x.cgi", "application/x-httpd-cgi"},
      {"/x.js", "application/x-javascript"}, {"/index.html", "text/html"},
      {"/info/threads", "text/html"}, {"/a.jpgjpgjpgjpg", "text/html"},
      {"/a.", "text/html"},           {"", "text/html"},
  };
  for (const auto& c : cases) EXPECT_STREQ(mimeTypeOf(c.path), c.type) << c.path;
  // A null path also gets the text/html default rather than failing.
  EXPECT_STREQ(mimeTypeOf(nullptr), "text/html");
}

// Each fixed time must give the 29-character date form shown. 2147483647 is the last second a
// signed 32-bit time_t can hold, and 4102444799 lies beyond it, so the conversion must not pass
// through a 32-bit value.
TEST(HttpDate, FixedTimes) {
  const struct {
    time_t time;
    const char* text;
  } cases[] = {
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
      {1, "Thu, 01 Jan 1970 00:00:01 GMT"},
      {2147483647, "Tue, 19 Jan 2038 03:14:07 GMT"},
      {4102444799, "Thu, 31 Dec 2099 23:59:59 GMT"},
  };
  for (const auto& c : cases) {
    char buffer[kHttpDateSize];
    EXPECT_STREQ(httpDate(buffer, c.time), c.text);
  }
  char now[kHttpDateSize];
  // Zero is not among the fixed cases, so only the length of its text is checked.
  EXPECT_EQ(strlen(httpDate(now, 0)), 29u);
}

// gmtime returns a pointer to one static result shared by its callers. Formatting another date
// must leave that result holding 1994-11-06, with tm_year counting years from 1900.
TEST(HttpDate, LeavesTheSharedResultOfGmtimeAlone) {
  const time_t first = 784111777;
  const struct tm* shared = gmtime(&first);
  ASSERT_NE(shared, nullptr);
  char buffer[kHttpDateSize];
  httpDate(buffer, 2147483647);
  EXPECT_EQ(shared->tm_year, 94);
  EXPECT_EQ(shared->tm_mday, 6);
}

// The error pages, their exact bytes, also for HEAD and HTTP/0.9.
TEST(ErrorPages, ExactBytesAndConnectionClose) {
  const struct {
    // A pointer to the HttpConn member that writes the page, called through .* below so that one
    // loop covers all four pages.
    void (HttpConn::*page)();
    int status;
    const char* statusLine;
    const char* body;
  } cases[] = {
      {&HttpConn::badRequest, 400, "HTTP/1.1 400 Bad Request\r\n",
       "<HTML><HEAD><TITLE>400 Bad Request</TITLE></HEAD>\n<BODY><H1>400 Bad Request</H1>\n"
       "Your client has issued a malformed or illegal request.\n</BODY></HTML>\n"},
      {&HttpConn::notFound, 404, "HTTP/1.1 404 Not Found\r\n",
       "<HTML><HEAD><TITLE>404 Not Found</TITLE></HEAD>\n<BODY><H1>404 Not Found</H1>\n"
       "The requested URL /nothing.png was not found on this server.\n</BODY></HTML>\n"},
      {&HttpConn::serverError, 500, "HTTP/1.1 500 Server Error\r\n",
       "<HTML><HEAD><TITLE>500 Server Error</TITLE></HEAD>\n<BODY><H1>500 Server Error</H1>\n"
       "The server encountered an internal error and could not complete your request.\n"
       "</BODY></HTML>\n"},
      {&HttpConn::notImplemented, 501, "HTTP/1.1 501 Not Implemented\r\n",
       "<HTML><HEAD><TITLE>501 Not Implemented</TITLE></HEAD>\n<BODY><H1>501 Not "
       "Implemented</H1>\nPOST to non-script is not supported.\n</BODY></HTML>\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    const std::string header =
        std::string(c.statusLine) + kCommonClose + "Content-Type: text/html; charset=UTF-8\r\n\r\n";
    // A fresh pair for each variant, because each page sets status and keepAlive on the
    // connection.
    for (int variant = 0; variant < 3; ++variant) {  // GET, HEAD, HTTP/0.9
      ConnPair pair;
      HttpConn& conn = *pair.conn;
      strcpy(conn.head.path, "/nothing.png");
      conn.head.keepAlive = kKeepAlive;
      if (variant == 1) conn.head.method = kHttpHead;
      // For HTTP/0.9 the page is the bare body with no header at all; for HEAD it is the header
      // with no body.
      if (variant == 2) conn.head.http09 = true;
      (conn.*c.page)();
      EXPECT_EQ(conn.status, c.status);
      // Every error page forces the connection closed, even when the client asked for keep-alive.
      EXPECT_EQ(conn.head.keepAlive, kKeepClose);
      const std::string expected =
          variant == 0 ? header + c.body : variant == 1 ? header : std::string(c.body);
      EXPECT_EQ(undated(pair.received()), expected) << "variant " << variant;
    }
  }
}

// The quoted path is cut at the first '<' or '?', as the first two cases show. Any remaining &, ",
// ' and > become entities, as the third case shows.
TEST(ErrorPages, NotFoundQuotesThePathCutAndEscaped) {
  const struct {
    const char* path;
    const char* quoted;
  } cases[] = {
      {"/x<script>alert(1)</script>", "/x"},
      {"/a.html?b=<c>", "/a.html"},
      {"/a&b\"c'd>e.png", "/a&amp;b&quot;c&#39;d&gt;e.png"},
      {"/ok.png", "/ok.png"},
  };
  for (const auto& c : cases) {
    ConnPair pair;
    strcpy(pair.conn->head.path, c.path);
    pair.conn->notFound();
    const std::string body = pair.received();
    EXPECT_NE(body.find(std::string("The requested URL ") + c.quoted + " was not found"),
              std::string::npos)
        << c.path << "\n"
        << body;
  }
}

TEST(ErrorPages, NotFoundOfTheLongestPathStillFitsTheBuffer) {
  ConnPair pair;
  // The path has kHttpPathSize-1 characters, which fills head.path with its terminator. Each '&'
  // grows fivefold to "&amp;", so this is the largest quoted text a 404 can carry.
  std::string path = "/" + std::string(kHttpPathSize - 2, '&');
  strcpy(pair.conn->head.path, path.c_str());
  pair.conn->notFound();
  // The page must fit the response buffer; an overflow would mark the connection dead and lose its
  // end.
  EXPECT_NE(pair.conn->state, kHttpDead);
  const std::string sent = pair.received();
  EXPECT_EQ(sent.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u);
  const std::string end = " was not found on this server.\n</BODY></HTML>\n";
  ASSERT_GT(sent.size(), end.size());
  EXPECT_EQ(sent.substr(sent.size() - end.size()), end);
  EXPECT_NE(sent.find("URL /&amp;&amp;"), std::string::npos);
}

// The connection lines of a 200 header for each keep-alive decision and request count.
TEST(Header200, ConnectionLines) {
  const struct {
    int keepAlive;
    int remaining;
    const char* lines;
  } cases[] = {
      {kKeepAlive, 15, "Connection: Keep-Alive\r\nKeep-Alive: timeout=5, max=15\r\n"},
      {kKeepAlive, 1, "Connection: Keep-Alive\r\nKeep-Alive: timeout=5, max=1\r\n"},
      {kKeepAlive, 0, "Connection: close\r\n"},
      {kKeepClose, 15, "Connection: close\r\n"},
      {kKeepUndecided, 15, "Connection: close\r\n"},
  };
  // Keep-alive lines appear only when keepAlive is kKeepAlive and remaining is above zero. max
  // echoes remaining and timeout stays 5. Undecided counts as close.
  for (const auto& c : cases) {
    ConnPair pair;
    HttpConn& conn = *pair.conn;
    strcpy(conn.head.path, "/pics/logo.png");
    conn.head.keepAlive = c.keepAlive;
    conn.remaining = c.remaining;
    conn.contentLength = 1234;
    conn.modified = 784111777;
    conn.sendHeader200();
    // sendHeader200 only buffers the header, and flush sends it, returning 0 once everything is
    // out.
    ASSERT_EQ(conn.flush(), 0);
    EXPECT_EQ(conn.status, 200);
    const std::string sent = pair.received();
    EXPECT_EQ(undated(sent), std::string("HTTP/1.1 200 OK\r\nDate: D\r\n"
                                         "Server: Zav HTTP Server\r\n") +
                                 c.lines +
                                 "Accept-Charset: UTF-8\r\nContent-Length: 1234\r\n"
                                 "Last-Modified: D\r\n"
                                 "Content-Type: image/png; charset=UTF-8\r\n\r\n");
    // undated masks both dates, so this line checks that the Last-Modified text comes from
    // conn.modified.
    EXPECT_NE(sent.find("Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n"), std::string::npos);
  }
}

// The line is left out only when the length is zero and not known; a nonzero length is written
// even if not marked known. 8192001 checks that a large value is written in full.
TEST(Header200, ContentLengthLine) {
  const struct {
    long long length;
    bool known;
    const char* line;  // nullptr: no Content-Length line
  } cases[] = {
      {0, true, "Content-Length: 0\r\n"},
      {0, false, nullptr},
      {5, false, "Content-Length: 5\r\n"},
      {8192001, true, "Content-Length: 8192001\r\n"},
  };
  for (const auto& c : cases) {
    ConnPair pair;
    pair.conn->contentLength = c.length;
    pair.conn->lengthKnown = c.known;
    pair.conn->sendHeader200();
    pair.conn->flush();
    const std::string sent = pair.received();
    if (c.line) EXPECT_NE(sent.find(c.line), std::string::npos) << sent;
    else EXPECT_EQ(sent.find("Content-Length"), std::string::npos) << sent;
  }
}

TEST(Header200, DownloadWithAttachmentName) {
  ConnPair pair;
  HttpConn& conn = *pair.conn;
  strcpy(conn.head.path, "/bin/parameters");
  // An explicit contentType replaces the type the path would give.
  conn.contentType = "application/octet-stream";
  conn.attachmentName = "params.bin";
  conn.sendHeader200();
  conn.flush();
  // The disposition line sits between the type and the "; charset=UTF-8" suffix, so the suffix
  // follows the file name.
  EXPECT_NE(pair.received().find("Content-Type: application/octet-stream\r\n"
                                 "Content-disposition: attachment; filename=params.bin"
                                 "; charset=UTF-8\r\n\r\n"),
            std::string::npos);
  // The name is cleared after use, so a later response on a kept-alive connection does not
  // download again.
  EXPECT_TRUE(conn.attachmentName.empty());
}

TEST(Header200, NothingInHttp09) {
  ConnPair pair;
  pair.conn->head.http09 = true;
  pair.conn->contentLength = 10;
  pair.conn->sendHeader200();
  // HTTP/0.9 buffers no header bytes, yet the status is still recorded as 200.
  EXPECT_EQ(pair.conn->responseHeld, 0);
  EXPECT_EQ(pair.conn->status, 200);
}

// A template page: its header in order, then the output; the output length is always said.
TEST(TemplateResponse, HeaderOrderAndBody) {
  // The empty page checks that "Content-Length: 0" is still written.
  for (const std::string page : {"<p>hi</p>", ""}) {
    ConnPair pair;
    HttpConn& conn = *pair.conn;
    strcpy(conn.head.path, "/index.html");
    conn.head.keepAlive = kKeepAlive;
    conn.output = page;
    conn.state = kHttpBufferWrite;
    EXPECT_EQ(conn.bufferWrite(), 0);
    // Unlike the error pages, a template page keeps the connection alive. max=15 comes from the
    // remaining count a fresh ConnPair starts with, since this test never sets it.
    EXPECT_EQ(undated(pair.received()),
              "HTTP/1.1 200 OK\r\nDate: D\r\nServer: Zav HTTP Server\r\n"
              "Connection: Keep-Alive\r\nKeep-Alive: timeout=5, max=15\r\n"
              "Accept-Charset: UTF-8\r\nCache-Control: no-cache\r\nX-Frame-Options: deny\r\n"
              "Content-Length: " +
                  std::to_string(page.size()) +
                  "\r\nLast-Modified: D\r\nContent-Type: text/html; charset=UTF-8\r\n"
                  "Pragma: No-cache\r\n\r\n" +
                  page);
    // The output is consumed once sent, so it cannot be sent a second time.
    EXPECT_TRUE(conn.output.empty());
  }
}

TEST(TemplateResponse, Http09GetsTheBareOutputAndHeadNone) {
  ConnPair old;
  old.conn->head.http09 = true;
  old.conn->output = "<p>page</p>";
  EXPECT_EQ(old.conn->bufferWrite(), 0);
  // HTTP/0.9 receives only the output bytes, with no header.
  EXPECT_EQ(old.received(), "<p>page</p>");

  ConnPair head;
  head.conn->head.method = kHttpHead;
  head.conn->output = "<p>page</p>";
  EXPECT_EQ(head.conn->bufferWrite(), 0);
  const std::string sent = head.received();
  // HEAD still states the output length, 11 for "<p>page</p>", and ends at the blank line with no
  // body.
  EXPECT_NE(sent.find("Content-Length: 11\r\n"), std::string::npos);
  EXPECT_EQ(sent.substr(sent.size() - 4), "\r\n\r\n");
}

TEST(Redirect, TargetWithLanguageAndExtraLine) {
  ConnPair pair;
  HttpConn& conn = *pair.conn;
  conn.head.keepAlive = kKeepAlive;
  strcpy(conn.language, "de");
  // The language is put before the extension, giving /start_de.html, and the extra line follows
  // Location.
  conn.redirect("/start.html", "Set-Cookie: SessKey=x");
  EXPECT_EQ(conn.status, 302);
  // A redirect closes the connection and sets 302 whatever keep-alive was asked for.
  EXPECT_EQ(conn.head.keepAlive, kKeepClose);
  EXPECT_EQ(undated(pair.received()),
            "HTTP/1.1 302 Moved Temporarily\r\n" + kCommonClose +
                "Content-Type: text/html; charset=UTF-8\r\nLocation: /start_de.html\r\n"
                "Set-Cookie: SessKey=x\r\n\r\n"
                "<HTML><HEAD><TITLE>302 Moved Temporarily</TITLE></HEAD>\n<BODY>\n"
                "<H1>302 Moved</H1>The document has moved\n<A HREF=\"/start_de.html\">here</A>."
                "\n</BODY></HTML>\n");
}

TEST(Redirect, Targets) {
  const std::string longName(200, 'a');
  const struct {
    std::string path;
    const char language[3];
    std::string location;
  } cases[] = {
      {"/index.html", "", "/index.html"},
      {"/network/ipv4.html", "fr", "/network/ipv4_fr.html"},
      {"/info/dev", "it", "/info/dev_it"},
      {"/v1.2/page", "de", "/v1.2/page_de"},
      {"/start.html", "\r\n", "/start.html"},
      {"/start.html", "D<", "/start.html"},
      {"/" + longName + ".html", "", "/" + longName.substr(0, 125)},
  };
  for (const auto& c : cases) {
    ConnPair pair;
    // Three bytes copy the language with its terminator; "\r\n" and "D<" fill both characters.
    memcpy(pair.conn->language, c.language, 3);
    // HEAD keeps the body out, so the Location line is the last header before the blank line.
    pair.conn->head.method = kHttpHead;
    pair.conn->redirect(c.path.c_str());
    const std::string sent = pair.received();
    EXPECT_NE(sent.find("Location: " + c.location + "\r\n\r\n"), std::string::npos)
        << c.path << "\n"
        << sent;
  }
}

// append returns the total now held. Two 4096-byte blocks reach kHttpResponseSize exactly, and an
// empty string leaves that total as it is.
TEST(Buffer, OverflowMakesTheConnectionDead) {
  ConnPair pair;
  HttpConn& conn = *pair.conn;
  conn.head.keepAlive = kKeepAlive;
  const std::string block(4096, 'x');
  EXPECT_EQ(conn.append(block.c_str()), 4096);
  EXPECT_EQ(conn.append(block.c_str()), kHttpResponseSize);  // exactly full is fine
  EXPECT_EQ(conn.append(""), kHttpResponseSize);
  // One byte past the limit fails with -1, marks the connection dead and drops keep-alive.
  EXPECT_EQ(conn.append("y"), -1);
  EXPECT_EQ(conn.state, kHttpDead);
  EXPECT_EQ(conn.head.keepAlive, kKeepClose);
  EXPECT_EQ(conn.append("z"), -1);
  // Once the connection is dead, appends keep failing, and flush returns -2 and drops the held
  // bytes without sending any.
  EXPECT_EQ(conn.flush(), -2);
  EXPECT_EQ(conn.responseHeld, 0);
  EXPECT_EQ(pair.received(), "");
}

TEST(Buffer, FlushWithoutConnectionFails) {
  ConnPair pair;
  pair.conn->append("HTTP/1.1 200 OK\r\n");
  pair.conn->output = "x";
  // With no connection left, both flushOutput and flush return -2 and mark the connection dead.
  delete pair.conn->connection;
  pair.conn->connection = nullptr;
  EXPECT_EQ(pair.conn->flushOutput(), -2);
  EXPECT_EQ(pair.conn->flush(), -2);
  EXPECT_EQ(pair.conn->state, kHttpDead);
}

// A peer that reads nothing: the send gives up after the stall limit with what went out.
TEST(Send, StallEndsTheSend) {
  ConnPair pair;
  StreamConnection& stream = *pair.conn->connection;
  // Four MiB is more than the socket pair holds while nobody reads, so the send must stall.
  const std::string data(4 << 20, 'd');
  // With stall limit 5 the call gives up and returns the count it did write, which must match the
  // connection's bytesWritten counter.
  const int sent = httpSendAll(stream, data.data(), static_cast<int>(data.size()), 5);
  EXPECT_GT(sent, 0);
  EXPECT_LT(sent, static_cast<int>(data.size()));
  EXPECT_EQ(static_cast<uint32_t>(sent), stream.bytesWritten);

  // Once the peer reads, the rest goes out whole.
  std::string got;
  // The reader drains the peer, taking the bytes already sent and then the rest, until it has the
  // full size or the read ends.
  std::thread reader([&] {
    char piece[65536];
    while (got.size() < data.size()) {
      const ssize_t n = read(pair.peer, piece, sizeof piece);
      if (n <= 0) break;
      got.append(piece, static_cast<size_t>(n));
    }
  });
  const int rest = static_cast<int>(data.size()) - sent;
  // With the larger limit and a reader running, the remainder goes out whole; got == data shows no
  // byte was lost or repeated between the two calls.
  EXPECT_EQ(httpSendAll(stream, data.data() + sent, rest, 500), rest);
  reader.join();
  EXPECT_EQ(got, data);
}

// The same over TLS: a send cut by the stall limit goes on later with the bytes the library
// still holds, and the peer gets every byte once, in order.
TEST(Send, StallOverTlsThenTheRest) {
  // SIGPIPE is ignored so that a write to a closed socket fails with an error instead of ending
  // the process.
  signal(SIGPIPE, SIG_IGN);
  initSsl();
  kvdtest::TempRoot root;
  tlstest::installPair(root.path(), 0, "webpair");
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  StreamConnection server(nullptr, nullptr, -1), client(nullptr, nullptr, -1);
  server.fd = fds[0];
  client.fd = fds[1];
  // Each side of the handshake blocks waiting for the other, so the client runs on its own thread.
  std::thread handshake([&] { client.ssl = client.sslConnect(); });
  server.ssl = server.sslAccept();
  handshake.join();
  ASSERT_NE(server.ssl, nullptr);
  ASSERT_NE(client.ssl, nullptr);

  std::string data(4 << 20, '\0');
  // A pattern that changes with each byte and each 4096-byte block, so repeated, skipped or
  // reordered bytes change the content.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 4096);
  const int sent = httpSendAll(server, data.data(), static_cast<int>(data.size()), 5);
  EXPECT_LT(sent, static_cast<int>(data.size()));

  std::string got;
  std::thread reader([&] {
    ByteBuffer buffer;
    while (got.size() < data.size()) {
      // receive fills the buffer and returns its length; zero or less ends the loop, and the
      // comparison below then fails.
      const int n = client.receive(buffer, 500);
      if (n <= 0) break;
      got.append(buffer.data, static_cast<size_t>(n));
    }
    buffer.release();
  });
  const int rest = static_cast<int>(data.size()) - sent;
  EXPECT_EQ(httpSendAll(server, data.data() + sent, rest, 500), rest);
  reader.join();
  // got == data is used instead of EXPECT_EQ, so that a failure reports only the received size and
  // not 4 MiB of text.
  EXPECT_TRUE(got == data) << "received " << got.size() << " bytes";
}

}  // namespace
