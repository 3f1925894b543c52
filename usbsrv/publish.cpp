/*
 * Turns device-table changes into state seen outside the USB server. Each publish function first
 * takes a snapshot of the record and checks its port number. It then updates the indicator
 * counters and lines, the usb_*_<n> parameters, the notification event and the relay event. The
 * removedPublished flag links the calls: publishPortRemoved sets it and publishPortAttached clears
 * it. releasePort reads it to decide whether the owner text goes back to Available and whether the
 * port may be powered off. The status page builds each record's section in memory and writes it
 * with a single write.
 */
#include "usbsrv/publish.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

#include "mail/notify.h"
#include "params/models.h"
#include "params/param.h"
#include "params/product.h"
#include "params/table.h"
#include "usbsrv/portpower.h"
#include "usbsrv/usbsrv.h"
#include "runtime/text.h"
#include "usbsrv/usbtable.h"

namespace {

// The most sessions a USB server serves (shown on the status page).
constexpr int kMaxSessions = 60;
// The part of a client's host name that goes into the owner text.
constexpr int kHostNameLength = 32;

struct Indicators {
  std::mutex lock;
  // Index 0 is unused, so port numbers 1..20 index the array directly.
  int counters[kPowerOffPorts + 1] = {};  // by port number 1..20
  int sessions = 0;                       // models without per-port indicators
};
Indicators indicators;

// Installed by setUsbStatusSources; they are atomic, so the status page reads them from any thread
// without a lock.
std::atomic<int (*)()> liveUrbsSource{nullptr};
std::atomic<int (*)()> sessionsSource{nullptr};

// Capped at 20, so a port number accepted here always has a counter slot.
int physicalPorts() {
  return static_cast<int>(std::min<uint32_t>(productInfo().usb_ports_phy, kPowerOffPorts));
}

// A copy of the record of index when it may be published: a valid index whose port number lies
// within the model's ports.
bool publishable(int index, UsbPortSnapshot* rec) {
  // The snapshot lets the callers read the record without holding the table mutex while they take
  // the indicator, parameter and relay locks.
  if (!copyPortRec(index, rec)) return false;
  return rec->dev.port >= 1 && rec->dev.port <= physicalPorts();
}

// The panel numbers ports from 0.
void setLines(int port, int mode) {
  if (usbServerPanel().setPortLines) usbServerPanel().setPortLines(port - 1, mode);
}

void indicatorsAttached(int port) {
  if (!hasPortIndicators()) return;
  std::lock_guard guard(indicators.lock);
  int& counter = indicators.counters[port];
  // Only a port with neither device nor session switches to mode 1; adding 100 to 1 (a session
  // counted without a device) gives 101 and leaves the session's mode 2 shown.
  if (counter == 0) setLines(port, 1);
  counter += 100;
}

void indicatorsRemoved(int port) {
  if (!hasPortIndicators()) return;
  std::lock_guard guard(indicators.lock);
  int& counter = indicators.counters[port];
  // Worked: 201 (two devices, one session) becomes 101; 101 becomes 1 and is then floored to 0,
  // which turns the lines off.
  counter -= 100;
  // A session still counted without a device (or a removal the counter never saw) ends at 0.
  if (counter < 100) counter = 0;
  if (counter == 0) setLines(port, 0);
}

void indicatorsOwner(int port) {
  std::lock_guard guard(indicators.lock);
  if (hasPortIndicators()) {
    int& counter = indicators.counters[port];
    // No session is counted yet, so the lines switch to mode 2; a second session (101 to 102)
    // changes nothing.
    if (counter % 100 == 0) setLines(port, 2);
    counter += 1;
    return;
  }
  setLines(1, 1);
  indicators.sessions += 1;
}

// Returns whether a session is still counted on the port afterwards.
bool indicatorsReleased(int port) {
  std::lock_guard guard(indicators.lock);
  if (hasPortIndicators()) {
    int& counter = indicators.counters[port];
    // The guard keeps a release without a counted session from eating into a device's 100.
    if (counter % 100 != 0) counter -= 1;
    // When the last session is gone, the port shows mode 1 if a device remains (101 to 100) and
    // goes off otherwise (1 to 0).
    if (counter % 100 == 0) setLines(port, counter >= 100 ? 1 : 0);
    return counter % 100 != 0;
  }
  // A release without a counted session (the administrator's disconnect of an idle port) leaves
  // the count at 0.
  if (indicators.sessions > 0 && --indicators.sessions == 0) {
    // When the last session ends on these models, the panel's showAddress is called.
    if (usbServerPanel().showAddress) usbServerPanel().showAddress();
  }
  return indicators.sessions > 0;
}

// The text with control characters replaced, so that a parameter takes it.
std::string printable(const char* text) {
  std::string out = text ? text : "";
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return out;
}

void setText(const char* family, int n, const std::string& text) {
  // A record index that has no parameter of that family is skipped without an error.
  if (Param* param = paramTable().find(family, -1, n))
    param->setFromString(printable(text.c_str()).c_str(), -1);
}

// A device text as published: "?" when empty.
std::string orQuestionMark(const char* text) { return text[0] ? text : "?"; }

// The owner text of record n, read under the parameter's lock; "- ? -" without the parameter.
std::string ownerText(int n) {
  char name[32];
  snprintf(name, sizeof name, "usb_owner_%d", n);
  const StringParam* owner = paramTable().findString(name);
  // The result is held as a std::string, so the text outlives the parameter's lock.
  return owner ? owner->value() : "- ? -";
}

bool noPowerOff(int index) {
  // Read from the live record under the table lock; a missing record counts as not set.
  lockPortTable();
  const UsbPortRec* rec = portRec(index);
  const bool set = rec && rec->noPowerOff;
  unlockPortTable();
  return set;
}

const char* speedText(int32_t speed) {
  switch (speed) {
    case kSpeedLow:
      return "1.5MBit/s (low)";
    case kSpeedFull:
      return "12MBit/s (full)";
    case kSpeedHigh:
      return "480MBit/s (high)";
    case kSpeedSuper:
      return "5000MBit/s (super)";
    default:
      return "Unknown";
  }
}

// The status page's section of one present or attached record.
void printRecord(TextSink& out, int index, const UsbPortSnapshot& rec) {
  const UsbDeviceIdent& d = rec.dev;
  // The Video mark is appended only to records flagged as video devices.
  out.printf("<tr><th colspan=\"2\">USB[%2d] slot:%02d addr:%02d:%03d lev:%d parent:%02d:%02d "
             "%s</th></tr>\n",
             index, d.port, d.bus, d.devnum, d.level, d.parent, static_cast<int>(d.pathCode),
             rec.video ? " **Video stream device**" : "");
  out.printf("<TR><TD>Manufacturer</TD>");
  out.printf("<TD> [%04x] %s</TD></TR>\n", d.vendor, htmlEscape(d.manufacturer).c_str());
  out.printf("<TR><TD>Product</TD>");
  out.printf("<TD> [%04x] %s</TD></TR>\n", d.product, htmlEscape(d.productName).c_str());
  out.printf("<TR><TD>Serial number</TD>");
  out.printf("<TD>%s</TD></TR>\n", htmlEscape(d.serial).c_str());
  out.printf("<TR><TD>Version / Revision</TD>");
  out.printf("<TD>%02d%02d / %02X%02X</TD></TR>\n", d.version[0], d.version[1], d.revision[0],
             d.revision[1]);
  out.printf("<TR><TD>Speed / MaxPower</TD>");
  out.printf("<TD>%s / %dmA</TD></TR>\n", speedText(d.speed), d.maxPower);
  out.printf("<TR><TD>Configs, Interfaces</TD>");
  out.printf("<TD>%d, %d</TD></TR>\n", rec.configCount, rec.interfaceCount);
  out.printf("<TR><TD>Endpoints I:O</TD>");
  out.printf("<TD>Ctrl:%d:%d Isoc:%d:%d Bulk:%d:%d Int:%d:%d</TD></TR>\n", rec.endpointsIn[0],
             rec.endpointsOut[0], rec.endpointsIn[1], rec.endpointsOut[1], rec.endpointsIn[2],
             rec.endpointsOut[2], rec.endpointsIn[3], rec.endpointsOut[3]);
  out.printf("<TR><TD>Owner</TD>");
  if (rec.state != kPortAttached)
    out.printf("<TD>unused</TD></TR>");
  else if (rec.ownerAddrLength != 9)
    out.printf("<TD> ??? </TD></TR>\n");
  else
    out.printf("<TD>%03d.%03d.%03d.%03d</TD></TR>\n", rec.ownerAddr[5], rec.ownerAddr[6],
               rec.ownerAddr[7], rec.ownerAddr[8]);
  out.printf("<tr height=\"0\" bgcolor=\"grey\"><td colspan=\"2\"></td></tr>\n");
}

}  // namespace

