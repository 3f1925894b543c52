/*
 * Runs the mail client's SMTP and POP3 sessions and keeps the process-wide status words and last
 * cipher texts that the pages read. Received bytes collect in a session's pending text.
 * takeMailLine cuts them into line_, while readLineUntil and receiveMore refill pending under tick
 * deadlines and byte limits counted against received_. command and commandf send one line and read
 * either a prefixed POP3 reply or an SMTP reply code. sendMail runs smtpOpen, smtpEnvelope, the
 * dot-stuffed message and smtpFinish, then QUIT. pop3Session resolves and connects, then
 * pop3Dialogue logs in, lists, handles and deletes each message.
 */
#include "mail/mailclient.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "mail/mailparse.h"
#include "net/netif.h"
#include "params/product.h"
#include "params/table.h"
#include "runtime/streamconnection.h"
#include "runtime/tick.h"

// Every field is atomic, so the sessions update it while the pages read it without a lock.
MailStatus mailStatus;

namespace {

// It is loaded once per signed mail in sendMail; until setSmimeSigner stores one, every signed
// send falls back to the failure text.
std::atomic<SmimeSigner> smimeSigner{nullptr};

// The cipher texts of the last POP3 (0) and SMTP (1) sessions.
constexpr size_t kCipherTextSize = 140;
// Guards cipherTexts: storeCipherText writes a whole row and mailCipherText copies one out under
// it, so a reader never sees half a row.
std::mutex cipherMutex;
// Row 0 is written after STAT in pop3Dialogue and row 1 at the end of smtpOpen; readers bound each
// row with strnlen at kCipherTextSize.
char cipherTexts[2][kCipherTextSize];

// Time limits in ticks: one line, one SMTP reply, the connect, the drain after EHLO and one
// of its reads.
constexpr int64_t kLineTicks = 6000;
// parseReplyCode gives each reply line this long and the whole reply twice this.
constexpr int64_t kReplyTicks = 3000;
constexpr int kConnectTicks = 3000;
// drain reads in slices of kDrainReadTicks for at most kDrainTicks in all, stopping once more than
// kDrainBytes were dropped.
constexpr int64_t kDrainTicks = 200;
constexpr int64_t kDrainReadTicks = 50;
constexpr int64_t kDrainBytes = 65536;
// The SMTP DNS and connect errors are recorded only after these ticks of uptime.
constexpr int64_t kDnsErrorAfter = 3000;
// Before these ticks a failure leaves smtpError unchanged; only the return value reports it.
constexpr int64_t kConnectErrorAfter = 400;
// Only the To: header is cut to this many names; RCPT TO is still sent for every recipient.
constexpr int kMaxToRecipients = 16;
// Reserved beside the body in the plain path, for the MIME header written before it.
constexpr int kSendExtra = 1152;
// Reserved for the failure text written when the signer gives nothing.
constexpr int kSignExtra = 3062;

// Indexed by MailCode value, so the order must follow the enum from 0 to 27 exactly.
constexpr const char* kStatusTexts[] = {
    "No error",
    "Initialized",
    "DNS done",
    "TCP connect done",
    "Server contacted",
    "Login done",
    "Working",
    "TCP connection closed",
    "APOP login failed",
    "APOP build MD5 xsum failed",
    "TCP connect failed",
    "Send email DATA command failed",
    "DEL command failed",
    "DNS request failed",
    "LIST command failed",
    "Login failed",
    "Memory fault",
    "Send FROM failed",
    "SMTP Authentication failed",
    "Pop emails failed",
    "Password failed",
    "RCPT command failed",
    "RETR command failed",
    "Scan email failed",
    "Send email failed",
    "Get STAT failed",
    "Scan STAT failed",
    "USER command failed",
};

// Builds the text on the stack and copies it in under the lock. A plain or absent connection
// stores an empty text, so a plain session clears the cipher of an earlier TLS one.
void storeCipherText(int which, const StreamConnection* connection) {
  char text[kCipherTextSize] = "";
  if (connection && connection->ssl) connection->cipherInfo(text, sizeof text);
  std::lock_guard<std::mutex> lock(cipherMutex);
  memcpy(cipherTexts[which], text, sizeof text);
}

// Overwrites, unlike raiseMailProgress: the last failure is the one kept.
void setError(std::atomic<int>& word, int code) { word.store(code); }

// A digit run after blanks, clamped to limit; the position after it, or nullptr without digits.
const char* parseNumber(const char* text, int64_t limit, int64_t* value) {
  while (*text == ' ' || *text == '\t') ++text;
  // Example: " 12 345" gives 12 and returns the position of " 345". The per-digit min keeps the
  // result at or below limit, so limit * 10 + 9 never overflows int64.
  if (*text < '0' || *text > '9') return nullptr;
  int64_t result = 0;
  for (; *text >= '0' && *text <= '9'; ++text) result = std::min(result * 10 + (*text - '0'), limit);
  *value = result;
  return text;
}

// True when only blanks or tabs remain, as after the listing's closing '.'.
bool lineEndsAfter(const char* text) {
  while (*text == ' ' || *text == '\t') ++text;
  return *text == '\0';
}

// Base64 of text on one line (the SMTP AUTH LOGIN steps): CR LF inside would split the command.
std::string base64Line(const std::string& text) {
  // Four characters per started group of 3 bytes, plus the NUL that EVP_EncodeBlock writes.
  // Example: 5 bytes give 4 * 7 / 3 = 8 characters, so 9 bytes. The resize drops the NUL; a failed
  // encode gives an empty text.
  std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                     reinterpret_cast<const unsigned char*>(text.data()),
                                     static_cast<int>(text.size()));
  out.resize(length > 0 ? static_cast<size_t>(length) : 0);
  return out;
}

