// The template engine: expands a template file's placeholders (parameter values, per-request
// variables, device and certificate data, counts, repetitions, conditionals, includes) and its
// ML("...")/Ml("...") texts into the connection's output buffer.
//
// Every write is bounded by the buffer's real end; texts from outside (parameters, identity,
// certificates, the parameter list, the language code) are HTML-escaped as they are written,
// while comparisons and counts use the raw text.
#pragma once

#include <cstdint>
#include <cstdio>

class HttpConn;

// The index word: no repetition index; the script-mode flag of a first call.
inline constexpr int32_t kNoIndex = INT32_MIN;
inline constexpr int32_t kScriptModeFlag = 0x40000000;
// Room past the end given to expandTemplate that the engine may still fill (a value or the
// overrun message that ends a level); nothing is written at or past end + kTemplateSlack.
inline constexpr int kTemplateSlack = 1024;
// How deep includes may nest.
inline constexpr int kTemplateMaxDepth = 8;
// The size of a level's value and operand texts.
inline constexpr int kTemplateTextSize = 2048;

// An open template stream and the connection it is expanded for.
struct TemplateReader {
  FILE* stream = nullptr;
  HttpConn* connection = nullptr;
  int depth = 0;  // include nesting of this reader
  // Characters read ahead and given back (the last one is read first): the C library promises
  // only one character of pushback, and the look-ahead for "/script" needs several.
  char pending[16] = {};
  int pendingCount = 0;
};

// The output buffer's size for a template of fileSize bytes on a device with ports USB ports:
// fileSize + 57344, plus 10240 per port above 6.
long long templateOutputSize(long long fileSize, int ports);

// Expands from the reader's position into out (nullptr: skip) until the terminator, the end of
// the file or an overrun past end (the overrun message is then put before the level's output).
// end is the buffer's end less kTemplateSlack. Bit kScriptModeFlag of index starts in script
// mode. Returns the bytes written.
int expandTemplate(TemplateReader& reader, char* out, const char* end, int32_t index,
                   int terminator);
// The raw text of a name by its prefix ($_, _, -, else as it stands) into buffer; its length
// or a negative value on error. *escape (when given) is set when the text comes from outside
// and must be HTML-escaped where it is written.
int lookupValue(TemplateReader& reader, const char* name, int32_t index, char* buffer, int size,
                bool* escape = nullptr);
// The number of elements of a name: the variable name + "#" as a number when it is set, else
// PageTable::paramCount.
int countValue(TemplateReader& reader, const char* name);
