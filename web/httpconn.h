// HttpConn: the task that serves one request of a web connection ("HTTP_1" for a new
// connection, "HTTP_2" for a successor on a kept-alive one). It reads the request header and
// body, dispatches through the page table to a template, a file or a page generator, and writes
// the response, as one explicit state machine (HttpState, web/httpparse.h) stepped until a step
// reports the end. After a response that may keep the connection open, its destructor hands
// the socket and the bytes already read to a successor task.
//
// Files: web/httpconn.cpp (the steps, dispatch, life and hand-over), web/request.cpp (header,
// body, form), web/response.cpp (the response writer), web/template.cpp (the template path and
// the template step).
//
// Time limits: the whole header within kHttpHeaderTicks of the wait's start (a successor's
// first byte within kHttpIdleTicks: the advertised keep-alive time-out); body reads and every
// send within kHttpStallTicks of their last progress. A network-configuration message (0x4000)
// that ends a wait is no end of the connection: the read is tried again within its limit.
//
// Threads: each HttpConn touches only its own fields, the parameters (through their own
// locks), the page table (read-only) and the statistics (atomics).
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <deque>
#include <string>

#include "runtime/task.h"
#include "web/httpparse.h"

class StreamConnection;

// Stack of a connection task and of a successor.
inline constexpr int kHttpConnStack = 65536;
inline constexpr int kHttpSuccessorStack = 49152;
// The keep-alive time-out the responses advertise (seconds).
inline constexpr int kHttpKeepAliveSeconds = 5;
// Time limits (ticks): the request header, the idle wait of a successor, body and send stalls.
inline constexpr int64_t kHttpHeaderTicks = 1000;
inline constexpr int64_t kHttpIdleTicks = 100 * kHttpKeepAliveSeconds;
inline constexpr int64_t kHttpStallTicks = 3000;
// The response buffer and the initial per-request variable buffer.
inline constexpr int kHttpResponseSize = 8192;
inline constexpr int kHttpVarInitial = 4080;
// Files go out in pieces of this size over TLS; a plain connection gets them from the kernel
// (sendfile) in pieces of up to kHttpSendfilePiece.
inline constexpr int kHttpFilePiece = 7300;
inline constexpr int kHttpSendfilePiece = 65536;
// After an answer, a closing connection reads and drops what the client still sends for at most
// this long (ticks), so that the close does not reset the connection under the answer.
inline constexpr int64_t kHttpLingerTicks = 50;

// Process-wide statistics of the connection tasks (diagnostics, shown by the device statistics
// page). Relaxed atomics: each word is exact, a group of them may mix two requests.
struct HttpStats {
  std::atomic<int> largestOutput{0}, largestOutputSize{0}, largestOutputRoom{0},
      largestOutputRow{-1};
  std::atomic<int> smallestRoom{2147483647}, smallestRoomSize{0}, smallestRoomRow{-1},
      smallestRoomOutput{0};
  std::atomic<int> largestVarUse{0}, largestVarRow{-1}, largestVarCapacity{kHttpVarInitial};
};
HttpStats& httpStats();
// Stores value in a statistics word when it is larger (raiseStat) or smaller (lowerStat) than
// what the word holds; whether it did.
bool raiseStat(std::atomic<int>& word, int value);
bool lowerStat(std::atomic<int>& word, int value);

class HttpConn : public Task {
 public:
  // The first request of an accepted connection ("HTTP_1"); the connection's owner becomes this
  // task. With handshake the TLS server handshake runs as the task's first step.
  HttpConn(StreamConnection* connection, bool handshake);
  // takeOver: the successor of previous on the same connection ("HTTP_2"): it takes the
  // connection (previous forgets it) and the unread input bytes; one request less remains.
  explicit HttpConn(HttpConn& previous);
  // Closes the descriptors; hands the connection to a successor when the response kept it
  // alive (status below 500, keep-alive 2, a request left, the task not told to quit), else
  // drains a POST's available body bytes and closes it; frees every buffer.
  ~HttpConn() override;