// A header value on one line: line ends become blanks.
std::string headerValue(const char* text) {
  // A nullptr text gives an empty value.
  std::string value = text ? text : "";
  std::replace(value.begin(), value.end(), '\r', ' ');
  std::replace(value.begin(), value.end(), '\n', ' ');
  return value;
}

// Clears a text that held a password or its encoding.
void wipe(std::string& text) { OPENSSL_cleanse(text.data(), text.size()); }

// The stored text of a parameter, unmasked: the passwords are secrets that the pages mask.
std::string rawText(const char* name) {
  // A string parameter gives its stored value directly; any other falls back to textOf.
  if (const StringParam* text = paramTable().findString(name)) return text->value();
  return paramTable().textOf(name);
}

// Tries the names in order. Example: with smtp_usr empty and pop3_usr set, the POP3 user is used.
// Gives an empty text when every name is empty.
std::string firstNonEmpty(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    std::string value = rawText(name);
    if (!value.empty()) return value;
  }
  return "";
}

}  // namespace

const char* mailStatusText(int code) {
  // Any code outside the table, negative ones included, maps to "unknown".
  if (code < 0 || code >= static_cast<int>(std::size(kStatusTexts))) return "unknown";
  return kStatusTexts[code];
}

// A failed compare-exchange reloads current, so the store happens only while the word is still
// below value. A smaller value leaves the word as it is, and concurrent raisers end at the larger
// value.
void raiseMailProgress(std::atomic<int>& progress, int value) {
  int current = progress.load();
  while (current < value && !progress.compare_exchange_weak(current, value)) {
  }
}

// A size of 0 leaves buffer untouched; an unknown index gives an empty text. Example: a
// 20-character text into an 8-byte buffer copies 7 characters and returns 7.
int mailCipherText(int which, char* buffer, size_t size) {
  if (size == 0) return 0;
  if (which != 0 && which != 1) {
    buffer[0] = '\0';
    return 0;
  }
  std::lock_guard<std::mutex> lock(cipherMutex);
  const size_t length = std::min(strnlen(cipherTexts[which], kCipherTextSize), size - 1);
  memcpy(buffer, cipherTexts[which], length);
  buffer[length] = '\0';
  return static_cast<int>(length);
}

void setSmimeSigner(SmimeSigner signer) { smimeSigner.store(signer); }

// ---------------------------------------------------------------------------------------------
// Parsers

int takeMailLine(std::string& pending, char* line, bool& discarding) {
  // kMax is the 255 characters that fit beside the NUL. The loop repeats only after a discarded
  // tail ends, so the next line is taken in the same call.
  constexpr size_t kMax = kMailLineSize - 1;
  for (;;) {
    const size_t end = pending.find('\n');
    if (discarding) {
      // Still no line end: everything pending belongs to the tail being dropped.
      if (end == std::string::npos) {
        pending.clear();
        return -1;
      }
      pending.erase(0, end + 1);
      discarding = false;
      continue;
    }
    if (end == std::string::npos) {
      // Up to 255 bytes without a line end may still become a whole line, so more input is
      // awaited.
      if (pending.size() <= kMax) return -1;
      // Longer than a line may be, and still no end: keep the head, drop the rest as it comes.
      memcpy(line, pending.data(), kMax);
      line[kMax] = '\0';
      pending.clear();
      discarding = true;
      return static_cast<int>(kMax);
    }
    // A CR before the LF is dropped, and an over-long complete line is cut to 255 with its rest
    // erased together. Example: "ab\r\ncd" gives "ab" (length 2) and leaves "cd" pending.
    size_t length = end;
    if (length > 0 && pending[length - 1] == '\r') --length;
    length = std::min(length, kMax);
    memcpy(line, pending.data(), length);
    line[length] = '\0';
    pending.erase(0, end + 1);
    return static_cast<int>(length);
  }
}

