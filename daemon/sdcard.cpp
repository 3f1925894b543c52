#include "daemon/sdcard.h"

bool startSdCard(int) { return false; }

int sdSlotState() { return 0; }

bool sdSlotStale() { return false; }

int sdSlotLabel(char* buffer, int size) {
  if (size > 0) buffer[0] = '\0';
  return 0;
}

int takeSdSlotState() { return 0; }

void reportSdSlotState(int) {}
