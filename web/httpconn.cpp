#include "web/httpconn.h"

#include <unistd.h>

#include <algorithm>

#include "runtime/streamconnection.h"
#include "web/connlimit.h"

HttpStats& httpStats() {
  static HttpStats stats;
  return stats;
}

HttpConn::HttpConn(StreamConnection* connection, bool handshake)
    : Task("HTTP_1"), connection(connection), handshake(handshake) {
  init();
  if (connection) connection->owner = this;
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
  if (connection) {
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
  while (step()) pollMessage();
  Task::exit();
}

void HttpConn::exit() {
  quitting_ = true;
  Task::exit();
}

int HttpConn::step() {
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
    case kHttpBufferRead:
      return bufferRead();
    case kHttpBufferWrite:
      return bufferWrite();
    case kHttpDone:
      flush();
      return 0;
    default:
      return 0;
  }
}

int HttpConn::dispatch() { return 0; }

bool HttpConn::isTls() const { return connection && connection->ssl; }
