#include "daemon/sdcard.h"

#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "daemon/fatlabel.h"
#include "daemon/panel/display.h"
#include "daemon/panel/gpio.h"
#include "daemon/panel/panelsettings.h"
#include "mail/notify.h"
#include "params/param.h"
#include "params/product.h"
#include "params/table.h"
#include "platform/paths.h"
#include "platform/sdslot.h"
#include "platform/system.h"
#include "runtime/files.h"
#include "runtime/netaddress.h"
#include "runtime/text.h"
#include "runtime/tick.h"
#include "security/cert.h"

namespace {

constexpr int kSdStack = 65536;
constexpr int64_t kBannerInterval = 6000;  // ticks: one banner a minute at most
constexpr char kSlotParams[] = "/var/slot1/params.dat";
constexpr char kEtcParams[] = "/etc/params.dat";

// The KickOff count the banner shows; set by startSdCard.
std::atomic<int> bannerKickOff{-1};
// The tick of the last banner written; the first is due kBannerInterval after tick 0.
std::atomic<int64_t> lastBanner{0};

bool slotFeature() { return (swFeatures() & kFeatureSdSlot) != 0; }
bool autoSyncOn() { return paramTable().isOn("autoSync"); }

// Copies text into a fixed field, cut to fit and terminated.
template <size_t N>
void setField(char (&field)[N], const char* text) {
  snprintf(field, N, "%s", text ? text : "");
}

// Cuts a text read from the card at its first control character.
void cutAtControl(char* text) {
  for (char* c = text; *c; ++c)
    if (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7f) {
      *c = '\0';
      return;
    }
}

// The display codes of each state: E2 (unusable), E3 (read-only), E4 (no card, autoSync on).
void showStateCodes(int state) {
  constexpr int kAdd = kDisplayAdd | kDisplayBlink;
  DisplayState& display = gpioDevice().display();
  display.showCode('E', '2', state == 1 ? kAdd : kDisplayRemove);
  display.showCode('E', '3', state == 2 ? kAdd : kDisplayRemove);
  display.showCode('E', '4', state == 0 && autoSyncOn() ? kAdd : kDisplayRemove);
}

// The label of the selected ntp_tzone row; "" without one.
std::string timeZoneLabel() {
  const P3List* zone = paramTable().findList("ntp_tzone");
  if (!zone || zone->current() < 0 || zone->current() >= zone->rowCount()) return "";
  char label[64] = "";
  const int n = zone->rowText(0x10000 | zone->current(), label, sizeof label - 1);
  label[n > 0 && n < static_cast<int>(sizeof label) ? n : 0] = '\0';
  return label;
}

// Whether a device name can name a file: not empty, no '/', not "." or "..".
bool usableFileName(const char* name) {
  return *name && !strchr(name, '/') && strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

// The card's copy of a file below /flash: "/var/slot1" and the path without "/flash".
bool cardPathOf(const char* path, std::string* out) {
  if (!path || strncmp(path, "/flash/", 7) != 0 || strstr(path, "/../") || strlen(path) > 255)
    return false;
  *out = std::string(platform::kCardMountPoint) + (path + 6);
  return true;
}

// Imports the card's configuration: its parameter file and its certificate files. Imported
// parameters are saved at once, to /etc and (while the card is writable) to the card, under the
// save lock, so that no copy of an older /etc/params.dat can replace them. Whether they were
// taken and saved.
bool importFromCard() {
  const bool imported = paramTable().load(kSlotParams) != 0;
  restoreCertFiles(platform::kCardMountPoint);
  if (!imported) return false;
  if (paramTable().save(kEtcParams) == 0) return true;
  fprintf(stderr, "SND: imported parameters not saved\n");
  return false;
}

// Copies /etc/params.dat to the card whole. The parameter writer replaces the file by a rename
// and mirrors it itself; a save that ran while this copy was made (a new file behind the name)
// would be overwritten by the older copy, so the copy is made again.
bool copyParamsToCard() {
  const std::string source = platform::kvdPath(kEtcParams);
  const std::string target = platform::kvdPath(kSlotParams);
  for (int attempt = 0; attempt < 3; ++attempt) {
    struct stat before, after;
    if (stat(source.c_str(), &before) != 0) return false;
    if (!copyFileReplacing(source.c_str(), target.c_str())) return false;
    if (stat(source.c_str(), &after) == 0 && after.st_ino == before.st_ino &&
        after.st_mtim.tv_sec == before.st_mtim.tv_sec &&
        after.st_mtim.tv_nsec == before.st_mtim.tv_nsec)
      return true;
  }
  return false;
}

}  // namespace

SdSlot& sdSlot() {
  static SdSlot slot;
  return slot;
}

int SdSlot::reportState(int state) {
  std::lock_guard guard(lock_);
  const int previous = state_.load();
  if (state == 1 && previous == 1) return state;
  static constexpr uint32_t kEvents[] = {0, kEventSdUnusable, kEventSdWriteProtected,
                                         kEventSdInserted};
  static constexpr uint32_t kRelayCodes[] = {0x200, 0x400, 0x400, 0x100};
  const int row = std::clamp(state, 0, 3);
  const uint32_t event =
      row != 0 ? kEvents[row] : previous != 0 ? kEventSdRemoved : kEventSdMissing;
  reportEvent(event, 0, card_.driver, card_.model, label_);
  if (paramTable().isOn("disp_sdc")) showStateCodes(row);
  relayOnEvent(kRelayCodes[row]);
  state_.store(state);
  return state;
}

bool SdSlot::unmount() {
  reportState(0);
  std::lock_guard guard(lock_);
  if (mounted_) {
    if (platform::unmountCard() != 0) return false;
  }
  card_ = SdCardIdentity{};
  mounted_ = false;
  stale_.store(false);
  label_[0] = '\0';
  return true;
}

bool SdSlot::sameCard(const char* identity) const {
  std::lock_guard guard(lock_);
  return card_.kind != 0 && identity &&
         strncmp(card_.identity, identity, sizeof card_.identity - 1) == 0;
}

bool SdSlot::attach(const SdCardIdentity& card) {
  {
    std::lock_guard guard(lock_);
    // Card readers would need a slot of their own; only the on-board card is attached.
    if (card_.kind != 0 || card.kind != 2) return false;
    card_ = card;
    card_.identity[sizeof card_.identity - 1] = '\0';
  }
  // A card without a partition table mounts as the whole device: only the outcome is reported,
  // not a partition that is not there as an unusable card.
  const SdCardIdentity taken = this->card();
  int state = mountDevice(taken.suffix);
  if (state == 1) state = mountDevice("");
  reportState(state);
  return state != 1;
}

bool SdSlot::mount(const char* suffix) {
  const int state = mountDevice(suffix);
  reportState(state);
  return state != 1;
}

int SdSlot::mountDevice(const char* suffix) {
  const SdCardIdentity card = this->card();
  char device[16];
  const int length = snprintf(device, sizeof device, "/dev/%s%s", card.name, suffix);
  if (length < 0 || length >= static_cast<int>(sizeof device)) return 1;
  if (platform::unmountCard() == 0) stale_.store(true);
  int state = 1;
  if (platform::mountCard(device, false) == 0)
    state = 3;
  else if (platform::mountCard(device, true) == 0)
    state = 2;
  const bool mounted = state != 1;
  {
    std::lock_guard guard(lock_);
    mounted_ = mounted;
  }
  if (mounted) {
    char label[160];
    snprintf(label, sizeof label, "%s_SD", productInfo().default_name);
    setVolumeLabel(label);
  }
  return state;
}

bool SdSlot::setVolumeLabel(const char* label) {
  const SdCardIdentity card = this->card();
  int lines = 0;
  if (FILE* partitions = fopen(platform::systemPath("/proc/partitions").c_str(), "re")) {
    char line[256];
    int kind;
    while (lines < 3 && (kind = readBoundedLine(partitions, line, sizeof line)) != 0)
      if (kind == 1 && *card.name && strstr(line, card.name)) ++lines;
    fclose(partitions);
  }
  char device[48];
  snprintf(device, sizeof device, lines == 1 ? "/dev/%s" : "/dev/%s%s", card.name, card.suffix);
  // The writer pads the label in place to 11 characters.
  char text[160];
  snprintf(text, sizeof text, "%s", label ? label : "");
  const bool written = lines > 0 && fatSetVolumeLabel(device, text);
  {
    std::lock_guard guard(lock_);
    label_[0] = '\0';
    if (!written) return false;
    size_t length = std::min<size_t>(strlen(text), sizeof label_ - 1);
    while (length > 0 && text[length - 1] == ' ') --length;
    memcpy(label_, text, length);
    label_[length] = '\0';
  }
  sync();
  return true;
}

bool SdSlot::mounted() const {
  std::lock_guard guard(lock_);
  return mounted_;
}

SdCardIdentity SdSlot::card() const {
  std::lock_guard guard(lock_);
  return card_;
}

std::string SdSlot::label() const {
  std::lock_guard guard(lock_);
  return label_;
}

void SdSlot::clear() {
  std::lock_guard guard(lock_);
  card_ = SdCardIdentity{};
  mounted_ = false;
  label_[0] = '\0';
  stale_.store(false);
  state_.store(0);
}

bool readCardIdentity(SdCardIdentity& record) {
  char text[33];
  int count = platform::readCardAttribute("cid", text, 32);
  if (count <= 0) return false;
  text[count] = '\0';
  cutAtControl(text);
  setField(record.identity, text);
  count = platform::readCardAttribute("name", text, 28);
  if (count <= 0) {
    record.model[0] = '\0';
    return false;
  }
  text[count - 1] = '\0';  // the newline
  cutAtControl(text);
  snprintf(record.model, sizeof record.model, "SD %.28s", text);
  record.kind = 2;
  setField(record.name, "mmcblk0");
  setField(record.suffix, "p1");
  setField(record.driver, "mvsdio");
  return true;
}

bool readScsiIdentity(SdCardIdentity* records, int count) {
  if (!records || count < 1) return false;
  records[0] = SdCardIdentity{};
  return readCardIdentity(records[0]);
}

bool mirrorFileToSdCard(const char* path) {
  if (!slotFeature() || !autoSyncOn() || sdSlot().state() != 3) return false;
  std::string target;
  if (!cardPathOf(path, &target)) return false;
  if (!copyFileReplacing(platform::kvdPath(path).c_str(), platform::kvdPath(target).c_str()))
    return false;
  writeBannerLog(platform::kCardMountPoint);
  return true;
}

bool removeSdCardCopy(const char* path) {
  if (!slotFeature() || !autoSyncOn() || sdSlot().state() != 3) return false;
  std::string target;
  if (!cardPathOf(path, &target)) return false;
  return unlink(platform::kvdPath(target).c_str()) == 0;
}

bool mirrorCertsToSdCard() {
  if (!slotFeature() || !autoSyncOn()) return true;
  struct stat status;
  for (int index = kCertImportedKey; index <= kCertRoot; ++index) {
    if (index == kCertSelf) continue;
    const char* path = certFilePath(index);
    if (stat(platform::kvdPath(path).c_str(), &status) != 0) continue;
    if (!mirrorFileToSdCard(path)) return false;
  }
  glob_t found = {};
  const std::string pattern = platform::kvdPath("/flash") + "/????????.0";
  bool copied = true;
  if (glob(pattern.c_str(), GLOB_ERR, globErr, &found) == 0) {
    for (size_t i = 0; copied && i < found.gl_pathc; ++i) {
      const char* slash = strrchr(found.gl_pathv[i], '/');
      const std::string path = std::string("/flash/") + (slash ? slash + 1 : found.gl_pathv[i]);
      copied = mirrorFileToSdCard(path.c_str());
    }
  }
  globfree(&found);
  if (!copied) return false;
  sync();
  return true;
}

bool writeBannerLog(const char* directory) {
  return writeBannerLogAt(directory, tickCount() + platform::cardClockAdvance());
}

bool writeBannerLogAt(const char* directory, int64_t now) {
  int64_t last = lastBanner.load();
  if (now - last < kBannerInterval) return true;
  // One writer per minute, whichever thread changed a file first.
  if (!lastBanner.compare_exchange_strong(last, now)) return true;
  const ProductInfo& product = productInfo();
  if (!directory || !usableFileName(product.default_name)) return false;
  const std::string path =
      platform::kvdPath(directory) + "/" + product.default_name + ".log";
  FILE* file = fopen(path.c_str(), "we");
  if (!file) return false;

  bool ok = true;
  const auto put = [&](int written) { ok = ok && written >= 0; };
  static const char kFrame[] =
      "###################################################################\r\n";
  static const char kBlank[] =
      "##                                                               ##\r\n";
  put(fputs(kFrame, file));
  put(fputs(kBlank, file));
  put(fprintf(file, "##   Device: %-50s  ##\r\n", product.product_name));
  put(fprintf(file, "##   Name  : %-50s  ##\r\n", product.default_name));
  const std::string host = paramTable().textOf("sys_name");
  if (!host.empty()) put(fprintf(file, "##   Host  : %-50s  ##\r\n", host.c_str()));
  put(fprintf(file, "##   Serial: %03d%04d%02d%05u                                      ##\r\n",
              static_cast<int>(product.hw_project), static_cast<int>(product.year),
              static_cast<int>(product.month), product.serial_no));
  put(fprintf(file, "##   IPv4  : %-50s  ##\r\n", paramTable().textOf("ip_addr").c_str()));
  put(fprintf(file, "##   MAC   : %-50s  ##\r\n", macText(product.hw_address)));
  char uptime[32];
  formatUptime(now, uptime, sizeof uptime);
  put(fprintf(file, "##   Starts: %-3d total:%-3d alive since %-26s##\r\n", bannerKickOff.load(),
              paramTable().intOr("life", 0), uptime));
  const SoftwareInfo& software = softwareInfo();
  put(fprintf(file, "##   Vers. : HW:%2d.%-2d FW:%-3d SW: %2d.%2d.%-4d                      ##\r\n",
              static_cast<int>(product.hw_major), static_cast<int>(product.hw_minor),
              static_cast<int>(firmwareInfo().firmware_version), static_cast<int>(software.version),
              static_cast<int>(software.release), static_cast<int>(software.subrelease)));
  put(fputs("##   Time  : ", file));
  const std::time_t seconds = std::time(nullptr);
  std::tm local{};
  if (seconds != static_cast<std::time_t>(-1) && localtime_r(&seconds, &local))
    put(fprintf(file, "%02d.%02d.%04d %02d:%02d:%02d  %-30s ##\r\n", local.tm_mday,
                local.tm_mon + 1, local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec,
                timeZoneLabel().c_str()));
  else
    put(fputs(" not available \r\n", file));
  put(fputs(kBlank, file));
  put(fputs(kFrame, file));
  put(fclose(file) == 0 ? 0 : -1);
  return ok;
}

void resetBannerLog() { lastBanner.store(0); }

SdCardTask::SdCardTask(bool firstPass) : Task("SND"), firstPass_(firstPass) {}

SdCardTask::~SdCardTask() { sdSlot().unmount(); }

void SdCardTask::run() {
  const std::string mountPoint = platform::kvdPath(platform::kCardMountPoint);
  // The process keeps its umask of 077: the mode is set after the directory is made.
  if (mkdir(mountPoint.c_str(), 0755) == 0) chmod(mountPoint.c_str(), 0755);
  for (;;) {
    while (!autoSyncOn()) wait(100, -1);
    pass();
    wait(50, -1);
  }
}

void SdCardTask::pass() {
  SdSlot& slot = sdSlot();
  SdCardIdentity found;
  readScsiIdentity(&found, 1);
  int kind = found.kind;
  if (slot.card().kind != 0) {
    if (kind != 0 && slot.sameCard(found.identity))
      kind = 0;  // the same card: nothing to do
    else
      slot.unmount();  // gone, or another card came in
  }
  if (kind == 2 && slot.attach(found)) {
    bool saved = false;
    if (firstPass_ && slot.state() > 1) saved = importFromCard() && slot.state() == 3;
    if (slot.state() == 3) {
      if (!saved && !copyParamsToCard())
        fprintf(stderr, "SND: %s not copied to the card\n", kEtcParams);
      mirrorCertsToSdCard();
    }
  }
  firstPass_ = false;
}

bool startSdCard(int kickOff) {
  bannerKickOff.store(kickOff);
  ParamTable::SaveMirror mirror;
  mirror.writable = [] { return sdSlot().state() == 3; };
  mirror.written = [] { writeBannerLog(platform::kCardMountPoint); };
  paramTable().setSaveMirror(mirror);
  setSdCardStateSource(sdSlotState);
  SdCardCopies copies;
  copies.mirror = mirrorFileToSdCard;
  copies.remove = removeSdCardCopy;
  setSdCardCopies(copies);
  if (!slotFeature() || !autoSyncOn()) return false;
  auto* task = new SdCardTask(kickOff == 0);
  if (task->start(kSdStack) < 0) {
    delete task;
    return false;
  }
  // Let the first pass import the card before main's first save.
  if (kickOff == 0) sleep(1);
  return true;
}

int sdSlotState() { return sdSlot().state(); }

bool sdSlotStale() { return sdSlot().stale(); }

int sdSlotLabel(char* buffer, int size) {
  if (!buffer || size <= 0) return 0;
  const int length = snprintf(buffer, static_cast<size_t>(size), "%s", sdSlot().label().c_str());
  return std::min(length, size - 1);
}

int takeSdSlotState() { return sdSlot().takeState(); }

void reportSdSlotState(int state) { sdSlot().reportState(state); }
