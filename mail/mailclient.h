// The mail client: SMTP for the notification, status and reply mails, POP3 for the command
// mails, and the status words the mail pages show.
//
// Every session runs in the Notify thread, one at a time; receives serve the task's messages
// while they wait, so traps and network changes go on during a slow session. Every read from a
// server is bounded in lines, bytes and time: a server can delay a session, never hold it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "runtime/bytebuffer.h"
#include "runtime/netaddress.h"

class StreamConnection;
class Task;
struct MailReader;

// Progress and error codes of the sessions (mailStatusText gives their words).
enum MailCode : int {
  kMailNoError = 0,
  kMailInitialized = 1,
  kMailDnsDone = 2,
  kMailTcpConnectDone = 3,
  kMailServerContacted = 4,
  kMailLoginDone = 5,
  kMailWorking = 6,
  kMailTcpClosed = 7,
  kMailApopLoginFailed = 8,
  kMailApopDigestFailed = 9,
  kMailTcpConnectFailed = 10,
  kMailDataFailed = 11,
  kMailDeleFailed = 12,
  kMailDnsFailed = 13,
  kMailListFailed = 14,
  kMailLoginFailed = 15,
  kMailMemoryFault = 16,
  kMailFromFailed = 17,
  kMailAuthFailed = 18,
  kMailPopFailed = 19,
  kMailPasswordFailed = 20,
  kMailRcptFailed = 21,
  kMailRetrFailed = 22,
  kMailScanFailed = 23,
  kMailSendFailed = 24,
  kMailStatFailed = 25,
  kMailStatScanFailed = 26,
  kMailUserFailed = 27,
};

// The English text of a progress or error code ("unknown" for any other code); the pages
// translate it.
const char* mailStatusText(int code);

// Process-wide status of the sessions, read by the pages without a lock.
struct MailStatus {
  std::atomic<int> smtpProgress{1};
  std::atomic<int> pop3Progress{1};
  std::atomic<int> smtpError{0};  // set on failure, kept until the next failure
  std::atomic<int> pop3Error{0};
  std::atomic<unsigned long> mailsSent{0};
  std::atomic<unsigned long> mailsProcessed{0};  // command mails handled
};
extern MailStatus mailStatus;
// Raises a progress word to value; progress only grows within a run.
void raiseMailProgress(std::atomic<int>& progress, int value);
// The cipher description of the last TLS session: 0 POP3, 1 SMTP ("" when the last session was
// plain). Copied out under a lock; returns the length.
int mailCipherText(int which, char* buffer, size_t size);

// The S/MIME hand-off: signs or encrypts body into out (the complete MIME entity with its own
// headers). out comes empty; the signer reserves it to the size of its result, which is sent
// whole. 1 written, 0 failed. Until a signer is installed every call fails.
using SmimeSigner = int (*)(const ByteBuffer& body, ByteBuffer& out);
void setSmimeSigner(SmimeSigner signer);

// One message of the POP3 listing.
struct MailListEntry {
  int32_t number = 0;
  int32_t size = 0;
};

// Bounds of what a server may send. A reply (its continuation lines included) ends within
// kReplyLines lines and kReplyBytes bytes; the LIST listing within kListLines lines and
// kListBytes bytes, and keeps at most kMaxListed records (and no more than STAT counted).
inline constexpr int kMailLineSize = 256;  // one received line, NUL included
inline constexpr int kReplyLines = 64;
inline constexpr int kReplyBytes = 16384;
inline constexpr int kListLines = 4096;
inline constexpr int kListBytes = 131072;
inline constexpr int kMaxListed = 64;
// The longest command: "MAIL FROM: <" + a 128-character sender + "@" + a 128-character server
// name + ">\r\n", with the NUL.
inline constexpr int kMailCommandSize = 12 + 128 + 1 + 128 + 3 + 1;

