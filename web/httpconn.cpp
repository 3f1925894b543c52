#include "web/httpconn.h"

#include <fcntl.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "runtime/shutdown.h"
#include "runtime/streamconnection.h"
#include "runtime/tick.h"
#include "web/connlimit.h"
#include "web/pagetable.h"
#include "web/response.h"
#include "web/session.h"

HttpStats& httpStats() {
  static HttpStats stats;
  return stats;
}

bool raiseStat(std::atomic<int>& word, int value) {
  int seen = word.load(std::memory_order_relaxed);
  while (value > seen)
    if (word.compare_exchange_weak(seen, value, std::memory_order_relaxed)) return true;
  return false;
}

bool lowerStat(std::atomic<int>& word, int value) {
  int seen = word.load(std::memory_order_relaxed);
  while (value < seen)
    if (word.compare_exchange_weak(seen, value, std::memory_order_relaxed)) return true;
  return false;
}

namespace {

// Ends an answered connection so that the answer reaches the client: a TLS close_notify, this
// side shut for writing, and what the client still sends (the rest of a body, pipelined
// requests, its own close_notify) read and dropped until it closes, for at most
// kHttpLingerTicks and 64 KiB. Closing with unread bytes would make the kernel reset the
// connection, and the client could lose the part of the answer still on its way. The waits
// serve no task messages: this runs while the task is being destroyed.
void lingeringClose(StreamConnection& connection) {
  if (connection.fd < 0) return;
  if (connection.ssl) SSL_shutdown(connection.ssl);
  shutdown(connection.fd, SHUT_WR);
  const int64_t end = tickCount() + kHttpLingerTicks;
  char drop[512];
  for (int total = 0; total < 65536;) {
    const int64_t left = end - tickCount();
    if (left <= 0) break;
    pollfd ready{connection.fd, POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(left * 10)) <= 0) break;
    const ssize_t got = recv(connection.fd, drop, sizeof drop, MSG_DONTWAIT);
    if (got <= 0) break;
    total += static_cast<int>(got);
  }
}

}  // namespace

