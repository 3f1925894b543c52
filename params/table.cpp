/*
 * Keeps every parameter object in one vector, params_, which findAny binary-searches by name and
 * so must stay in strcmp order; owned_ owns the objects. build fills both from the expanded
 * catalogue and rebinds the fixed pointers that save, load and deleteFile consult. The file path
 * renders every saved parameter into memory and replaces the file, optionally mirroring it to the
 * card, all under saveMutex_; read parses "name = value" lines back. resetModified turns modified
 * flags into action bits and runs subscribers copied under subscriptionsMutex_, so callbacks run
 * without that lock.
 */
#include "params/table.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "params/catalogue.h"
#include "params/product.h"
#include "platform/failpoint.h"
#include "platform/paths.h"
#include "runtime/files.h"

namespace {

constexpr int kMaxNameLength = 60;
constexpr size_t kLineBuffer = 320;  // a line holds at most 319 characters
constexpr char kParamsFile[] = "/etc/params.dat";
constexpr char kSdParamsFile[] = "/var/slot1/params.dat";
constexpr char kSdBackupFile[] = "/var/slot1/params.bup";

// Compares a parameter name with the first length characters of key in strcmp order.
int compareName(const char* name, const char* key, size_t length) {
  const int r = strncmp(name, key, length);
  if (r != 0) return r;
  // When the first length characters agree, a longer name sorts after the key: "relay1" against
  // key "relay" with length 5 gives 1, so the search moves lower.
  return name[length] == '\0' ? 0 : 1;
}

// An empty prefix matches every name, which is how a lone "*" subscription sees all changes.
bool startsWith(const char* text, const char* prefix) {
  return strncmp(text, prefix, strlen(prefix)) == 0;
}

}  // namespace

const char* skipBlanks(const char* text) {
  while (*text == ' ' || *text == '\t') ++text;
  return text;
}

// ---------------------------------------------------------------------------------------------
// Building and look-ups

ParamTable::~ParamTable() { clear(); }

void ParamTable::build() {
  // Clearing first keeps a second build from doubling the entries.
  clear();
  const std::vector<CatalogueItem>& items = expandedCatalogue();
  owned_.reserve(items.size());
  params_.reserve(items.size());
  for (const CatalogueItem& item : items) {
    owned_.emplace_back(createParam(item));
    // params_ holds raw pointers to objects owned by the unique_ptrs, so the addresses stay valid
    // while owned_ keeps them.
    params_.push_back(owned_.back().get());
  }
  // Runs after filling so the binary search finds the fixed parameters.
  bindFixed();
}

void ParamTable::clear() {
  params_.clear();
  owned_.clear();
  // On the now empty table every fixed pointer becomes null, so none points at a destroyed object.
  bindFixed();
}

void ParamTable::bindFixed() {
  // findAny ignores the absent flag, so these bind even to parameters absent on this device.
  autoSync_ = findAny("autoSync");
  swFeatures_ = findAny("sw_features");
  sessKeys_ = findAny("sessKeys");
  anyName_ = static_cast<StringParam*>(findAny("any_name"));
}

Param* ParamTable::at(int index) const {
  return index >= 0 && index < count() ? params_[static_cast<size_t>(index)] : nullptr;
}

Param* const* ParamTable::entries(int* count) const {
  if (count) *count = this->count();
  return params_.data();
}

Param* ParamTable::findAny(const char* name) const {
  if (!name) return nullptr;
  const size_t length = strlen(name);
  size_t low = 0;
  size_t high = params_.size();
  while (low < high) {
    const size_t middle = low + (high - low) / 2;
    const int r = compareName(params_[middle]->name(), name, length);
    if (r == 0) return params_[middle];
    if (r < 0) low = middle + 1;
    else high = middle;
  }
  return nullptr;
}