// line[3] is read only after three digits were seen, so a shorter line stops at its NUL inside the
// digit loop. Example: "250 OK" gives 250 and "250-SIZE" gives 0.
int replyLineCode(const char* line) {
  for (int i = 0; i < 3; ++i)
    if (line[i] < '0' || line[i] > '9') return 0;
  if (line[3] == '-' || line[3] == '\0' || line[3] == '\r') return 0;
  return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
}

// Example: "+OK 2 320" gives count 2 and size 320. "+OK 2" fails because the second number has no
// digits, and "+OK 2 320x" fails on the trailing character.
int parseStatReply(const char* line, int32_t* count, int32_t* size) {
  if (strncmp(line, "+OK", 3) != 0) return 0;
  int64_t messages = 0, bytes = 0;
  const char* next = parseNumber(line + 3, INT32_MAX, &messages);
  if (!next || !(next = parseNumber(next, INT32_MAX, &bytes))) return 0;
  if (*next != '\0' && *next != ' ' && *next != '\t') return 0;
  *count = static_cast<int32_t>(messages);
  *size = static_cast<int32_t>(bytes);
  return 1;
}

// A "." with only trailing blanks ends the listing, and number 0 is refused. Size is capped at
// INT32_MAX - 3, the same bound setMessageBudget clamps to.
int parseListLine(const char* line, MailListEntry* entry) {
  if (line[0] == '.' && lineEndsAfter(line + 1)) return 0;
  int64_t number = 0, size = 0;
  const char* next = parseNumber(line, INT32_MAX, &number);
  if (!next || number < 1 || !(next = parseNumber(next, INT32_MAX - 3, &size))) return -1;
  if (*next != '\0' && *next != ' ' && *next != '\t') return -1;
  entry->number = static_cast<int32_t>(number);
  entry->size = static_cast<int32_t>(size);
  return 1;
}

// Searches back from the last '>' for the nearest '<'; the stamp, brackets included, must be at
// least 8 characters. The context is freed whether or not the digest steps succeeded.
int apopDigest(const char* greeting, const char* password, char* digest) {
  digest[0] = '\0';
  const char* close = strrchr(greeting, '>');
  if (!close) return -1;
  const char* open = close;
  while (open > greeting && *open != '<') --open;
  if (*open != '<' || close - open + 1 < 8) return -1;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  const bool done = context && EVP_DigestInit_ex(context, EVP_md5(), nullptr) == 1 &&
                    EVP_DigestUpdate(context, open, static_cast<size_t>(close - open + 1)) == 1 &&
                    EVP_DigestUpdate(context, password, strlen(password)) == 1 &&
                    EVP_DigestFinal_ex(context, md, &length) == 1 && length == 16;
  EVP_MD_CTX_free(context);
  if (!done) return -1;
  // Each snprintf writes two hex digits and a NUL; the last one ends the 33-byte digest.
  for (unsigned i = 0; i < 16; ++i) snprintf(digest + 2 * i, 3, "%02x", md[i]);
  return 0;
}

// Example: ".x\nab" becomes "..x\r\nab". A CR LF already present is kept as it is. The reserve is
// an estimate, and the string grows when stuffing adds more.
void dotStuff(const char* data, int length, std::string& out) {
  out.clear();
  out.reserve(static_cast<size_t>(length) + static_cast<size_t>(length) / 32 + 2);
  bool lineStart = true;
  for (int i = 0; i < length; ++i) {
    if (lineStart && data[i] == '.') out += '.';
    if (data[i] == '\n' && (i == 0 || data[i - 1] != '\r')) out += '\r';
    out += data[i];
    lineStart = data[i] == '\n';
  }
}

// ---------------------------------------------------------------------------------------------
// The client

MailClient::MailClient(Task* owner) : owner_(owner) { smtp_.smtp = true; }

// Both connections go before closeSessions raises the progress words to closed.
MailClient::~MailClient() {
  dropConnection(smtp_);
  dropConnection(pop3_);
  closeSessions();
}

// The base class handles nothing, and the 0 it returns makes pop3Dialogue report 0 for each
// message.
int MailClient::processMail(const MailListEntry&) { return 0; }

