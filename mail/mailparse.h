// The parsers of received command mails: the subject, the headers, the parameter lines and the
// attached update file. They read one message through a line source (the POP3 session, or a
// scripted stream in the fuzz target) and never read past its closing "." line.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "mail/mailclient.h"

// One message as the server sends it after "TOP" or "RETR": dot-stuffed lines up to a lone ".".
struct MailReader {
  // Reads the next line as the server sent it into line (kMailLineSize bytes): its length
  // without the line end, or -1 at the end of the data.
  std::function<int(char* line)> readRaw;
  char line[kMailLineSize] = "";
  int length = 0;
  bool ended = false;   // the closing "." came (or the data ended): nothing more is read
  bool closed = false;  // the closing "." came; the next command's reply is in order
  bool again = false;   // the next call gives the current line once more
};

// The next line of the message in reader.line with a leading stuffing '.' removed: its length,
// or -1 once the message has ended (its "." line, the end of the data).
int nextMailLine(MailReader& reader);
// Reads the rest of the message up to its "." line.
void drainMail(MailReader& reader);

// The base64 decoder (RFC 4648 alphabet): up to three pending 6-bit values and their count.
struct Base64Decoder {
  uint8_t pending[3] = {};
  int count = 0;
};
// Decodes the alphabet characters of text (any other byte is skipped) into out, which holds at
// least 3 * (length / 4 + 1) bytes; returns the bytes written.
int decodeBase64Chunk(Base64Decoder& decoder, const char* text, int length, uint8_t* out);
// The bytes of a final group of 2 or 3 pending values (1 or 2 bytes) into out; resets the state.
int finishBase64(Base64Decoder& decoder, uint8_t* out);

// Replaces every '=' followed by two hex digits by the byte they give; a '=' at the end of the
// text is dropped and reported as a soft line break. Returns the new length.
int decodeQuotedPrintable(char* text, int length, bool* softBreak);

// Resets the parse state for a new message.
void resetMailParse(MailParseState& state);
// Reads the message's header lines up to the empty line (the rest of a "TOP n 0" answer up to
// its "." is read and dropped) into state, and turns the subject into the command code. 1, or 0
// when the message ended before a header came.
int parseMailHeaders(MailReader& reader, MailParseState& state);
// Reads the header lines of a message or part up to the empty line: 1, or 0 when the message
// ended first. With type and encoding, the part's Content-Type and Content-Transfer-Encoding are
// stored there (a multipart boundary is pushed on state's stack).
int readPartHeaders(MailReader& reader, MailParseState& state, int* type, int* encoding);

// The body of a "set parameters" mail after its headers: applies "<name> = <value>" lines that
// follow a TAN line equal to tan (which is renewed at once) and ORs the apply classes into
// *applyBits. Nothing is applied when restricted. 1 when the mail was read, 0 when a multipart
// mail had no text part.
int applyMailParameters(MailReader& reader, MailParseState& state, const std::string& tan,
                        bool restricted, int* applyBits);
// The body of an "update" mail after its headers: the first application part after a text part
// whose "TAN = <tan>" line matched (the TAN is renewed at once), decoded into an anonymous
// temporary file positioned at its start. The descriptor, or -1 (no usable attachment), -2
// (wrong TAN or restricted access), -3 (the temporary file failed), -4 (the mail ended inside the
// text part).
int extractMailAttachment(MailReader& reader, MailParseState& state, const std::string& tan,
                          bool restricted);
