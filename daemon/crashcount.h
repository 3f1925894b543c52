// Crash bookkeeping: the run marker /var/alive exists while the daemon runs; finding it at start
// means the previous run did not end in order, which /var/crashes counts.
#pragma once

struct CrashRecord {
  int crashes = 0;        // the crash counter after this start
  bool cleanStop = true;  // the run marker was absent
};

// Reads /var/crashes, then creates the run marker or, when it exists, counts a crash.
CrashRecord updateCrashRecord();
// Removes the run marker at the orderly exit.
void removeRunMarker();
