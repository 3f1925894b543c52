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
