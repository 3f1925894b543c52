/*
 * Keeps the web login sessions in one mutex-guarded table of fixed slots. Creation picks a slot
 * and fills it with a random key, and lookup and removal find a slot by the first 16 key
 * characters. Expiry is checked lazily whenever a slot is examined, and an expired slot is cleared
 * by the check itself. Saving writes every slot into a fixed little-endian image, with the times
 * of live logins made relative to the save moment; loading adds the current tick back, so a
 * restart neither resets nor extends idle time.
 */
#include "web/session.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "params/param.h"
#include "params/table.h"
#include "platform/paths.h"
#include "runtime/files.h"
#include "runtime/random.h"
#include "runtime/tick.h"
#include "web/pagetable.h"

namespace {

// Stays -1 until setSessionKickOff stores a start value; being atomic, it can be read without the
// table lock.
std::atomic<int> gKickOff{-1};

// Offsets of the file image: the header, then one record per slot.
constexpr int kHeaderSize = 8;
constexpr int kRecordSize = 48;
// Byte offsets inside one record: the key at 0 (17 bytes with its NUL), level at 20, the two
// 8-byte times at 24 and 32, the user word at 40 and owner at 44, filling 48 bytes. The header
// holds the magic in its first 4 bytes and zeros after it.
constexpr int kKeyAt = 0, kLevelAt = 20, kLastUseAt = 24, kCreatedAt = 32, kUserAt = 40,
              kOwnerAt = 44;
// Fails the build when the header and the records no longer add up to the declared file size.
static_assert(kHeaderSize + kSessionSlots * kRecordSize == kSessionFileSize);

void putLe(unsigned char* at, uint64_t value, int bytes) {
  // Writes the low bytes of value, least significant first; for example 0x0201 with bytes 2 gives
  // 01 02.
  for (int i = 0; i < bytes; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}

uint64_t getLe(const unsigned char* at, int bytes) {
  uint64_t value = 0;
  // Walks from the last byte down, so the first byte ends up least significant, the inverse of
  // putLe.
  for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | at[i];
  return value;
}

// The account name a session of that level belongs to, as the pages show it.
std::string accountName(int level) {
  // Administrator sessions take the admin_name parameter's text; every other level takes the
  // any_name one.
  return paramValueText(paramTable().findAny(level == kPageAdmin ? "admin_name" : "any_name"));
}

void copyUser(WebSession& slot, const char* user) {
  snprintf(slot.user, sizeof slot.user, "%s", user ? user : "");
}

// The live slot whose key equals the first 16 bytes of key (the caller holds the lock); nullptr
// when none matches or the key is shorter.
WebSession* findSlot(WebSessionTable& table, const char* key) {
  // A key shorter than 16 characters never matches. Only the first 16 bytes are compared, so text
  // after them is ignored.
  if (!key || strnlen(key, kSessionKeyLength) < static_cast<size_t>(kSessionKeyLength))
    return nullptr;
  for (WebSession& slot : table.slots)
    if (slot.owner >= 0 && memcmp(slot.key, key, kSessionKeyLength) == 0) return &slot;
  return nullptr;
}

}  // namespace

WebSessionTable& webSessions() {
  static WebSessionTable table;
  return table;
}

// A slot counts as free by owner -1 alone; the other fields are reset so that a saved image of a
// free slot carries no old key or times.
void sessionClear(WebSession& slot) {
  slot.key[0] = '\0';
  slot.level = 0;
  slot.lastUse = slot.created = 0;
  slot.user[0] = '\0';
  slot.owner = -1;
}

void sessionFill(WebSession& slot, int owner, const char* user, int level) {
  slot.owner = owner;
  copyUser(slot, user);
  slot.level = level;
  slot.lastUse = slot.created = tickCount();
  // Both times start at the current tick, so idle time counts from the login. The 16 random
  // characters are written here and the NUL is set after them.
  randomAlnum(slot.key, kSessionKeyLength);
  slot.key[kSessionKeyLength] = '\0';
}

int sessionExpired(WebSession& slot, int64_t now) {
  const ParamTable& params = paramTable();
  if (!params.isOn("sessKeyTimer")) return 0;
  const int timeout = params.intOr("sessKeyTimeout", 0);
  if (timeout == 0) return 0;
  // Ticks are hundredths of a second. With timeout 300, lastUse 1000 and now 31101, the idle time
  // is 301 s, past the limit, so the slot is cleared and 1 is returned; an idle time exactly equal
  // to the timeout still counts as live.
  const int64_t idleSeconds = (now - slot.lastUse) / 100;
  if (idleSeconds <= timeout) return 0;
  sessionClear(slot);
  return 1;
}

int sessionLookup(WebSessionTable& table, const char* key, bool refresh, SessionInfo* out) {
  std::lock_guard guard(table.lock);
  WebSession* slot = findSlot(table, key);
  if (!slot) return -1;
  const int64_t now = tickCount();
  // The expiry check has already cleared the slot, so a second lookup of the same key answers -1,
  // not -2.
  if (sessionExpired(*slot, now)) return -2;
  if (refresh) slot->lastUse = now;
  if (out) {
    memcpy(out->key, slot->key, sizeof out->key);
    out->level = slot->level;
    memcpy(out->user, slot->user, sizeof out->user);
  }
  // The index comes from the pointer difference to the start of the array.
  return static_cast<int>(slot - table.slots);
}

int sessionCreate(WebSessionTable& table, int owner, const char* user, int level, char* keyOut) {
  std::lock_guard guard(table.lock);
  // Administrator logins never take slots 0 and 1; user logins may use all 16.
  const int first = level == kPageAdmin ? 2 : 0;
  const int64_t now = tickCount();
  int chosen = -1;
  // The first free or expired slot wins; expired slots met before it are cleared on the way.
  for (int i = first; i < kSessionLoginSlots && chosen < 0; ++i) {
    WebSession& slot = table.slots[i];
    if (slot.owner < 0 || sessionExpired(slot, now)) chosen = i;
  }
  if (chosen < 0) {
    for (int i = first; i < kSessionLoginSlots; ++i) {
      const WebSession& slot = table.slots[i];
      // When every slot is live, the least recently used slot whose level is not above the new one
      // is displaced, so a user login never pushes out an administrator.
      if (slot.level > level) continue;
      if (chosen < 0 || slot.lastUse < table.slots[chosen].lastUse) chosen = i;
    }
  }
  // Every candidate slot holds a higher level, so the login is refused.
  if (chosen < 0) return -1;
  sessionFill(table.slots[chosen], owner, user, level);
  if (keyOut) memcpy(keyOut, table.slots[chosen].key, kSessionKeyLength + 1);
  return chosen;
}

bool sessionRemove(WebSessionTable& table, const char* key) {
  std::lock_guard guard(table.lock);
  WebSession* slot = findSlot(table, key);
  if (slot) sessionClear(*slot);
  return slot != nullptr;
}

void sessionCount(WebSessionTable& table, int* admins, int* users) {
  int a = 0, u = 0;
  {
    std::lock_guard guard(table.lock);
    const int64_t now = tickCount();
    for (int i = 0; i < kSessionLoginSlots; ++i) {
      WebSession& slot = table.slots[i];
      // Counting also clears the expired slots it meets.
      if (slot.owner < 0 || sessionExpired(slot, now)) continue;
      if (slot.level == kPageAdmin) ++a;
      else if (slot.level == kPageUser) ++u;
    }
  }
  if (admins) *admins = a;
  if (users) *users = u;
}

int sessionSave(WebSessionTable& table, const char* path) {
  unsigned char image[kSessionFileSize] = {};
  {
    std::lock_guard guard(table.lock);
    const int64_t now = tickCount();
    putLe(image, kSessionMagic, 4);
    for (int i = 0; i < kSessionSlots; ++i) {
      WebSession& slot = table.slots[i];
      // Slots that are not live login sessions are written with the raw times they hold.
      int64_t lastUse = slot.lastUse, created = slot.created;
      // Times of live login sessions are stored relative to this moment.
      if (i < kSessionLoginSlots && slot.owner >= 0 && !sessionExpired(slot, now)) {
        lastUse = slot.lastUse - now;
        created = slot.created - now;
      }
      // Record i starts at 8 + 48*i; the last one, slot 16, ends at 8 + 17*48 = 824.
      unsigned char* record = image + kHeaderSize + i * kRecordSize;
      memcpy(record + kKeyAt, slot.key, kSessionKeyLength + 1);
      putLe(record + kLevelAt, static_cast<uint32_t>(slot.level), 4);
      putLe(record + kLastUseAt, static_cast<uint64_t>(lastUse), 8);
      putLe(record + kCreatedAt, static_cast<uint64_t>(created), 8);
      putLe(record + kUserAt, 0, 4);  // the name is bound again at load
      putLe(record + kOwnerAt, static_cast<uint32_t>(slot.owner), 4);
    }
  }
  // The path is resolved under the platform's path root before the file is replaced.
  const std::string target = platform::kvdPath(path);
  if (replaceFileWith(target, std::string_view(reinterpret_cast<const char*>(image), sizeof image),
                      0600))
    return 1;
  // No file rather than a stale one: the next start begins without sessions.
  ::unlink(target.c_str());
  return 0;
}

int sessionLoad(WebSessionTable& table, int kickOff, const char* path) {
  const std::string target = platform::kvdPath(path);
  unsigned char image[kSessionFileSize];
  bool whole = false;
  // With kickOff 0 the file is not read at all, so it is removed and the login slots are emptied
  // below.
  if (kickOff != 0) {
    const int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      // A single read must return the whole image and its first word must equal the magic; a short
      // file or a different format counts as not whole.
      whole = ::read(fd, image, sizeof image) == static_cast<ssize_t>(sizeof image) &&
              getLe(image, 4) == kSessionMagic;
      ::close(fd);
    }
  }
  std::lock_guard guard(table.lock);
  if (!whole) {
    ::unlink(target.c_str());
    for (int i = 0; i < kSessionLoginSlots; ++i) sessionClear(table.slots[i]);
    return 0;
  }
  // Stored times are relative to the save; they become relative to now, so idle times go on.
  const int64_t now = tickCount();
  // Every slot, slot 16 included, is cleared first, so only records that pass the checks below
  // come back.
  for (int i = 0; i < kSessionSlots; ++i) {
    WebSession& slot = table.slots[i];
    const unsigned char* record = image + kHeaderSize + i * kRecordSize;
    sessionClear(slot);
    // Level and owner are read as signed 32-bit values, so a stored owner of -1 is seen as free.
    const int level = static_cast<int32_t>(getLe(record + kLevelAt, 4));
    const int owner = static_cast<int32_t>(getLe(record + kOwnerAt, 4));
    if (i >= kSessionLoginSlots || owner < 0 ||
        (level != kPageUser && level != kPageAdmin))
      continue;
    memcpy(slot.key, record + kKeyAt, kSessionKeyLength);
    slot.key[kSessionKeyLength] = '\0';
    slot.level = level;
    slot.owner = owner;
    // Stored times are offsets from the save, usually negative: an offset of -500 loaded at tick
    // 20000 gives lastUse 19500, carrying 5 s of idle time over.
    slot.lastUse = static_cast<int64_t>(getLe(record + kLastUseAt, 8)) + now;
    slot.created = static_cast<int64_t>(getLe(record + kCreatedAt, 8)) + now;
    // A NUL inside the first 16 key bytes makes the length short and drops the record, as does an
    // idle time that is already past the timeout.
    if (strlen(slot.key) != static_cast<size_t>(kSessionKeyLength) || sessionExpired(slot, now)) {
      sessionClear(slot);
      continue;
    }
    // The image holds no names, so the current account name for the level is bound.
    copyUser(slot, accountName(level).c_str());
  }
  return 1;
}

// Plain atomic store and load with the default sequential ordering.
void setSessionKickOff(int kickOff) { gKickOff.store(kickOff); }

int sessionKickOff() { return gKickOff.load(); }
