// The responder's names, the parse of received messages and the building of its messages.
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <string_view>

#include "discovery/mdns.h"
#include "runtime/byteorder.h"

namespace {

// Delays in ticks (30 to 120 ms) before a shared answer; delayIndex rotates through them, one per
// shared question.
constexpr int64_t kAnswerDelays[4] = {3, 6, 9, 12};
// A won tie-break of the same record type within this many ticks of the previous one is taken
// as a conflict.
constexpr int64_t kTieBreakTicks = 50;
// Room kept for " (NN)" when a number follows a user-given name.
constexpr size_t kSuffixRoom = 5;

// ASCII only: bytes outside A..Z, including UTF-8 bytes, are compared exactly.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Case-insensitive in ASCII: "Local" matches "local".
bool sameLabel(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// The labels of a decoded name (at most max of them); the label count, or -1 for more.
int splitLabels(const uint8_t* name, size_t length, std::string_view* labels, int max) {
  // Expects a name as mdnsReadName writes it: length-prefixed labels ending in a 0 byte. Example:
  // "\x04host\x05local\x00" gives 2 labels; a name with more than max labels gives -1, which
  // matches none of our names.
  int count = 0;
  size_t pos = 0;
  while (pos < length && name[pos] != 0) {
    if (count == max) return -1;
    const size_t size = name[pos];
    labels[count++] = std::string_view(reinterpret_cast<const char*>(name + pos + 1), size);
    pos += 1 + size;
  }
  return count;
}

// Distinct from the row indexes 0 and 1 that matchOwnName also returns.
constexpr int kHostMatch = 4;

// Which own name a decoded name is: a row (exact, or *shared for the service-type name), the
// host (kHostMatch), or -1.
int matchOwnName(const MdnsState& state, const uint8_t* name, size_t length, bool* shared) {
  // Three shapes are ours: <host>.local (2 labels), <instance>.<_https|_http>._tcp.local (4
  // labels, a row) and <_https|_http>._tcp.local (3 labels, the row with *shared set). Every label
  // compare ignores ASCII case.
  std::string_view labels[4];
  const int count = splitLabels(name, length, labels, 4);
  *shared = false;
  if (count == 2 && sameLabel(labels[0], state.host) && sameLabel(labels[1], "local"))
    return kHostMatch;
  if (count == 4 && sameLabel(labels[0], state.name) && sameLabel(labels[2], "_tcp") &&
      sameLabel(labels[3], "local")) {
    for (int row = 0; row < 2; ++row)
      if (sameLabel(labels[1], state.rows[row].label)) return row;
  }
  if (count == 3 && sameLabel(labels[1], "_tcp") && sameLabel(labels[2], "local")) {
    for (int row = 0; row < 2; ++row) {
      if (sameLabel(labels[0], state.rows[row].label)) {
        *shared = true;
        return row;
      }
    }
  }
  return -1;
}

// The pending bits of a record type asked or known under a row's name.
uint8_t bitsOfType(uint16_t type, bool shared) {
  switch (type) {
    case kDnsSrv: return kPendSrv;
    case kDnsTxt: return kPendTxt;
    case kDnsA: return kPendA;
    case kDnsPtr: return kPendPtr;
    // ANY asks for SRV, TXT and A under the instance name, plus PTR when asked under the
    // service-type name; other types, such as AAAA, note nothing.
    case kDnsAny: return static_cast<uint8_t>(kPendSrv | kPendTxt | kPendA | (shared ? kPendPtr : 0));
    default: return 0;
  }
}

enum class Mode { kQuestion, kKnownAnswer };

void noteRecord(MdnsState& state, int match, uint16_t type, Mode mode, bool shared, int64_t now) {
  if (match == kHostMatch) {
    // Any question for the host name, of whatever type, puts the host A record in row 0's bits; a
    // known host record changes nothing.
    if (mode == Mode::kQuestion) state.rows[0].pending |= kPendHost;
    return;
  }
  ServiceEntry& row = state.rows[match];
  const uint8_t bits = bitsOfType(type, shared);
  if (mode == Mode::kQuestion) {
    if (bits == 0) return;
    // A shared question also sets kPendShared, which keeps the row's answer waiting for the delay.
    // Example: a PTR question at tick 1000 with delayIndex 0 gives answerTime 1003 and delayIndex
    // 1; a later shared question moves answerTime again.
    row.pending = static_cast<uint8_t>(row.pending | bits | (shared ? kPendShared : 0));
    if (type == kDnsPtr || (type == kDnsAny && shared)) {
      state.answerTime = now + kAnswerDelays[state.delayIndex];
      state.delayIndex = (state.delayIndex + 1) % 4;
    }
    return;
  }
  // A known answer clears its bits; when only kPendShared is left, nothing remains to answer and
  // the row is cleared. A known PTR also cancels the delayed answer.
  row.pending = static_cast<uint8_t>(row.pending & ~bits);
  if (row.pending == kPendShared) row.pending = 0;
  if (type == kDnsPtr) state.answerTime = 0;
}

void clearPending(MdnsState& state) {
  // Clears the pending and additional bits of both rows.
  for (ServiceEntry& row : state.rows) row.pending = row.additional = 0;
}

}  // namespace

void mdnsInitRows(MdnsState& state, int httpsPort, int httpPort) {
  state.rows[0].label = "_https";
  // A port of 0 or less falls back to 443 for https and 80 for http.
  state.rows[0].port = static_cast<uint16_t>(httpsPort > 0 ? httpsPort : 443);
  state.rows[1].label = "_http";
  state.rows[1].port = static_cast<uint16_t>(httpPort > 0 ? httpPort : 80);
  clearPending(state);
}

// --- Names ---------------------------------------------------------------------------------------

size_t mdnsCapUtf8(char* text, size_t limit) {
  const size_t length = strlen(text);
  if (length <= limit) return length;
  size_t cut = limit;
  while (cut > 0 && (static_cast<uint8_t>(text[cut]) & 0xC0) == 0x80) --cut;
  text[cut] = '\0';
  return cut;
}

int bonjourTrailingNumber(const char* text, size_t* base) {
  const size_t length = strlen(text);
  if (base) *base = length;
  // Needs at least " (N)": space, parenthesis, a digit and the closing parenthesis.
  if (length < 4 || text[length - 1] != ')') return 0;
  size_t digits = 0;
  // Counts at most two digits; with three, as in "(123)", the byte before the two digits is not
  // '(' and the result is 0. Example: "Printer (12)" (length 12) gives digits 2, open 8, number 12
  // and *base 7, the length of "Printer".
  while (digits < 2 && length >= 2 + digits && text[length - 2 - digits] >= '0' &&
         text[length - 2 - digits] <= '9')
    ++digits;
  if (digits == 0 || length < digits + 3) return 0;
  const size_t open = length - 2 - digits;
  if (text[open] != '(' || text[open - 1] != ' ') return 0;
  int number = 0;
  for (size_t i = open + 1; i < length - 1; ++i) number = number * 10 + (text[i] - '0');
  if (base) *base = open - 1;
  return number;
}

void bonjourReset(MdnsState& state, bool full, const char* defaultName) {
  state.probeState = 0;
  state.answerTime = 0;
  // Half of INT64_MIN, so that now minus a stamp neither overflows nor falls below kTieBreakTicks
  // or the probe throttle window. A partial reset keeps the conflict ring, counter, name and host.
  state.conflictStamp[0] = state.conflictStamp[1] = INT64_MIN / 2;
  if (!full) return;
  for (int64_t& stamp : state.conflicts) stamp = INT64_MIN / 2;
  state.counter = 0;
  state.name[0] = '\0';
  snprintf(state.host, sizeof state.host, "%s", defaultName ? defaultName : "");
  mdnsCapUtf8(state.host, kMdnsLabelMax);
}

void bonjourLoadName(MdnsState& state, const char* bonjourName) {
  snprintf(state.name, sizeof state.name, "%s", bonjourName);
  const int number = bonjourTrailingNumber(state.name, nullptr);
  // The counter is only raised. Example: "Cam (7)" with counter 3 gives counter 7; with counter 9
  // it stays 9.
  if (number > state.counter) state.counter = number;
}

void bonjourMakeName(MdnsState& state, const char* bonjourName, const char* product,
                     const char* defaultName) {
  char text[kBonjourNameSize];
  // Example with product "X" and default "dev1": "" gives "X@dev1"; "my dev1 box" stays as it is
  // and never gets a suffix; "Office (3)" with counter 3 gives "Office (3)"; "Office" with counter
  // 0 gives "Office (2)".
  if (bonjourName[0] == '\0') {
    snprintf(text, sizeof text, "%s@%s", product, defaultName);
  } else if (defaultName[0] != '\0' && strstr(bonjourName, defaultName)) {
    snprintf(text, sizeof text, "%s", bonjourName);
  } else {
    size_t base = 0;
    bonjourTrailingNumber(bonjourName, &base);
    snprintf(text, sizeof text, "%.*s", static_cast<int>(base), bonjourName);
    // The base is cut to 58 bytes, so " (NN)" still fits in one 63-byte label.
    mdnsCapUtf8(text, kMdnsLabelMax - kSuffixRoom);
    // A counter of 100 after repeated renames starts again at 2.
    if (state.counter < 2 || state.counter > 99) state.counter = 2;
    const size_t used = strlen(text);
    snprintf(text + used, sizeof text - used, " (%d)", state.counter);
  }
  mdnsCapUtf8(text, kMdnsLabelMax);
  // text is NUL-terminated within the buffer's size, so copying the whole buffer leaves a
  // terminated name.
  memcpy(state.name, text, sizeof state.name);
}

bool bonjourOnConflict(MdnsState& state, const char* bonjourName, const char* product,
                       const char* defaultName) {
  // Empty names and names containing the default name are never renamed; the conflict then only
  // restarts probing.
  if (bonjourName[0] == '\0' || (defaultName[0] != '\0' && strstr(bonjourName, defaultName)))
    return false;
  // Example: counter 2 with "Office" gives "Office (3)".
  ++state.counter;
  bonjourMakeName(state, bonjourName, product, defaultName);
  return true;
}

// --- Parse ---------------------------------------------------------------------------------------

bool mdnsReadName(const uint8_t* message, size_t length, size_t* pos, uint8_t* out,
                  size_t* outLength) {
  // *pos moves past the name where it starts: after the first pointer's two bytes or after its
  // terminating 0. Example: a name "\x01a\x05local\x00" at offset 12 and the pointer C0 0C at
  // offset 40: reading at 40 jumps to 12, sets *pos to 42 and writes 9 bytes.
  size_t at = *pos;
  size_t written = 0;
  int pointers = 0;
  bool jumped = false;
  for (;;) {
    if (at >= length) return false;
    const uint8_t size = message[at];
    if ((size & 0xC0) == 0xC0) {
      if (at + 1 >= length) return false;
      // The 14-bit offset from the low six bits of the first byte and the whole second byte.
      const size_t target = static_cast<size_t>(size & 0x3F) << 8 | message[at + 1];
      // Only backwards, to a label before this pointer, and a bounded number of times: no loop.
      if (target >= at || ++pointers > kMdnsMaxPointers) return false;
      if (!jumped) *pos = at + 2;
      jumped = true;
      at = target;
      continue;
    }
    if (size & 0xC0) return false;  // the reserved label types
    if (size == 0) {
      if (written + 1 > 255) return false;
      out[written++] = 0;
      if (!jumped) *pos = at + 1;
      *outLength = written;
      return true;
    }
    // The second check keeps room for the terminating 0, so the whole name stays within 255 bytes.
    if (at + 1 + size > length || written + 1 + size + 1 > 255) return false;
    memcpy(out + written, message + at, 1 + static_cast<size_t>(size));
    written += 1 + size;
    at += 1 + size;
  }
}

int bonjourCompareSrv(const MdnsState& state, int row, const uint8_t* data, size_t length,
                      const uint8_t* message, size_t messageLength, size_t dataOffset) {
  // SRV data is priority, weight, port (2 bytes each) and the target name. Our records have
  // priority and weight 0, so anything else, or data too short for a target, counts as theirs
  // greater.
  if (length < 7) return 1;
  if (getBe16(data) != 0 || getBe16(data + 2) != 0) return 1;
  const uint16_t port = getBe16(data + 4);
  const uint16_t own = state.rows[row].port;
  if (port != own) return port > own ? 1 : -1;
  uint8_t target[256];
  size_t targetLength = 0;
  // The target is read from the whole message at its offset, so compression pointers into earlier
  // parts of the datagram resolve.
  size_t pos = dataOffset + 6;
  if (!mdnsReadName(message, messageLength, &pos, target, &targetLength)) return 1;
  bool shared = false;
  if (matchOwnName(state, target, targetLength, &shared) == kHostMatch) return 0;
  const std::string_view first(reinterpret_cast<const char*>(target + 1), target[0]);
  const std::string_view mine = state.host;
  // A different target label: the longer one is greater; with equal lengths the bytes are compared
  // case-sensitively. A target with our host label in another case already matched above and
  // counts as the same.
  if (first.size() != mine.size()) return first.size() > mine.size() ? 1 : -1;
  const int order = memcmp(first.data(), mine.data(), first.size());
  return order > 0 ? 1 : order < 0 ? -1 : 0;
}

namespace {

// The parse cursor: pos starts after the 12-byte header and moves through the question, answer and
// authority records in order.
struct Reader {
  MdnsState& state;
  const uint8_t* message;
  size_t length;
  int64_t now;
  const char* bonjourName;
  const char* product;
  const char* defaultName;
  size_t pos = kMdnsHeaderSize;
};

enum class Outcome { kMalformed, kConflict, kNone };

// Tie-break of one of our unique records whose data differs (cmp > 0: theirs greater). A lost
// one renames a user-given instance name, whichever record it was.
Outcome differingRecord(Reader& r, int section, int cmp, int typeIndex) {
  MdnsState& state = r.state;
  // Section 2 is the answer section. While probing or before the announcement, any differing
  // answer is a conflict; so is any record whose data is greater than ours. Only this branch
  // renames.
  if ((state.probeState <= 3 && section == 2) || cmp > 0) {
    bonjourOnConflict(state, r.bonjourName, r.product, r.defaultName);
    return Outcome::kConflict;
  }
  // We won the tie-break: a second win for the same record type within 50 ticks is taken as a
  // conflict, without renaming (example: wins at 1000 and 1030). A first win stamps the time and
  // sets probe state -1, which restarts probing.
  if (r.now - state.conflictStamp[typeIndex] < kTieBreakTicks) return Outcome::kConflict;
  state.conflictStamp[typeIndex] = r.now;
  state.probeState = -1;
  return Outcome::kNone;
}

Outcome parseRecord(Reader& r, int section, MdnsParse& result) {
  MdnsState& state = r.state;
  uint8_t owner[256];
  size_t ownerLength = 0;
  if (!mdnsReadName(r.message, r.length, &r.pos, owner, &ownerLength)) return Outcome::kMalformed;
  // Type and class follow the name in every section; questions have nothing more.
  if (r.pos + 4 > r.length) return Outcome::kMalformed;
  const uint16_t type = getBe16(r.message + r.pos);
  const uint16_t klass = getBe16(r.message + r.pos + 2);
  r.pos += 4;
  bool shared = false;
  const int match = matchOwnName(state, owner, ownerLength, &shared);
  if (section == 1) {
    MdnsQuestions& questions = result.questions;
    // Questions beyond 40 are still noted for answering but not echoed in a legacy answer.
    if (questions.count < MdnsQuestions::kMax) {
      const int n = questions.count++;
      memcpy(questions.name[n], owner, ownerLength);
      questions.nameLength[n] = static_cast<uint16_t>(ownerLength);
      questions.type[n] = type;
      questions.klass[n] = klass;
    }
    if (match >= 0) noteRecord(state, match, type, Mode::kQuestion, shared, r.now);
    return Outcome::kNone;
  }
  // Records continue with TTL and data length; the cursor moves past the data before any match, so
  // records that are not ours keep the parse in step.
  if (r.pos + 6 > r.length) return Outcome::kMalformed;
  const uint32_t ttl = getBe32(r.message + r.pos);
  const size_t dataLength = getBe16(r.message + r.pos + 4);
  const size_t data = r.pos + 6;
  if (data + dataLength > r.length) return Outcome::kMalformed;
  r.pos = data + dataLength;
  if (match < 0) return Outcome::kNone;

  uint32_t limit = kMdnsTtl;
  int row = match;
  if (type == kDnsPtr) {
    // Known only when it points at our own instance of that service.
    uint8_t target[256];
    size_t targetLength = 0;
    size_t at = data;
    // The name must end within the record's data.
    if (!shared || !mdnsReadName(r.message, r.length, &at, target, &targetLength) ||
        at > data + dataLength)
      return Outcome::kNone;
    bool targetShared = false;
    // The PTR counts as known only when it sits under a service-type name and points at our
    // instance of that same row.
    if (matchOwnName(state, target, targetLength, &targetShared) != match || targetShared)
      return Outcome::kNone;
    limit = kMdnsPtrTtl;
    shared = false;
  } else if (type == kDnsSrv && match != kHostMatch && !shared) {
    const int cmp = bonjourCompareSrv(state, row, r.message + data, dataLength, r.message,
                                      r.length, data);
    if (cmp != 0) return differingRecord(r, section, cmp, 0);
  } else if (type == kDnsA && dataLength == 4 && match == kHostMatch) {
    const uint32_t theirs = getBe32(r.message + data);
    // Our address in host order against the record's four bytes read with getBe32; the numerically
    // larger one wins.
    const uint32_t ours = ntohl(state.address);
    if (theirs != ours) return differingRecord(r, section, theirs > ours ? 1 : -1, 1);
  }
  // Only known answers whose TTL is above half of ours suppress them: an SRV with TTL 31 does, one
  // with 30 does not; for PTR the bound is 3600. A known host A record never suppresses.
  if (match != kHostMatch && ttl > limit / 2)
    noteRecord(state, row, type, Mode::kKnownAnswer, shared, r.now);
  return Outcome::kNone;
}

}  // namespace

MdnsParse bonjourParseMsg(MdnsState& state, const uint8_t* message, size_t length, int64_t now,
                          const char* bonjourName, const char* product, const char* defaultName) {
  MdnsParse result;
  result.questions.count = 0;
  // Too short for a header: verdict stays kDropped and nothing is noted.
  if (length < static_cast<size_t>(kMdnsHeaderSize)) return result;
  result.id = getBe16(message);
  result.flags = getBe16(message + 2);
  int counts[4];
  int total = 0;
  for (int i = 0; i < 4; ++i) total += counts[i] = getBe16(message + 4 + 2 * i);
  // The check comes before any record is read, so an oversized datagram leaves the state
  // untouched. The additional section is counted here but never read.
  if (total > kMdnsMaxRecords) return result;
  // TC is only recorded; the parse goes on so known answers in a truncated query still suppress.
  result.truncated = (result.flags & kDnsTruncated) != 0;
  Reader reader{state, message, length, now, bonjourName, product, defaultName};
  for (int section = 1; section <= 3; ++section) {
    for (int n = 0; n < counts[section - 1]; ++n) {
      const Outcome outcome = parseRecord(reader, section, result);
      if (outcome == Outcome::kMalformed) return result;
      if (outcome == Outcome::kConflict) {
        // Back to probing with nothing pending; run keeps startTime, so the next probe follows one
        // probe interval after the last probe or announcement.
        state.probeState = 0;
        clearPending(state);
        result.verdict = MdnsVerdict::kConflict;
        return result;
      }
    }
  }
  result.verdict = MdnsVerdict::kParsed;
  return result;
}

void bonjourNoteConflict(MdnsState& state, int64_t now) {
  constexpr int kRing = sizeof state.conflicts / sizeof state.conflicts[0];
  // conflictNext then points at the oldest of the 15 entries.
  state.conflicts[state.conflictNext] = now;
  state.conflictNext = (state.conflictNext + 1) % kRing;
}

int64_t bonjourProbeInterval(const MdnsState& state, int64_t now) {
  constexpr int64_t kWindowTicks = 1000;
  constexpr int64_t kThrottledTicks = 500;
  constexpr int64_t kNormalTicks = 25;
  // The oldest of the last 15 conflicts.
  const int64_t oldest = state.conflicts[state.conflictNext];
  // Example: 15 conflicts at ticks 2000 to 2140 and now 2200: the oldest is 200 ticks old, under
  // 1000, so probes wait 500 ticks. Until 15 conflicts are noted, the reset stamps keep the
  // interval at 25.
  if (now - oldest < kWindowTicks) return kThrottledTicks;
  return kNormalTicks;
}

int bonjourMulticastKind(const MdnsState& state, int64_t now) {
  const uint8_t pending = state.rows[0].pending | state.rows[1].pending;
  if (pending == 0) return 0;
  // Everything goes out at once when no PTR waits, no delay is set, or the delay has passed.
  if (!(pending & kPendPtr) || state.answerTime == 0 || now >= state.answerTime)
    return kBonjourAnswerAll;
  // A PTR is still waiting for its delay: other pending records go now as a plain answer, which
  // leaves the shared ones waiting; with only the PTR and shared bits pending, nothing is sent
  // yet.
  if (pending & ~(kPendPtr | kPendShared)) return kBonjourAnswer;
  return 0;
}

// --- Building ------------------------------------------------------------------------------------

namespace {

// The labels our names are made of; a name is a label followed by the name of its successor.
enum Label : int { kInst0, kInst1, kSvc0, kSvc1, kHost, kTcp, kLocal, kLabelCount, kEnd = -1 };

int nextLabel(int label) {
  switch (label) {
    case kInst0: return kSvc0;
    case kInst1: return kSvc1;
    case kSvc0:
    case kSvc1: return kTcp;
    case kHost:
    case kTcp: return kLocal;
    default: return kEnd;
  }
}

enum Section { kQuestionSection, kAnswerSection, kAuthoritySection, kAdditionalSection };

enum class Data { kA, kPtr, kSrv, kTxt };

// Writes the datagrams of one message: names compressed within each datagram (NameOffsets), a
// new datagram once the records of the current one exceed kMdnsPartLimit, nothing more once the
// records would exceed kMdnsMessageLimit.
class Writer {
 public:
  Writer(const MdnsState& state, MdnsMessage& out, uint16_t id, uint16_t flags)
      : state_(state), out_(out), id_(id), flags_(flags) {
    // Parts are appended from the start of out; a new Writer discards what was there.
    out_.partCount = 0;
  }

