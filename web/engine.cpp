// The template engine: one pass over the template, character by character, with a recursive
// level per repetition body, branch and include. Every write is checked against the buffer's
// real end (the nominal end plus kTemplateSlack); the work of one expansion and the nesting of
// its levels are bounded, so that no template can run away with time or stack.
#include "web/engine.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "params/param.h"
#include "params/product.h"
#include "params/table.h"
#include "platform/paths.h"
#include "runtime/streamconnection.h"
#include "runtime/text.h"
#include "web/httpconn.h"
#include "web/pagetable.h"
#include "web/seams.h"

namespace {

// The stop characters of a placeholder name ('?' only once the name is not empty).
constexpr char kStops[] = "}]<>=!\t\n";
// The longest name kept, the longest include name, the longest translated text kept.
constexpr int kNameSize = 255;
constexpr int kIncludeNameMax = 239;
constexpr int kTranslateMax = 254;
// Levels (repetition bodies, branches, includes) nested in one expansion; deeper parts are
// skipped. Each level takes a few hundred bytes of the task's stack.
constexpr int kMaxLevels = 40;
// The most times one repetition expands its body.
constexpr int kMaxRepeat = 4096;
// The start offset of a repetition is kept within this.
constexpr int kMaxRepeatOffset = 1 << 20;
// Characters one expansion may read, repetitions and includes counted: past it the expansion
// ends as at the end of the file.
constexpr long long kReadBudget = 1LL << 22;
// What one rewind of a repetition costs of that budget.
constexpr long long kRewindCost = 64;
// The label column bit of a choice parameter's row selector.
constexpr int32_t kLabelBit = 0x10000;
constexpr char kOverrun[] = "\n<br>ERROR BUFFER OVERRUN?! (%d) <br>\n";

// The state one expansion shares over its levels.
struct Context {
  char* limit = nullptr;  // the real end of the buffer: nothing is written at or past it
  long long budget = kReadBudget;
  int levels = 0;
  // Per level: the name, the value text and the operand text, made once per level depth.
  std::vector<std::unique_ptr<char[]>> scratch;
};

// A level's scratch texts.
struct Scratch {
  char* name;
  char* value;
  char* operand;
};

Scratch scratchOf(Context& context, int level) {
  while (static_cast<int>(context.scratch.size()) <= level)
    context.scratch.push_back(
        std::make_unique<char[]>(kNameSize + 1 + 2 * static_cast<size_t>(kTemplateTextSize)));
  char* base = context.scratch[static_cast<size_t>(level)].get();
  return {base, base + kNameSize + 1, base + kNameSize + 1 + kTemplateTextSize};
}

// The next character, EOF at the end or once the budget is spent.
int nextChar(Context& context, TemplateReader& reader) {
  if (context.budget <= 0) return EOF;
  --context.budget;
  if (reader.pendingCount > 0)
    return static_cast<unsigned char>(reader.pending[--reader.pendingCount]);
  return getc(reader.stream);
}

// Gives a character read by nextChar back to the reader (nothing for EOF or when full).
void giveBack(TemplateReader& reader, int c) {
  if (c == EOF || reader.pendingCount >= static_cast<int>(sizeof reader.pending)) return;
  reader.pending[reader.pendingCount++] = static_cast<char>(c);
}

// Where a level writes: its start and the current position.
struct Writer {
  char* start;
  char* at;
  char* limit;
  // Writes length bytes of text, cut at the real end.
  void put(const char* text, size_t length) {
    const size_t room = static_cast<size_t>(limit - at);
    if (length > room) length = room;
    memcpy(at, text, length);
    at += length;
  }
  void put(char c) {
    if (at < limit) *at++ = c;
  }
  // Writes text HTML-escaped; an entity that does not fit whole is left out and ends the text.
  void putEscaped(const char* text, size_t length) {
    for (size_t i = 0; i < length; ++i) {
      const char* entity = nullptr;
      switch (text[i]) {
        case '&': entity = "&amp;"; break;
        case '<': entity = "&lt;"; break;
        case '>': entity = "&gt;"; break;
        case '"': entity = "&quot;"; break;
        case '\'': entity = "&#39;"; break;
        default: break;
      }
      if (!entity) {
        if (at >= limit) return;
        *at++ = text[i];
        continue;
      }
      const size_t n = strlen(entity);
      if (static_cast<size_t>(limit - at) < n) return;
      memcpy(at, entity, n);
      at += n;
    }
  }
};

// Puts the overrun message before what the level wrote (what no longer fits is cut off).
void markOverrun(Writer& writer) {
  const size_t count = static_cast<size_t>(writer.at - writer.start);
  char message[64];
  const int made = snprintf(message, sizeof message, kOverrun, static_cast<int>(count));
  const size_t room = static_cast<size_t>(writer.limit - writer.start);
  const size_t length = std::min(static_cast<size_t>(made), room);
  const size_t keep = std::min(count, room - length);
  memmove(writer.start + length, writer.start, keep);
  memcpy(writer.start, message, length);
  writer.at = writer.start + length + keep;
}

// Reads and drops characters up to the terminator at brace depth 0 (for '}': the brace that
// takes the depth below 0); a backslash hides the next character.
void skipTo(Context& context, TemplateReader& reader, int terminator) {
  int depth = 0;
  for (;;) {
    const int c = nextChar(context, reader);
    if (c == EOF) return;
    if (c == '\\') {
      if (nextChar(context, reader) == EOF) return;
      continue;
    }
    if (c == '{') {
      ++depth;
    } else if (c == '}') {
      --depth;
      if (terminator == '}' && depth < 0) return;
      continue;
    }
    if (c == terminator && depth <= 0) return;
  }
}

// Whether the stream continues with word; what was read is put back.
bool comesNext(Context& context, TemplateReader& reader, const char* word) {
  char seen[64];
  int count = 0;
  bool match = true;
  for (const char* w = word; *w && count < 64; ++w) {
    const int c = nextChar(context, reader);
    if (c == EOF) {
      match = false;
      break;
    }
    seen[count++] = static_cast<char>(c);
    if (c != *w) {
      match = false;
      break;
    }
  }
  while (count > 0) giveBack(reader, static_cast<unsigned char>(seen[--count]));
  return match;
}

// The translation filter for one character of text: ML("x") and Ml("x") become the
// translation of x (in double quotes for ML).
void filterChar(Context& context, TemplateReader& reader, Writer& writer, int c) {
  if (c != 'M') {
    writer.put(static_cast<char>(c));
    return;
  }
  const int second = nextChar(context, reader);
  if (second != 'L' && second != 'l') {
    writer.put('M');
    giveBack(reader, second);
    return;
  }
  const int third = nextChar(context, reader);
  if (third != '(') {
    writer.put('M');
    writer.put(static_cast<char>(second));
    giveBack(reader, third);
    return;
  }
  nextChar(context, reader);  // the opening quote
  char text[kTranslateMax + 1];
  int length = 0;
  int depth = 0;
  bool ended = false;
  for (;;) {
    const int d = nextChar(context, reader);
    if (d == EOF) break;
    if (d == ')') {
      if (depth == 0) break;
      --depth;
    } else if (d == '(') {
      ++depth;
    } else if (d == '"') {
      if (length > 0) ended = true;
      continue;
    }
    if (!ended && length < kTranslateMax) text[length++] = static_cast<char>(d);
  }
  text[length] = '\0';
  const char* translated = reader.connection ? reader.connection->translate(text) : text;
  const bool quoted = second == 'L';
  if (quoted) writer.put('"');
  writer.put(translated, strlen(translated));
  if (quoted) writer.put('"');
}

// Cuts a "-N" suffix off name; the index it selects (N - 1), else index.
int32_t cutIndexSuffix(char* name, int32_t index) {
  char* dash = strrchr(name, '-');
  if (!dash || dash == name || !dash[1]) return index;
  for (const char* p = dash + 1; *p; ++p)
    if (!isdigit(static_cast<unsigned char>(*p))) return index;
  errno = 0;
  long n = strtol(dash + 1, nullptr, 10);
  if (n > INT32_MAX || errno == ERANGE) n = INT32_MAX;
  *dash = '\0';
  return static_cast<int32_t>(n - 1);
}

// A number of a template text, within the int range.
long clampedNumber(const char* text) {
  errno = 0;
  long n = strtol(text, nullptr, 10);
  if (n > INT32_MAX) n = INT32_MAX;
  if (n < INT32_MIN) n = INT32_MIN;
  return n;
}

// The value of a placeholder name in its '?' form (questionForm: an error gives the empty text)
// or plain form (an error gives "{name}"); the "-N" suffix selects the index. Returns the
// length; *ok whether the lookup succeeded, *escape whether the text must be escaped.
int valueOf(TemplateReader& reader, char* name, bool questionForm, int32_t index, char* value,
            bool* ok, bool* escape) {
  *escape = false;
  const int32_t selected = cutIndexSuffix(name, index);
  const int length = lookupValue(reader, name, selected, value, kTemplateTextSize, escape);
  *ok = length >= 0;
  if (length >= 0) return length;
  *escape = false;
  if (questionForm) {
    value[0] = '\0';
    return 0;
  }
  const int made = snprintf(value, kTemplateTextSize, "{%s}", name);
  return std::min(made, kTemplateTextSize - 1);
}

int expandLevel(Context& context, TemplateReader& reader, char* out, const char* end,
                int32_t index, int terminator, bool script);

// Reads a comparison's operand up to '?'; false at the end of the file.
bool readOperand(Context& context, TemplateReader& reader, int32_t index, char* operand) {
  int length = 0;
  bool ended = false;
  operand[0] = '\0';
  char nested[kNameSize + 1];
  for (;;) {
    int c = nextChar(context, reader);
    if (c == EOF) return false;
    if (c == '?') return true;
    if (ended) continue;
    const int room = kTemplateTextSize - 1 - length;
    if (c == '\\') {
      c = nextChar(context, reader);
      if (c == EOF) return false;
    } else if (c == '#') {
      length += std::max(0, std::min(room, snprintf(operand + length, static_cast<size_t>(room) + 1,
                                                    "%lld", static_cast<long long>(index) + 1)));
      continue;
    } else if (c == '{') {
      int n = 0;
      for (;;) {
        const int d = nextChar(context, reader);
        if (d == EOF) return false;
        if (d == '}') break;
        if (n < kNameSize) nested[n++] = static_cast<char>(d);
      }
      nested[n] = '\0';
      int got;
      if (nested[0] == '#') {
        got = snprintf(operand + length, static_cast<size_t>(room) + 1, "%d",
                       countValue(reader, nested + 1));
        got = std::max(0, std::min(room, got));
      } else {
        char value[kTemplateTextSize];
        bool ok, escape;
        const bool question = nested[0] == '?';
        got = valueOf(reader, question ? nested + 1 : nested, question, index, value, &ok,
                      &escape);
        got = std::min(got, room);
        memcpy(operand + length, value, static_cast<size_t>(got));
      }
      if (got == 0) ended = true;
      length += got;
      operand[length] = '\0';
      continue;
    }
    if (room > 0) operand[length++] = static_cast<char>(c);
    operand[length] = '\0';
  }
}

// The branches of a test: the then-branch up to '|', the else-branch up to the matching '}'.
void branches(Context& context, TemplateReader& reader, Writer& writer, const char* end,
              int32_t index, bool truth) {
  if (truth) {
    writer.at += expandLevel(context, reader, writer.at, end, index, '|', false);
    skipTo(context, reader, '}');
  } else {
    skipTo(context, reader, '|');
    writer.at += expandLevel(context, reader, writer.at, end, index, '}', false);
  }
}

// A repetition {[N+K]body}: count is the name without '['.
void repeat(Context& context, TemplateReader& reader, Writer& writer, const char* end,
            char* count) {
  long offset = 0;
  if (char* plus = strchr(count, '+')) {
    offset = clampedNumber(plus + 1);
    *plus = '\0';
  } else if (char* minus = strchr(count, '-')) {
    offset = -clampedNumber(minus + 1);
    *minus = '\0';
  }
  offset = std::max<long>(-kMaxRepeatOffset, std::min<long>(kMaxRepeatOffset, offset));
  const long n = isdigit(static_cast<unsigned char>(count[0])) ? clampedNumber(count)
                                                                : countValue(reader, count);
  if (n < 1) {
    skipTo(context, reader, '}');
    return;
  }
  // The body starts before the characters given back.
  const long read = ftell(reader.stream);
  const long body = read < 0 ? -1 : read - reader.pendingCount;
  const long times = std::min<long>(n, kMaxRepeat);
  for (long i = 0; i < times; ++i) {
    if (i > 0) {
      if (body < 0 || fseek(reader.stream, body, SEEK_SET) != 0) break;
      reader.pendingCount = 0;
    }
    context.budget -= kRewindCost;
    writer.at += expandLevel(context, reader, writer.at, end,
                             static_cast<int32_t>(offset + i), '}', false);
    if (writer.at > end || context.budget <= 0) break;
  }
}

// An include {.name}: the file under /romfs/templates, expanded to its end.
void include(Context& context, TemplateReader& reader, Writer& writer, const char* end,
             const char* name) {
  if (strlen(name) > kIncludeNameMax || reader.depth >= kTemplateMaxDepth) return;
  if (strstr(name, "..")) return;
  const std::string path = platform::kvdPath(std::string("/romfs/templates") + name);
  FILE* stream = fopen(path.c_str(), "re");
  if (!stream) return;
  TemplateReader nested{stream, reader.connection, reader.depth + 1};
  writer.at += expandLevel(context, nested, writer.at, end, kNoIndex, EOF, false);
  fclose(stream);
}

// One placeholder after its '{'. Returns false when the level must end (end of the file
// inside a comparison).
bool placeholder(Context& context, TemplateReader& reader, Writer& writer, const char* end,
                 int32_t index, const Scratch& scratch) {
  char* name = scratch.name;
  int length = 0;
  int stop;
  for (;;) {
    stop = nextChar(context, reader);
    if (stop == EOF || (stop != 0 && strchr(kStops, stop)) || (stop == '?' && length > 0)) break;
    if (length < kNameSize - 1) name[length++] = static_cast<char>(stop);
  }
  name[length] = '\0';
  if (length == 0 && (stop == '\t' || stop == '\n')) {
    writer.put('{');
    writer.put(static_cast<char>(stop));
    return true;
  }

  char* value = scratch.value;
  value[0] = '\0';
  int valueLength = 0;
  bool ok = true, escape = false;
  switch (name[0]) {
    case '.':
      include(context, reader, writer, end, name + 1);
      break;
    case '[':
      repeat(context, reader, writer, end, name + 1);
      return true;
    case '#': {
      const long long n = name[1] ? countValue(reader, name + 1)
                                  : static_cast<long long>(index) + 1;
      valueLength = snprintf(value, kTemplateTextSize, "%lld", n);
      break;
    }
    case '?':
      valueLength = valueOf(reader, name + 1, true, index, value, &ok, &escape);
      break;
    default:
      if (strcmp(name, "~") != 0)
        valueLength = valueOf(reader, name, false, index, value, &ok, &escape);
      break;
  }

  bool truth;
  if (stop == '}') {
    if (escape)
      writer.putEscaped(value, static_cast<size_t>(valueLength));
    else
      writer.put(value, static_cast<size_t>(valueLength));
    return true;
  }
  if (stop == '?') {
    truth = strcmp(name, "~") == 0 ? index != kNoIndex && index % 2 != 0
                                   : ok && valueLength > 0;
  } else {
    if (stop == EOF || !readOperand(context, reader, index, scratch.operand)) return false;
    const char* operand = scratch.operand;
    switch (stop) {
      case '=': truth = strcasecmp(value, operand) == 0; break;
      case '!': truth = strcasecmp(value, operand) != 0; break;
      case '>': truth = clampedNumber(value) > clampedNumber(operand); break;
      case '<': truth = clampedNumber(value) < clampedNumber(operand); break;
      default: truth = true; break;  // ']', TAB, LF
    }
  }
  branches(context, reader, writer, end, index, truth);
  return true;
}

// One level: from the reader's position up to the terminator, the end of the file or an
// overrun past end. out nullptr skips. Returns the bytes written.
int expandLevel(Context& context, TemplateReader& reader, char* out, const char* end,
                int32_t index, int terminator, bool script) {
  if (!out || context.levels >= kMaxLevels) {
    skipTo(context, reader, terminator);
    return 0;
  }
  ++context.levels;
  const Scratch scratch = scratchOf(context, context.levels);
  Writer writer{out, out, context.limit};
  for (;;) {
    const int c = nextChar(context, reader);
    if (c == EOF) break;
    if (writer.at > end) {
      markOverrun(writer);
      break;
    }
    if (c == terminator) break;
    if (c == '<') {
      writer.put('<');
      if (script && comesNext(context, reader, "/script"))
        script = false;
      else if (comesNext(context, reader, "script "))
        script = true;
      continue;
    }
    if (script) {
      filterChar(context, reader, writer, c);
      continue;
    }
    if (c == '\\') {
      const int next = nextChar(context, reader);
      if (next == EOF) break;
      writer.put(static_cast<char>(next));
      continue;
    }
    if (c == '{') {
      if (!placeholder(context, reader, writer, end, index, scratch)) break;
      continue;
    }
    filterChar(context, reader, writer, c);
  }
  --context.levels;
  return static_cast<int>(writer.at - out);
}

// Copies text (length bytes) as a NUL-terminated result into buffer; its length.
int copyResult(const char* text, size_t length, char* buffer, int size) {
  if (size <= 0) return 0;
  length = std::min(length, static_cast<size_t>(size - 1));
  memcpy(buffer, text, length);
  buffer[length] = '\0';
  return static_cast<int>(length);
}

// The product name without its trailing digits and '-' (and for short, a leading "my").
int choppedProductName(bool shortForm, char* buffer, int size) {
  std::string name = currentPageTable()->productName();
  while (!name.empty() && (isdigit(static_cast<unsigned char>(name.back())) || name.back() == '-'))
    name.pop_back();
  if (shortForm && name.compare(0, 2, "my") == 0 && name.size() >= 5) name.erase(0, 2);
  return copyResult(name.data(), name.size(), buffer, size);
}

// The per-request variable for name and index (see resolveVar); nullptr when there is none.
const char* requestVar(const HttpConn& connection, const char* name, int32_t index) {
  if (index < 0) return connection.getVar(name);
  const std::string& vars = connection.vars;
  const size_t nameLength = strlen(name);
  size_t at = 0;
  while (at < vars.size()) {
    const size_t nameEnd = vars.find('\0', at);
    if (nameEnd == std::string::npos || nameEnd + 1 >= vars.size()) break;
    const size_t valueEnd = vars.find('\0', nameEnd + 1);
    if (valueEnd == std::string::npos) break;
    if (nameEnd - at > nameLength && vars.compare(at, nameLength, name) == 0) {
      const char* digits = vars.c_str() + at + nameLength;
      bool number = true;
      for (const char* p = digits; *p; ++p)
        if (!isdigit(static_cast<unsigned char>(*p))) number = false;
      if (number && strlen(digits) <= 10 && strtoll(digits, nullptr, 10) == index)
        return vars.c_str() + nameEnd + 1;
    }
    at = valueEnd + 1;
  }
  return nullptr;
}

// The certificate file of a "cert..." name and where its attribute starts; 0 when none.
int certFile(const char* name, const char** attribute) {
  static const struct {
    const char* prefix;
    int file;
  } kCerts[] = {{"self_", 3}, {"ClPub_", 4}, {"ClPrv_", 1},
                {"mime_", 7}, {"ca_", 9},    {"requ_", 6}};
  if (strncmp(name, "cert", 4) != 0) return 0;
  for (const auto& cert : kCerts) {
    const size_t n = strlen(cert.prefix);
    if (strncmp(name + 4, cert.prefix, n) == 0) {
      *attribute = name + 4 + n;
      return cert.file;
    }
  }
  return 0;
}

// Resolution without a connection: the parameters only.
int resolveParam(const char* name, int32_t index, char* buffer, int size, bool* escape) {
  if (escape) *escape = true;
  const int length = currentPageTable()->paramValue(name, index, buffer, size);
  buffer[std::max(0, std::min(length, size - 1))] = '\0';
  return std::max(0, std::min(length, size - 1));
}

}  // namespace