// One protocol session: its connection (nullptr between sessions), whether it is the SMTP one,
// and the server address (unset until resolved, cleared after a failed connect); the received
// bytes not yet taken as lines, and whether the rest of an over-long line is being dropped.
struct MailSession {
  StreamConnection* connection = nullptr;
  bool smtp = false;
  NetAddress server;
  std::string pending;
  bool discarding = false;
};

// The parsers of what servers send; each reads only the text it is given.
//
// Takes one line from pending into line (kMailLineSize bytes): its length without CR LF (a bare
// LF also ends a line), or -1 when no complete line is there yet. A line longer than 255
// characters is returned cut; the rest of it, up to its line end, is dropped and never comes
// back as a line of its own (discarding carries that state between calls).
int takeMailLine(std::string& pending, char* line, bool& discarding);
// The code of an SMTP reply line: its three digits when they are followed by anything but '-'
// (the last line of a reply); 0 for a continuation line ("250-"), a bare code, or a line that
// does not start with three digits.
int replyLineCode(const char* line);
// Reads the count and total size of a "+OK n m" STAT reply. 1, or 0 when they do not parse.
// Values beyond the 32-bit range are clamped.
int parseStatReply(const char* line, int32_t* count, int32_t* size);
// One line of the LIST listing: 1 for "n m" (number >= 1, size >= 0, size clamped so that size +
// 3 stays in range), 0 for the closing ".", -1 for anything else.
int parseListLine(const char* line, MailListEntry* entry);
// The APOP digest for greeting and password: the MD5 of the greeting's time stamp (the last '>'
// and the nearest '<' before it, at least 8 characters with both) followed by the password, as
// 32 lower-case hex digits into digest (33 bytes). 0, or -1 without a time stamp or when the
// digest fails.
int apopDigest(const char* greeting, const char* password, char* digest);
// The mail data as SMTP carries it: every line ends in CR LF (a bare LF, as the S/MIME library
// ends its base64 lines, gets its CR, else the server sees one over-long line) and a '.' is put
// before every line that starts with '.'.
void dotStuff(const char* data, int length, std::string& out);

// What a received mail's headers and parts declare (codes of the parse state).
enum MailContentType : int {
  kMailTypeNone = 25,
  kMailTypeText = 26,
  kMailTypeApplication = 27,
  kMailTypeMultipart = 28,
  kMailTypeImage = 29,
};
enum MailEncoding : int {
  kMailEncodingNone = 25,
  kMailEncoding7bit = 31,
  kMailEncoding8bit = 32,
  kMailEncodingBase64 = 33,
  kMailEncodingQuotedPrintable = 34,
};

// Command codes of a mail's subject (parseSubjectCommand).
enum MailCommand : int {
  kMailCmdUnknown = 0,         // help
  kMailCmdGetStatus = 6,
  kMailCmdGetServicePage = 7,  // the full status
  kMailCmdPrint = 8,
  kMailCmdPrintAttachment = 9,
  kMailCmdGetHidden = 10,
  kMailCmdGetParameters = 11,
  kMailCmdGetFileList = 12,
  kMailCmdGetJobHistory = 13,
  kMailCmdGetPageCounter = 14,
  kMailCmdSetParameters = 15,
  kMailCmdUpdate = 16,
  kMailCmdReply = 17,          // "re:": rejected without an answer
  kMailCmdErase = 18,
  kMailCmdCleanMailQueue = 19,
};

// The command code of a subject line.
int parseSubjectCommand(const char* subject);

// Bounds of the parse state.
inline constexpr int kMailHeaderText = 128;   // From, Date, Subject: 127 characters and the NUL
inline constexpr int kMailBoundaryLevels = 3;
inline constexpr int kMailBoundarySize = 128; // 2 to 127 characters and the NUL

