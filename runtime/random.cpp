/*
 * Produces random alphanumeric text from OpenSSL's generator, with getrandom as the fallback. It
 * also keeps one shared current TAN under a mutex; newTan replaces it and currentTan copies it
 * out.
 */
#include "runtime/random.h"

#include <openssl/rand.h>
#include <sys/random.h>

#include <cstring>
#include <mutex>

namespace {

constexpr char kAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr unsigned kLimit = 62 * 4;  // bytes at or above this would bias the modulo

std::mutex tanLock;
char tan[17] = "OxYSZ";  // guarded by tanLock

void fillRandom(unsigned char* bytes, size_t n) {
  if (RAND_bytes(bytes, static_cast<int>(n)) == 1) return;
  // The kernel's generator when OpenSSL has none.
  size_t done = 0;
  while (done < n) {
    const ssize_t got = getrandom(bytes + done, n - done, 0);
    // A failed or short getrandom call adds nothing or fewer bytes; the loop repeats until all n
    // bytes are filled.
    if (got > 0) done += static_cast<size_t>(got);
  }
}

}  // namespace

void randomAlnum(char* destination, int n) {
  unsigned char pool[64];
  size_t left = 0;
  for (int i = 0; i < n;) {
    if (left == 0) {
      fillRandom(pool, sizeof pool);
      left = sizeof pool;
    }
    // Bytes 248..255 are skipped, so each character comes from exactly 4 byte values: 0, 62, 124
    // and 186 all give '0'.
    const unsigned byte = pool[--left];
    if (byte < kLimit) destination[i++] = kAlphabet[byte % 62];
  }
}

void newTan(char* destination) {
  char fresh[17];
  randomAlnum(fresh, 16);
  fresh[16] = '\0';
  // With a destination, the fresh TAN goes only there and the shared one stays unchanged.
  if (destination) {
    memcpy(destination, fresh, sizeof fresh);
    return;
  }
  std::lock_guard lock(tanLock);
  memcpy(tan, fresh, sizeof fresh);
}

std::string currentTan() {
  std::lock_guard lock(tanLock);
  return tan;
}
