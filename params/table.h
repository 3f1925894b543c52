// The parameter table: every parameter object in one array sorted by name, look-ups, the
// parameter file /etc/params.dat and the change collection with its action bits.
//
// The daemon's lock order, with this module's mutexes in it: "Lock order" in DESIGN.md.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "params/param.h"

class P3List;
class StringParam;

// Index argument of ParamTable::find for an exact name.
inline constexpr int kExactName = INT32_MIN;

class ParamTable {
 public:
  ParamTable() = default;
  ~ParamTable();
  ParamTable(const ParamTable&) = delete;
  ParamTable& operator=(const ParamTable&) = delete;

  // Creates every parameter of the catalogue with its default value, in name order, replacing
  // whatever the table held. Not thread-safe: call before other tasks use the table.
  void build();
  // Destroys every parameter object; the table is empty afterwards.
  void clear();

  // The number of parameters (790 once built).
  int count() const { return static_cast<int>(params_.size()); }
  // The parameter at index (name order), or NULL outside the table.
  Param* at(int index) const;
  // The array of parameters in name order; stores the count.
  Param* const* entries(int* count) const;

  // index kExactName: the parameter named by the first length characters of name (length -1:
  // the whole text). Any other non-zero index: the parameter named "%.*s%d" of name and
  // (index & 0xffff), such as ("usb_manu_", 9, 3) for usb_manu_3. NULL when length exceeds 60,
  // index is 0, no parameter has the name or it is absent on this device.
  Param* find(const char* name, int length = -1, int index = kExactName) const;
  // The parameter of that exact name, even when it is absent on this device (for code that
  // binds fixed parameters); NULL when there is none.
  Param* findAny(const char* name) const;
  // find for a parameter of a known class; NULL when the class differs.
  IntParam* findInt(const char* name) const;
  StringParam* findString(const char* name) const;
  P3List* findList(const char* name) const;

  // Typed readers, by exact name or (index other than kExactName) by family prefix and number as
  // for find. The integer value, or fallback when the parameter is missing or absent here.
  int intOr(const char* name, int fallback, int index = kExactName) const;
  // Whether the parameter is on (Param::isOn: an integer or switch other than 0); false when it
  // is missing or absent here.
  bool isOn(const char* name, int index = kExactName) const;
  // The value as text; empty when the parameter is missing or absent here.
  std::string textOf(const char* name, int index = kExactName) const;

  // What a subscriber is called with: the saved parameter that changed.
  using ChangeFn = std::function<void(Param& changed)>;
  // Subscribes fn to changes of the parameter named pattern, or of every parameter whose name
  // starts with pattern without its final '*' ("relay_eve_*"). resetModified calls the
  // subscribers of each changed saved parameter in the caller's thread, in the order of
  // subscription, without holding any table lock. Returns the subscription's token.
  int onChange(const char* pattern, ChangeFn fn);
  // Ends the subscription of the token; nothing for an unknown token.
  void unsubscribe(int token);

  // The highest number N following the prefix (first length characters, compared without regard
  // to case) among parameters neither absent nor hidden from SNMP; 0 when none matches.
  int maxIndex(const char* prefix, int length) const;
  // The number of parameters whose flags share no bit with mask | absent.
  int countVisible(uint32_t mask) const;
  // The n-th (from 0) parameter in name order whose flags share no bit with mask | absent;
  // NULL when there is none.
  Param* nthVisible(int n, uint32_t mask) const;

  // Where save mirrors the parameter file besides the main one: the SD card, installed by the
  // card's subsystem. Both members may be null; without writable nothing is mirrored.
  struct SaveMirror {
    // Whether the card is in and can be written now.
    bool (*writable)() = nullptr;
    // Runs after the copy was written (refreshes the card's banner).
    void (*written)() = nullptr;
  };
  // Installs the mirror (copied); call before any task runs.
  void setSaveMirror(const SaveMirror& mirror);

  // Writes every saved parameter (neither absent nor volatile) to path (mapped under the path
  // root) as " %*s = value" lines; atomically: a temporary file in the same directory, synced
  // and renamed over the old one, mode 0600. Mirrors the file to the SD card when the model has
  // the slot, autoSync is on and the installed mirror is writable. 0, or -1 when the file or its
  // copy could not be written (the previous file then stays whole). After deleteFile it writes
  // nothing.
  int save(const char* path = "/etc/params.dat");
  // Applies "name = value" lines; imported: a stored password hash is treated as a new password.
  // Returns 1 when at least one line was applied, else 0.
  int read(FILE* file, bool imported);
  // Reads path (mapped under the path root), then migrates the old "switchon" setting; returns
  // the read result, 0 when the file cannot be opened.
  int load(const char* path = "/etc/params.dat");
  // Reads an uploaded file from *fd in imported mode; closes it and sets *fd to -1. -1 when *fd
  // is negative or cannot be read as a stream.
  int loadFromFd(int* fd);
  // Removes /etc/params.dat (and moves the SD copy aside when autoSync is on); from then on save
  // writes nothing until the process ends, so that the defaults return at the next start.
  // Returns 1 when the file was removed.
  int deleteFile();

  // Collects the changed parameters: clears every modified flag, calls the subscribers of each
  // changed saved parameter (see onChange) and returns the action bits (128 changed, 1 save,
  // 2 re-initialise, 4 restart).
  int resetModified();

 private:
  // Renders the file content of every saved parameter.
  bool render(std::string* out) const;
  void bindFixed();

  struct Subscription {
    int token;
    std::string pattern;  // without the '*' of a prefix
    bool prefix;
    ChangeFn fn;
  };
  // The subscribers of one changed parameter, copied under subscriptionsMutex_.
  std::vector<ChangeFn> subscribersOf(const char* name) const;

  std::vector<std::unique_ptr<Param>> owned_;
  mutable std::mutex subscriptionsMutex_;
  std::vector<Subscription> subscriptions_;  // guarded by subscriptionsMutex_
  int nextToken_ = 1;                        // guarded by subscriptionsMutex_
  std::vector<Param*> params_;
  std::mutex saveMutex_;
  bool deleted_ = false;  // guarded by saveMutex_
  SaveMirror mirror_;     // guarded by saveMutex_

  // Fixed parameters that the table itself acts on.
  Param* autoSync_ = nullptr;
  Param* swFeatures_ = nullptr;
  Param* sessKeys_ = nullptr;
  StringParam* anyName_ = nullptr;
};

// The process-wide parameter table (empty until initParamStore or build).
ParamTable& paramTable();

// Start-up, first thing in main: reads the device identity files (loadProductIdentity) and
// builds the process-wide table with every default. Then main loads the file, adapts the table
// to the model and collects the changes (see ParamTable::load, setRuntimeEnv).
void initParamStore();

// resetModified, then save to /etc/params.dat when the action bits contain 1; returns the
// action bits.
int applyAndSaveParams(ParamTable& table);

// Pointer to the first character of text that is neither a space nor a tab.
const char* skipBlanks(const char* text);