// The parse state of the received mail, reset before each message.
struct MailParseState {
  int contentType = kMailTypeNone;
  int encoding = kMailEncodingNone;
  int command = kMailCmdUnknown;
  char from[kMailHeaderText] = "";
  char date[kMailHeaderText] = "";
  char subject[kMailHeaderText] = "";
  bool autoSubmitted = false;  // an Auto-Submitted header other than "no"
  int boundaryDepth = -1;      // index of the innermost boundary, -1 none
  char boundaries[kMailBoundaryLevels][kMailBoundarySize] = {};
};

// Whether a received From address may be answered: one address token (not empty; no blanks,
// control characters, '<', '>' or ','), and not a mailer daemon's or postmaster's (the local
// part compared without regard to case).
bool replyAddressUsable(const char* from);
// "Re: " and the received subject into subject (size bytes, cut to fit), with every control
// character replaced by a blank.
void replySubject(const char* received, char* subject, size_t size);

class MailClient {
 public:
  // owner: the task whose messages the receives serve (the Notify task).
  explicit MailClient(Task* owner);
  virtual ~MailClient();
  MailClient(const MailClient&) = delete;
  MailClient& operator=(const MailClient&) = delete;

  // Handles one command mail of the listing; the base handles none (0).
  virtual int processMail(const MailListEntry& entry);

  // Sends a mail: recipients is a nullptr-terminated list (at most 16 are named in To:). The
  // body goes out as text/plain, or signed or encrypted when smtp_sign is on; lines are
  // dot-stuffed on the way. autoReply marks an answer to a received mail ("Auto-Submitted:
  // auto-replied"), so that other automatic responders do not answer it. 1 when the server
  // accepted it, else 0.
  int sendMail(const char* const* recipients, const char* subject, const ByteBuffer& body,
               bool autoReply = false);
  // One POP3 poll: the headers of every listed message are read ("TOP n 0"), the message is
  // handed to processMail when they could be, and deleted in any case; stops early
  // when the pending apply bits are exactly 4 (a restart is due). 1 when every message was
  // handled and deleted and QUIT succeeded, else 0.
  int pop3Session();
  // Drops the message list and raises both progress words to 7.
  void closeSessions();

  // The command mail steps (run in pop3Session; they read the POP3 session).
  // "TOP n 0": resets the parse state and reads the message's headers into it. 0, or
  // kMailRetrFailed / kMailScanFailed.
  int readHeaders(const MailListEntry& entry);
  // "RETR n" and the header lines up to the body: 1 when body data follows, 0 when not, or
  // -kMailRetrFailed / -kMailScanFailed.
  int retrieve(const MailListEntry& entry);
  // Applies the "<name> = <value>" lines of the body after a TAN line equal to tan (the TAN is
  // renewed at once); the apply bits go to addApplyBits. 1 when the mail was read, 0 when not.
  int setParameters(const std::string& tan);
  // The update file attached to a multipart mail whose text part carries "TAN = <tan>": an
  // anonymous temporary file holding the decoded attachment (at offset 0), or -1 (no usable
  // attachment), -2 (wrong TAN or restricted access), -3 (the temporary file failed), -4 (the
  // mail ended inside the text part). The TAN is renewed once its line matched.
  int extractAttachment(const std::string& tan);
  // Answers the received mail: "Re: <subject>" (replySubject) to its From address, marked
  // "Auto-Submitted: auto-replied". No answer to an address that replyAddressUsable refuses or
  // to a mail with an Auto-Submitted header other than "no". 1 when sent, 0 when not (also when
  // the mail must get no answer).
  int reply(const ByteBuffer& body);
  const MailParseState& parsed() const { return parsed_; }

  // Apply bits of parameters set by command mails; Notify applies them.
  void addApplyBits(int bits) { applyBits_.fetch_or(bits); }
  int takeApplyBits() { return applyBits_.exchange(0); }
  int pendingApplyBits() const { return applyBits_.load(); }