HttpConn::HttpConn(StreamConnection* connection, bool handshake)
    : Task("HTTP_1"), connection(connection), handshake(handshake) {
  init();
  if (connection) {
    connection->owner = this;
    // Sends never block in the kernel, so that their stall limit holds (a TLS session keeps
    // the descriptor so anyway). Header and body go out in separate writes: without
    // TCP_NODELAY the body of a small answer waits for the client's delayed acknowledgement.
    connection->setNonBlocking();
    const int on = 1;
    setsockopt(connection->fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  httpConnRegister(this);
}

HttpConn::HttpConn(HttpConn& previous) : Task("HTTP_2"), connection(previous.connection) {
  init();
  previous.connection = nullptr;
  if (connection) connection->owner = this;
  const int from = previous.scan.parsePos;
  const int to = previous.inputFill;
  if (from >= 0 && to > from && to <= kHttpInputSize) {
    std::copy(previous.input + from, previous.input + to, input);
    inputFill = to - from;
  }
  remaining = previous.remaining - 1;
  successor_ = true;
  httpConnHandOver(&previous, this);
}

void HttpConn::init() {
  state = kHttpReadHeader;
  inputFill = 0;
  responseHeld = responseSent = 0;
  vars.reserve(kHttpVarInitial);
}

HttpConn::~HttpConn() {
  if (fd >= 0) ::close(fd);
  fd = -1;
  if (uploadFd >= 0) ::close(uploadFd);
  uploadFd = -1;
  if (connection && head.keepAlive == kKeepAlive && status < 500 && remaining >= 1 &&
      !quitting_) {
    auto* next = new HttpConn(*this);
    // Without a table slot, or once a stop has begun, no quit could reach the successor.
    if (stopBegun() || !next->inTable()) {
      delete next;  // closes the connection it took
    } else if (next->start(kHttpSuccessorStack) < 0) {
      fprintf(stderr, "HttpConn: could not start a successor\n");
      delete next;
    }
  }
  if (connection) {
    if (!quitting_ && connection->bytesWritten != writtenBefore_) {
      httpConnProgress(this, kHttpClosing);  // the answer is out: no longer a connection served
      lingeringClose(*connection);
    }
    connection->close();
    delete connection;
    connection = nullptr;
  }
  httpConnUnregister(this);
}

void HttpConn::run() {
  if (handshake && connection) {
    handshake = false;
    connection->ssl = connection->sslAccept();
    if (!connection->ssl) Task::exit();
  }
  writtenBefore_ = connection ? connection->bytesWritten : 0;
  waitStart = tickCount();
  while (step()) pollMessage();
  Task::exit();
}

void HttpConn::exit() {
  quitting_ = true;
  Task::exit();
}

uint32_t HttpConn::handleMessage(const TaskMessage& message) {
  if ((message.flags & kMsgHttpGiveWay) && httpConnGiveWay(this)) exit();
  return message.flags & ~kMsgHttpGiveWay;
}

int HttpConn::step() {
  if (responseHeld > responseSent && state != kHttpDone && state != kHttpDead) {
    return flush() < 0 ? 0 : 1;
  }
  switch (state) {
    case kHttpReadHeader:
    case kHttpOneCr:
    case kHttpOneLf:
    case kHttpTwoCr:
      return readHeader();
    case kHttpBodyRead:
      return readBody();
    case kHttpBodyWrite:
      return writeBody();
    case kHttpFileRead:
      return sendFilePiece();
    case kHttpPipeRead:
      return readPipe();
    case kHttpFileWrite:
    case kHttpFileDone:
      return sendPipeOutput();
    case kHttpBufferRead:
      return bufferRead();
    case kHttpBufferWrite:
      return bufferWrite();
    case kHttpDone:
      flush();
      state = kHttpDead;
      return 0;
    case kHttpDead:
      responseHeld = responseSent = 0;
      head.keepAlive = kKeepClose;
      return 0;
    default:
      state = kHttpDead;
      head.keepAlive = kKeepClose;
      return 0;
  }
}

int HttpConn::dispatch() {
  PageTable* table = currentPageTable();
  int result;
  if (pageRow >= 0 && httpsOnlyApplies(*this)) {
    // The redirector page builds the HTTPS address from the host and port variables.
    setStandardVars();
    result = redirectHttps(*this);
  } else {
    if (!decideAccess()) {
      refuseAccess();
      state = kHttpDone;
      return 1;
    }
    result = table->callHandler(pageRow, *this);
  }
  return pageResult(result);
}

namespace {

// Whether the row acts when it is asked for (a form's action, the logout, the certificate clean-up).
bool isActionRow(const char* path) {
  const size_t length = strlen(path);
  return (length > 4 && strcmp(path + length - 4, ".cgi") == 0) ||
         strcmp(path, "/exit.html") == 0 || strcmp(path, "/info/cleancerts") == 0;
}

}  // namespace

int HttpConn::decideAccess() {
  if (access >= 0) return access;
  PageTable* table = currentPageTable();
  if (!table->isRaw(pageRow)) setStandardVars();
  const bool withForm = head.method == kHttpPost || formStart != nullptr;
  const char* path = table->fileNameOf(pageRow, nullptr);
  if ((withForm || isActionRow(path)) && isForeignRequest()) {
    access = 0;
    return access;
  }
  access = table->checkAccess(pageRow, *this);
  return access;
}

void HttpConn::refuseAccess() {
  // A cross-site refusal sets no message: number 0.
  const int number = accessMessageNumber(getVar("ErrMsg"));
  char target[32];
  snprintf(target, sizeof target, number ? "/index.html?msg=%d" : "/index.html", number);
  redirect(target);
}

namespace {

// Size and modification time of an open descriptor; size 0 for anything but a regular file.
void describe(int descriptor, long long& size, time_t& modified) {
  struct stat info {};
  size = 0;
  if (descriptor < 0 || fstat(descriptor, &info) != 0) return;
  modified = info.st_mtime;
  if (S_ISREG(info.st_mode)) size = info.st_size;
}

}  // namespace

int HttpConn::pageResult(int result) {
  if (result < 1) {
    serverError();
    state = kHttpDone;
    return 1;
  }
  if (result == 1) {
    fd = templateFile.empty() ? -1 : ::open(templateFile.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      notFound();
      state = kHttpDone;
      return 1;
    }
    describe(fd, contentLength, modified);
    if (head.method == kHttpHead || contentLength == 0) {
      lengthKnown = true;
      sendHeader200();
      ::close(fd);
      fd = -1;
      state = kHttpDone;
      return 1;
    }
    if (currentPageTable()->isRaw(pageRow)) {
      lengthKnown = true;
      sendHeader200();
      if (flush() < 0) return 0;
      state = kHttpFileRead;
      return 1;
    }
    state = kHttpBufferRead;
    return 1;
  }
  const int next = result % 256;
  const int descriptor = result / 256;
  if (fd >= 0 && fd != descriptor) ::close(fd);
  fd = descriptor > 0 ? descriptor : -1;
  if (next == kHttpDone || next == kHttpDead) {  // the handler answered itself
    state = kHttpDone;
    return 1;
  }
  if (next != kHttpFileRead && next != kHttpPipeRead && next != kHttpBufferRead) {
    serverError();
    state = kHttpDone;
    return 1;
  }
  describe(fd, contentLength, modified);
  if (head.method == kHttpHead) {
    // A HEAD request gets the header of what a GET would send, without the body.
    lengthKnown = next == kHttpFileRead && contentLength > 0;
    if (fd >= 0) ::close(fd);
    fd = -1;
    sendHeader200();
    state = kHttpDone;
    return 1;
  }
  state = next;
  if (next == kHttpBufferRead) return 1;
  if (contentLength == 0) head.keepAlive = kKeepClose;
  lengthKnown = contentLength > 0;
  if (next == kHttpPipeRead && fd >= 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  sendHeader200();
  return flush() < 0 ? 0 : 1;
}

int HttpConn::sendFilePiece() {
  if (fd < 0 || !connection) {
    state = kHttpDead;
    return 0;
  }
  if (!connection->ssl) return sendFileDirect();
  ssize_t got;
  do {
    got = ::read(fd, response, kHttpFilePiece);
  } while (got < 0 && errno == EINTR);
  if (got == 0) {
    state = kHttpFileDone;
    return 1;
  }
  if (got < 0 || httpSendAll(*connection, response, static_cast<int>(got), kHttpStallTicks) != got) {
    state = kHttpDead;
    head.keepAlive = kKeepClose;
    return 0;
  }
  bytesDone += got;
  return 1;
}

int HttpConn::sendFileDirect() {
  // The kernel copies the file to the plain (non-blocking) connection; a client that takes
  // nothing for the stall limit ends it.
  int64_t progress = tickCount();
  for (;;) {
    const ssize_t sent = sendfile(connection->fd, fd, nullptr, kHttpSendfilePiece);
    if (sent > 0) {
      bytesDone += sent;
      connection->bytesWritten += static_cast<uint32_t>(sent);
      return 1;
    }
    if (sent == 0) {
      state = kHttpFileDone;
      return 1;
    }
    if (errno == EINTR) continue;
    const int64_t left = kHttpStallTicks - (tickCount() - progress);
    int error = 0;
    // A network-changed message also ends the wait with 0: the limit decides.
    if (errno != EAGAIN || left <= 0 ||
        (!connection->wait4write(left, &error, true) && error != 0)) {
      state = kHttpDead;
      head.keepAlive = kKeepClose;
      return 0;
    }
  }
}

int HttpConn::readPipe() {
  if (responseHeld >= kHttpResponseSize) {
    state = kHttpFileWrite;
    return 1;
  }
  const ssize_t got = ::read(fd, response + responseHeld, kHttpResponseSize - responseHeld);
  if (got > 0) {
    responseHeld += static_cast<int>(got);
    return 1;
  }
  if (got == 0) {
    state = kHttpFileDone;
    return 1;
  }
  if (errno == EAGAIN || errno == EINTR) {
    wait(-1, fd);
    return 1;
  }
  perror("pipe read");
  state = kHttpDead;
  head.keepAlive = kKeepClose;
  return 0;
}

int HttpConn::sendPipeOutput() {
  // step() has sent what the buffer held (or ended the connection) before it came here.
  if (state == kHttpFileDone) return 0;
  responseHeld = responseSent = 0;
  state = kHttpPipeRead;
  return 1;
}

bool HttpConn::isTls() const { return connection && connection->ssl; }