long long templateOutputSize(long long fileSize, int ports) {
  long long size = fileSize + 57344;
  if (ports > 6) size += 10240LL * ports - 61440;
  return size;
}

int expandTemplate(TemplateReader& reader, char* out, const char* end, int32_t index,
                   int terminator) {
  Context context;
  const bool script = index != kNoIndex && (index & kScriptModeFlag) != 0;
  if (script) index &= ~kScriptModeFlag;
  if (!reader.stream) return 0;
  context.limit = out ? const_cast<char*>(end) + kTemplateSlack : nullptr;
  return expandLevel(context, reader, out, end, index, terminator, script);
}

int lookupValue(TemplateReader& reader, const char* name, int32_t index, char* buffer, int size,
                bool* escape) {
  if (escape) *escape = false;
  if (size <= 0) return -1;
  buffer[0] = '\0';
  if (index == -1) {
    fprintf(stderr, "ill value -1 for element?! ...fixed\n");
    index = kNoIndex;
  }
  if (name[0] == '$' && name[1] == '_') {
    const char* rest = name + 2;
    const bool plus = rest[0] == '+';
    if (plus) ++rest;
    bool digits = rest[0] != '\0';
    for (const char* p = rest; *p; ++p)
      if (!isdigit(static_cast<unsigned char>(*p))) digits = false;
    if (!plus && !rest[0])
      return std::min(size - 1, std::max(0, snprintf(buffer, static_cast<size_t>(size), "%d", index)));
    if (digits) {
      const long n = std::min<long>(clampedNumber(rest), size - 1);
      const int made =
          plus ? snprintf(buffer, static_cast<size_t>(size), "%lld",
                          static_cast<long long>(index) + n)
               : snprintf(buffer, static_cast<size_t>(size), "%*.*d", static_cast<int>(n),
                          static_cast<int>(n), index);
      return std::min(size - 1, std::max(0, made));
    }
  }
  int32_t use = index;
  if (name[0] == '_' && name[1]) {
    ++name;
    use = kNoIndex;
  } else if (name[0] == '-') {
    ++name;
    use = index | kLabelBit;
  }
  if (!reader.connection) return resolveParam(name, use, buffer, size, escape);
  bool outside = false;
  const int length = reader.connection->resolveVar(name, use, buffer, size, &outside);
  if (escape) *escape = outside;
  if (length >= 0) buffer[std::min(length, size - 1)] = '\0';
  return length < 0 ? length : std::min(length, size - 1);
}

