#include "daemon/sysinfo.h"

void loadSamplerPass() {}

void clearLoadHistory() {}

bool writeLoadChartFile() { return false; }

bool mtdPartition(int, char* name, int size, int* sizeKb) {
  if (size > 0) name[0] = '\0';
  *sizeKb = 0;
  return false;
}
