// SNMP traps from the Notify task: the start trap and one enterprise-specific trap per queued
// event, sent through the agent library of the NET-SNMPD task while that library is up.
#pragma once

#include <cstdint>

struct NotifyEvent;
class Notify;
struct variable_list;

// kEventStart: the coldStart or warmStart trap (when trappup is on). Otherwise every pending,
// unsuppressed slot goes out as a trap and leaves the pending-trap mask; a suppressed slot stays
// pending. 1 after a pass, 0 when nothing could be sent (traps not configured: the pending-trap
// mask is dropped).
int sendTraps(Notify& notify, uint32_t bits);
// The varbinds of one event (a copy of its slot): 3, or 6 for the USB device events. Freed
// with snmp_free_varbind.
variable_list* trapVarbinds(const NotifyEvent& event);
