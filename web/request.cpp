// The request side of a connection task: the header bytes, the path and language, the body
// (an urlencoded form or a multipart upload) and the form fields.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "params/param.h"
#include "params/table.h"
#include "runtime/files.h"
#include "runtime/streamconnection.h"
#include "runtime/tick.h"
#include "web/connlimit.h"
#include "web/form.h"
#include "web/httpconn.h"
#include "web/pagetable.h"

// The deadline counts from waitStart, not from this call. readForm and readBody reset waitStart
// before each receive, so they get a stall limit per step of progress, while readHeader keeps one
// deadline for the whole header. For example, waitStart 1000, limit 500 and tick 1600 give left
// -100, so kErrTimeout. A positive count or an error from receiveInto is returned at once.
int HttpConn::receiveWithin(char* at, int size, int64_t limit) {
  if (!connection) return kErrNoSocket;
  for (;;) {
    const int64_t left = waitStart + limit - tickCount();
    if (left <= 0) return kErrTimeout;
    const int got = connection->receiveInto(at, size, left);
    if (got != 0) return got;  // 0: a network-changed message ended the wait
  }
}

// Alternates between scanning the buffered bytes and receiving more. Only a complete header goes
// on, to prepareRequest, whose result is returned. A bad or unimplemented request sends its error
// page. A close from the scanner, a full buffer or a failed receive end the request with 0.
int HttpConn::readHeader() {
  for (;;) {
    if (scan.parsePos < inputFill) {
      // The first scanned byte marks the request as started, once, which reports the progress and
      // switches the receive limit below from the idle time to the header time.
      if (!inRequest_) {
        inRequest_ = true;
        httpConnProgress(this, kHttpInHeader);
      }
      const int scanned = httpScanHeader(scan, head, input, inputFill);
      state = scan.state <= kHttpTwoCr ? scan.state : kHttpReadHeader;
      switch (scanned) {
        case kScanComplete:
          httpConnProgress(this, kHttpPastHeader);
          return prepareRequest();
        case kScanBadRequest:
          badRequest();
          return 0;
        case kScanNotImplemented:
          notImplemented();
          return 0;
        case kScanClose:
          head.keepAlive = kKeepClose;
          return 0;
        default:
          break;
      }
    }
    // The buffer is full and the scan did not complete, so the header can never fit; the
    // connection is dropped without an answer.
    if (inputFill >= kHttpInputSize) {
      state = kHttpDead;
      return 0;
    }
    // A successor may wait the keep-alive time for the first byte; the whole header is due
    // within kHttpHeaderTicks of the task's start or of that first byte.
    const bool idle = successor_ && !inRequest_;
    const int got = receiveWithin(input + inputFill, kHttpInputSize - inputFill,
                                  idle ? kHttpIdleTicks : kHttpHeaderTicks);
    if (got <= 0) {
      head.keepAlive = kKeepClose;
      return 0;
    }
    // idle was taken before the bytes came, so for a successor the header deadline now counts from
    // this first arrival. The next pass scans them and sets inRequest_, and later receives use
    // kHttpHeaderTicks from here.
    if (idle) waitStart = tickCount();
    inputFill += got;
  }
}

namespace {

// Takes the request's language: none means the device's; another than the device's becomes it.
void takeLanguage(char language[3]) {
  P3List* setting = paramTable().findList("language");
  if (!setting) return;
  // An empty request language takes the device's current key, but only when that key passes
  // isLanguageCode.
  if (!language[0]) {
    const char* key = setting->currentKey();
    if (isLanguageCode(key)) std::memcpy(language, key, 3);
    return;
  }
  if (std::strcmp(language, setting->currentKey()) == 0) return;
  // Parameters are applied and saved only when setting the list reports kActionSave.
  if (setting->setFromString(language, 2) & kActionSave) applyAndSaveParams(paramTable());
}

}  // namespace

// The steps run in this order: decode the path and split off its query, normalize it (which fills
// language), take the language, and find the row. An unknown path gets a 404 next. Any method but
// POST is dispatched at once. A POST needs a parseable Content-Length, and its boundary chooses
// between an urlencoded form and a multipart upload. bodyBase_ records where the body starts in
// the input buffer.
int HttpConn::prepareRequest() {
  char* query = nullptr;
  if (!decodeRequestPath(head.path, &query)) {
    badRequest();
    return 0;
  }
  // The query serves as the form for any method; an urlencoded POST body later replaces formStart
  // and formEnd.
  if (query) {
    formStart = query;
    formEnd = query + std::strlen(query);
  }
  normalizePath(head.path, language);
  takeLanguage(language);
  pageRow = templatePath(head.path);

  // An unknown path is answered before any access check, handler or body.
  PageTable* table = currentPageTable();
  const bool hasHandler = pageRow >= 0 && pageRow < table->count() && table->row(pageRow).handler;
  // A row with a handler skips the file check; a row without one needs a readable template file.
  if (pageRow < 0 || templateFile.empty() ||
      (!hasHandler && ::access(templateFile.c_str(), R_OK) != 0)) {
    notFound();
    return 0;
  }
  if (head.method != kHttpPost) return dispatch();

  long long length = 0;
  if (!head.contentLength || !parseContentLength(head.contentLength, length)) {
    badRequest();
    return 0;
  }
  bodyBase_ = scan.parsePos;
  return head.boundary.empty() ? readForm(length) : setUpUpload(length);
}