bool hasPortIndicators() {
  // Looked up on every call from the product's table id; an unknown model counts as having no
  // per-port indicators.
  const UsbModel* model = findUsbModel(productInfo().usbtable_product_id);
  return model && model->portIndicators;
}

void publishPortAttached(int index) {
  UsbPortSnapshot rec;
  if (!publishable(index, &rec)) return;
  const UsbDeviceIdent& d = rec.dev;
  const int n = index + 1;
  // Cleared before the events, so a later release of this record sets the owner to Available again
  // and may power the port off.
  portRec(index)->attachment.removedPublished.store(false);
  reportEvent(kEventUsbPlugged, d.port, d.manufacturer, d.productName, d.serial);
  indicatorsAttached(d.port);
  if ((swFeatures() & kFeatureBuzzer) && usbServerPanel().beep) usbServerPanel().beep();
  setText("usb_manu_", n, orQuestionMark(d.manufacturer));
  setText("usb_prod_", n, orQuestionMark(d.productName));
  setText("usb_sern_", n, orQuestionMark(d.serial));
  if (Param* slot = paramTable().find("usb_slot_", -1, n)) slot->setInt(d.port);
  char id[8];
  // Masked to 16 bits, so the text is four hex digits and fits id[8] with its terminator.
  snprintf(id, sizeof id, "%04x", d.vendor & 0xffff);
  setText("usb_vendid_", n, id);
  snprintf(id, sizeof id, "%04x", d.product & 0xffff);
  setText("usb_prodid_", n, id);
  setText("usb_owner_", n, "Available");
  relayOnEvent(relayUsbCode(0x1000, d.port));
}