  // A question for one of our names.
  void question(int label, uint16_t type, uint16_t klass) {
    write(kQuestionSection, [&] {
      name(label);
      put16(type);
      put16(klass);
    });
  }

  // A question as the query asked it (its decoded name, uncompressed).
  void rawQuestion(const uint8_t* wire, size_t length, uint16_t type, uint16_t klass) {
    write(kQuestionSection, [&] {
      if (pos_ + length + 4 > sizeof out_.buffer) return;
      memcpy(out_.buffer + pos_, wire, length);
      pos_ += length;
      put16(type);
      put16(klass);
    });
  }

  // One of our records of row (or of the host) in section.
  void record(Section section, int row, Data data, bool flush, uint32_t ttl) {
    // The data length is written as 0 first and patched once the data is written, so it also
    // covers compressed names inside the data.
    write(section, [&] {
      uint16_t type = kDnsA;
      switch (data) {
        case Data::kA: name(kHost); break;
        case Data::kPtr: name(row == 0 ? kSvc0 : kSvc1), type = kDnsPtr; break;
        case Data::kSrv: name(row == 0 ? kInst0 : kInst1), type = kDnsSrv; break;
        case Data::kTxt: name(row == 0 ? kInst0 : kInst1), type = kDnsTxt; break;
      }
      put16(type);
      put16(kDnsClassIn | (flush ? kDnsFlush : 0));
      // The 32-bit TTL as two big-endian halves.
      put16(ttl >> 16);
      put16(ttl & 0xFFFF);
      const size_t lengthAt = pos_;
      put16(0);
      switch (data) {
        case Data::kA: {
          uint8_t bytes[4];
          // The address bytes go out as stored, in network order.
          memcpy(bytes, &state_.address, 4);
          for (uint8_t b : bytes) put8(b);
          break;
        }
        case Data::kPtr: name(row == 0 ? kInst0 : kInst1); break;
        case Data::kSrv:
          put16(0);
          put16(0);
          put16(state_.rows[row].port);
          name(kHost);
          break;
        // TXT data of one zero byte: a single empty string.
        case Data::kTxt: put8(0); break;
      }
      putBe16(out_.buffer + lengthAt, static_cast<uint16_t>(pos_ - lengthAt - 2));
    });
  }