// The whole body must fit in the input buffer behind the header: with the header ending at 700,
// length may be at most kHttpInputSize - 700. A timeout or a closed peer ends the connection
// without a page; any other receive error gets a 400.
int HttpConn::readForm(long long length) {
  const int start = scan.parsePos;
  if (length > kHttpInputSize - start) {
    badRequest();
    return 0;
  }
  const int end = start + static_cast<int>(length);
  waitStart = tickCount();
  while (inputFill < end) {
    const int got = receiveWithin(input + inputFill, kHttpInputSize - inputFill, kHttpStallTicks);
    if (got <= 0) {
      if (got == kErrTimeout || got == kErrPeerClosed) {
        head.keepAlive = kKeepClose;
        return 0;
      }
      badRequest();
      return 0;
    }
    inputFill += got;
    waitStart = tickCount();
  }
  formStart = input + start;
  formEnd = input + end;
  contentLength = bytesDone = length;
  scan.parsePos = end;  // what follows is the next request's
  return dispatch();
}

// Access is decided before any body byte is read, so a refused upload is never stored.
int HttpConn::setUpUpload(long long length) {
  PageTable* table = currentPageTable();
  if (!decideAccess()) {
    refuseAccess();
    return 0;
  }
  // The part content: the body without the boundary line and part headers already read and
  // without the closing delimiter "\r\n" + boundary + "--\r\n".
  const long long trailer = 6 + static_cast<long long>(head.boundary.size());
  const long long content = length - (scan.parsePos - head.partStart) - trailer;
  if (head.partStart <= 0 || content < 0) {
    badRequest();
    return 0;
  }
  // A file is opened only for an upload row and content within kHttpMaxUpload; otherwise none is
  // opened here.
  if (table->takesUpload(pageRow) && content <= kHttpMaxUpload) {
    uploadFd = openAnonymousTempFile();
    if (uploadFd < 0) {
      serverError();
      return 0;
    }
  }
  contentLength = content;
  bytesDone = 0;
  trailerDue_ = trailer;
  state = kHttpBodyWrite;
  return 1;
}

// Takes one step per call. Buffered content bytes (no more than are due) go to the upload file, or
// only advance parsePos when no file is open. After the content, the trailer bytes are skipped.
// When more is due it switches to kHttpBodyRead; otherwise it dispatches. A short write advances
// by what was stored, and EINTR or EAGAIN returns 1 with no progress.
int HttpConn::writeBody() {
  const int buffered = inputFill - scan.parsePos;
  const long long contentDue = contentLength - bytesDone;
  if (contentDue > 0 && buffered > 0) {
    const int n = static_cast<int>(std::min<long long>(buffered, contentDue));
    int stored = n;
    if (uploadFd >= 0) {
      stored = static_cast<int>(::write(uploadFd, input + scan.parsePos, n));
      if (stored < 0 && (errno == EINTR || errno == EAGAIN)) return 1;
      if (stored <= 0) {
        perror("write body");
        serverError();
        return 0;
      }
    }
    bytesDone += stored;
    scan.parsePos += stored;
    return 1;
  }
  if (contentDue <= 0 && trailerDue_ > 0 && buffered > 0) {
    const int n = static_cast<int>(std::min<long long>(buffered, trailerDue_));
    trailerDue_ -= n;
    scan.parsePos += n;
    return 1;
  }
  // An emptied buffer is rewound to the body start, so each read has the whole room behind the
  // header. With bodyBase_ 320 and inputFill 2048 fully used, both positions become 320.
  if (buffered == 0) scan.parsePos = inputFill = bodyBase_;
  if (contentDue > 0 || trailerDue_ > 0) {
    state = kHttpBodyRead;
    return 1;
  }
  return dispatch();
}

int HttpConn::readBody() {
  const long long due = contentLength - bytesDone + trailerDue_;
  const int room = kHttpInputSize - inputFill;
  if (room <= 0) {
    badRequest();
    return 0;
  }
  waitStart = tickCount();
  // At most the bytes still due are asked for, so a following request's bytes are not read into
  // this body.
  const int got = receiveWithin(input + inputFill, static_cast<int>(std::min<long long>(room, due)),
                                kHttpStallTicks);
  if (got <= 0) {
    head.keepAlive = kKeepClose;
    if (got == kErrTimeout || got == kErrPeerClosed) return 0;
    badRequest();
    return 0;
  }
  inputFill += got;
  state = kHttpBodyWrite;
  return 1;
}

// Only an urlencoded body or a query is parsed; a multipart request or a missing form gives 0.
int HttpConn::parseForm() {
  if (!head.boundary.empty() || !formStart || formEnd < formStart) return 0;
  return applyFormToParams(std::string_view(formStart, static_cast<size_t>(formEnd - formStart)));
}

// Each found value is copied into formValues, and the pointer returned points there, not into the
// input buffer. nullptr for a missing name, a multipart request, no form or a field that is not
// found.
const char* HttpConn::getFormField(const char* name) {
  if (!name || !head.boundary.empty() || !formStart || formEnd < formStart) return nullptr;
  std::string value;
  if (!findFormField(std::string_view(formStart, static_cast<size_t>(formEnd - formStart)), name,
                     value))
    return nullptr;
  formValues.push_back(std::move(value));
  return formValues.back().c_str();
}