  // The protocol steps, public for the command-mail handling and the tests.
  int connect(MailSession& session, int port, bool ehlo);
  // Sends text (nullptr: sends nothing, reads a greeting). With expectedPrefix: 0 when the reply
  // begins with it, -ENOENT when not, -1 when nothing arrived; without: the SMTP reply code or -1.
  // -ESRCH when the text could not be sent. out, when given, receives the reply line (reserved
  // here; the caller releases it).
  int command(MailSession& session, const char* text, const char* expectedPrefix,
              ByteBuffer* out = nullptr);
  // Reads an SMTP reply: continuation lines are skipped; the code of its last line, or -1 when
  // nothing usable came within the bounds (lines, bytes, time).
  int parseReplyCode(MailSession& session);
  // "QUIT", then the connection is destroyed; 0 when there was none.
  int quit(MailSession& session);
  int smtpOpen();
  int smtpEnvelope(const char* const* recipients, const char* subject, bool autoReply = false);
  int smtpFinish();
  // Reads one line into line() (at most 255 characters; the rest of a longer line is
  // discarded up to its CR LF). Returns its length without CR LF, -1 at end of data, on time-out
  // or, when limited, once the message byte budget is used up.
  int readLine(MailSession& session, bool limited);
  const char* line() const { return line_; }
  // The byte budget of a limited read (message size + 3, clamped).
  void setMessageBudget(int32_t messageSize);

  MailSession& pop3() { return pop3_; }
  MailSession& smtp() { return smtp_; }
  std::deque<MailListEntry>& messageList() { return messages_; }
  int32_t messageCount() const { return messageCount_; }

 protected:
  Task* owner_;
  // The parse state for writing (the receiving steps; test clients set a received mail here).
  MailParseState& parseState() { return parsed_; }

 private:
  // Formats a command into the command buffer and sends it as command does; -E2BIG when it does
  // not fit, -EINVAL when a value would put a line end inside it.
  int commandf(MailSession& session, const char* expectedPrefix, const char* format, ...)
      __attribute__((format(printf, 4, 5)));
  // Sends all bytes; 1/0.
  int sendAll(MailSession& session, const char* data, size_t length);
  // Reads one line until the tick deadline, receiving nothing once the client's byte count has
  // reached byteLimit; see readLine.
  int readLineUntil(MailSession& session, bool limited, int64_t deadline, int64_t byteLimit);
  // Receives more bytes into the session's pending text before the tick deadline and while the
  // client's byte count is below byteLimit, going on waiting when a network-changed message ends
  // a wait. 1 when bytes came, else 0.
  int receiveMore(MailSession& session, int64_t deadline, bool limited, int64_t byteLimit);
  // Drops what else arrives after the EHLO reply (bounded in bytes and time).
  void drain(MailSession& session);
  // Sends the EHLO line; 1 when the reply is 250.
  int ehlo(MailSession& session);
  // Reads the LIST listing into the message list; 1, or 0 when it did not end within the bounds.
  int readListing(MailSession& session);
  // Closes and frees the session's connection.
  void dropConnection(MailSession& session);
  // The POP3 steps after the connect; the session result (see pop3Session).
  int pop3Dialogue();
  // A reader of the message that "TOP" or "RETR" has started, with the byte budget of a message
  // of that listed size.
  MailReader& startMessage(int32_t messageSize);
  // Reads whatever the current message has left up to its "." and drops the reader, so that the
  // next reply is the next command's.
  void finishMessage();

  MailSession pop3_;
  MailSession smtp_;
  std::deque<MailListEntry> messages_;
  int32_t messageCount_ = 0;
  int32_t mailboxSize_ = 0;
  char line_[kMailLineSize] = "";
  char command_[kMailCommandSize] = "";
  int64_t budget_ = 0;
  int64_t received_ = 0;  // bytes received by this client, for the bounds of a reply
  std::atomic<int> applyBits_{0};
  MailParseState parsed_;
  std::unique_ptr<MailReader> reader_;  // the message being read, between RETR and its "."
};