Param* ParamTable::find(const char* name, int length, int index) const {
  if (!name || index == 0) return nullptr;
  // strnlen stops at 61, so an overlong name yields 61 and the next check rejects it without
  // scanning further.
  if (length < 0) length = static_cast<int>(strnlen(name, kMaxNameLength + 1));
  if (length > kMaxNameLength) return nullptr;
  char key[64];
  if (index == kExactName) {
    const size_t n = strnlen(name, static_cast<size_t>(length));
    memcpy(key, name, n);
    key[n] = '\0';
  } else {
    // ("usb_manu_", 9, 3) gives "usb_manu_3"; index 0x10003 gives the same key, since only the low
    // 16 bits are printed.
    snprintf(key, 63, "%.*s%d", length, name, index & 0xffff);
  }
  Param* param = findAny(key);
  // Unlike findAny, absent parameters are hidden here.
  return param && !param->absent() ? param : nullptr;
}

IntParam* ParamTable::findInt(const char* name) const {
  Param* p = find(name);
  // A switch (OnOff) is also returned as an IntParam.
  return p && (p->type() == ParamType::Int || p->type() == ParamType::OnOff)
             ? static_cast<IntParam*>(p)
             : nullptr;
}

StringParam* ParamTable::findString(const char* name) const {
  Param* p = find(name);
  return p && p->type() == ParamType::String ? static_cast<StringParam*>(p) : nullptr;
}

P3List* ParamTable::findList(const char* name) const {
  Param* p = find(name);
  return p && p->type() == ParamType::List ? static_cast<P3List*>(p) : nullptr;
}

int ParamTable::maxIndex(const char* prefix, int length) const {
  int highest = 0;
  for (Param* p : params_) {
    if (p->hasAnyFlag(kFlagsHiddenFromSnmp)) continue;
    if (strncasecmp(p->name(), prefix, static_cast<size_t>(length)) != 0) continue;
    // atoi reads the tail after the prefix: "relay_eve_12" with length 10 gives 12; a non-numeric
    // tail gives 0 and never raises highest.
    highest = std::max(highest, atoi(p->name() + length));
  }
  return highest;
}

int ParamTable::countVisible(uint32_t mask) const {
  int n = 0;
  for (Param* p : params_) {
    // Absent parameters are always excluded; mask only adds more flags to exclude.
    if (!p->hasAnyFlag(mask | kFlagAbsent)) ++n;
  }
  return n;
}

