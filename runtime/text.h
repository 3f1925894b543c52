// Small text routines and the translation of user-visible texts.
#pragma once

// Compares byte by byte with a-z equal to A-Z (every byte above 'Z' is lowered by 32); returns
// the difference of the first differing pair, 0 when a ends (a prefix of b compares equal).
int asciiCaseCompare(const char* a, const char* b);
// Skips the first word and the blanks and tabs after it; cuts a trailing CR or LF of the rest in
// place and returns the rest.
char* skipFirstWord(char* text);
// Binds the text domain "kvd" to /romfs/locale (under the path root) with codeset UTF-8.
void initMessageCatalogue();
// The translation of text from the message catalogue (gettext under one process-wide lock).
const char* getmuText(const char* text);
// The translation of text into the language with the code (two letters, such as "de"), read
// from that language's compiled catalogue under /romfs/locale; text itself when there is no
// catalogue or no translation. Needs no locale of the C library and no environment, so
// concurrent requests in different languages do not disturb each other. The result lives for
// the whole process.
const char* translateIn(const char* language, const char* text);
