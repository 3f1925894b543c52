// Login sessions of the web interface: a random 16-character key that the browser returns in
// the cookie SessKey, bound to a level (2 user, 3 administrator) and the account's name. One
// process-wide table of 17 slots (0..15 serve logins, 16 is reserved), one mutex over it. Idle
// sessions expire by the parameters sessKeyTimer and sessKeyTimeout; the table survives a
// restart of the daemon in /var/sessions.raw (times stored relative to the save).
#pragma once

#include <cstdint>
#include <mutex>

class HttpConn;

inline constexpr int kSessionSlots = 17;
inline constexpr int kSessionLoginSlots = 16;
inline constexpr int kSessionKeyLength = 16;
inline constexpr uint32_t kSessionMagic = 0x00010030;
// The file image: a header of two words and 17 slots of 48 bytes.
inline constexpr int kSessionFileSize = 824;
inline constexpr const char* kSessionFile = "/var/sessions.raw";

// One slot.
struct WebSession {
  char key[kSessionKeyLength + 1] = {};  // 0-9 A-Z a-z, NUL-terminated; empty when free
  int32_t level = 0;                     // 2 user, 3 administrator, 0 free
  int64_t lastUse = 0;                   // ticks (1/100 s)
  int64_t created = 0;                   // ticks
  char user[64] = {};                    // the account's name as it was at login
  int32_t owner = -1;                    // -1 free; a login stores the level here
};

// The table; every operation below takes its mutex.
struct WebSessionTable {
  WebSession slots[kSessionSlots];
  std::mutex lock;
};

// What a lookup copies out of the matching slot.
struct SessionInfo {
  char key[kSessionKeyLength + 1] = {};
  int level = 0;
  char user[64] = {};
};

// The process-wide table, empty at process start.
WebSessionTable& webSessions();

// Slot operations (the caller holds the table's lock).
// Frees the slot.
void sessionClear(WebSession& slot);
// Stores owner, user and level, both times := now, a new random key.
void sessionFill(WebSession& slot, int owner, const char* user, int level);
// 1 when the slot's idle time is past sessKeyTimeout (and sessKeyTimer is on): the slot is
// cleared; else 0.
int sessionExpired(WebSession& slot, int64_t now);

// The slot whose key equals the first 16 bytes of key (the key text may go on), with its values
// copied into out when given; -1 for an unknown key, -2 for an expired one. refresh: last use
// := now.
int sessionLookup(WebSessionTable& table, const char* key, bool refresh, SessionInfo* out);
// A new session in a free, expired or least recently used slot (administrators: slots 2..15,
// never displacing a higher level); its key copied into keyOut (17 bytes). The slot, or -1.
int sessionCreate(WebSessionTable& table, int owner, const char* user, int level, char* keyOut);
// Ends the session with that key (logout); whether one was ended.
bool sessionRemove(WebSessionTable& table, const char* key);
// Live sessions of level 3 and of level 2 in slots 0..15.
void sessionCount(WebSessionTable& table, int* admins, int* users);
// Writes the 824-byte image (little-endian, field by field) to path (under the path root)
// through a temporary file and a rename. 1 written, 0 not.
int sessionSave(WebSessionTable& table, const char* path = kSessionFile);
// Reads the image back: with kickOff 0, a missing, short or foreign file (another magic) the
// file is removed, slots 0..15 are cleared and the result is 0. Else keys end at byte 16, only
// levels 2 and 3 are taken, slot 16 is cleared, the stored (relative) times become relative
// to now, so idle times go on where they were; user names are bound again to admin_name or
// any_name; 1.
int sessionLoad(WebSessionTable& table, int kickOff, const char* path = kSessionFile);

// The KickOff start value that the page table's session load uses (start-up sets it; -1 when
// the variable was not set).
void setSessionKickOff(int kickOff);
int sessionKickOff();

// The handler of "/index.html": the login form and its answer (a 302 to /start.html with the
// SessKey cookie), or the login template with ErrMsg.
int loginPage(HttpConn& connection);
// The refusal messages of the access check by number (from 1), as a refused request's redirect
// names them in the query "msg" of "/index.html": the text, nullptr for an unknown number.
const char* accessMessageText(int number);
// The number of such a message text, 0 for any other text.
int accessMessageNumber(const char* text);
