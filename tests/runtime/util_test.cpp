/*
 * Checks the runtime helpers against outside references where it can: password hashes against
 * crypt_r applied per 8-character slice, and base64 output against the coreutils base64 command.
 * Random keys, the TAN, two text helpers and ByteBuffer are checked directly. The current TAN is
 * process state, so its starting value is checked before newTan changes it.
 */
#include <crypt.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "runtime/base64.h"
#include "runtime/bytebuffer.h"
#include "runtime/password.h"
#include "runtime/random.h"
#include "runtime/text.h"

namespace {

// Builds the expected hash by hand: the salt once, then for each 8-character slice the 11
// characters crypt_r returns after its two salt characters. A 9-character password gives slices of
// 8 and 1, so 2 + 11 + 11 = 24 characters.
std::string systemHash(const std::string& password) {
  std::string hash = "Vb";
  for (size_t offset = 0; offset < password.size(); offset += 8) {
    crypt_data data{};
    const char* chunk = crypt_r(password.substr(offset, 8).c_str(), "Vb", &data);
    hash.append(chunk + 2, 11);
  }
  return hash;
}

TEST(Password, HashAgreesWithSystemCryptPerChunk) {
  const std::string alphabet = "aB3$xY9!qwertzuiopasdfghjklyxcvbnm";
  // Lengths 1 to 32 cross every slice boundary; 33 is refused in the next test.
  for (int n = 1; n <= 32; ++n) {
    SCOPED_TRACE(n);
    const std::string password = alphabet.substr(0, static_cast<size_t>(n));
    char hash[kMaxPasswordHash + 1];
    ASSERT_EQ(hashPassword(password.c_str(), n, hash), 1);
    EXPECT_EQ(hash, systemHash(password));
    // The length grows by 11 per started slice: n = 8 gives 2 + 11 = 13, n = 9 gives 2 + 22 = 24.
    EXPECT_EQ(strlen(hash), 2 + 11 * ((static_cast<size_t>(n) - 1) / 8 + 1));
    EXPECT_EQ(checkPasswordHash(password.c_str(), -1, hash), 1);
    EXPECT_EQ(checkPasswordHash((password + "x").c_str(), -1, hash), 0);
    if (n > 1) {
      // Length n - 1 over the same text checks only a prefix, so the explicit length must be
      // honoured rather than the terminator.
      EXPECT_EQ(checkPasswordHash(password.c_str(), n - 1, hash), 0);
    }
  }
}

TEST(Password, LimitsAndEmptyTexts) {
  char hash[kMaxPasswordHash + 1];
  // Over the limit: the call returns 0 yet still leaves just the salt in the buffer.
  EXPECT_EQ(hashPassword(std::string(33, 'a').c_str(), 33, hash), 0);
  EXPECT_STREQ(hash, "Vb");
  EXPECT_EQ(newPasswordHash("secret", 0), nullptr);
  char* fresh = newPasswordHash("secret", 6);
  ASSERT_NE(fresh, nullptr);
  // Empty against empty and null against null count as a match; an empty password against a real
  // hash does not.
  EXPECT_EQ(checkPasswordHash("", 0, ""), 1);
  EXPECT_EQ(checkPasswordHash(nullptr, 0, nullptr), 1);
  EXPECT_EQ(checkPasswordHash("", 0, fresh), 0);
  EXPECT_EQ(checkPasswordHash("secret", -1, ""), 0);
  EXPECT_EQ(checkPasswordHash("secret", -1, "Vb"), 0);
  EXPECT_EQ(checkPasswordHash("secret", -1, "Vbshort"), 0);
  free(fresh);
}

TEST(Random, KeysUseTheAlphabetAndDiffer) {
  std::set<std::string> seen;
  std::set<char> characters;
  // 200 keys of 32 characters make 6400 draws: all must be alphanumeric, all keys distinct, and
  // together they must reach all 62 letters and digits.
  for (int i = 0; i < 200; ++i) {
    char key[33];
    randomAlnum(key, 32);
    key[32] = '\0';
    for (char c : std::string(key)) {
      EXPECT_TRUE(isalnum(static_cast<unsigned char>(c))) << c;
      characters.insert(c);
    }
    seen.insert(key);
  }
  EXPECT_EQ(seen.size(), 200u);
  EXPECT_EQ(characters.size(), 62u) << "6400 draws reach every character";

  // The fixed starting TAN, read before any newTan call replaces it.
  EXPECT_EQ(currentTan(), "OxYSZ");
  char tan[17];
  newTan(tan);
  EXPECT_EQ(strlen(tan), 16u);
  newTan(nullptr);
  EXPECT_EQ(currentTan().size(), 16u);
  EXPECT_NE(currentTan(), tan);
}

// Reference encoder: runs base64 -w0 over a mkstemp file through popen, so its output has no line
// breaks.
std::string coreutilsBase64(const std::string& data) {
  char path[] = "/tmp/kvd-b64-XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  close(fd);
  std::string command = std::string("base64 -w0 ") + path;
  FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  char buffer[256];
  while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  pclose(pipe);
  unlink(path);
  return out;
}

std::string withoutLineBreaks(std::string text) {
  std::erase(text, '\r');
  std::erase(text, '\n');
  return text;
}

TEST(Base64, MatchesCoreutils) {
  for (size_t length : {0u, 1u, 2u, 3u, 57u, 58u, 60u, 61u, 200u, 1000u}) {
    SCOPED_TRACE(length);
    std::string data;
    for (size_t i = 0; i < length; ++i) data.push_back(static_cast<char>(i * 37 + 11));
    // Room: 4/3 of the input, length/20 for CRLF breaks (two per 60 input bytes) and 16 spare;
    // 1000 bytes get 1333 + 50 + 16 = 1399.
    std::string out(4 * length / 3 + length / 20 + 16, '\0');
    const int n = base64Encode(reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                               out.data(), out.size(), 0);
    out.resize(static_cast<size_t>(n));
    EXPECT_EQ(withoutLineBreaks(out), coreutilsBase64(data));

    // One spare byte, since a decoded result must stay below the room it is given.
    std::vector<unsigned char> back(length + 1);
    EXPECT_EQ(base64Decode(withoutLineBreaks(out).c_str(), back.data(), back.size()),
              static_cast<int>(length));
    EXPECT_EQ(std::string(back.begin(), back.begin() + static_cast<long>(length)), data);
  }
}

TEST(Base64, LineBreaking) {
  const std::string sixty(60, 'x');
  char out[200];
  auto encode = [&](const std::string& data, int column) {
    const int n = base64Encode(reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                               out, sizeof out, column);
    return std::string(out, static_cast<size_t>(n));
  };
  std::string text = encode(sixty, 0);
  // 60 bytes give 80 characters, and a CRLF follows them even at the end of the text.
  EXPECT_EQ(text.size(), 82u);
  EXPECT_EQ(text.find("\r\n"), 80u);

  text = encode(sixty, 10);
  EXPECT_EQ(text.find("\r\n"), 72u);

  // 58 bytes are 19 groups plus one byte: 76 + 4 = 80 characters ending in ==, then the CRLF.
  text = encode(std::string(58, 'y'), 0);
  EXPECT_EQ(text.size(), 82u);
  EXPECT_EQ(text.substr(78), "==\r\n");

  const std::string long_text = encode(std::string(120, 'z'), 0);
  EXPECT_EQ(long_text.find("\r\n", 82), 162u) << "lines after the first are 80 wide too";
}

TEST(Base64, StaysInsideItsRoom) {
  const std::string data(30, 'a');
  for (size_t size = 0; size < 50; ++size) {
    SCOPED_TRACE(size);
    std::string out(size + 8, '#');
    const int n = base64Encode(reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                               out.data(), size, 0);
    // With room, the result plus a terminator must fit; with size 0 the result must be 0.
    EXPECT_LE(static_cast<size_t>(n) + (size ? 1 : 0), size);
    EXPECT_EQ(out.substr(size), std::string(8, '#'));

    unsigned char decoded[64];
    memset(decoded, '#', sizeof decoded);
    const int m = base64Decode("YWJjZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXo=", decoded, size);
    EXPECT_LE(static_cast<size_t>(m) + (size ? 1 : 0), size);
    for (size_t i = size; i < sizeof decoded; ++i) ASSERT_EQ(decoded[i], '#');
  }
  unsigned char decoded[16];
  EXPECT_EQ(base64Decode("YWI=YWJj", decoded, sizeof decoded), 2) << "stops at the padding";
  EXPECT_EQ(base64Decode("YWJ", decoded, sizeof decoded), 2) << "only complete bytes count";
}

TEST(Text, AsciiCaseCompare) {
  // The comparison ends with the first string: equal when it is a caseless prefix of the second,
  // greater when it is the longer one.
  EXPECT_EQ(asciiCaseCompare("abc", "ABCD"), 0);
  EXPECT_GT(asciiCaseCompare("abcd", "ABC"), 0);
  EXPECT_EQ(asciiCaseCompare("Status", "STATUS"), 0);
  EXPECT_LT(asciiCaseCompare("abc", "abd"), 0);
}

// Expected: the text after the first word and its spaces or tabs, with a trailing LF or CRLF cut
// off, and empty when nothing follows.
TEST(Text, SkipFirstWord) {
  struct Case {
    const char* line;
    const char* rest;
  } cases[] = {
      {"get status\n", "status"}, {"get status\r\n", "status"}, {"get  \tstatus", "status"},
      {"get", ""},                {"get \n", ""},               {"set a=b c", "a=b c"},
  };
  for (const Case& c : cases) {
    char line[64];
    snprintf(line, sizeof line, "%s", c.line);
    EXPECT_STREQ(skipFirstWord(line), c.rest) << c.line;
  }
}

TEST(ByteBuffer, ReserveKeepsOrReplacesMemory) {
  ByteBuffer buffer{};
  ASSERT_EQ(buffer.reserve(4000), 1);
  char* first = buffer.base;
  buffer.appendf("%s", "hello");
  // Reserving less than the owned capacity keeps the memory and the capacity of 4000 but resets
  // length to 0.
  ASSERT_EQ(buffer.reserve(100), 1);
  EXPECT_EQ(buffer.base, first);
  EXPECT_EQ(buffer.capacity, 4000);
  EXPECT_EQ(buffer.length, 0);
  buffer.release();
  EXPECT_EQ(buffer.base, nullptr);

  char foreign[16] = "foreign";
  // Foreign memory the buffer does not own: reserving beyond its 16 bytes moves to owned memory
  // and leaves the foreign text as it was.
  ByteBuffer borrowed{foreign, sizeof foreign, 0, foreign, 7};
  ASSERT_EQ(borrowed.reserve(32), 1);
  EXPECT_NE(borrowed.base, foreign);
  EXPECT_EQ(borrowed.owned, 1);
  EXPECT_STREQ(foreign, "foreign");
  borrowed.release();

  ByteBuffer view{foreign, sizeof foreign, 0, foreign, 7};
  view.release();  // frees nothing (ASan would report a bad free)
  EXPECT_EQ(view.base, nullptr);
}

TEST(ByteBuffer, TruncatedAppendLeavesTheTerminatorOut) {
  ByteBuffer buffer{};
  // 5 bytes hold 4 characters plus the terminator, so the second abc is cut to a and further
  // appends add nothing.
  ASSERT_EQ(buffer.reserve(5), 1);
  buffer.appendf("%s", "abc");
  buffer.appendf("%s", "abc");
  EXPECT_EQ(buffer.length, 4);
  EXPECT_EQ(std::string(buffer.data, 4), "abca");
  EXPECT_EQ(buffer.data[4], '\0');
  buffer.appendf("%s", "more");
  EXPECT_EQ(buffer.length, 4);
  buffer.release();
}

}  // namespace
