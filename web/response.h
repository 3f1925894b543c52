// Helpers of the HTTP response writer (web/response.cpp) that other parts of the web server
// use: the date format of the headers, the content type of a file name, and the send with a
// stall limit that every response goes through.
#pragma once

#include <cstdint>
#include <ctime>

class StreamConnection;

// Room httpDate needs: 29 characters and NUL.
inline constexpr int kHttpDateSize = 30;

// Writes the date of time (0: now) as "Www, DD Mon YYYY HH:MM:SS GMT" into buffer (at least
// kHttpDateSize bytes); returns buffer.
char* httpDate(char* buffer, time_t time);

// The content type of a path by the text after its last '.' (at most 11 characters, any case):
// jpg, jpeg, jpe, gif, png, css, txt, text, bin, zip, gz, php, cgi, js; "text/html" for any
// other and for a path without '.'.
const char* mimeTypeOf(const char* path);

// Sends length bytes of data on the connection. A peer that takes no byte for stallTicks ends
// the send; so does a write error. A plain socket must be non-blocking (HttpConn makes its
// connection so), or a write could hold in the kernel past the limit. Returns the count sent:
// length when all went out.
int httpSendAll(StreamConnection& connection, const char* data, int length, int64_t stallTicks);
