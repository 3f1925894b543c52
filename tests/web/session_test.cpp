// The login session table: expiry, the choice of slot for a new session, the file image kept
// across a restart, and logins from many threads at once.
#include "web/session.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "params/table.h"
#include "runtime/tick.h"
#include "tests/support/param_testing.h"
#include "web/pagetable.h"

namespace {

using kvdtest::TempRoot;

// Each test starts from a parameter table built for one model, with the session timer on at 120
// and an empty table.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kvdtest::buildForModel(paramTable(), root_, "dyr-6004");
    set("sessKeyTimer", "on");
    set("sessKeyTimeout", "120");
    // The /var directory is where sessionSave writes its file.
    std::filesystem::create_directories(root_("/var"));
    for (WebSession& slot : table_.slots) sessionClear(slot);
  }
  static void set(const char* name, const char* value) {
    paramTable().find(name)->setFromString(value, -1);
    // Names containing "pwd" skip the check that the text reads back unchanged.
    if (!strstr(name, "pwd")) {
      ASSERT_EQ(paramTable().textOf(name), value) << name;
    }
  }
  // A session of the level whose last use lies idle ticks back.
  int create(int level, int64_t idle = 0) {
    // The level is passed both as the level and as the argument after the name, so admin slots
    // carry 3 in both places.
    const int slot = sessionCreate(table_, level, level == kPageAdmin ? "Admin" : "User", level,
                                   nullptr);
    // The slot's last use is moved back by idle ticks; a negative slot means no session was made
    // and is returned as it is.
    if (slot >= 0) table_.slots[slot].lastUse = tickCount() - idle;
    return slot;
  }
  std::string key(int slot) const { return table_.slots[slot].key; }

  TempRoot root_;
  WebSessionTable table_;
};

uint64_t readLe(const std::string& image, size_t at, int bytes) {
  uint64_t value = 0;
  // Bytes are taken from the highest address down, so the first byte ends up lowest:
  // little-endian.
  for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(image[at + i]);
  return value;
}

TEST_F(SessionTest, ExpiryIsWholeIdleSecondsPastTheTimeout) {
  const struct {
    int64_t idle;
    const char* timer;
    int expired;
  } cases[] = {{12099, "on", 0}, {12100, "on", 1}, {100000, "off", 0}};
  for (const auto& c : cases) {
    set("sessKeyTimer", c.timer);
    WebSession slot;
    sessionFill(slot, 2, "User", 2);
    slot.lastUse = 1000;
    // With timeout 120, 12099 idle ticks keep the session and 12100 end it. With the timer off,
    // even 100000 ticks leave it alive.
    EXPECT_EQ(sessionExpired(slot, 1000 + c.idle), c.expired) << c.idle;
    // Finding a session expired also clears it, which resets its owner to -1.
    EXPECT_EQ(slot.owner, c.expired ? -1 : 2) << "an expired slot is cleared";
  }
}

TEST_F(SessionTest, LookupMatchesSixteenCharactersAndReportsExpiry) {
  const int live = create(kPageUser, 11000);
  const int old = create(kPageAdmin, 13000);
  const std::string liveKey = key(live), oldKey = key(old);
  ASSERT_EQ(liveKey.size(), 16u);
  for (char c : liveKey) EXPECT_TRUE(isalnum(static_cast<unsigned char>(c))) << liveKey;

  SessionInfo info;
  // Only the first sixteen characters are compared, so trailing cookie text such as "; lang=de"
  // does not prevent a match.
  EXPECT_EQ(sessionLookup(table_, (liveKey + "; lang=de").c_str(), false, &info), live);
  EXPECT_EQ(info.level, kPageUser);
  EXPECT_STREQ(info.user, "User");
  // A lookup without refresh leaves lastUse as it was; with refresh, lastUse moves to the present.
  EXPECT_LT(table_.slots[live].lastUse, tickCount() - 10000) << "no refresh asked";
  EXPECT_EQ(sessionLookup(table_, liveKey.c_str(), true, nullptr), live);
  EXPECT_GE(table_.slots[live].lastUse, tickCount() - 100);

  // A key shorter than sixteen characters, or an empty one, finds nothing (-1).
  EXPECT_EQ(sessionLookup(table_, liveKey.substr(0, 15).c_str(), false, nullptr), -1);
  EXPECT_EQ(sessionLookup(table_, "", false, nullptr), -1);
  // 13000 idle ticks is past the limit, so the first lookup reports expiry with -2 and clears the
  // slot; the second finds nothing.
  EXPECT_EQ(sessionLookup(table_, oldKey.c_str(), true, nullptr), -2);
  EXPECT_EQ(sessionLookup(table_, oldKey.c_str(), true, nullptr), -1) << "the slot was cleared";

  EXPECT_TRUE(sessionRemove(table_, liveKey.c_str()));
  EXPECT_EQ(sessionLookup(table_, liveKey.c_str(), false, nullptr), -1);
}