// raiseMailProgress never lowers a word, so a word already past kMailTcpClosed stays where it is.
void MailClient::closeSessions() {
  messages_.clear();
  raiseMailProgress(mailStatus.smtpProgress, kMailTcpClosed);
  raiseMailProgress(mailStatus.pop3Progress, kMailTcpClosed);
}

// Resets the line state too, so bytes and a dropped-tail flag from one connection never reach the
// next.
void MailClient::dropConnection(MailSession& session) {
  delete session.connection;
  session.connection = nullptr;
  session.pending.clear();
  session.discarding = false;
}

// Negative sizes count as 0, so the budget is at least 3. Example: a 1000-byte message allows 1003
// bytes of limited reads.
void MailClient::setMessageBudget(int32_t messageSize) {
  budget_ = int64_t{std::clamp(messageSize, 0, INT32_MAX - 3)} + 3;
}

// byteLimit is compared with received_, which counts all of the client's bytes, not just this
// session's. Limited reads also spend budget_, which can go negative by the overshoot of the last
// chunk; readLineUntil checks that before the next receive.
int MailClient::receiveMore(MailSession& session, int64_t deadline, bool limited,
                            int64_t byteLimit) {
  if (!session.connection) return 0;
  for (;;) {
    if (received_ >= byteLimit) return 0;
    const int64_t left = deadline - tickCount();
    if (left <= 0) return 0;
    ByteBuffer chunk;
    const int count = session.connection->receive(chunk, left);
    if (count > 0) {
      session.pending.append(chunk.data, static_cast<size_t>(count));
      chunk.release();
      received_ += count;
      if (limited) budget_ -= count;
      return 1;
    }
    chunk.release();
    // 0: a network-changed message ended the wait; the step goes on for the time left.
    if (count != 0) return 0;
  }
}

// A line already pending is taken before anything is received, so leftover bytes are used first
// and still give lines after the budget is spent.
int MailClient::readLineUntil(MailSession& session, bool limited, int64_t deadline,
                              int64_t byteLimit) {
  for (;;) {
    const int length = takeMailLine(session.pending, line_, session.discarding);
    if (length >= 0) return length;
    if (limited && budget_ <= 0) return -1;
    if (!receiveMore(session, deadline, limited, byteLimit)) return -1;
  }
}

// An unlimited read may receive at most kReplyBytes beyond the client's count so far.
int MailClient::readLine(MailSession& session, bool limited) {
  // A limited read is bounded by the message's budget, any other by the size of a reply.
  const int64_t byteLimit = limited ? INT64_MAX : received_ + kReplyBytes;
  return readLineUntil(session, limited, tickCount() + kLineTicks, byteLimit);
}

// firstByte is the client count at the first pending byte not yet taken, so the kReplyBytes bound
// also covers what was already buffered. Each line gets up to kReplyTicks, the whole reply at most
// twice that: a slow stream of continuation lines ends after 6000 ticks or 64 lines.
int MailClient::parseReplyCode(MailSession& session) {
  const int64_t deadline = tickCount() + 2 * kReplyTicks;
  const int64_t firstByte = received_ - static_cast<int64_t>(session.pending.size());
  for (int lines = 0; lines < kReplyLines; ++lines) {
    const int64_t pieceEnd = std::min(deadline, tickCount() + kReplyTicks);
    if (readLineUntil(session, false, pieceEnd, firstByte + kReplyBytes) < 0) return -1;
    if (const int code = replyLineCode(line_)) return code;
  }
  return -1;
}

// Sends in pieces of at most INT_MAX / 2 so each length fits an int. Any short or failed send
// gives 0, with part of the data possibly gone out.
int MailClient::sendAll(MailSession& session, const char* data, size_t length) {
  if (!session.connection) return 0;
  while (length > 0) {
    const int piece = static_cast<int>(std::min<size_t>(length, INT_MAX / 2));
    if (session.connection->send(data, piece, kLineTicks, false) != piece) return 0;
    data += piece;
    length -= static_cast<size_t>(piece);
  }
  return 1;
}

