// The daemon's outgoing mails: the subject and recipients of a notification, the device banner
// that opens every mail, the event sections, the status report and the full status listing.
// Line ends are CR LF; every text is written with ByteBuffer::appendf into a buffer reserved
// for it, so that nothing is written past what was reserved.
#pragma once

#include <cstdint>

#include "runtime/bytebuffer.h"

class Notify;

// Builds and sends the notification mail for the pending slots of the event bits: one banner,
// then the section of every group present, in one body; the pending-mail bits of the slots
// written are cleared. 1 when a mail was handed to the mail client, 0 when no recipient or no
// keyword qualified. The mail counters of each recipient used count the result.
int sendEventMail(Notify& notify, uint32_t bits);

// The length of the product name without its trailing digits and '-' characters.
int productBaseNameLength(const char* productName);
// Reserves the body size of a report (status report, full status, USB events) for the model.
bool reserveReport(ByteBuffer& buffer);
// The device banner with the title; nothing when the local time cannot be read.
void appendBanner(ByteBuffer& buffer, const char* title);
// Banner and USB devices section of the status report.
void buildStatusReport(ByteBuffer& buffer, const char* title);
// Banner, memory and task lists (unless parametersOnly) and every saved, visible parameter.
void buildFullStatus(ByteBuffer& buffer, bool parametersOnly);
// The task table under TLOCK, while room remains.
void appendTaskList(ByteBuffer& buffer);