TEST_F(SessionTest, SeventeenthUserDisplacesTheLeastRecentlyUsed) {
  // Sixteen users fill slots 0 to 15 in order, each one tick older than the previous slot.
  for (int i = 0; i < kSessionLoginSlots; ++i) ASSERT_EQ(create(kPageUser, 1000 - i), i);
  // Slot 5 is made the least recently used, so the next login must take it.
  table_.slots[5].lastUse = tickCount() - 5000;
  const std::string displaced = key(5), kept = key(6);
  EXPECT_EQ(create(kPageUser), 5);
  EXPECT_EQ(sessionLookup(table_, displaced.c_str(), false, nullptr), -1);
  EXPECT_EQ(sessionLookup(table_, kept.c_str(), false, nullptr), 6);
  // Slot 16 stays free even when every login slot is taken.
  EXPECT_EQ(table_.slots[16].owner, -1) << "the reserved slot is never given out";
  int admins = -1, users = -1;
  sessionCount(table_, &admins, &users);
  EXPECT_EQ(admins, 0);
  EXPECT_EQ(users, 16);
}

TEST_F(SessionTest, AdministratorsUseSlotsTwoToFifteenAndNeverLoseToUsers) {
  // Older users in slots 0 and 1 than any administrator.
  ASSERT_EQ(create(kPageUser, 9000), 0);
  ASSERT_EQ(create(kPageUser, 9000), 1);
  // Administrators start at slot 2 and fill up to 15, leaving slots 0 and 1 to the older users.
  for (int i = 2; i < kSessionLoginSlots; ++i) ASSERT_EQ(create(kPageAdmin, 1000 - i), i);
  // The new admin displaces the oldest admin, slot 9, even though the users in slots 0 and 1 are
  // older still.
  table_.slots[9].lastUse = tickCount() - 5000;
  const std::string user0 = key(0), user1 = key(1);
  EXPECT_EQ(create(kPageAdmin), 9);
  EXPECT_EQ(sessionLookup(table_, user0.c_str(), false, nullptr), 0);
  EXPECT_EQ(sessionLookup(table_, user1.c_str(), false, nullptr), 1);
  // A user login takes the older user slot, never an administrator's.
  table_.slots[1].lastUse = tickCount() - 9500;
  // Slot 1, at 9500 idle ticks, is now older than slot 0 at 9000, so the user login takes it.
  EXPECT_EQ(create(kPageUser), 1);
  int admins = -1, users = -1;
  sessionCount(table_, &admins, &users);
  EXPECT_EQ(admins, 14);
  EXPECT_EQ(users, 2);
}

