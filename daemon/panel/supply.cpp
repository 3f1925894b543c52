/*
 * Compares the old and new supply bits and writes one relay event per changed bit, supply 1 first.
 */
#include "daemon/panel/supply.h"

int supplyRelayEvents(uint32_t last, uint32_t now, int events[2]) {
  int count = 0;
  const uint32_t changed = last ^ now;
  if (changed & 1) events[count++] = (now & 1) ? 0x10 : 0x40;
  if (changed & 2) events[count++] = (now & 2) ? 0x20 : 0x80;
  return count;
}
