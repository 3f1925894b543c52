// System information: the CPU and memory load histories that the supervision loop samples, the
// chart the information page shows of them, and the flash partition table.
#pragma once

// The supervision loop's load sampler, one call per work pass: counts down from cpuLoadPoll and
// takes a sample when the count runs out (none while cpuLoadPoll is 0).
void loadSamplerPass();

// For the information pages: clears the load histories; draws them into /tmp/tmp.bmp (whether it
// did); flash partition n's name and size in kilobytes (false when the table cannot be read).
void clearLoadHistory();
bool writeLoadChartFile();
bool mtdPartition(int n, char* name, int size, int* sizeKb);