Param* ParamTable::nthVisible(int n, uint32_t mask) const {
  if (n < 0) return nullptr;
  for (Param* p : params_) {
    if (p->hasAnyFlag(mask | kFlagAbsent)) continue;
    // n counts down over the visible entries, so n = 0 returns the first one.
    if (n-- == 0) return p;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// The parameter file

bool ParamTable::render(std::string* out) const {
  char* buffer = nullptr;
  size_t size = 0;
  FILE* stream = open_memstream(&buffer, &size);
  if (!stream) return false;
  int width = 0;
  for (Param* p : params_) {
    // Names are right-aligned to the widest saved name: with width 8, "autoSync" renders as "
    // autoSync = ".
    if (!p->hasAnyFlag(kFlagsNotSaved)) width = std::max(width, static_cast<int>(strlen(p->name())));
  }
  bool ok = true;
  for (Param* p : params_) {
    if (p->hasAnyFlag(kFlagsNotSaved)) continue;
    if (fprintf(stream, " %*s = ", width, p->name()) < 0 || p->write(stream) != 0 ||
        fputc('\n', stream) == EOF)
      ok = false;
  }
  // fclose flushes the stream; only then are buffer and size final, and a failure here fails the
  // render.
  if (fclose(stream) != 0) ok = false;
  // On failure out is left untouched.
  if (ok && buffer) out->assign(buffer, size);
  free(buffer);
  return ok;
}

void ParamTable::setSaveMirror(const SaveMirror& mirror) {
  std::lock_guard guard(saveMutex_);
  mirror_ = mirror;
}

int ParamTable::save(const char* path) {
  std::lock_guard guard(saveMutex_);
  if (deleted_) return 0;  // a factory reset waits for the restart: keep the file away
  if (params_.empty()) return -1;  // never replace the file by an empty one
  std::string content;
  if (!render(&content)) return -1;
  if (!replaceFileWith(platform::kvdPath(path), content, 0600)) return -1;
  // Mirroring needs all of: the SD feature bit, autoSync on, and a writable callback that reports
  // true now.
  const bool mirror = swFeatures_ && (swFeatures_->intValue() & kFeatureSdSlot) && autoSync_ &&
                      autoSync_->isOn() && mirror_.writable && mirror_.writable();
  if (mirror) {
    // The main file is already replaced when this copy fails, yet -1 is returned.
    if (!replaceFileWith(platform::kvdPath(kSdParamsFile), content, 0600)) return -1;
    if (mirror_.written) mirror_.written();
    // Flushes the file systems so the card copy reaches the card.
    sync();
  }
  return 0;
}

int ParamTable::read(FILE* file, bool imported) {
  char* line = static_cast<char*>(malloc(kLineBuffer));
  if (!line) return 0;
  int result = 0;
  int kind;
  while ((kind = readBoundedLine(file, line, kLineBuffer)) != 0) {
    // Only lines for which readBoundedLine returns 1 are parsed; 0 ends the loop.
    if (kind != 1) continue;
    size_t length = strlen(line);
    while (length > 0 && (line[length - 1] == '\r' || line[length - 1] == '\n')) line[--length] = '\0';
    // After the line ends are trimmed, anything shorter than 4 characters, such as "a=1", is
    // skipped.
    if (length < 4) continue;
    const char* name = skipBlanks(line);
    const char* nameEnd = name;
    while (*nameEnd && *nameEnd != '=' && *nameEnd != ' ' && *nameEnd != '\t') ++nameEnd;
    // The name ends at the first '=', blank or end of line; unknown and absent names are ignored.
    Param* param = find(name, static_cast<int>(nameEnd - name), kExactName);
    if (!param) continue;
    const char* equals = strchr(nameEnd, '=');
    if (!equals) continue;
    const char* value = skipBlanks(equals + 1);
    const char* end = value + strlen(value);
    while (end > value && (end[-1] == ' ' || end[-1] == '\t')) --end;
    const int valueLength = static_cast<int>(end - value);
    // A hashed string read from the device's own file keeps its stored hash; in an imported file
    // the text goes through setFromString.
    if (!imported && param->type() == ParamType::String && param->hasAnyFlag(kFlagHashed))
      result |= static_cast<StringParam*>(param)->setStoredHash(value, valueLength);
    else
      result |= param->setFromString(value, valueLength);
  }
  free(line);
  return result != 0 ? 1 : 0;
}

int ParamTable::load(const char* path) {
  int result = 0;
  // The "e" mode flag opens the file close-on-exec.
  if (FILE* file = fopen(platform::kvdPath(path).c_str(), "re")) {
    result = read(file, false);
    fclose(file);
  }
  // Older firmware marked session keys with the user name "switchon".
  if (sessKeys_ && anyName_ && sessKeys_->isOff() && anyName_->equals("switchon")) {
    // This runs even when the file could not be opened.
    sessKeys_->setInt(1);
    anyName_->setFromString("User", -1);
  }
  return result;
}

int ParamTable::loadFromFd(int* fd) {
  if (*fd < 0) return -1;
  // Once fdopen succeeds the stream owns the descriptor, and fclose closes it; hence *fd = -1
  // afterwards.
  FILE* file = fdopen(*fd, "r");
  if (!file) {
    close(*fd);
    *fd = -1;
    return -1;
  }
  const int result = read(file, true);
  fclose(file);
  *fd = -1;
  return result;
}

int ParamTable::deleteFile() {
  std::lock_guard guard(saveMutex_);
  // Set before unlinking, so a save waiting on saveMutex_ writes nothing afterwards.
  deleted_ = true;
  const std::string path = platform::kvdPath(kParamsFile);
  const int removed = unlink(path.c_str()) == 0 ? 1 : 0;
  unlink((path + ".tmp").c_str());
  if (autoSync_ && autoSync_->isOn()) {
    // The card copy is kept as params.bup rather than deleted.
    rename(platform::kvdPath(kSdParamsFile).c_str(), platform::kvdPath(kSdBackupFile).c_str());
    sync();
  }
  // Reports only whether the main file was unlinked; the .tmp unlink and the rename results are
  // ignored.
  return removed;
}

// ---------------------------------------------------------------------------------------------
// Typed readers

int ParamTable::intOr(const char* name, int fallback, int index) const {
  const Param* param = find(name, -1, index);
  return param ? param->intValue() : fallback;
}

bool ParamTable::isOn(const char* name, int index) const {
  const Param* param = find(name, -1, index);
  return param && param->isOn();
}

std::string ParamTable::textOf(const char* name, int index) const {
  const Param* param = find(name, -1, index);
  return param ? param->text() : std::string();
}

// ---------------------------------------------------------------------------------------------
// Change subscriptions

int ParamTable::onChange(const char* pattern, ChangeFn fn) {
  std::string text(pattern);
  // "relay_eve_*" becomes pattern "relay_eve_" with prefix true.
  const bool prefix = !text.empty() && text.back() == '*';
  if (prefix) text.pop_back();
  std::lock_guard guard(subscriptionsMutex_);
  // Tokens start at 1 and only grow, so 0 never names a subscription.
  const int token = nextToken_++;
  subscriptions_.push_back({token, std::move(text), prefix, std::move(fn)});
  return token;
}

void ParamTable::unsubscribe(int token) {
  std::lock_guard guard(subscriptionsMutex_);
  std::erase_if(subscriptions_, [token](const Subscription& s) { return s.token == token; });
}

std::vector<ParamTable::ChangeFn> ParamTable::subscribersOf(const char* name) const {
  std::vector<ChangeFn> found;
  std::lock_guard guard(subscriptionsMutex_);
  for (const Subscription& s : subscriptions_) {
    const bool match = s.prefix ? startsWith(name, s.pattern.c_str()) : s.pattern == name;
    // Copying the function lets callbacks run after the lock is released, so they may subscribe or
    // unsubscribe without deadlock.
    if (match) found.push_back(s.fn);
  }
  return found;
}

// ---------------------------------------------------------------------------------------------
// Change collection

int ParamTable::resetModified() {
  int bits = 0;
  for (Param* p : params_) {
    // takeModified clears the flag, so every changed parameter is reset, saved or not.
    if (!p->takeModified()) continue;
    bits |= kActionChanged;
    const uint32_t flags = p->flags();
    // A change to a parameter that is not saved sets only 128 and calls no subscriber.
    if (flags & kFlagsNotSaved) continue;
    bits |= kActionSave;
    // Worked bits: ApplyAtOnce gives 128|1 = 129, Reinit gives 131, neither gives 128|1|4 = 133.
    if (flags & kFlagReinit) bits |= kActionReinit;
    else if (!(flags & kFlagApplyAtOnce)) bits |= kActionRestart;
    // Subscribers run inside the loop, while later parameters still carry their modified flags.
    for (const ChangeFn& fn : subscribersOf(p->name())) fn(*p);
  }
  return bits;
}

void initParamStore() {
  loadProductIdentity();
  paramTable().build();
}

ParamTable& paramTable() {
  // Never deleted, so no destructor runs at process exit.
  static ParamTable* table = new ParamTable;  // lives until the process ends
  return *table;
}

int applyAndSaveParams(ParamTable& table) {
  const int bits = table.resetModified();
  // A failed save is only reported; the bits are returned either way.
  if ((bits & kActionSave) && table.save(kParamsFile) != 0)
    fprintf(stderr, "applyAndSaveParams: could not save %s\n", kParamsFile);
  return bits;
}