int countValue(TemplateReader& reader, const char* name) {
  if (reader.connection) {
    const std::string key = std::string(name) + "#";
    if (const char* value = reader.connection->getVar(key.c_str()))
      return static_cast<int>(clampedNumber(value));
  }
  return currentPageTable()->paramCount(name);
}

int HttpConn::resolveVar(const char* name, int32_t index, char* buffer, int size, bool* escape) {
  if (escape) *escape = false;
  if (size <= 0) return -1;
  buffer[0] = '\0';
  if (strcmp(name, "lang") == 0) {
    if (escape) *escape = true;
    return copyResult(language, strlen(language), buffer, size);
  }
  if (strcmp(name, "MetaAutoRefresh") == 0 && size >= 129) return metaRefresh(buffer, size);
  if ((strcmp(name, "ChopProd") == 0 || strcmp(name, "ChoPro") == 0) && size > 32) {
    if (escape) *escape = true;
    return choppedProductName(name[4] == 'r', buffer, size);
  }
  if (strncmp(name, "NEP_CFG_", 8) == 0 && size >= 2)
    return copyResult("1", featureAvailable(name + 8) ? 1 : 0, buffer, size);
  if (const char* value = requestVar(*this, name, index))
    return copyResult(value, strlen(value), buffer, size);
  if (name[0] >= 'A' && name[0] <= 'Z') return 0;
  if (escape) *escape = true;
  const bool paramName = strcmp(name, "paramsname_") == 0;
  if (paramName || strcmp(name, "paramsvalue_") == 0) {
    const Param* param = paramTable().nthVisible(index, 3);
    if (!param) return 0;
    if (paramName) {
      const size_t length = strlen(param->name());
      return length < static_cast<size_t>(size) ? copyResult(param->name(), length, buffer, size)
                                                : 0;
    }
    if (size < 2) return 0;
    const int length = param->toText(buffer, size - 1);
    buffer[std::max(0, std::min(length, size - 1))] = '\0';
    return static_cast<int>(strlen(buffer));
  }
  using InfoFn = int (*)(const char*, char*, size_t);
  static const struct {
    const char* prefix;
    InfoFn fn;
  } kIdentity[] = {{"prodpa_", getProductInfo}, {"softpa_", getSoftwareInfo},
                   {"firmpa_", getFirmwareInfo}};
  for (const auto& identity : kIdentity) {
    const size_t n = strlen(identity.prefix);
    if (strncmp(name, identity.prefix, n) == 0) {
      identity.fn(name + n, buffer, static_cast<size_t>(size));
      buffer[size - 1] = '\0';
      return static_cast<int>(strlen(buffer));
    }
  }
  const char* attribute = nullptr;
  if (const int file = certFile(name, &attribute)) {
    const int length = certVarThroughSource(file, attribute, buffer, size);
    if (length < 0) return length;
    buffer[size - 1] = '\0';
    return static_cast<int>(strlen(buffer));
  }
  return resolveParam(name, index, buffer, size, escape);
}

