// Password hashes as stored in the hashed password parameters: the salt "Vb", then for every
// chunk of up to 8 characters 11 characters of the traditional DES crypt of that chunk.
#pragma once

inline constexpr int kMaxPasswordLength = 32;
inline constexpr int kMaxPasswordHash = 2 + 4 * 11;  // without the terminator

// Writes the hash text of the first n characters (n < 1: the whole text) into destination,
// which has room for kMaxPasswordHash + 1 bytes. Over 32 characters only the salt is written
// and 0 returned; else 1.
int hashPassword(const char* password, int n, char* destination);
// A malloc'd hash text of the first n (>= 1) characters, or nullptr.
char* newPasswordHash(const char* password, int n);
// Whether the password (n characters, -1 for the whole text) matches the stored hash text. An
// empty stored text matches only an empty password.
int checkPasswordHash(const char* password, int n, const char* stored);
// The traditional DES crypt of key (its first 8 characters) with the two salt characters: out
// receives the salt, 11 hash characters and a NUL (14 bytes). Every salt character from 1 to 127
// is taken, '+' included, where the C library's crypt refuses those outside "./0-9A-Za-z".
// Returns 1, or 0 (out empty) for a salt character of 0 or above 127.
int desCrypt(const char* key, const char salt[2], char out[14]);
