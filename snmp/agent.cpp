// The agent task "NET-SNMPD" and its receive loop around the net-snmp agent library.
#include "snmp/snmp.h"

namespace {
std::mutex libraryMutex;
bool libraryUp = false;  // guarded by libraryMutex
}  // namespace

std::mutex& snmpLibraryMutex() { return libraryMutex; }

bool snmpLibraryUp() { return libraryUp; }

bool startSnmpAgent(int /*agentPort*/) { return false; }

void stopSnmpAgent() {}