// With text nullptr nothing is sent and only a reply is read, which is how greetings are taken. A
// -1 result copies nothing out. A -ENOENT or a reply code copies line_, unless reserve fails, in
// which case out is left as it was.
int MailClient::command(MailSession& session, const char* text, const char* expectedPrefix,
                        ByteBuffer* out) {
  if (!session.connection) return -ESRCH;
  if (text && !sendAll(session, text, strlen(text))) return -ESRCH;
  int result = 0;
  if (expectedPrefix) {
    if (readLine(session, false) < 0) return -1;
    result = strncmp(line_, expectedPrefix, strlen(expectedPrefix)) == 0 ? 0 : -ENOENT;
  } else {
    result = parseReplyCode(session);
  }
  if (out && result != -1) {
    const int length = static_cast<int>(strlen(line_));
    if (out->reserve(length + 1)) {
      memcpy(out->data, line_, static_cast<size_t>(length) + 1);
      out->length = length;
    }
  }
  return result;
}

// Text that does not fit in kMailCommandSize gives -E2BIG without sending. The line-end check
// skips the last two bytes, which every format here fills with CR LF. Example: a user value
// carrying CR LF gives -EINVAL before anything is sent.
int MailClient::commandf(MailSession& session, const char* expectedPrefix, const char* format,
                         ...) {
  va_list args;
  va_start(args, format);
  const int length = vsnprintf(command_, sizeof command_, format, args);
  va_end(args);
  if (length < 0 || length >= static_cast<int>(sizeof command_)) return -E2BIG;
  // Only the command's own line end: a value carrying CR or LF would start another command.
  const int body = length >= 2 ? length - 2 : length;
  if (memchr(command_, '\r', static_cast<size_t>(body)) ||
      memchr(command_, '\n', static_cast<size_t>(body)))
    return -EINVAL;
  const int result = command(session, command_, expectedPrefix);
  OPENSSL_cleanse(command_, sizeof command_);  // it may have carried a password
  return result;
}

// SMTP counts any reply code as success, while POP3 needs "+OK". The connection is dropped either
// way, so the session is closed on return.
int MailClient::quit(MailSession& session) {
  if (!session.connection) return 0;
  const int result = command(session, "QUIT\r\n", session.smtp ? nullptr : "+OK");
  dropConnection(session);
  return (session.smtp ? result > 0 : result == 0) ? 1 : -1;
}

// Clears pending first so that extra EHLO lines are not taken as the next reply. Dropped bytes are
// not added to received_, and a read of 0 bytes simply goes on until the deadline.
void MailClient::drain(MailSession& session) {
  session.pending.clear();
  session.discarding = false;
  const int64_t deadline = tickCount() + kDrainTicks;
  int64_t dropped = 0;
  while (dropped <= kDrainBytes) {
    const int64_t left = deadline - tickCount();
    if (left <= 0) break;
    ByteBuffer chunk;
    const int count = session.connection->receive(chunk, std::min(left, kDrainReadTicks));
    chunk.release();
    if (count < 0) break;  // nothing more within the read, or the connection ended
    dropped += count;
  }
}

// Falls back to ip_addr when dns_domain is empty or longer than 119 characters. Anything but 250
// fails.
int MailClient::ehlo(MailSession& session) {
  std::string name = paramTable().textOf("dns_domain");
  if (name.empty() || name.size() > 119) name = paramTable().textOf("ip_addr");
  if (commandf(session, nullptr, "EHLO %s\r\n", name.c_str()) != 250) return 0;
  drain(session);
  return 1;
}

// Any old connection is dropped first, and every failing step drops the new one, so connection is
// nullptr whenever 0 is returned. The VLAN id is -1 unless ip4vlan_mgmt is on, and bindToInterface
// runs only with an id. POP3 starts TLS at connect when pop3_sec is 2 and returns right after,
// leaving the greeting unread.
int MailClient::connect(MailSession& session, int port, bool ehloLine) {
  dropConnection(session);
  ParamTable& params = paramTable();
  const int vlanId = params.isOn("ip4vlan_mgmt") ? params.intOr("ip4vlan_mgmt_id", -1) : -1;
  session.connection = new StreamConnection(owner_, &eth0Interface(), vlanId);
  StreamConnection& connection = *session.connection;
  connection.peer = session.server;
  connection.peer.setPort(port);
  const bool tlsAtOnce = !session.smtp && params.intOr("pop3_sec", 0) == 2;
  const bool ok = connection.open(session.server.isV6() ? AF_INET6 : AF_INET, SOCK_STREAM) &&
                  (vlanId < 0 || connection.bindToInterface()) && connection.bind(0, true, 0) &&
                  connection.setNonBlocking() && connection.connect(kConnectTicks, tlsAtOnce);
  if (!ok) {
    dropConnection(session);
    return 0;
  }
  if (!session.smtp) return 1;

  // SMTP needs a 220 greeting, then, when asked, an EHLO answered with 250.
  if (command(session, nullptr, nullptr) != 220 || (ehloLine && !ehlo(session))) {
    dropConnection(session);
    return 0;
  }
  if (params.isOn("smtp_ssl")) {
    // Whatever came before the handshake is not part of the protected session.
    session.pending.clear();
    // A 220 answer starts the handshake; after it, EHLO is sent again when asked.
    bool started = command(session, "STARTTLS\r\n", nullptr) == 220;
    if (started) {
      session.pending.clear();
      connection.ssl = connection.sslConnect();
      started = connection.ssl != nullptr && (!ehloLine || ehlo(session));
    }
    if (!started) {
      dropConnection(session);
      return 0;
    }
  }
  return 1;
}