TEST_F(SessionTest, SaveWritesTheImageAndLoadCarriesIdleTimesOver) {
  const int admin = create(kPageAdmin, 500);
  const int user = create(kPageUser, 300);
  const std::string adminKey = key(admin), userKey = key(user);
  // The first admin goes to slot 2 and the first user to slot 0, as the slot rules above require.
  ASSERT_EQ(admin, 2);
  ASSERT_EQ(user, 0);
  // Slot 16 and a slot of an unknown level do not come back.
  table_.slots[16].owner = 3;
  table_.slots[16].level = 3;
  table_.slots[5].owner = 5;
  table_.slots[5].level = 5;
  std::memcpy(table_.slots[5].key, "ABCDEFGHIJKLMNOP", 17);
  table_.slots[5].lastUse = tickCount();

  ASSERT_EQ(sessionSave(table_), 1);
  const std::string image = kvdtest::readFile(root_("/var/sessions.raw"));
  // 824 bytes is an 8-byte header plus 17 slots of 48 bytes.
  ASSERT_EQ(image.size(), 824u);
  EXPECT_FALSE(std::filesystem::exists(root_("/var/sessions.raw.tmp")));
  EXPECT_EQ(readLe(image, 0, 4), 0x00010030u);
  EXPECT_EQ(readLe(image, 4, 4), 0u);
  // Within a slot, the key and its terminator are at offset 0, a 3 at +20, lastUse at +24,
  // creation at +32 and a 3 at +44.
  const size_t at = 8 + 48 * admin;
  EXPECT_EQ(image.substr(at, 17), adminKey + '\0');
  EXPECT_EQ(readLe(image, at + 20, 4), 3u);
  const auto lastUse = static_cast<int64_t>(readLe(image, at + 24, 8));
  // Times are stored relative to the save: about -500 ticks for the last use, and a creation just
  // before the save.
  EXPECT_LE(lastUse, -500);
  EXPECT_GT(lastUse, -600);
  const auto created = static_cast<int64_t>(readLe(image, at + 32, 8));
  EXPECT_LE(created, 0);
  EXPECT_GT(created, -100);
  EXPECT_EQ(readLe(image, at + 44, 4), 3u);
  // A free slot stores all ones at +44, its owner of -1.
  EXPECT_EQ(readLe(image, 8 + 48 * 7 + 44, 4), 0xffffffffu) << "a free slot's owner";

  set("admin_name", "Chief");
  WebSessionTable loaded;
  // Loading turns the stored offsets back into ticks, so the idle time carries over. The admin's
  // user name is read from admin_name, here "Chief".
  ASSERT_EQ(sessionLoad(loaded, 1), 1);
  EXPECT_TRUE(std::filesystem::exists(root_("/var/sessions.raw")));
  SessionInfo info;
  EXPECT_EQ(sessionLookup(loaded, adminKey.c_str(), false, &info), admin);
  EXPECT_STREQ(info.user, "Chief");
  EXPECT_EQ(info.level, 3);
  EXPECT_EQ(sessionLookup(loaded, userKey.c_str(), false, nullptr), user);
  // About 500 ticks idle, as at the save, plus the little time the test took.
  const int64_t idle = tickCount() - loaded.slots[admin].lastUse;
  EXPECT_GE(idle, 500);
  EXPECT_LT(idle, 600);
  EXPECT_EQ(loaded.slots[5].owner, -1);
  EXPECT_EQ(loaded.slots[16].owner, -1);
}

// Each case makes sessionLoad return 0, delete the file, and clear a slot that was filled before
// the load.
TEST_F(SessionTest, LoadRemovesAForeignOrUnwantedFile) {
  create(kPageUser);
  ASSERT_EQ(sessionSave(table_), 1);
  std::string image = kvdtest::readFile(root_("/var/sessions.raw"));
  // KickOff 0 discards even a valid file. A changed header or a file one byte short of 824 is
  // rejected.
  const struct {
    const char* name;
    std::string content;
    int kickOff;
  } cases[] = {
      {"KickOff 0", image, 0},
      {"another magic", std::string("\x31\x00\x01\x00", 4) + image.substr(4), 1},
      {"short", image.substr(0, 823), 1},
  };
  for (const auto& c : cases) {
    kvdtest::writeFile(root_("/var/sessions.raw"), c.content);
    WebSessionTable loaded;
    sessionFill(loaded.slots[3], 2, "User", 2);
    EXPECT_EQ(sessionLoad(loaded, c.kickOff), 0) << c.name;
    EXPECT_FALSE(std::filesystem::exists(root_("/var/sessions.raw"))) << c.name;
    EXPECT_EQ(loaded.slots[3].owner, -1) << c.name;
  }
  WebSessionTable loaded;
  // With the file already gone, the load simply returns 0.
  EXPECT_EQ(sessionLoad(loaded, 1), 0) << "no file";
}

TEST_F(SessionTest, ConcurrentLoginsNeverShareASlot) {
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  std::vector<std::string> keys(kSessionLoginSlots);
  std::vector<int> slots(kSessionLoginSlots, -1);
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // Eight threads each take every eighth index, so two logins each and sixteen in total,
      // enough to fill every login slot at once.
      for (int i = t; i < kSessionLoginSlots; i += kThreads) {
        char key[kSessionKeyLength + 1];
        slots[i] = sessionCreate(table_, 2, "User", 2, key);
        keys[i] = key;
      }
    });
  for (std::thread& thread : threads) thread.join();
  const std::set<int> distinct(slots.begin(), slots.end());
  // Sixteen distinct slots and no -1 show that no two logins got the same slot and none failed.
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kSessionLoginSlots));
  EXPECT_EQ(distinct.count(-1), 0u);
  for (int i = 0; i < kSessionLoginSlots; ++i)
    EXPECT_EQ(sessionLookup(table_, keys[i].c_str(), false, nullptr), slots[i]);
}

}  // namespace