  // Closes the last datagram and sets TC on all but it. The datagram count.
  int finish() {
    closePart();
    // Every part but the last gets TC, so the receiver knows more datagrams of this message
    // follow.
    for (int part = 0; part + 1 < out_.partCount; ++part) {
      uint8_t* header = out_.buffer + out_.offset[part];
      putBe16(header + 2, getBe16(header + 2) | kDnsTruncated);
    }
    return out_.partCount;
  }

 private:
  template <class F>
  void write(int section, F body) {
    if (stopped_) return;
    // The records of the current part are measured before each record, so a part can exceed 1200
    // bytes by its last record. Example: after 1250 bytes of records the next record opens a new
    // part; when eight parts exist, writing stops instead.
    if (part_ < 0 || pos_ - partStart_ - kMdnsHeaderSize > static_cast<size_t>(kMdnsPartLimit)) {
      if (out_.partCount == kMdnsMaxParts) {
        stopped_ = true;
        return;
      }
      openPart();
    }
    const size_t start = pos_;
    uint16_t saved[kLabelCount];
    // The compression table is saved with the position, so a record that is rolled back leaves
    // neither bytes nor offsets behind.
    memcpy(saved, offsets_, sizeof saved);
    body();
    const size_t size = pos_ - start;
    // put8 drops bytes beyond the buffer, so a record reaching the last 16 bytes is rolled back
    // and ends the message, like one over the message limit.
    if (recordBytes_ + size > static_cast<size_t>(kMdnsMessageLimit) ||
        pos_ > sizeof out_.buffer - 16) {
      pos_ = start;
      memcpy(offsets_, saved, sizeof saved);
      stopped_ = true;
      return;
    }
    recordBytes_ += size;
    ++counts_[section];
  }