void publishPortRemoved(int index) {
  UsbPortSnapshot rec;
  if (!publishable(index, &rec)) return;
  const UsbDeviceIdent& d = rec.dev;
  const int n = index + 1;
  // Set first, so a release that runs after this removal leaves usb_owner at "-" and skips the
  // power-off.
  portRec(index)->attachment.removedPublished.store(true);
  reportEvent(kEventUsbRemoved, d.port, d.manufacturer, d.productName, d.serial);
  indicatorsRemoved(d.port);
  for (const char* family : {"usb_manu_", "usb_prod_", "usb_sern_", "usb_owner_"})
    setText(family, n, "-");
  setText("usb_vendid_", n, "");
  setText("usb_prodid_", n, "");
  if (Param* slot = paramTable().find("usb_slot_", -1, n)) slot->setInt(0);
  relayOnEvent(relayUsbCode(0x2000, d.port));
}

void publishPortOwner(int index, const char* host) {
  UsbPortSnapshot rec;
  if (!publishable(index, &rec)) return;
  const UsbDeviceIdent& d = rec.dev;
  const int n = index + 1;
  indicatorsOwner(d.port);
  char attached[4];
  char address[32];
  // Fields 5 and 4 fill attached and address; the owner text changes only when both come back
  // non-empty, and otherwise keeps its earlier value.
  getUsbPortInfo(index, 5, attached, sizeof attached);
  getUsbPortInfo(index, 4, address, sizeof address);
  if (attached[0] && address[0]) {
    if (host && host[0]) {
      char owner[kHostNameLength + sizeof address + 4];
      // The buffer holds the 32 host characters, the address, the " ()" and the terminator.
      snprintf(owner, sizeof owner, "%.*s (%s)", kHostNameLength, host, address);
      setText("usb_owner_", n, owner);
    } else {
      setText("usb_owner_", n, address);
    }
  }
  // The owner text is read back from its parameter, so the event carries the text just set, or the
  // earlier one.
  reportEvent(kEventUsbClaimed, d.port, d.manufacturer, d.productName, d.serial,
              ownerText(n).c_str());
  relayOnEvent(relayUsbCode(0x4000, d.port));
}

