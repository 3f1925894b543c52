/*
 * Builds and checks chunked DES-crypt password hashes. The text is cut into chunks of 8, each
 * chunk is crypted with the fixed salt, and only the 11 hash characters of each chunk are kept
 * after one copy of the salt. hashPassword and checkPasswordHash share hashChunk, so a stored text
 * is checked by recomputing it chunk by chunk. desCrypt is the single wrapper around OpenSSL's
 * DES_fcrypt.
 */
#include "runtime/password.h"

#include <openssl/crypto.h>
#include <openssl/des.h>

#include <cstdlib>
#include <cstring>

namespace {

constexpr char kSalt[] = "Vb";
constexpr int kChunk = 8;
constexpr int kChunkHash = 11;

// The 11 hash characters of one chunk of at most 8 characters.
void hashChunk(const char* chunk, int length, char out[kChunkHash]) {
  // A short last chunk is NUL-padded in the 9-byte key, so "abc" is crypted as that 3-character
  // key.
  char key[kChunk + 1] = {};
  memcpy(key, chunk, static_cast<size_t>(length));
  char result[14] = {};
  desCrypt(key, kSalt, result);
  // result holds the 2 salt characters and then 11 hash characters; the salt is skipped because
  // the full hash carries it only once.
  memcpy(out, result + 2, kChunkHash);
  OPENSSL_cleanse(key, sizeof key);
  OPENSSL_cleanse(result, sizeof result);
}

}  // namespace

int hashPassword(const char* password, int n, char* destination) {
  if (n < 1) n = static_cast<int>(strlen(password));
  // The salt is copied with its NUL first, so an over-long password still leaves a terminated
  // text.
  memcpy(destination, kSalt, 3);
  if (n > kMaxPasswordLength) return 0;
  char* out = destination + 2;
  for (int offset = 0; offset < n; offset += kChunk) {
    const int length = n - offset < kChunk ? n - offset : kChunk;
    hashChunk(password + offset, length, out);
    // Each chunk's characters are terminated at once, so a 20-character password gives 2 + 3 × 11
    // = 35 characters plus the NUL.
    out += kChunkHash;
    *out = '\0';
  }
  return 1;
}

char* newPasswordHash(const char* password, int n) {
  if (n < 1) return nullptr;
  // Room for the salt, 11 characters per started chunk and the NUL: n = 9 gives 2 + 22 + 1 = 25
  // bytes.
  char* hash = static_cast<char*>(malloc(static_cast<size_t>(kChunkHash * ((n - 1) / kChunk + 1) + 3)));
  if (!hash) return nullptr;
  if (!hashPassword(password, n, hash)) {
    free(hash);
    return nullptr;
  }
  return hash;
}

int checkPasswordHash(const char* password, int n, const char* stored) {
  const bool emptyPassword = !password || n == 0 || password[0] == '\0';
  // With no stored hash only an empty password matches; with a stored hash an empty password never
  // matches.
  if (!stored || !*stored) return emptyPassword;
  if (emptyPassword) return 0;
  if (n < 0) n = static_cast<int>(strlen(password));
  if (n > kMaxPasswordLength || strlen(stored) < 2) return 0;
  const char* expected = stored + 2;
  for (int offset = 0; offset < n; offset += kChunk) {
    // A stored text shorter than the password's chunks fails before hashing; the final check
    // refuses one that is longer.
    if (strnlen(expected, kChunkHash) < static_cast<size_t>(kChunkHash)) return 0;
    char chunk[kChunkHash];
    hashChunk(password + offset, n - offset < kChunk ? n - offset : kChunk, chunk);
    // CRYPTO_memcmp takes the same time wherever the chunks differ.
    if (CRYPTO_memcmp(chunk, expected, kChunkHash) != 0) return 0;
    expected += kChunkHash;
  }
  return *expected == '\0';
}

// DES_fcrypt takes the whole salt alphabet, where the C library's crypt refuses some characters;
// it is deprecated in OpenSSL 3, so this is the one place that calls it.
int desCrypt(const char* key, const char salt[2], char out[14]) {
  out[0] = '\0';
  const auto s0 = static_cast<unsigned char>(salt[0]);
  const auto s1 = static_cast<unsigned char>(salt[1]);
  if (s0 == 0 || s0 > 127 || s1 == 0 || s1 > 127) return 0;
  const char saltText[3] = {salt[0], salt[1], '\0'};
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  const char* result = DES_fcrypt(key, saltText, out);
#pragma GCC diagnostic pop
  if (!result) {
    out[0] = '\0';
    return 0;
  }
  return 1;
}