  void openPart() {
    closePart();
    part_ = out_.partCount;
    partStart_ = pos_;
    // Twelve bytes are reserved for the header that closePart writes.
    pos_ += kMdnsHeaderSize;
    // 0x8000 marks a label not yet written: pointers may only refer to the same datagram, so each
    // part starts without any.
    for (uint16_t& offset : offsets_) offset = 0x8000;
    for (int& count : counts_) count = 0;
  }

  void closePart() {
    if (part_ < 0) return;
    uint8_t* header = out_.buffer + partStart_;
    putBe16(header, id_);
    putBe16(header + 2, flags_);
    for (int i = 0; i < 4; ++i) putBe16(header + 4 + 2 * i, static_cast<uint16_t>(counts_[i]));
    // A part that got no record is discarded and its bytes reused; it does not count as a
    // datagram.
    if (counts_[0] + counts_[1] + counts_[2] + counts_[3] > 0) {
      out_.offset[out_.partCount] = static_cast<int>(partStart_);
      out_.length[out_.partCount] = static_cast<int>(pos_ - partStart_);
      ++out_.partCount;
    } else {
      pos_ = partStart_;
    }
    part_ = -1;
  }

  std::string_view text(int label) const {
    switch (label) {
      case kInst0:
      // Both rows share one instance name.
      case kInst1: return state_.name;
      case kSvc0: return state_.rows[0].label;
      case kSvc1: return state_.rows[1].label;
      case kHost: return state_.host;
      case kTcp: return "_tcp";
      default: return "local";
    }
  }

