// The command mails as the client receives them: headers, body, parameters and attachments.
#include <openssl/crypto.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "mail/mailclient.h"
#include "mail/mailparse.h"
#include "params/param.h"
#include "params/table.h"
#include "runtime/files.h"
#include "runtime/random.h"
#include "runtime/text.h"

namespace {

// ---------------------------------------------------------------------------------------------
// Subject keywords

struct Keyword {
  const char* text;
  int length;
  int code;
};

enum KeywordCode : int {
  kWordCmd = 0,
  kWordRe = 1,
  kWordAck = 2,
  kWordGet = 3,
  kWordSet = 4,
  kWordPrint = 5,
  kWordPrintA = 6,
  kWordStatus = 7,
  kWordServicePage = 8,
  kWordAttachment = 9,
  kWordParameters = 10,
  kWordHidden = 11,
  kWordMailQueue = 12,
  kWordClean = 13,
  kWordJobHistory = 14,
  kWordPageCounter = 15,
  kWordUpdate = 21,
  kWordErase = 22,
  kWordFileList = 23,
  kWordDyr = 24,
  kWordNone = 25,  // no row matches, or the subject has ended
};

constexpr Keyword kKeywords[] = {
    {"cmd:", 4, kWordCmd},
    {"re:", 3, kWordRe},
    {"ack", 3, kWordAck},
    {"get", 3, kWordGet},
    {"set", 3, kWordSet},
    {"print", 5, kWordPrint},
    {"printa", 6, kWordPrintA},
    {"status", 6, kWordStatus},
    {"servicepage", 11, kWordServicePage},
    {"attachment", 10, kWordAttachment},
    {"parameters", 10, kWordParameters},
    {"hidden", 6, kWordHidden},
    {"clean", 5, kWordClean},
    {"mailqueue", 9, kWordMailQueue},
    {"pagecounter", 11, kWordPageCounter},
    {"jobhistory", 10, kWordJobHistory},
    {"filelist", 8, kWordFileList},
    {"lp1", 3, 16},
    {"lp2", 3, 17},
    {"lp3", 3, 18},
    {"lp4", 3, 19},
    {"lp5", 3, 20},
    {"dyr", 3, kWordDyr},
    {"update", 6, kWordUpdate},
    {"erase", 5, kWordErase},
};

bool endsWord(char c) {
  return c == '\0' || c == ' ' || c == '\t' || c == '/' || c == '\r' || c == '\n';
}

// The keyword as written in lower case, or with every letter in upper case.
bool keywordAt(const char* text, const Keyword& keyword) {
  if (strncmp(text, keyword.text, static_cast<size_t>(keyword.length)) == 0) return true;
  for (int i = 0; i < keyword.length; ++i) {
    const char c = keyword.text[i];
    const char upper = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    if (text[i] != upper) return false;
  }
  return true;
}

// The code of the next word of the subject; moves past it (and a '/' right after it).
int nextKeyword(const char*& text) {
  while (*text == ' ' || *text == '\t') ++text;
  if (*text == '\0' || *text == '\r' || *text == '\n') return kWordNone;
  int code = kWordNone;
  int length = 0;
  for (const Keyword& keyword : kKeywords) {
    if (keywordAt(text, keyword) && endsWord(text[keyword.length])) {
      code = keyword.code;
      length = keyword.length;
      break;
    }
  }
  // The replies of mail programs (this device's own among them) begin with "Re:": whatever its
  // case, it marks a reply, which must never be answered.
  if (code == kWordNone && strncasecmp(text, "re:", 3) == 0 && endsWord(text[3])) {
    code = kWordRe;
    length = 3;
  }
  if (code == kWordNone) {
    while (!endsWord(*text)) ++text;
  } else {
    text += length;
  }
  if (*text == '/') ++text;
  return code;
}

// The next word after "cmd:" that is not "ack".
int nextCommandWord(const char*& text) {
  int code = kWordAck;
  while (code == kWordAck) code = nextKeyword(text);
  return code;
}

// ---------------------------------------------------------------------------------------------
// Header values

bool isBlank(char c) { return c == ' ' || c == '\t'; }

const char* skipBlanks(const char* text) {
  while (isBlank(*text)) ++text;
  return text;
}

// Length of text without its trailing blanks and tabs.
size_t trimmedLength(const char* text, size_t length) {
  while (length > 0 && isBlank(text[length - 1])) --length;
  return length;
}

// Copies a header value into a parse-state text, cut at its 127 characters.
void copyText(char (&out)[kMailHeaderText], const char* value) {
  const size_t length = std::min(trimmedLength(value, strlen(value)), sizeof out - 1);
  memcpy(out, value, length);
  out[length] = '\0';
}

// The first word of a header value (up to a blank, ';', '(' or '/' when slash ends it) compared
// without regard to case.
bool firstWordIs(const char* value, const char* word, bool slashEnds) {
  const size_t length = strlen(word);
  if (strncasecmp(value, word, length) != 0) return false;
  const char next = value[length];
  return next == '\0' || isBlank(next) || next == ';' || next == '(' || (slashEnds && next == '/');
}

int contentTypeCode(const char* value) {
  if (firstWordIs(value, "text", true)) return kMailTypeText;
  if (firstWordIs(value, "application", true)) return kMailTypeApplication;
  if (firstWordIs(value, "multipart", true)) return kMailTypeMultipart;
  if (firstWordIs(value, "image", true)) return kMailTypeImage;
  return kMailTypeNone;
}

int encodingCode(const char* value) {
  if (firstWordIs(value, "7bit", false)) return kMailEncoding7bit;
  if (firstWordIs(value, "8bit", false)) return kMailEncoding8bit;
  if (firstWordIs(value, "base64", false)) return kMailEncodingBase64;
  if (firstWordIs(value, "quoted-printable", false)) return kMailEncodingQuotedPrintable;
  return kMailEncodingNone;
}

// From: the text between the first '<' and the last '>', else the whole value. An address that
// does not fit is left empty rather than cut: a cut address would be somebody else's.
void setFrom(MailParseState& state, const char* value) {
  const char* begin = value;
  size_t length = trimmedLength(value, strlen(value));
  const char* open = strchr(value, '<');
  const char* close = strrchr(value, '>');
  if (open && close && close > open) {
    begin = open + 1;
    length = static_cast<size_t>(close - begin);
  }
  if (length >= sizeof state.from) length = 0;
  memcpy(state.from, begin, length);
  state.from[length] = '\0';
}

// Pushes the boundary value at text ("boundary=" passed): quoted up to the closing '"', else up
// to a blank, a control character, '"' or ';'. Not pushed: a fourth level, or a value shorter
// than 2 or longer than 127 characters.
void pushBoundary(MailParseState& state, const char* text) {
  const bool quoted = *text == '"';
  if (quoted) ++text;
  size_t length = 0;
  for (;; ++length) {
    const unsigned char c = static_cast<unsigned char>(text[length]);
    if (c < 0x20 || c == 0x7f || c == '"') break;
    if (!quoted && (c == ' ' || c == ';')) break;
  }
  if (length < 2 || length >= kMailBoundarySize) return;
  if (state.boundaryDepth + 1 >= kMailBoundaryLevels) return;
  ++state.boundaryDepth;
  memcpy(state.boundaries[state.boundaryDepth], text, length);
  state.boundaries[state.boundaryDepth][length] = '\0';
}

// Finds "boundary=" in the multipart Content-Type value or in the folded lines that continue it;
// the first line that does not continue the header is kept for the header loop.
void findBoundary(MailReader& reader, MailParseState& state, const char* text) {
  for (;;) {
    if (const char* at = strcasestr(text, "boundary=")) {
      pushBoundary(state, at + 9);
      return;
    }
    if (nextMailLine(reader) < 0) return;
    if (!isBlank(reader.line[0])) {
      reader.again = true;
      return;
    }
    text = reader.line;
  }
}

// One header line of the message (top) or of a part.
void headerLine(MailReader& reader, MailParseState& state, int* type, int* encoding, bool top) {
  const char* name = reader.line;
  if (isBlank(*name)) return;  // the continuation of a header nobody asked for
  const char* colon = strchr(name, ':');
  if (!colon) return;
  const size_t nameLength = static_cast<size_t>(colon - name);
  const char* value = skipBlanks(colon + 1);
  auto is = [&](const char* known) {
    return strlen(known) == nameLength && strncasecmp(name, known, nameLength) == 0;
  };
  if (top && is("From")) {
    setFrom(state, value);
  } else if (top && is("Date")) {
    copyText(state.date, value);
  } else if (top && is("Subject")) {
    copyText(state.subject, value);
  } else if (top && is("Auto-Submitted")) {
    state.autoSubmitted = !firstWordIs(value, "no", false);
  } else if (is("Content-Transfer-Encoding")) {
    if (encoding) *encoding = encodingCode(value);
  } else if (is("Content-Type")) {
    const int code = contentTypeCode(value);
    if (type) *type = code;
    if (code == kMailTypeMultipart) findBoundary(reader, state, value);
  }
}

int readHeaderBlock(MailReader& reader, MailParseState& state, int* type, int* encoding, bool top) {
  for (;;) {
    const int length = nextMailLine(reader);
    if (length < 0) return 0;
    if (length == 0) return 1;
    headerLine(reader, state, type, encoding, top);
  }
}

// Header lines read and dropped up to the empty line: 1, or 0 when the message ended first.
int skipHeaderBlock(MailReader& reader) {
  for (;;) {
    const int length = nextMailLine(reader);
    if (length <= 0) return length == 0 ? 1 : 0;
  }
}

// ---------------------------------------------------------------------------------------------
// Parts

// 1 for a delimiter line of the innermost multipart, 2 for its closing line, else 0.
int boundaryLine(const MailReader& reader, const MailParseState& state) {
  if (state.boundaryDepth < 0) return 0;
  const char* boundary = state.boundaries[state.boundaryDepth];
  const size_t length = strlen(boundary);
  const char* line = reader.line;
  if (static_cast<size_t>(reader.length) < length + 2 || line[0] != '-' || line[1] != '-' ||
      memcmp(line + 2, boundary, length) != 0)
    return 0;
  return line[length + 2] == '-' && line[length + 3] == '-' ? 2 : 1;
}

// Reads up to the next delimiter line; a closing line ends its level and the search goes on in
// the enclosing one. 1 at the start of a part, 0 when the message or its boundaries ran out.
int nextPart(MailReader& reader, MailParseState& state) {
  while (state.boundaryDepth >= 0) {
    if (nextMailLine(reader) < 0) return 0;
    const int kind = boundaryLine(reader, state);
    if (kind == 1) return 1;
    if (kind == 2) --state.boundaryDepth;
  }
  return 0;
}

bool sameTan(const char* value, size_t length, const std::string& tan) {
  return !tan.empty() && length == tan.size() && CRYPTO_memcmp(value, tan.data(), length) == 0;
}

// One logical body line for the parameters: quoted-printable decoded with its soft line breaks
// joined. Its length in out (kMailLineSize bytes), or one of these:
constexpr int kLineEnd = -1;   // the message ended
constexpr int kLineStop = -2;  // a line beginning with '-' or '.': a boundary or the end
constexpr int kLineSkip = -3;  // longer than a line may be, or holding a control character
int parameterLine(MailReader& reader, bool quotedPrintable, char* out) {
  int length = nextMailLine(reader);
  if (length < 0) return kLineEnd;
  if (reader.line[0] == '-' || reader.line[0] == '.') return kLineStop;
  int total = 0;
  bool tooLong = false;
  for (;;) {
    bool soft = false;
    if (quotedPrintable) length = decodeQuotedPrintable(reader.line, length, &soft);
    if (total + length >= kMailLineSize)
      tooLong = true;
    else
      memcpy(out + total, reader.line, static_cast<size_t>(length));
    if (!tooLong) total += length;
    if (!soft) break;
    length = nextMailLine(reader);
    if (length < 0) break;
  }
  out[total] = '\0';
  if (tooLong) return kLineSkip;
  for (int i = 0; i < total; ++i) {
    const unsigned char c = static_cast<unsigned char>(out[i]);
    if ((c < 0x20 && c != '\t') || c == 0x7f) return kLineSkip;
  }
  return total;
}

// One "<name> = <value>" line of a set-parameters body; updates tanFound and the apply bits.
void parameterAssignment(const char* line, int length, const std::string& tan, bool* tanFound,
                         int* applyBits) {
  const char* name = skipBlanks(line);
  const char* nameEnd = name;
  while (*nameEnd && *nameEnd != '=' && !isBlank(*nameEnd)) ++nameEnd;
  const char* equals = strchr(nameEnd, '=');
  if (!equals) return;
  const char* value = skipBlanks(equals + 1);
  const size_t valueLength = trimmedLength(value, static_cast<size_t>(line + length - value));
  if (valueLength == 0) return;
  const int nameLength = static_cast<int>(nameEnd - name);
  if (nameLength == 3 && strncasecmp(name, "tan", 3) == 0) {
    // The TAN is good for one mail: renewed as soon as it has been seen.
    if (!*tanFound && sameTan(value, valueLength, tan)) {
      newTan(nullptr);
      *tanFound = true;
    }
    return;
  }
  if (!*tanFound || nameLength == 0) return;
  Param* param = paramTable().find(name, nameLength);
  if (!param) return;
  *applyBits |= param->setFromString(value, static_cast<int>(valueLength));
}

// The text part of an update mail up to its TAN line: 1 verified, 0 the part ended without one
// (its next delimiter kept for nextPart), -2 wrong TAN or restricted access, -4 the mail ended.
int verifyTanLine(MailReader& reader, MailParseState& state, bool quotedPrintable,
                  const std::string& tan, bool restricted) {
  for (;;) {
    int length = nextMailLine(reader);
    if (length < 0) return -4;
    if (boundaryLine(reader, state)) {
      reader.again = true;
      return 0;
    }
    bool soft = false;
    if (quotedPrintable) length = decodeQuotedPrintable(reader.line, length, &soft);
    for (const char* at = strstr(reader.line, "TAN"); at; at = strstr(at + 1, "TAN")) {
      const char* equals = skipBlanks(at + 3);
      if (*equals != '=') continue;
      const char* value = skipBlanks(equals + 1);
      size_t valueLength = 0;
      while (value[valueLength] && !isBlank(value[valueLength])) ++valueLength;
      if (restricted || !sameTan(value, valueLength, tan)) return -2;
      return 1;
    }
  }
}

// Decodes the attachment's base64 up to the first '-' into a new temporary file: its
// descriptor at offset 0, -1 when the message ended first, -3 when the file failed.
int decodeAttachment(MailReader& reader) {
  const int fd = openAnonymousTempFile();
  if (fd < 0) return -3;
  Base64Decoder decoder;
  uint8_t bytes[3 * (kMailLineSize / 4 + 1)];
  for (;;) {
    const int length = nextMailLine(reader);
    if (length < 0) {
      close(fd);
      return -1;
    }
    const char* dash =
        static_cast<const char*>(memchr(reader.line, '-', static_cast<size_t>(length)));
    const int used = dash ? static_cast<int>(dash - reader.line) : length;
    int count = decodeBase64Chunk(decoder, reader.line, used, bytes);
    bool ok = writeAll(fd, bytes, count);
    if (ok && dash) {
      count = finishBase64(decoder, bytes);
      ok = writeAll(fd, bytes, count) && lseek(fd, 0, SEEK_SET) == 0;
      if (ok) return fd;
    }
    if (!ok) {
      close(fd);
      return -3;
    }
  }
}

int base64Value(char c) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const char* at = c ? strchr(kAlphabet, c) : nullptr;
  return at ? static_cast<int>(at - kAlphabet) : -1;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Pure parsers

int parseSubjectCommand(const char* subject) {
  if (!subject) return kMailCmdUnknown;
  const char* text = subject;
  const int first = nextKeyword(text);
  if (first == kWordRe) return kMailCmdReply;
  if (first != kWordCmd) return kMailCmdUnknown;
  switch (nextCommandWord(text)) {
    case kWordGet:
      switch (nextCommandWord(text)) {
        case kWordStatus:
          return kMailCmdGetStatus;
        case kWordServicePage:
          return kMailCmdGetServicePage;
        case kWordParameters:
          return kMailCmdGetParameters;
        case kWordHidden:
          return kMailCmdGetHidden;
        case kWordFileList:
          return kMailCmdGetFileList;
        case kWordJobHistory:
          return kMailCmdGetJobHistory;
        case kWordPageCounter:
          return kMailCmdGetPageCounter;
        default:
          return kMailCmdUnknown;
      }
    case kWordSet:
      return nextCommandWord(text) == kWordParameters ? kMailCmdSetParameters : kMailCmdUnknown;
    case kWordUpdate:
      return nextCommandWord(text) == kWordDyr ? kMailCmdUpdate : kMailCmdUnknown;
    case kWordPrint:
      return nextCommandWord(text) == kWordAttachment ? kMailCmdPrintAttachment : kMailCmdPrint;
    case kWordPrintA:
      return kMailCmdPrintAttachment;
    case kWordErase:
      return kMailCmdErase;
    case kWordClean:
      return nextCommandWord(text) == kWordMailQueue ? kMailCmdCleanMailQueue : kMailCmdUnknown;
    default:
      return kMailCmdUnknown;
  }
}

int nextMailLine(MailReader& reader) {
  if (reader.again) {
    reader.again = false;
    if (!reader.ended) return reader.length;
  }
  if (reader.ended) return -1;
  int length = reader.readRaw ? reader.readRaw(reader.line) : -1;
  if (length >= 0) length = static_cast<int>(strnlen(reader.line, static_cast<size_t>(length)));
  if (length < 0 || (length == 1 && reader.line[0] == '.')) {
    reader.closed = length == 1;
    reader.ended = true;
    reader.line[0] = '\0';
    reader.length = 0;
    return -1;
  }
  if (reader.line[0] == '.') {
    memmove(reader.line, reader.line + 1, static_cast<size_t>(length));  // the NUL with it
    --length;
  }
  reader.length = length;
  return length;
}

void drainMail(MailReader& reader) {
  reader.again = false;
  while (nextMailLine(reader) >= 0) {
  }
}

int decodeBase64Chunk(Base64Decoder& decoder, const char* text, int length, uint8_t* out) {
  int written = 0;
  for (int i = 0; i < length; ++i) {
    const int value = base64Value(text[i]);
    if (value < 0) continue;
    if (decoder.count < 3) {
      decoder.pending[decoder.count++] = static_cast<uint8_t>(value);
      continue;
    }
    const uint8_t* p = decoder.pending;
    out[written++] = static_cast<uint8_t>(p[0] << 2 | p[1] >> 4);
    out[written++] = static_cast<uint8_t>((p[1] & 0x0f) << 4 | p[2] >> 2);
    out[written++] = static_cast<uint8_t>((p[2] & 0x03) << 6 | value);
    decoder.count = 0;
  }
  return written;
}

int finishBase64(Base64Decoder& decoder, uint8_t* out) {
  const uint8_t* p = decoder.pending;
  int written = 0;
  if (decoder.count >= 2) out[written++] = static_cast<uint8_t>(p[0] << 2 | p[1] >> 4);
  if (decoder.count == 3) out[written++] = static_cast<uint8_t>((p[1] & 0x0f) << 4 | p[2] >> 2);
  decoder = Base64Decoder{};
  return written;
}

int decodeQuotedPrintable(char* text, int length, bool* softBreak) {
  // Trailing blanks are the transport's, not the text's (RFC 2045 6.7).
  length = static_cast<int>(trimmedLength(text, static_cast<size_t>(length)));
  *softBreak = length > 0 && text[length - 1] == '=';
  if (*softBreak) --length;
  int out = 0;
  for (int i = 0; i < length; ++i) {
    if (text[i] == '=' && i + 2 < length && hexValue(text[i + 1]) >= 0 &&
        hexValue(text[i + 2]) >= 0) {
      text[out++] = static_cast<char>(hexValue(text[i + 1]) << 4 | hexValue(text[i + 2]));
      i += 2;
    } else {
      text[out++] = text[i];
    }
  }
  text[out] = '\0';
  return out;
}

void resetMailParse(MailParseState& state) { state = MailParseState{}; }

int parseMailHeaders(MailReader& reader, MailParseState& state) {
  if (nextMailLine(reader) < 0 && !reader.closed) return 0;
  reader.again = true;
  readHeaderBlock(reader, state, &state.contentType, &state.encoding, true);
  drainMail(reader);
  state.command = parseSubjectCommand(state.subject);
  return 1;
}

int readPartHeaders(MailReader& reader, MailParseState& state, int* type, int* encoding) {
  return readHeaderBlock(reader, state, type, encoding, false);
}

int applyMailParameters(MailReader& reader, MailParseState& state, const std::string& tan,
                        bool restricted, int* applyBits) {
  int encoding = state.encoding;
  if (!restricted && state.contentType == kMailTypeMultipart) {
    for (;;) {
      if (!nextPart(reader, state)) {
        drainMail(reader);
        return 0;
      }
      int type = kMailTypeNone;
      int partEncoding = kMailEncodingNone;
      if (!readPartHeaders(reader, state, &type, &partEncoding)) return 0;
      if (type == kMailTypeText) {
        encoding = partEncoding;
        break;
      }
    }
  }
  const bool quotedPrintable = encoding == kMailEncodingQuotedPrintable;
  bool tanFound = false;
  char line[kMailLineSize];
  while (!restricted) {
    const int length = parameterLine(reader, quotedPrintable, line);
    if (length == kLineEnd || length == kLineStop) break;
    if (length < 5) continue;  // kLineSkip among them
    parameterAssignment(line, length, tan, &tanFound, applyBits);
  }
  drainMail(reader);
  return 1;
}

int extractMailAttachment(MailReader& reader, MailParseState& state, const std::string& tan,
                          bool restricted) {
  int result = -1;
  bool verified = false;
  while (state.contentType == kMailTypeMultipart) {
    if (!nextPart(reader, state)) break;
    int type = kMailTypeNone;
    int encoding = kMailEncodingNone;
    if (!readPartHeaders(reader, state, &type, &encoding)) {
      if (verified && type == kMailTypeApplication) result = -4;
      break;
    }
    if (!verified) {
      if (type != kMailTypeText) continue;
      const int tanResult =
          verifyTanLine(reader, state, encoding == kMailEncodingQuotedPrintable, tan, restricted);
      if (tanResult < 0) {
        result = tanResult;
        break;
      }
      if (tanResult == 1) {
        // A captured update mail must not work twice: the TAN is spent once it has been seen.
        newTan(nullptr);
        verified = true;
      }
      continue;
    }
    if (type != kMailTypeApplication) continue;
    result = decodeAttachment(reader);
    break;
  }
  drainMail(reader);
  return result;
}

// ---------------------------------------------------------------------------------------------
// The client's steps

MailReader& MailClient::startMessage(int32_t messageSize) {
  // size + 3 is what the message holds once un-stuffed; the wire may carry a stuffing dot and a
  // CR for every line, at most as much again. The budget only bounds a server that never ends.
  setMessageBudget(messageSize > INT32_MAX / 2 ? INT32_MAX : 2 * std::max(messageSize, 0));
  reader_ = std::make_unique<MailReader>();
  reader_->readRaw = [this](char* out) {
    const int length = readLine(pop3_, true);
    if (length >= 0) memcpy(out, line_, static_cast<size_t>(length) + 1);
    return length;
  };
  return *reader_;
}

void MailClient::finishMessage() {
  if (reader_) drainMail(*reader_);
  reader_.reset();
}

int MailClient::readHeaders(const MailListEntry& entry) {
  resetMailParse(parsed_);
  reader_.reset();
  if (commandf(pop3_, "+OK", "TOP %d 0\r\n", static_cast<int>(entry.number)) != 0) {
    mailStatus.pop3Error.store(kMailRetrFailed);
    return kMailRetrFailed;
  }
  MailReader& reader = startMessage(entry.size);
  const int parsed = parseMailHeaders(reader, parsed_);
  reader_.reset();
  if (!parsed) {
    mailStatus.pop3Error.store(kMailScanFailed);
    return kMailScanFailed;
  }
  return 0;
}

int MailClient::retrieve(const MailListEntry& entry) {
  reader_.reset();
  if (commandf(pop3_, "+OK", "RETR %d\r\n", static_cast<int>(entry.number)) != 0) {
    mailStatus.pop3Error.store(kMailRetrFailed);
    return -kMailRetrFailed;
  }
  MailReader& reader = startMessage(entry.size);
  if (nextMailLine(reader) < 0 && !reader.closed) {
    mailStatus.pop3Error.store(kMailScanFailed);
    return -kMailScanFailed;
  }
  reader.again = true;
  return skipHeaderBlock(reader) && !reader.ended ? 1 : 0;
}

int MailClient::setParameters(const std::string& tan) {
  if (!reader_) return 0;
  int bits = 0;
  const int result =
      applyMailParameters(*reader_, parsed_, tan, paramTable().isOn("sessKeys"), &bits);
  if (bits) addApplyBits(bits);
  return result;
}

int MailClient::extractAttachment(const std::string& tan) {
  if (!reader_) return -1;
  return extractMailAttachment(*reader_, parsed_, tan, paramTable().isOn("sessKeys"));
}