// The resolved address is kept across sends, with smtp_srv tried before pop3_srv. A failure clears
// it, so the next send resolves again. A failed AUTH LOGIN records kMailAuthFailed but still
// returns 1.
int MailClient::smtpOpen() {
  ParamTable& params = paramTable();
  if (!smtp_.server.isSet()) {
    const std::string smtpServer = params.textOf("smtp_srv");
    const std::string pop3Server = params.textOf("pop3_srv");
    const bool resolved = (!smtpServer.empty() && resolveHost(smtp_.server, smtpServer.c_str())) ||
                          (!pop3Server.empty() && resolveHost(smtp_.server, pop3Server.c_str()));
    if (!resolved) {
      smtp_.server = NetAddress{};
      if (tickCount() >= kDnsErrorAfter) setError(mailStatus.smtpError, kMailDnsFailed);
      return 0;
    }
  }
  raiseMailProgress(mailStatus.smtpProgress, kMailDnsDone);

  if (!connect(smtp_, params.intOr("smtp_port", 25), true)) {
    if (tickCount() >= kConnectErrorAfter) setError(mailStatus.smtpError, kMailTcpConnectFailed);
    smtp_.server = NetAddress{};
    return 0;
  }
  raiseMailProgress(mailStatus.smtpProgress, kMailTcpConnectDone);

  if (params.isOn("smtp_auth")) {
    const std::string user = firstNonEmpty({"smtp_usr", "pop3_usr"});
    std::string password = firstNonEmpty({"smtp_pwd", "pop3_pwd"});
    if (!user.empty() && !password.empty()) {
      std::string encoded = base64Line(password);
      // Each AUTH step must begin with the server's expected prompt prefix, and the encoded
      // password must be answered with 235.
      const bool done =
          command(smtp_, "auth login\r\n", "334 VXNlcm5hbWU6") == 0 &&
          commandf(smtp_, "334 UGFzc3dvcmQ6", "%s\r\n", base64Line(user).c_str()) == 0 &&
          commandf(smtp_, nullptr, "%s\r\n", encoded.c_str()) == 235;
      wipe(encoded);
      // The mail is tried unauthenticated: the server may still take it.
      if (!done) setError(mailStatus.smtpError, kMailAuthFailed);
    }
    wipe(password);
  }
  // Stored even for a plain session, which clears the SMTP cipher text.
  storeCipherText(1, smtp_.connection);
  return 1;
}

// The sender is split at its first '@'. Without one, the domain comes from smtp_srv, pop3_srv or
// ip_addr, in that order. Every header value passes through headerValue, so no recipient or
// subject can add a line. The header block is sent without its closing blank line, which
// sendMail's message supplies.
int MailClient::smtpEnvelope(const char* const* recipients, const char* subject,
                             bool autoReply) {
  ParamTable& params = paramTable();
  std::string sender = firstNonEmpty({"smtp_sender", "pop3_usr", "smtp_usr", "sys_name"});
  if (sender.empty()) sender = "anonymous";
  std::string local = sender;
  std::string domain;
  if (const size_t at = sender.find('@'); at != std::string::npos) {
    local = sender.substr(0, at);
    domain = sender.substr(at + 1);
  } else {
    domain = firstNonEmpty({"smtp_srv", "pop3_srv", "ip_addr"});
  }
  if (commandf(smtp_, nullptr, "MAIL FROM: <%s@%s>\r\n", local.c_str(), domain.c_str()) != 250) {
    setError(mailStatus.smtpError, kMailFromFailed);
    return 0;
  }
  for (const char* const* to = recipients; to && *to; ++to) {
    if (commandf(smtp_, nullptr, "RCPT TO:<%s>\r\n", *to) != 250) {
      setError(mailStatus.smtpError, kMailRcptFailed);
      return 0;
    }
  }
  if (command(smtp_, "DATA\r\n", nullptr) != 354) {
    setError(mailStatus.smtpError, kMailDataFailed);
    return 0;
  }

  std::string head = "To:";
  for (int i = 0; recipients && recipients[i] && i < kMaxToRecipients; ++i) {
    if (i > 0) head += ",\r\n ";
    head += headerValue(recipients[i]);
  }
  head += "\r\n";
  // Reached when the sender ends in '@' or every fallback parameter was empty.
  if (domain.empty()) domain = params.textOf("ip_addr");
  head += "From: " + headerValue(local.c_str()) + " <" + headerValue(local.c_str()) + "@" +
          headerValue(domain.c_str()) + ">\r\n";
  head += "Subject: " + headerValue(subject) + "\r\n";
  if (autoReply) head += "Auto-Submitted: auto-replied\r\n";
  const time_t now = time(nullptr);
  std::tm local_time{};
  char date[64] = "";
  // The Date line is left out when the local time or its formatting fails.
  if (localtime_r(&now, &local_time) &&
      strftime(date, sizeof date, "Date: %a, %d %b %Y %X %z (%Z)\r\n", &local_time) > 0)
    head += date;
  return sendAll(smtp_, head.data(), head.size());
}