void releasePort(int index) {
  UsbPortSnapshot rec;
  if (!publishable(index, &rec)) return;
  const UsbDeviceIdent& d = rec.dev;
  const int n = index + 1;
  // Read before the indicators change; true means a removal was published after the last attach.
  const bool removed = portRec(index)->attachment.removedPublished.load();
  const bool sessionLeft = indicatorsReleased(d.port);
  // The release power-off lets the device start afresh for the next client; a device that has
  // vanished is left alone.
  if (hasPortIndicators() && !sessionLeft && !removed && !noPowerOff(index)) {
    const int64_t ticks = releasePowerOffTicks(d.port, d.vendor, d.product);
    // Port number p maps to power index p - 1; a result of 0 ticks (no parameter, no quirk) leaves
    // the power on.
    if (ticks > 0) schedulePortPowerOff(d.port - 1, ticks);
  }
  reportEvent(kEventUsbReleased, d.port, d.manufacturer, d.productName, d.serial,
              ownerText(n).c_str());
  // A removed device keeps the "-" that publishPortRemoved set.
  if (!removed) setText("usb_owner_", n, "Available");
  relayOnEvent(relayUsbCode(0x8000, d.port));
}

int portIndicatorCount(int port) {
  // Ports outside 1..20 return -1 without taking the lock.
  if (port < 1 || port > kPowerOffPorts) return -1;
  std::lock_guard guard(indicators.lock);
  return indicators.counters[port];
}

int attachedSessionCount() {
  std::lock_guard guard(indicators.lock);
  return indicators.sessions;
}

void clearPortIndicators() {
  std::lock_guard guard(indicators.lock);
  // Only the counts are reset; the indicator lines are left as they are.
  std::fill(std::begin(indicators.counters), std::end(indicators.counters), 0);
  indicators.sessions = 0;
}

void setUsbStatusSources(const UsbStatusSources& sources) {
  // The two stores are separate, so a page drawn in between may see one new source and one old.
  liveUrbsSource.store(sources.liveUrbs);
  sessionsSource.store(sources.sessions);
}

int usbSrvStatusPage(TextSink& out) {
  // Rescanned first, so the page lists the devices as they are at this moment.
  rescanUsbDevices();
  const auto liveUrbs = liveUrbsSource.load();
  const auto sessions = sessionsSource.load();
  StringSink head;
  head.printf("<h4> DYR Population Urbs:%d Conns:%d/%d</h4><br>\n", liveUrbs ? liveUrbs() : 0,
              sessions ? sessions() : 0, kMaxSessions);
  head.printf("<TABLE BORDER=\"0\" WIDTH=\"100%%\" CELLPADDING=\"2\">\n");
  head.printf("<tbody valign=\"top\" align=\"left\">\n");
  if (out.write(head.text().data(), head.text().size()) < 0) return -1;
  // One write per record: a page whose reader went away stops after one failed write.
  for (int i = 0; i < portRecordCount(); ++i) {
    UsbPortSnapshot rec;
    // Records that are neither present nor attached, and indexes whose copy fails, are left out.
    if (!copyPortRec(i, &rec) || (rec.state != kPortPresent && rec.state != kPortAttached))
      continue;
    StringSink section;
    printRecord(section, i, rec);
    if (out.write(section.text().data(), section.text().size()) < 0) return -1;
  }
  // The closing tags are written even when no record was listed.
  return out.printf("</tbody></TABLE>\n") < 0 ? -1 : 0;
}