  // Steps until a step returns 0, serving at most one task message between steps; then ends.
  void run() override;
  // Ends the task; a task that ends this way (a quit message) hands nothing over.
  [[noreturn]] void exit() override;
  // A give-way message (web/connlimit.h) ends the task while its request header is not in yet;
  // returns the flags without that bit.
  uint32_t handleMessage(const TaskMessage& message) override;
  // One step of the state machine; 1 to go on, 0 at the end.
  int step();

  // --- request (web/request.cpp) ---
  // States 0 to 3: reads header bytes within the header time limit and runs the line machine;
  // at the end of the header prepareRequest. 1 to go on, 0 at the end.
  int readHeader();
  // Decodes and cleans the path, takes the language, looks the template path up; dispatches a
  // GET or HEAD, sets a POST's body up. 1/0 as a step.
  int prepareRequest();
  // kHttpBodyRead: receives body bytes (at most the room and what is due) within the stall
  // limit; nothing received answers 400.
  int readBody();
  // kHttpBodyWrite: stores or drops the buffered body bytes; dispatches once all are in.
  int writeBody();
  // Applies the form fields to the parameters (see applyFormToParams, web/form.h); the number
  // of parameters set. A multipart POST has none.
  int parseForm();
  // The decoded value of the form field name, nullptr when there is none; the text lives until
  // the request ends. The form is not changed.
  const char* getFormField(const char* name);

  // --- dispatch and the sending states (web/httpconn.cpp) ---
  // Serves a complete request: 404 for an unknown path, the HTTPS-only rule, the access check,
  // the handler, then acts on its page result. 1/0 as a step.
  int dispatch();
  // The access decision of the request, once (kept in access): the standard variables of a
  // non-raw row, then the cross-site refusal (form data or an action row from a foreign
  // request), then the page table's check. 1 allowed, 0 refused.
  int decideAccess();
  // The answer to a refused access: a 302 to "/index.html", with the number of the access
  // check's message in the query ("?msg=N") when it set one.
  void refuseAccess();

  // --- response (web/response.cpp) ---
  // Appends text to the response buffer: the new held count; -1 (state kHttpDead) when it
  // would pass kHttpResponseSize; nothing for an empty text or a dead connection.
  int append(const char* text);
  // Sends the unsent part of the response buffer (stall limit kHttpStallTicks). 0 when all of
  // it went out; -2 when dead or the send failed (state kHttpDead, keep-alive off). The buffer
  // is empty afterwards either way.
  int flush();
  // The same for the template output buffer, which is freed afterwards.
  int flushOutput();
  // The header of a file or stream response (nothing in HTTP/0.9); the caller flushes.
  void sendHeader200();
  // kHttpBufferWrite: the header of a template response, then its output; 1 while output is
  // still unsent, else 0.
  int bufferWrite();
  // A 302 to path made page-relative (with the request's language), with an optional extra
  // header line; keep-alive off.
  void redirect(const char* path, const char* extraHeaderLine = nullptr);
  // The error pages; each ends keep-alive.
  void badRequest();
  void notFound();
  void serverError();
  void notImplemented();

  // --- templates (web/template.cpp) ---
  // Finds the template or file of the request path, stores its file-system path in
  // templateFile and returns the page row, or -1.
  int templatePath(const char* path);
  // kHttpBufferRead: the template expanded into the output buffer (web/engine.h), then
  // kHttpBufferWrite.
  int bufferRead();

  // --- per-request variables (web/vars.cpp) ---
  // Adds the pair name = value (length 0: the whole text; negative: nothing); every '\n' is
  // stored as "<br>\n". Markup of handlers goes through here. Always 0.
  int setVar(const char* name, const char* value, int length = 0);
  // The same for a text from outside (device strings, host names, SSIDs...): stored
  // HTML-escaped.
  int setVarText(const char* name, const char* value);
  // name followed by the decimal n (at most 63 characters).
  int setVarIdx(const char* name, int n, const char* value);
  // The same for a text from outside, stored HTML-escaped.
  int setVarIdxText(const char* name, int n, const char* value);
  // printf-formatted values of at most 255 characters.
  int setVarf(const char* name, const char* format, ...) __attribute__((format(printf, 3, 4)));
  int setVarIdxf(const char* name, int n, const char* format, ...)
      __attribute__((format(printf, 4, 5)));
  // The value of the first pair with that name, nullptr when there is none.
  const char* getVar(const char* name) const;
  // The standard variables of a template row: SubDir, FileName, Host, HttpPort, HttpsPort,
  // HeadInfo.
  void setStandardVars();
  // The Host header when it is a host text (IPv4, bracketed IPv6, letters, digits, '-', '.'),
  // else the local address (IPv6 in brackets).
  std::string hostText() const;
  // Whether the browser marks the request as coming from another site: Sec-Fetch-Site neither
  // "same-origin" nor "none", or an Origin unlike the Host and local port.
  bool isForeignRequest() const;

