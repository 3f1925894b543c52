// Publication of the USB device table: every arrival, removal, attachment and release of a
// device record is made visible outside the USB server, in the read-only usb_*_<n> parameters
// (n = record index + 1), as a notification event, as a relay event and on the port indicator
// lines; and the body of the USB status page.
//
// Port indicators: on models with per-port indicators every port number p has a counter of
// 100 x devices present + sessions attached, and its lines show mode 1 (line B: a device) or
// mode 2 (line A: a session) or 0; on the other models one count of attached sessions drives
// port 0's line and the status LED. Each change of a counter and the line update that follows it
// happen under one lock, so concurrent sessions never leave the lines behind the counter.
//
// Any thread may call these functions. Locks they take, in this order: the indicator lock, then
// what the panel functions take (UsbServerPanel: the GPIO device's lock) or a parameter's; the table mutex only for copies (never with another
// of these held), then parameter locks, the Notify mutex and the relay lock one at a time. They
// may be called with the scan mutex or a record mutex held (the table's hooks are), but never
// with the table mutex held.
//
// The daemon's lock order, with this module's mutexes in it: "Lock order" in DESIGN.md.
#pragma once

#include "runtime/textsink.h"

// A device was added to the table at index: event 0x400 with the port number and the device
// texts, indicators, a beep on models with the buzzer, the usb parameters (texts, "?" for an
// empty one; slot; "%04x" ids; owner "Available"), relay event 0x1000 (port 1) or 0x10000.
// Nothing for an invalid index or a record whose port number lies outside 1..usb_ports_phy.
void publishPortAttached(int index);

// The device of index left the table (called while the record is still live): event 0x800,
// indicators, the usb parameters back to "-", "" and 0, relay event 0x2000 (port 1) or 0x20000.
// Nothing for an invalid index or port number.
void publishPortRemoved(int index);

// A session attached the device of index; host is the client's host name (at most 32 characters
// are used) or NULL. Indicators; when the record is attached with an IPv4 owner,
// usb_owner_<n> := "host (address)" or the address alone; event 0x100 with the device texts and
// the owner text; relay event 0x4000 (port 1) or 0x40000. Nothing for an invalid index or port
// number.
void publishPortOwner(int index, const char* host);

// A session's attachment of index ended. Indicators; on models with per-port indicators the
// port is powered off for its release time (see releasePowerOffTicks) when no session is left on
// it and the device did not vanish; event 0x200 with the device texts and the owner text;
// usb_owner_<n> := "Available" unless the device was published as removed; relay event 0x8000
// (port 1) or 0x80000. Nothing for an invalid index or port number.
void releasePort(int index);

// Whether the model has per-port indicator counters (and the release power-off).
bool hasPortIndicators();
// The indicator counter of port number 1..20 (100 x devices + sessions); -1 outside.
int portIndicatorCount(int port);
// The count of attached sessions kept on models without per-port indicators.
int attachedSessionCount();
// Sets every counter and the session count to 0 (the USB listener's start).
void clearPortIndicators();

// Where the status page gets the USB server's figures. Either may be null (then 0 is shown).
struct UsbStatusSources {
  // Number of live URB objects of the transfer engine.
  int (*liveUrbs)() = nullptr;
  // Number of client sessions.
  int (*sessions)() = nullptr;
};
// Installs the sources (copied); any thread may do it at any time.
void setUsbStatusSources(const UsbStatusSources& sources);

// The body of the USB status page: rescans the table, then writes the population line and one
// table section per present or attached record (each formatted with printf and written in one
// piece). Device texts are escaped for HTML. Returns 0, or -1 as soon as a write failed (nothing
// more is written then).
int usbSrvStatusPage(TextSink& out);