int HttpConn::metaRefresh(char* buffer, int size) {
  if (size <= 0) return 0;
  buffer[0] = '\0';
  if (!refreshTarget) return 0;
  int delay = refreshDelay;
  bool https;
  int port;
  if (delay < 0) {
    https = true;
    port = 443;
    delay = -delay;
  } else {
    https = isTls();
    port = connection ? connection->local.port() : 0;
  }
  const std::string host = hostText();
  const char* path = refreshTarget[0] == '/' ? refreshTarget + 1 : refreshTarget;
  size_t pathLength = strlen(path);
  const char* suffix = "";
  for (const char* candidate : {".html", ".cgi"}) {
    const size_t n = strlen(candidate);
    if (pathLength >= n && strcmp(path + pathLength - n, candidate) == 0) {
      suffix = path + pathLength - n;
      pathLength -= n;
      break;
    }
  }
  char portText[16] = "";
  if (!((https && port == 443) || (!https && port == 80)))
    snprintf(portText, sizeof portText, ":%d", port);
  const int made = snprintf(buffer, static_cast<size_t>(size),
                            "<meta http-equiv=\"refresh\" content=\"%d; url=http%s://"
                            "%s%s/%.*s%s%s%s\"/>\n",
                            delay, https ? "s" : "", host.c_str(), portText,
                            static_cast<int>(pathLength), path, language[0] ? "_" : "", language,
                            suffix);
  return std::max(0, std::min(made, size - 1));
}

const char* PageTable::productName() const { return productInfo().product_name; }

int PageTable::paramCount(const char* name) const {
  const size_t length = strlen(name);
  if (length > 0 && name[length - 1] == '_')
    return paramTable().maxIndex(name, static_cast<int>(length));
  const Param* param = paramTable().find(name);
  return param ? param->rowCount() : 0;
}

int PageTable::paramValue(const char* name, int index, char* buffer, int size) const {
  if (size < 2) return 0;
  const size_t length = strlen(name);
  const Param* param;
  int selector = index;
  if (length >= 3 && name[length - 1] == '_' && index >= 0) {
    char full[72];
    snprintf(full, sizeof full, "%s%d", name, index & 0xffff);
    param = paramTable().find(full);
    selector = index | INT32_MIN;
  } else {
    param = paramTable().find(name);
  }
  if (!param) return 0;
  const int written = param->rowText(selector, buffer, size - 1);
  const int count = std::max(0, std::min(written, size - 1));
  buffer[count] = '\0';
  return count;
}
