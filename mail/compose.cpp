/*
 * Builds the text of the daemon's outgoing mails and the reports that the mail commands reuse. For
 * a notification, composeEventMail takes the subject keyword from the present event bits (kGroups)
 * and picks mailto_1 and mailto_2 as recipients when the switch of a present group is on. It
 * builds the subject, reserves the body and copies the pending ring slots of the present sections.
 * It then writes one banner followed by each section. sendEventMail hands the result to the Notify
 * mail client and counts the outcome per recipient slot. The status report and the full status
 * listing are built from the banner, the USB port records, /proc/meminfo, the task table and the
 * parameter table.
 */
#include "mail/compose.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <vector>

#include <strings.h>

#include "mail/notify.h"
#include "params/models.h"
#include "params/param.h"
#include "params/product.h"
#include "params/table.h"
#include "runtime/netaddress.h"
#include "runtime/random.h"
#include "runtime/syslog.h"
#include "runtime/task.h"
#include "runtime/tick.h"
#include "usbsrv/usbtable.h"

namespace {

// All four USB bits. They act as one ring section, and any of them makes the body reserve a whole
// report size.
constexpr uint32_t kUsbEventBits = kEventUsbClaimed | kEventUsbReleased | kEventUsbPlugged |
                                   kEventUsbRemoved;
constexpr uint32_t kSdEventBits = kEventSdInserted | kEventSdRemoved | kEventSdMissing |
                                  kEventSdUnusable | kEventSdWriteProtected;
// The event sections that read the ring; the first one is a report, the others are short.
constexpr uint32_t kSections[] = {kUsbEventBits, kEventPowerSupply, kEventLink, kSdEventBits};
// The room added for each short section, and the body size when no section bit is present.
constexpr int kSectionSize = 4096;

// One group of event bits: its subject keyword (the other one when its bit is present) and the
// switches of its recipients.
struct MailGroup {
  uint32_t bits;
  const char* keyword;
  // When this bit is present together with the group's bits, otherKeyword replaces keyword; 0
  // never matches. For example, kEventSdInserted|kEventSdRemoved gives "SDCard is plugged out".
  uint32_t otherBit;
  const char* otherKeyword;
  const char* switchPrefix;  // "noti_dev_": the recipient's number follows
};

// In the order the keywords replace each other.
constexpr MailGroup kGroups[] = {
    {kEventUsbPlugged | kEventUsbRemoved, "USB devices changed", 0, nullptr, "noti_dev_"},
    {kEventUsbClaimed | kEventUsbReleased, "USB devices status changed", 0, nullptr, "noti_act_"},
    {kEventPowerSupply, "Power supply", 0, nullptr, "noti_pwr_"},
    {kEventLink, "Network link", 0, nullptr, "noti_lnk_"},
    {kEventSdInserted | kEventSdRemoved, "SDCard is plugged in", kEventSdRemoved,
     "SDCard is plugged out", "noti_sdinout_"},
    {kEventSdMissing | kEventSdUnusable | kEventSdWriteProtected, "SDCard is unusable",
     kEventSdMissing, "SDCard is missing", "noti_sdunusable_"},
    {kEventStatusMail, "status information", 0, nullptr, "noti_stat_"},
    {kEventStart, "Restart", 0, nullptr, "noti_pup_"},
};

// With an index, the name is a prefix and the index its number: param("mailto_", 1) reads the same
// parameter that tanMayGoTo reads as "mailto_1".
std::string param(const char* name, int index = kExactName) {
  return paramTable().textOf(name, index);
}

// The server name text: the product base name and " Server".
std::string serverName() {
  const char* product = productInfo().product_name;
  char text[160];
  // For a product name "XY-20", the base length is 2, so the text is "XY Server". snprintf
  // truncates anything past 159 characters.
  snprintf(text, sizeof text, "%.*s Server", productBaseNameLength(product), product);
  return text;
}

// The label of the selected ntp_tzone row; "" when no row is selected.
std::string timeZoneLabel() {
  const P3List* zone = paramTable().findList("ntp_tzone");
  if (!zone) return "";
  const int32_t row = zone->current();
  // An unset or out-of-range current row gives "", so the caller prints an empty zone label.
  if (row < 0 || row >= zone->rowCount()) return "";
  char label[128] = "";
  const int n = zone->rowText(0x10000 | row, label, sizeof label - 1);
  // A failed or overlong rowText result (n <= 0 or n >= 128) terminates at 0, leaving "".
  label[n > 0 && n < static_cast<int>(sizeof label) ? n : 0] = '\0';
  return label;
}

void appendf(char* text, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
void appendf(char* text, size_t size, const char* format, ...) {
  const size_t used = strlen(text);
  // A full buffer (for example, size 128 with 127 used) is left as it is. Otherwise vsnprintf
  // truncates the addition and keeps the text terminated.
  if (used + 1 >= size) return;
  va_list args;
  va_start(args, format);
  vsnprintf(text + used, size - used, format, args);
  va_end(args);
}

// Produces text such as: <keyword> <product>: "<sys_name or server name>" (<ip_addr>) at
// dd.mm.yyyy hh:mm:ss <zone>. The time part is left out when the local time cannot be read, and
// the subject is cut at size.
void buildSubject(const char* keyword, char* subject, size_t size) {
  subject[0] = '\0';
  appendf(subject, size, "%s %s: ", keyword, productInfo().product_name);
  const std::string name = param("sys_name");
  appendf(subject, size, "\"%s\"", name.empty() ? serverName().c_str() : name.c_str());
  appendf(subject, size, " (%s)", param("ip_addr").c_str());
  std::tm local{};
  if (readLocalTime(local))
    appendf(subject, size, " at %02d.%02d.%04d %02d:%02d:%02d %-24s", local.tm_mday,
            local.tm_mon + 1, local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec,
            timeZoneLabel().c_str());
}

// " \"tag\"" of the port when dyr_tag_<port> is set, else "".
std::string portTag(int port) {
  // Ports 0 and below have no dyr_tag_ parameter to read.
  const std::string tag = port > 0 ? param("dyr_tag_", port) : std::string();
  return tag.empty() ? tag : " \"" + tag + "\"";
}

void appendUsbHeading(ByteBuffer& buffer) {
  buffer.appendf("\r\n=== USB Devices ===================================================\r\n");
}

void appendPortHeading(ByteBuffer& buffer, int port) {
  buffer.appendf("\r\n Port %2d%s:\r\n ---------\r\n", port, portTag(port).c_str());
}

// The pending slots of the section mask, copied; their pending-mail bits are cleared.
std::vector<NotifyEvent> takePendingSlots(uint32_t sectionMask) {
  std::vector<NotifyEvent> taken;
  taken.reserve(kRingSlots);
  // The vector is reserved before locking so that push_back never allocates under the ring lock.
  // When the lock fails, nothing is taken and every pending bit stays set.
  if (!lockNotifyRing()) return taken;
  uint32_t& pending = notifyPendingMail();
  for (int slot = 0; slot < kRingSlots; ++slot) {
    const NotifyEvent& event = notifyRingSlot(slot);
    // Bit i of the pending mask belongs to slot i, so kRingSlots must stay within 32. Pending
    // slots of other sections keep their bit for a later mail.
    if (!(pending & (1u << slot)) || !(event.bit & sectionMask)) continue;
    taken.push_back(event);
    pending &= ~(1u << slot);
  }
  unlockNotifyRing();
  return taken;
}

void appendUsbEvents(ByteBuffer& buffer, const std::vector<NotifyEvent>& events) {
  appendUsbHeading(buffer);
  for (const NotifyEvent& e : events) {
    if (!(e.bit & kUsbEventBits)) continue;
    // The event's argument is its port number, which selects the heading and the dyr_tag_ of that
    // port.
    appendPortHeading(buffer, e.argument);
    buffer.appendf(" Manufacturer : %s\r\n", e.text1);
    buffer.appendf(" Product      : %s\r\n", e.text2);
    buffer.appendf(" Serial       : %s\r\n", e.text3);
    // Claimed and released events name the client from text4. A plugged event reads "attached",
    // and the remaining USB bit (removed) reads "detached".
    if (e.bit & (kEventUsbClaimed | kEventUsbReleased))
      buffer.appendf(" Device status: recently %s %s\r\n",
                     e.bit & kEventUsbClaimed ? "connected by" : "disconnected from", e.text4);
    else if (e.bit & kEventUsbPlugged)
      buffer.appendf(" Device status: recently attached\r\n");
    else
      buffer.appendf(" Device status: recently detached\r\n");
  }
}

void appendPowerEvents(ByteBuffer& buffer, const std::vector<NotifyEvent>& events) {
  buffer.appendf("\r\n=== Power supplies ===================================================\r\n");
  for (const NotifyEvent& e : events) {
    if (e.bit != kEventPowerSupply) continue;
    // Bit 2 of the argument is the left supply and bit 1 the right: an argument of 2 prints left
    // on, right off.
    buffer.appendf("\r\n Left  power supply is switched %s", e.argument & 2 ? "on" : "off");
    buffer.appendf("\r\n Right power supply is switched %s\r\n ", e.argument & 1 ? "on" : "off");
  }
}

const char* linkText(int32_t argument, int32_t bit) {
  return argument & bit ? "link established" : "no link";
}

void appendLinkEvents(ByteBuffer& buffer, const std::vector<NotifyEvent>& events) {
  buffer.appendf("\r\n=== Network links ===================================================\r\n");
  // Two-PHY models report both connectors, with 0x10 for the left and 0x1 for the right. Other
  // models report 0x10 alone.
  const bool twoConnectors = modelHasTrait(productInfo().product_id, kTraitTwoPhy);
  for (const NotifyEvent& e : events) {
    if (e.bit != kEventLink) continue;
    if (twoConnectors) {
      buffer.appendf("\r\n Left  RJ-45 network connector: %s", linkText(e.argument, 0x10));
      buffer.appendf("\r\n Right RJ-45 network connector: %s\r\n ", linkText(e.argument, 0x1));
    } else {
      buffer.appendf("\r\n RJ-45 network connector: %s\r\n ", linkText(e.argument, 0x10));
    }
  }
}

void appendSdEvents(ByteBuffer& buffer, const std::vector<NotifyEvent>& events) {
  const char* product = productInfo().product_name;
  for (const NotifyEvent& e : events) {
    if (!(e.bit & kSdEventBits)) continue;
    // The first matching bit picks the message, in the order inserted, write protected, removed,
    // unusable. A missing-card event matches none of them and gets only the device rows below.
    if (e.bit & kEventSdInserted)
      buffer.appendf("\r\n\tAn SD card has been connected to the %.*s server.\r\n\tThe SD card "
                     "will be used to back up parameters.\r\n",
                     productBaseNameLength(product), product);
    else if (e.bit & kEventSdWriteProtected)
      buffer.appendf("\r\n\tThe SD card cannot be used because it is write protected.\r\n\t"
                     "Declare the SD card read/write by moving the write-protection notch.\r\n");
    else if (e.bit & kEventSdRemoved)
      buffer.appendf("\r\n\tAn SD card has been removed.");
    else if (e.bit & kEventSdUnusable)
      buffer.appendf("\r\n\tThe SD card cannot be used because it has the wrong file format "
                     "and/or is write protected.\r\n\tFormat to FAT32 and/or declare the SD card "
                     "read/write by moving the write-protection notch.\r\n");
    buffer.appendf("\r\n ---------\r\n");
    buffer.appendf(" Manufacturer : %s\r\n", e.text1);
    buffer.appendf(" Product      : %s\r\n", e.text2);
    buffer.appendf(" Device label : %s\r\n", e.text3);
  }
}

// The body size the sections of the bits need together.
int eventBodySize(uint32_t bits) {
  // Example with four ports: USB plugged plus power gives 16384 + 4096 = 20480. USB sections and
  // status or restart mails each reserve a full report, because both write port lists.
  int size = 0;
  if (bits & kUsbEventBits) size += reportSize();
  if (bits & (kEventStatusMail | kEventStart)) size += reportSize();
  for (uint32_t section : kSections)
    if (section != kUsbEventBits && (bits & section)) size += kSectionSize;
  return size > 0 ? size : kSectionSize;
}

// The recipient of slot (0 or 1) when its address is set and a switch of a present group is on.
bool recipientQualifies(int slot, uint32_t bits, std::string* address) {
  *address = param("mailto_", slot + 1);
  if (address->empty()) return false;
  for (const MailGroup& group : kGroups)
    if ((bits & group.bits) && paramTable().isOn(group.switchPrefix, slot + 1)) return true;
  return false;
}

}  // namespace

bool readLocalTime(std::tm& out) {
  const std::time_t now = std::time(nullptr);
  // time() returning -1 or localtime_r failing both give false, and out is then not to be used.
  return now != static_cast<std::time_t>(-1) && localtime_r(&now, &out) != nullptr;
}

int productBaseNameLength(const char* productName) {
  // The scan is bounded by the product_name field, so an unterminated name still stops. "AB-12"
  // loses '2', '1' and '-', giving 2, and an all-digit name gives 0.
  int length = static_cast<int>(strnlen(productName, sizeof ProductInfo::product_name));
  while (length > 0 && (isdigit(static_cast<unsigned char>(productName[length - 1])) ||
                        productName[length - 1] == '-'))
    --length;
  return length;
}

int reportSize() {
  const int ports = static_cast<int>(productInfo().usb_ports_phy);
  // Six ports or fewer get 16384 bytes. Seven ports get 2048*7 + 4096 = 18432.
  return ports > 6 ? 2048 * ports + 4096 : 16384;
}

bool reserveReport(ByteBuffer& buffer) { return buffer.reserve(reportSize()) != 0; }

bool tanMayGoTo(const char* const* recipients) {
  // A null or empty list never qualifies, so the TAN is shown only for a named recipient.
  if (!recipients || !recipients[0]) return false;
  const std::string configured[2] = {param("mailto_1"), param("mailto_2")};
  for (const char* const* to = recipients; *to; ++to) {
    const bool known = std::any_of(std::begin(configured), std::end(configured),
                                   [&](const std::string& address) {
                                     // Unset configured addresses never match, so with mailto_1
                                     // and mailto_2 both empty every list is refused.
                                     return !address.empty() &&
                                            strcasecmp(address.c_str(), *to) == 0;
                                   });
    if (!known) return false;
  }
  return true;
}

void appendBanner(ByteBuffer& buffer, const char* title, bool showTan) {
  std::tm local{};
  // Without a local time, nothing at all is written. Callers still send whatever else they append.
  if (!readLocalTime(local)) return;
  const ProductInfo& product = productInfo();
  buffer.appendf("#######################   %-17s########################\r\n",
                 serverName().c_str());
  buffer.appendf("##                                                               ##\r\n");
  buffer.appendf("##   Device        : %-42s  ##\r\n", product.product_name);
  buffer.appendf("##   Default name  : %-42s  ##\r\n", product.default_name);
  static constexpr struct {
    const char* name;
    const char* label;
  } kOptional[] = {{"sys_name", "Host name     "},
                   {"sys_descr", "Description   "},
                   {"sys_contact", "Contact person"}};
  for (const auto& row : kOptional) {
    const std::string value = param(row.name);
    // Host name, description and contact rows appear only when their parameters are set. Values
    // longer than 42 characters widen their frame line.
    if (!value.empty()) buffer.appendf("##   %s: %-42s  ##\r\n", row.label, value.c_str());
  }
  // The four fields are concatenated with zero padding: 12, 34, 5 and 67 give "012003405" followed
  // by "00067".
  buffer.appendf("##   Serial number : %03d%04d%02d%05u                              ##\r\n",
                 static_cast<int>(product.hw_project), static_cast<int>(product.year),
                 static_cast<int>(product.month), product.serial_no);
  buffer.appendf("##   MAC address   : %-42s  ##\r\n", macText(product.hw_address));
  buffer.appendf("##   IPv4 address  : %-42s  ##\r\n", param("ip_addr").c_str());
  buffer.appendf("##   Date/Time     : ");
  buffer.appendf("%04d-%02d-%02d %02d:%02d:%02d  %-22s ##\r\n", local.tm_year + 1900,
                 local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                 timeZoneLabel().c_str());
  buffer.appendf("##                                                               ##\r\n");
  buffer.appendf("##   %-58s  ##\r\n", title);
  buffer.appendf("##                                                               ##\r\n");
  buffer.appendf("###################################################################\r\n");
  const SoftwareInfo& software = softwareInfo();
  buffer.appendf("\r\n\tSoftware version : %d.%d.%d %s\r\n", static_cast<int>(software.version),
                 static_cast<int>(software.release), static_cast<int>(software.subrelease), "");
  buffer.appendf("\tFirmware version : %d.%d\r\n", static_cast<int>(product.product_id),
                 static_cast<int>(firmwareInfo().firmware_version));
  // Treats the tick count as hundredths of a second: 90061 seconds print as P1DT01:01:01.
  const int64_t seconds = tickCount() / 100;
  buffer.appendf("\r\n\tUptime           : P%dDT%02d:%02d:%02d (PnDaysTimeHH:MM:SS)\r\n",
                 static_cast<int>(seconds / 86400), static_cast<int>(seconds / 3600 % 24),
                 static_cast<int>(seconds / 60 % 60), static_cast<int>(seconds % 60));
  buffer.appendf("\tRestarts         : %d\r\n", paramTable().intOr("life", 0));
  buffer.appendf("\tWarm starts      : %d\r\n", sysLogRunInfo().kickOff);
  // Without showTan, the line carries "-" and the current TAN is not read.
  buffer.appendf("\r\n\tTAN              = %s\r\n\r\n", showTan ? currentTan().c_str() : "-");
}

void appendUsbStatus(ByteBuffer& buffer) {
  appendUsbHeading(buffer);
  const int records = portRecordCount();
  for (int index = 0; index < records; ++index) {
    UsbPortSnapshot rec;
    // Records that cannot be copied, or that hold no present or attached device, are skipped.
    if (!copyPortRec(index, &rec)) continue;
    // Attached devices are listed too: they are the ones "Occupied by" a client.
    if (rec.state != kPortPresent && rec.state != kPortAttached) continue;
    // Records and ports are numbered independently, so the usb_* texts and the dyr_* settings of
    // one device use different numbers.
    const int n = index + 1;  // the usb_* parameters are numbered by record
    const int port = rec.dev.port;  // the dyr_* settings by port
    appendPortHeading(buffer, port);
    static constexpr struct {
      const char* label;
      const char* family;
    } kTexts[] = {{" Manufacturer :", "usb_manu_"},
                  {" Product      :", "usb_prod_"},
                  {" Serial       :", "usb_sern_"}};
    for (const auto& row : kTexts) {
      const Param* text = paramTable().find(row.family, -1, n);
      buffer.appendf("%s", row.label);
      // A record without its text parameter prints "-", which keeps the three rows aligned.
      if (text)
        buffer.appendf(" %s\r\n", text->text().c_str());
      else
        buffer.appendf(" -\r\n");
    }
    buffer.appendf(" Device status: ");
    if (const Param* owner = paramTable().find("usb_owner_", -1, n)) {
      char attached[8] = "";
      // The owner is prefixed with "Occupied by" only when getUsbPortInfo returns a positive
      // length.
      const bool occupied = getUsbPortInfo(index, 5, attached, sizeof attached) > 0;
      buffer.appendf(occupied ? "Occupied by %s" : "%s", owner->text().c_str());
    }
    buffer.appendf("\r\n");
    const std::string access = "dyr_accctrl_" + std::to_string(port);
    // Port 0 has no access-control list, so its key is "" and no status line follows except the
    // ones below, which are also skipped for port 0.
    const P3List* control = port > 0 ? paramTable().findList(access.c_str()) : nullptr;
    const std::string key = control ? control->currentKey() : "";
    const char* lines[3];
    int count = 0;
    // The key "keyids" produces both the key-control and the allocation lines. Together with
    // encryption there are at most three lines, the first labelled " Port status  :" and the rest
    // aligned under it.
    if (key == "key" || key == "keyids") lines[count++] = " port key control set\r\n";
    if (key == "ids" || key == "keyids") lines[count++] = " device allocation set\r\n";
    if (port > 0 && paramTable().isOn("dyr_sec_", port)) lines[count++] = " data encryption set\r\n";
    for (int i = 0; i < count; ++i)
      buffer.appendf("%s%s", i == 0 ? " Port status  :" : "              :", lines[i]);
  }
}

void buildStatusReport(ByteBuffer& buffer, const char* title, bool showTan) {
  // When the reservation fails, the buffer stays empty and sendReply sends nothing.
  if (!reserveReport(buffer)) return;
  appendBanner(buffer, title, showTan);
  appendUsbStatus(buffer);
}

void appendTaskList(ByteBuffer& buffer) {
  if (!lockTaskTable()) return;  // it has reported the failure
  buffer.appendf(" No:   Id|Name                 |  used/free  | alive dd::hh:mm:ss\r\n");
  buffer.appendf(" --------+---------------------+-------------+-----------\r\n");
  const int64_t now = tickCount();
  // The listing stops once the buffer length reaches capacity - 1, so a long table is cut rather
  // than overflowing.
  for (int slot = 0; slot < kTaskSlots && buffer.length < buffer.capacity - 1; ++slot) {
    const Task* task = task_detail::slotAt(slot);
    if (!task) continue;
    // The task's age in seconds, from its start tick at 100 ticks per second.
    const int64_t alive = (now - task->startTick()) / 100;
    buffer.appendf(" %2d:%5d|%-20s | %5d/ -  | %3d::%02d:%02d:%02d\r\n", slot, task->id(),
                   task->name(), static_cast<int>(task->stackSize()),
                   static_cast<int>(alive / 86400), static_cast<int>(alive / 3600 % 24),
                   static_cast<int>(alive / 60 % 60), static_cast<int>(alive % 60));
  }
  unlockTaskTable();
}

void buildFullStatus(ByteBuffer& buffer, bool parametersOnly, bool showTan) {
  if (!reserveReport(buffer)) return;
  appendBanner(buffer, parametersOnly ? "Parmeter list" : "FullStatus", showTan);
  if (!parametersOnly) {
    buffer.appendf("\r\n=== Memory info ===================================================\r\n\r\n");
    if (FILE* meminfo = fopen("/proc/meminfo", "r")) {
      char piece[128];
      // fgets reads at most 127 bytes at a time, so a longer meminfo line continues on the next
      // row. strcspn drops the newline so that each row ends in CR LF.
      while (fgets(piece, sizeof piece, meminfo)) {
        const size_t length = strcspn(piece, "\n");
        buffer.appendf("\t%.*s\r\n", static_cast<int>(length), piece);
      }
      fclose(meminfo);
    }
    buffer.appendf("\r\n=== Thread info ===================================================\r\n\r\n");
    appendTaskList(buffer);
  }
  buffer.appendf("\r\n=== Params info ===================================================\r\n\r\n");
  // Read-only, non-SNMP, volatile and absent parameters are left out of both passes.
  constexpr uint32_t kHidden = kFlagReadOnly | kFlagNoSnmp | kFlagVolatile | kFlagAbsent;
  int count = 0;
  Param* const* params = paramTable().entries(&count);
  int width = 0;
  // The first pass finds the longest visible name, so that the "=" signs line up. Names "ip_addr"
  // and "sys_name" give a width of 8.
  for (int i = 0; i < count; ++i)
    if (!params[i]->hasAnyFlag(kHidden))
      width = std::max(width, static_cast<int>(strlen(params[i]->name())));
  for (int i = 0; i < count; ++i) {
    if (params[i]->hasAnyFlag(kHidden)) continue;
    buffer.appendf("\t%-*s = %s %s\r\n", width, params[i]->name(), params[i]->text().c_str(), "");
  }
}

const char* eventMailKeyword(uint32_t bits) {
  const char* keyword = nullptr;
  for (const MailGroup& group : kGroups)
    if (bits & group.bits) keyword = bits & group.otherBit ? group.otherKeyword : group.keyword;
  return keyword;
}

int composeEventMail(uint32_t bits, EventMail& mail) {
  const char* keyword = eventMailKeyword(bits);
  // With no keyword or no recipient, the function returns before anything is reserved or taken
  // from the ring, so the pending slots stay for later.
  if (!keyword) return 0;
  mail.count = 0;
  for (int slot = 0; slot < 2; ++slot) {
    if (!recipientQualifies(slot, bits, &mail.recipients[mail.count])) continue;
    mail.slots[mail.count++] = slot;
  }
  if (mail.count == 0) return 0;
  buildSubject(keyword, mail.subject, sizeof mail.subject);

  // One body for every section; the slots are copied out of the ring first, so that nothing
  // slow runs under the ring lock.
  uint32_t sectionMask = 0;
  // Whole section masks are taken. One SD bit takes every pending SD slot, so all the card events
  // of the ring go into this mail.
  for (uint32_t section : kSections)
    if (bits & section) sectionMask |= section;
  // A failed reservation also returns before the ring is touched.
  if (!mail.body.reserve(eventBodySize(bits))) return 0;
  const std::vector<NotifyEvent> events = takePendingSlots(sectionMask);
  // The recipients are mailto_1 and mailto_2 themselves.
  appendBanner(mail.body, keyword, true);
  if (bits & kUsbEventBits) appendUsbEvents(mail.body, events);
  if (bits & kEventPowerSupply) appendPowerEvents(mail.body, events);
  if (bits & kEventLink) appendLinkEvents(mail.body, events);
  if (bits & kSdEventBits) appendSdEvents(mail.body, events);
  // Status and restart mails list the current USB records, not ring events.
  if (bits & (kEventStatusMail | kEventStart)) appendUsbStatus(mail.body);
  return 1;
}

int sendEventMail(Notify& notify, uint32_t bits) {
  EventMail mail;
  if (!composeEventMail(bits, mail)) {
    mail.body.release();
    return 0;
  }
  // Two recipients plus the terminating nullptr that notify.sendMail expects.
  const char* recipients[3] = {nullptr, nullptr, nullptr};
  for (int i = 0; i < mail.count; ++i) recipients[i] = mail.recipients[i].c_str();
  const bool sent = notify.sendMail(recipients, mail.subject, mail.body) == 1;
  for (int i = 0; i < mail.count; ++i)
    (sent ? notifyCounters.mailsSent : notifyCounters.mailsFailed)[mail.slots[i]]++;
  mail.body.release();
  // 1 means the mail was handed to the mail client, even when sendMail reported a failure.
  return 1;
}
