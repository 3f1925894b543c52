#include "web/htmlstream.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "web/httpconn.h"

HtmlStream::HtmlStream(const char* taskName, int streamFlags) : Task(taskName), flags(streamFlags) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) {
    fprintf(stderr, "%s:%d pipe failed: %s\n", "htmlstrm", __LINE__, strerror(errno));
    return;
  }
  readEnd_ = ends[0];
  writeEnd_ = ends[1];
  // Non-blocking, so that no single write can wait past the time limit once poll saw room.
  fcntl(writeEnd_, F_SETFL, fcntl(writeEnd_, F_GETFL) | O_NONBLOCK);
}

HtmlStream::~HtmlStream() {
  if (readEnd_ >= 0) ::close(readEnd_);
  if (writeEnd_ >= 0) ::close(writeEnd_);
}

void HtmlStream::run() {
  if (body) body(*this);
  // Linux releases the descriptor even when close reports EINTR: it is not closed again (the
  // number may already belong to another thread's file).
  if (writeEnd_ >= 0) ::close(writeEnd_);
  writeEnd_ = -1;
}

int HtmlStream::write(const char* data, size_t length) {
  if (writeEnd_ < 0) return -1;
  while (length > 0) {
    pollfd p{writeEnd_, POLLOUT, 0};
    const int ready = poll(&p, 1, kHtmlStreamWriteWaitMs);
    if (ready < 0 && errno == EINTR) continue;
    // A closed reading end shows as POLLERR: fail without writing (no SIGPIPE).
    if (ready <= 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL))) return -1;
    const ssize_t written = ::write(writeEnd_, data, length);
    if (written < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return -1;
    }
    bytesWritten += written;
    data += written;
    length -= static_cast<size_t>(written);
  }
  return 0;
}

int HtmlStream::takeReadEnd() {
  const int end = readEnd_;
  readEnd_ = -1;
  return end;
}

HtmlPathStream::HtmlPathStream(const char* taskName, const char* pathText)
    : HtmlStream(taskName, 1), path(pathText ? pathText : "") {}

int startHtmlStream(HttpConn& connection, HtmlStream* stream, const char* contentType) {
  connection.contentType = contentType ? contentType : "text/html";
  connection.attachmentName.clear();
  const int readEnd = stream->takeReadEnd();
  // A task without a table slot could not be told to quit: it is dropped like one that fails.
  if (readEnd < 0 || !stream->inTable() || stream->start(kHtmlStreamStack) < 0) {
    if (readEnd >= 0) ::close(readEnd);
    delete stream;
    return -1;
  }
  return readEnd * 256 + kHttpPipeRead;
}