  // --- template values (web/engine.cpp) ---
  // The text of a name in the template namespaces (see web/engine.h); its length, negative on
  // error. *escape as for lookupValue.
  int resolveVar(const char* name, int32_t index, char* buffer, int size, bool* escape);
  // The meta refresh element for the refresh target (empty without one); its length.
  int metaRefresh(char* buffer, int size);

  // The translation of text in this request's language (the language code, else the device's).
  const char* translate(const char* text) const;
  // Whether the connection carries TLS.
  bool isTls() const;

  // ---- request fields ----
  StreamConnection* connection = nullptr;  // owned until handed to a successor
  bool handshake = false;                  // the TLS handshake is still to run
  int state = kHttpReadHeader;
  HttpHeaderScan scan;
  HttpHead head;                           // method, path, version, header texts, boundary
  char language[3] = {};                   // two letters or ""
  int remaining = kHttpMaxRequests;        // requests this connection may still carry after this
  int status = 500;
  int pageRow = -1;                        // row of the page table, -1 none
  int access = -1;                         // the access check's result, -1 before it ran
  int sessionLevel = 0;                    // set by the access check
  std::string templateFile;                // file-system path of the template or file
  const char* formStart = nullptr;         // the query or the urlencoded body
  const char* formEnd = nullptr;
  std::deque<std::string> formValues;      // decoded values handed out by getFormField

  // Body and sending.
  long long contentLength = 0;  // the body length; or the file size (0 = unknown)
  bool lengthKnown = false;     // contentLength is the response's exact length (even 0)
  long long bytesDone = 0;      // body bytes consumed, or file bytes sent
  int fd = -1;                  // the open file or generator pipe
  int uploadFd = -1;            // the temporary file of a multipart upload
  time_t modified = 0;          // modification time of the served file
  int64_t waitStart = 0;        // tick when the current time limit started

  // Buffers.
  char input[kHttpInputSize];   // request bytes; header texts point into it
  int inputFill = 0;
  char response[kHttpResponseSize];
  int responseHeld = 0, responseSent = 0;
  std::string output;           // template output
  size_t outputSent = 0;
  std::string vars;             // per-request variables: name NUL value NUL ...
  const char* contentType = nullptr;  // response content type (none: by the file name)
  std::string attachmentName;   // Content-disposition file name, empty when none
  const char* refreshTarget = nullptr;
  int refreshDelay = 0;

 private:
  // Common set-up of both constructors.
  void init();
  // Receives into at (at most size bytes) before waitStart + limit; a receive that a
  // network-changed message ended is tried again. The count, or a negative result of
  // StreamConnection::receiveInto (kErrTimeout when the time ran out).
  int receiveWithin(char* at, int size, int64_t limit);
  // The urlencoded body into the input buffer, then dispatch; 1/0 as a step.
  int readForm(long long length);
  // The multipart set-up: access check, part content length, upload file; 1/0 as a step.
  int setUpUpload(long long length);
  // Acts on a handler's page result (see PageHandler); 1/0 as a step.
  int pageResult(int result);
  // The FILE_READ, PIPE_READ and FILE_WRITE/FILE_DONE steps.
  int sendFilePiece();
  int sendFileDirect();
  int readPipe();
  int sendPipeOutput();

  bool quitting_ = false;    // ended by a quit message: no successor
  bool successor_ = false;   // "HTTP_2": the first byte may take the keep-alive time
  bool inRequest_ = false;   // the first byte of the request has come
  int bodyBase_ = 0;         // where body bytes are received (after the header texts)
  long long trailerDue_ = 0; // bytes after the part content still to drop (closing delimiter)
  uint32_t writtenBefore_ = 0;  // the connection's byte count when this task took it
};