  // Writes our name starting at label: each label once per datagram, then a pointer to it.
  void name(int label) {
    for (; label != kEnd; label = nextLabel(label)) {
      // A label already in this datagram ends the name with a 2-byte pointer to it. Example: after
      // an SRV for "<instance>._https._tcp.local", a PTR owner "_https._tcp.local" is written as
      // one pointer.
      if (offsets_[label] != 0x8000) {
        put16(0xC000 | offsets_[label]);
        return;
      }
      const size_t offset = pos_ - partStart_;
      // Offsets are taken from the part's start; one at 0x3FFF or beyond does not fit in a pointer
      // and is not kept, so that label is written out again.
      if (offset < 0x3FFF) offsets_[label] = static_cast<uint16_t>(offset);
      // Each label is cut to 63 bytes on the wire.
      const std::string_view label_text = text(label).substr(0, kMdnsLabelMax);
      put8(static_cast<uint8_t>(label_text.size()));
      for (char c : label_text) put8(static_cast<uint8_t>(c));
    }
    put8(0);
  }

  void put8(uint8_t value) {
    if (pos_ < sizeof out_.buffer) out_.buffer[pos_++] = value;
  }
  void put16(unsigned value) {
    put8(static_cast<uint8_t>(value >> 8));
    put8(static_cast<uint8_t>(value));
  }