// A 250 reply counts the mail and raises progress to kMailWorking; any other reply records
// kMailSendFailed.
int MailClient::smtpFinish() {
  if (command(smtp_, "\r\n\r\n.\r\n", nullptr) != 250) {
    setError(mailStatus.smtpError, kMailSendFailed);
    return 0;
  }
  mailStatus.mailsSent.fetch_add(1);
  raiseMailProgress(mailStatus.smtpProgress, kMailWorking);
  return 1;
}

// Every path after smtpOpen ends in quit. A body without data counts as length 0. A missing or
// failing signer, or one that gives no data, is replaced by a short failure text naming the
// product's manual, so a mail still goes out.
int MailClient::sendMail(const char* const* recipients, const char* subject,
                         const ByteBuffer& body, bool autoReply) {
  if (!smtpOpen()) return 0;
  if (!smtpEnvelope(recipients, subject, autoReply)) {
    quit(smtp_);
    return 0;
  }
  const bool sign = paramTable().isOn("smtp_sign");
  const int bodyLength = body.data ? body.length : 0;
  ByteBuffer message;
  std::string wire;
  if (!sign) {
    // The first test keeps bodyLength + kSendExtra from overflowing int.
    if (bodyLength > INT_MAX - kSendExtra || !message.reserve(bodyLength + kSendExtra)) {
      setError(mailStatus.smtpError, kMailMemoryFault);
      quit(smtp_);
      return 0;
    }
    message.appendf("MIME-Version: 1.0\r\nContent-Type: text/plain;\r\n charset=utf-8\r\n\r\n");
    // The body goes right after the MIME header that appendf wrote, inside the space reserved
    // above.
    if (bodyLength > 0) memcpy(message.data + message.length, body.data, static_cast<size_t>(bodyLength));
    message.length += bodyLength;
  } else {
    // The signer sizes its own result, so the entity goes out whole however large it is.
    const SmimeSigner signer = smimeSigner.load();
    if (!signer || !signer(body, message) || !message.data) {
      message.release();
      if (!message.reserve(kSignExtra)) {
        setError(mailStatus.smtpError, kMailMemoryFault);
        quit(smtp_);
        return 0;
      }
      message.appendf("\r\n\r\n  S/MIME failure.\r\n");
      message.appendf(
          "\r\n  Check the device configuration. For further information; see: %s User "
          "Manual.\r\n",
          productInfo().product_name);
    }
  }
  // The whole message, headers included, is stuffed into wire, and the buffer is released before
  // sending.
  dotStuff(message.data, message.length, wire);
  message.release();
  int sent = 0;
  if (sendAll(smtp_, wire.data(), wire.size())) sent = smtpFinish();
  else setError(mailStatus.smtpError, kMailSendFailed);
  quit(smtp_);
  return sent;
}

// ---------------------------------------------------------------------------------------------
// POP3

int MailClient::readListing(MailSession& session) {
  const int64_t deadline = tickCount() + kLineTicks;
  const int64_t firstByte = received_ - static_cast<int64_t>(session.pending.size());
  const size_t keep = static_cast<size_t>(std::clamp(messageCount_, 0, kMaxListed));
  bool listing = true;
  for (int lines = 0; lines < kListLines; ++lines) {
    if (readLineUntil(session, false, deadline, firstByte + kListBytes) < 0) return 0;
    MailListEntry entry;
    const int parsed = parseListLine(line_, &entry);
    if (parsed == 0) return 1;
    // A line that does not parse ends the list; the rest is read to the "." all the same, so
    // that the next reply is the next command's.
    if (parsed < 0) listing = false;
    if (listing && messages_.size() < keep) messages_.push_back(entry);
  }
  return 0;
}

