// The seam between the event sources of the device hardware (power supplies, buttons, link) and
// the notification task with its relay rules. Until main installs the notification task's
// functions, events are dropped (as when no notification task runs) and the relay rules do
// nothing.
#pragma once

#include <cstdint>

struct EventHooks {
  // Queues an event in the notification ring; texts may be NULL. 1 queued, 0 not (no
  // notification task).
  int (*postEvent)(uint32_t bit, int32_t argument, const char* text1, const char* text2,
                   const char* text3, const char* text4) = nullptr;
  // Wakes the notification task for the event bits; 1 posted, 0 when no task runs.
  int (*postNotifyMessage)(uint32_t bits) = nullptr;
  // Applies the relay rules to an event code; returns the new relay event word.
  uint32_t (*relayOnEvent)(uint32_t code) = nullptr;
};

// Installs the hooks (copied); a null member means that part is not there.
void setEventHooks(const EventHooks& hooks);

// What every event source does: queue the event and, when it was queued, wake the notification
// task for its bit. Returns 1 when the event was queued.
int postNotifyEvent(uint32_t bit, int32_t argument, const char* text1 = nullptr,
                    const char* text2 = nullptr, const char* text3 = nullptr,
                    const char* text4 = nullptr);

// The relay rules for an event code; 0 while no rules are installed.
uint32_t relayOnEvent(uint32_t code);