  const MdnsState& state_;
  MdnsMessage& out_;
  uint16_t id_;
  uint16_t flags_;
  int part_ = -1;
  size_t partStart_ = 0;
  size_t pos_ = 0;
  size_t recordBytes_ = 0;
  bool stopped_ = false;
  uint16_t offsets_[kLabelCount] = {};
  int counts_[4] = {};
};

// The answers of the pending records and their additional records (kinds 1, 2 and 7).
void writeAnswers(MdnsState& state, Writer& writer, int kind) {
  // Multicast answers set the cache-flush bit on unique records; the unicast legacy answer never
  // does, and PTR never has it.
  const bool flush = kind != kBonjourLegacy;
  bool answered[2][3] = {};  // SRV, PTR, TXT
  bool hostA = false;
  for (int row = 0; row < 2; ++row) {
    const uint8_t pending = state.rows[row].pending;
    // A plain answer skips rows waiting for a shared answer and never sends PTR; those go with the
    // delayed answer of everything.
    if (kind == kBonjourAnswer && (pending & kPendShared)) continue;
    if (pending & kPendSrv) {
      writer.record(kAnswerSection, row, Data::kSrv, flush, kMdnsTtl);
      answered[row][0] = true;
    }
    if ((pending & kPendPtr) && kind != kBonjourAnswer) {
      writer.record(kAnswerSection, row, Data::kPtr, false, kMdnsPtrTtl);
      answered[row][1] = true;
    }
    if (pending & kPendTxt) {
      writer.record(kAnswerSection, row, Data::kTxt, flush, kMdnsTtl);
      answered[row][2] = true;
    }
    if (pending & kPendA) hostA = true;
  }
  // Also set by a question for the host name, which noteRecord keeps in row 0's bits. The A record
  // is written at most once.
  if (state.rows[0].pending & kPendHost) hostA = true;
  if (hostA) writer.record(kAnswerSection, 0, Data::kA, flush, kMdnsTtl);

  bool additionalA = false;
  // A PTR answer brings its row's SRV and TXT as additional records unless already answered; any
  // answered PTR or SRV brings the host A record unless it was answered.
  for (int row = 0; row < 2; ++row) {
    if (answered[row][1]) {
      if (!answered[row][0]) writer.record(kAdditionalSection, row, Data::kSrv, flush, kMdnsTtl);
      if (!answered[row][2]) writer.record(kAdditionalSection, row, Data::kTxt, flush, kMdnsTtl);
      additionalA = true;
    }
    if (answered[row][0]) additionalA = true;
  }
  if (additionalA && !hostA) writer.record(kAdditionalSection, 0, Data::kA, flush, kMdnsTtl);

  // A legacy answer leaves the pending bits as they are, so the multicast answer to the same
  // datagram still sends them.
  if (kind == kBonjourLegacy) return;
  for (int row = 0; row < 2; ++row) {
    ServiceEntry& entry = state.rows[row];
    if (kind == kBonjourAnswerAll) {
      entry.pending = 0;
    } else if (!(entry.pending & kPendShared)) {
      // After a plain answer, rows not waiting on a shared answer keep only their PTR bit; rows
      // waiting on one keep everything.
      entry.pending &= static_cast<uint8_t>(kPendPtr);
    }
  }
  // The host A record was sent, so it is cleared even when row 0 waits on a shared answer.
  if (kind == kBonjourAnswer) state.rows[0].pending &= static_cast<uint8_t>(~kPendHost);
}

}  // namespace

int bonjourBuild(MdnsState& state, int kind, const MdnsParse* query, MdnsMessage& out) {
  uint16_t id = 0;
  // Responses carry 0x8400 (response, authoritative); probes go out as queries with flags 0. A
  // legacy answer echoes the query's id and ORs in its flags.
  uint16_t flags = kDnsResponse;
  if (kind == kBonjourHostProbe || kind == kBonjourServiceProbe) flags = 0;
  if (kind == kBonjourLegacy && query) {
    id = query->id;
    flags = static_cast<uint16_t>(flags | query->flags);
  }
  Writer writer(state, out, id, flags);
  switch (kind) {
    case kBonjourHostProbe:
      // Probe of the host name: an ANY question with our proposed A record in the authority
      // section for tie-breaks.
      writer.question(kHost, kDnsAny, kDnsClassIn);
      writer.record(kAuthoritySection, 0, Data::kA, false, kMdnsTtl);
      break;
    case kBonjourServiceProbe:
      // Probe of both instance names with their SRV records in the authority section; anything
      // pending is dropped, since answers wait for the announcement.
      for (int row = 0; row < 2; ++row) writer.question(row == 0 ? kInst0 : kInst1, kDnsAny, kDnsClassIn);
      for (int row = 0; row < 2; ++row)
        writer.record(kAuthoritySection, row, Data::kSrv, false, kMdnsTtl);
      clearPending(state);
      break;
    case kBonjourAnnounce:
      for (int row = 0; row < 2; ++row) {
        // The announcement carries every record; all but the shared PTR records have the
        // cache-flush bit.
        writer.record(kAnswerSection, row, Data::kSrv, true, kMdnsTtl);
        writer.record(kAnswerSection, row, Data::kPtr, false, kMdnsPtrTtl);
        writer.record(kAnswerSection, row, Data::kTxt, true, kMdnsTtl);
      }
      writer.record(kAnswerSection, 0, Data::kA, true, kMdnsTtl);
      clearPending(state);
      break;
    case kBonjourGoodbye:
      for (int row = 0; row < 2; ++row)
        writer.record(kAnswerSection, row, Data::kPtr, false, 0);
      clearPending(state);
      break;
    case kBonjourLegacy:
      if (query) {
        const MdnsQuestions& questions = query->questions;
        for (int n = 0; n < questions.count; ++n)
          writer.rawQuestion(questions.name[n], questions.nameLength[n], questions.type[n],
                             questions.klass[n]);
      }
      writeAnswers(state, writer, kind);
      break;
    case kBonjourAnswer:
    case kBonjourAnswerAll:
      writeAnswers(state, writer, kind);
      break;
    default:
      // An unknown kind builds nothing.
      return 0;
  }
  const int parts = writer.finish();
  // A legacy answer without any answer record (only echoed questions) is not sent.
  if (kind == kBonjourLegacy && parts > 0) {
    // Answer (offset 6) and additional (offset 10) record counts of every part are added up.
    int answers = 0;
    for (int part = 0; part < parts; ++part)
      answers += getBe16(out.buffer + out.offset[part] + 6) + getBe16(out.buffer + out.offset[part] + 10);
    if (answers == 0) return 0;
  }
  return parts;
}