// fail records the code, drops the connection and empties the list. The APOP digest must be built
// from line_ while it still holds the greeting, before any other command overwrites it. STAT's
// reply is parsed from line_ right after it arrives.
int MailClient::pop3Dialogue() {
  ParamTable& params = paramTable();
  auto fail = [&](int code) {
    setError(mailStatus.pop3Error, code);
    dropConnection(pop3_);
    messages_.clear();
    return 0;
  };
  if (command(pop3_, nullptr, "+OK") != 0) return fail(kMailTcpConnectFailed);
  raiseMailProgress(mailStatus.pop3Progress, kMailServerContacted);

  const std::string user = params.textOf("pop3_usr");
  std::string password = rawText("pop3_pwd");
  int loginError = 0;
  if (params.intOr("pop3_sec", 0) == 1) {
    char digest[33];
    if (apopDigest(line_, password.c_str(), digest) != 0)
      loginError = kMailApopDigestFailed;
    else if (commandf(pop3_, "+OK", "APOP %s %s\r\n", user.c_str(), digest) != 0)
      loginError = kMailApopLoginFailed;
  } else if (commandf(pop3_, "+OK", "USER %s\r\n", user.c_str()) != 0) {
    loginError = kMailUserFailed;
  } else if (commandf(pop3_, "+OK", "PASS %s\r\n", password.c_str()) != 0) {
    loginError = kMailPasswordFailed;
  }
  wipe(password);
  if (loginError) return fail(loginError);
  raiseMailProgress(mailStatus.pop3Progress, kMailLoginDone);

  if (command(pop3_, "STAT\r\n", "+OK") != 0) return fail(kMailStatFailed);
  storeCipherText(0, pop3_.connection);
  if (!parseStatReply(line_, &messageCount_, &mailboxSize_)) return fail(kMailStatScanFailed);
  messages_.clear();
  if (command(pop3_, "LIST\r\n", "+OK") != 0 || !readListing(pop3_)) return fail(kMailListFailed);

  // Messages are handled in listing order until the list is empty or the pending apply bits are
  // exactly 4.
  int result = 1;
  while (!messages_.empty() && pendingApplyBits() != 4) {
    const MailListEntry entry = messages_.front();
    messages_.pop_front();
    // A message whose headers cannot be read is not handled, and deleted all the same.
    const bool headers = readHeaders(entry) == 0;
    // processMail is skipped when the headers failed; result stays 0 once any message fails.
    result &= headers && processMail(entry) ? 1 : 0;
    finishMessage();
    mailStatus.mailsProcessed.fetch_add(1);
    // Every listed message is deleted, whatever its handling gave.
    const int deleted = commandf(pop3_, "+OK", "DELE %d\r\n", static_cast<int>(entry.number));
    // -ENOENT means the server refused this DELE and the loop goes on. Any other failure ends the
    // session.
    if (deleted != 0) {
      setError(mailStatus.pop3Error, kMailDeleFailed);
      result = 0;
      if (deleted != -ENOENT) return fail(kMailDeleFailed);  // the connection is gone
    }
  }
  messages_.clear();
  raiseMailProgress(mailStatus.pop3Progress, kMailWorking);
  // A failed QUIT also gives 0, though every message was handled.
  if (quit(pop3_) != 1) result = 0;
  return result;
}

// Does nothing when the pop3 parameter is off. Unlike SMTP, DNS and connect errors are recorded at
// once, whatever the uptime, and a failed connect clears the address so the next poll resolves
// again.
int MailClient::pop3Session() {
  ParamTable& params = paramTable();
  if (!params.isOn("pop3")) return 0;
  if (!pop3_.server.isSet()) {
    const std::string server = params.textOf("pop3_srv");
    if (server.empty() || !resolveHost(pop3_.server, server.c_str())) {
      pop3_.server = NetAddress{};
      setError(mailStatus.pop3Error, kMailDnsFailed);
      return 0;
    }
  }
  raiseMailProgress(mailStatus.pop3Progress, kMailDnsDone);
  if (!connect(pop3_, params.intOr("pop3_port", 110), false)) {
    setError(mailStatus.pop3Error, kMailTcpConnectFailed);
    pop3_.server = NetAddress{};
    return 0;
  }
  raiseMailProgress(mailStatus.pop3Progress, kMailTcpConnectDone);
  return pop3Dialogue();
}
