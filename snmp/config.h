// The agent configuration file /var/snmpd.conf, written from the parameters: listening addresses,
// SNMPv3 users, SNMPv1/v2c communities, trap destinations and the system group's texts.
#pragma once

#include <atomic>
#include <string>

class P3List;

// The agent's UDP port, written into the configuration; -1 until start-up sets it.
extern std::atomic<int> snmpAgentPort;

// Writes /var/snmpd.conf (under the path root) whole, mode 0600: a temporary file, every write
// checked, renamed over the old one. Resets the two trap counters (0 for a destination with a
// trapsink line, -1 without) and sets *trapSinkWritten to true when a trapsink line was written
// (never clears it). Returns 1 when written; 0 when the file could not be written, and then the
// old file, the counters and the flag stay as they were.
int writeSnmpdConf(bool* trapSinkWritten);

// The label of the list's current row, translated when the list has flag 0x10; "" when no row is
// current.
std::string choiceText(const P3List& choice);
