// The SD card slot of the models that have one: the SD card task ("SND") watches the slot,
// mounts a card on /var/slot1 (read-write when it can), names its FAT volume after the device,
// reports every state change (notification event, relay, status display), imports a card's
// configuration at a fresh start and mirrors the parameter and certificate files while the card
// is writable.
#pragma once

// Start-up step 5: on a model with the SD slot and autoSync on, the SD card task (stack 65536),
// followed by a 1 s pause when kickOff is 0; installs the slot's readers for the parameter writer,
// the certificate writer and the front panel. Whether the task was started.
bool startSdCard(int kickOff);

// The slot's state: 0 no card, 1 unusable, 2 mounted read-only, 3 mounted read-write.
int sdSlotState();
// Whether a mount left over at /var/slot1 was removed before the card was mounted.
bool sdSlotStale();
// The volume label as written into buffer (NUL-terminated); its length, 0 when none.
int sdSlotLabel(char* buffer, int size);

// For the notification task's start: takes the slot's state (setting it to 0) and reports a state
// once more, so that a state reached before the task ran gets its event.
int takeSdSlotState();
void reportSdSlotState(int state);
