// Page generators: a short-lived task that runs one body function and writes HTML or text into
// a pipe, whose reading end the connection task sends from (PIPE_READ). A slow generator never
// blocks the connection, and a large page needs no large buffer.
#pragma once

#include <cstddef>
#include <string>

#include "runtime/task.h"
#include "runtime/textsink.h"

class HttpConn;

// The stack a generator is started with.
inline constexpr int kHtmlStreamStack = 20480;
// How long a write waits for the reader (milliseconds).
inline constexpr int kHtmlStreamWriteWaitMs = 60000;

class HtmlStream : public Task, public TextSink {
 public:
  // The body a generator runs once; its result is not used.
  using Body = int (*)(HtmlStream& stream);

  // Names the task and makes the pipe (both ends -1, with a message, when it cannot be made).
  HtmlStream(const char* taskName, int flags);
  // Closes whichever pipe ends it still holds.
  ~HtmlStream() override;

  // Calls the body, closes the writing end (the reader sees the end), ends the task.
  void run() override;
  // Writes every byte into the pipe, waiting up to kHtmlStreamWriteWaitMs for room before each
  // write (poll); 0 when all went in, -1 on a time-out or error. Counts the bytes written.
  int write(const char* data, size_t length) override;

  // The reading end, which the caller takes over (the stream forgets it).
  int takeReadEnd();

  Body body = nullptr;
  int flags = 0;
  long long bytesWritten = 0;

 protected:
  int readEnd_ = -1;
  int writeEnd_ = -1;
};

// A generator with a path argument (a copy of the creator's text).
class HtmlPathStream : public HtmlStream {
 public:
  HtmlPathStream(const char* taskName, const char* path);
  std::string path;
  // The refusal fileStreamBody writes (the creator sets it in the reader's language).
  const char* deniedText = "Access denied";
};

// Starts a generator for a handler: the connection's content type (nullptr: "text/html") and no
// attachment; the stream's body must be set. Returns the page result (reading end * 256 +
// PIPE_READ), or -1 (the stream deleted) when the task cannot start or has no pipe.
int startHtmlStream(HttpConn& connection, HtmlStream* stream, const char* contentType);

// Handlers of "/info/dir" and "/info/file": a generator over the query's path.
int dirStreamStart(HttpConn& connection);
int fileStreamStart(HttpConn& connection);
// Their bodies, for HtmlPathStream generators only; fileStreamBody also serves downloads. The
// path is one as the user sees it: it maps through the path root (platform/paths.h) but for
// /proc and /sys, and the pages show it unmapped.
int dirStreamBody(HtmlStream& stream);
int fileStreamBody(HtmlStream& stream);
