// The daemon's outgoing mails: the subject and recipients of a notification, the device banner
// that opens every mail, the event sections, the status report and the full status listing.
// Line ends are CR LF; every text is written with ByteBuffer::appendf into a buffer reserved
// for it, so that nothing is written past what was reserved.
//
// Everything here runs in the Notify thread (the mail commands reuse the reports there). The
// event sections copy the slots they report and clear their pending-mail bits under the ring
// lock, and format after releasing it; the USB table is read through copyPortRec and
// getUsbPortInfo (the table mutex), the task table under TLOCK. No lock is held across a send.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "runtime/bytebuffer.h"

class Notify;

// A notification mail as built, before it is sent.
struct EventMail {
  std::string recipients[2];  // mailto_1 / mailto_2 of the recipients that qualified
  int slots[2] = {};          // the recipient slot (0 or 1) of each recipient
  int count = 0;              // number of recipients
  char subject[128] = "";
  ByteBuffer body;            // owned; released by the caller
};

// The subject keyword of the event bits ("Restart" wins, else the last group present), nullptr
// when no group is present.
const char* eventMailKeyword(uint32_t bits);
// Builds the notification mail for the event bits: the recipients whose switches of the present
// groups are on, the subject, and one body with one banner and the section of every group
// present. The pending-mail bits of the slots written are cleared. 1 when a mail was built, 0
// when no keyword or no recipient qualified (nothing is taken from the ring then).
int composeEventMail(uint32_t bits, EventMail& mail);

// composeEventMail, then the mail client of notify sends it to all its recipients in one
// session. 1 when a mail was handed to the mail client, 0 when no recipient or no keyword
// qualified. The sent or failed counter of each recipient used counts the result.
int sendEventMail(Notify& notify, uint32_t bits);

// The length of the product name without its trailing digits and '-' characters.
int productBaseNameLength(const char* productName);
// Reserves the body size of a report (status report, full status, USB events) for the model.
bool reserveReport(ByteBuffer& buffer);
// The body size of a report: 16384, or 2048 per physical USB port + 4096 above six ports.
int reportSize();
// The device banner with the title; nothing when the local time cannot be read. The current
// TAN is printed only with showTan (every recipient of the mail is a configured one, see
// tanMayGoTo); else its line carries "-".
void appendBanner(ByteBuffer& buffer, const char* title, bool showTan = false);
// Whether a mail to these recipients (nullptr-terminated) may carry the TAN: there is at least
// one, and every one equals mailto_1 or mailto_2 (set, compared without regard to case).
bool tanMayGoTo(const char* const* recipients);
// The USB devices section of the status report (every record holding a device).
void appendUsbStatus(ByteBuffer& buffer);
// Reserves the report size and writes the banner and the USB devices section of the status
// report.
void buildStatusReport(ByteBuffer& buffer, const char* title, bool showTan = false);
// Banner, memory and task lists (unless parametersOnly) and every saved, visible parameter.
void buildFullStatus(ByteBuffer& buffer, bool parametersOnly, bool showTan = false);
// The task table under TLOCK, while room remains.
void appendTaskList(ByteBuffer& buffer);

// The local time into out; false when it cannot be read (no banner, no time in the subject).
bool readLocalTime(std::tm& out);
