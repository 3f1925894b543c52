// The SNMP agent's face: what start-up, the orderly exit and the trap sender call.
//
// The agent is the net-snmp agent library, run inside the task "NET-SNMPD" (snmp/agent.h); the
// daemon's own MIB modules are the parameter MIB and the system MIB (snmp/mibs.h), and its
// configuration, /var/snmpd.conf, is written from the parameters (snmp/config.h).
#pragma once

#include <mutex>

// Start-up: when snmpv1 or snmpv3 is on, sets the agent port, writes /var/snmpd.conf and starts
// the agent task "NET-SNMPD" with a 65536-byte stack. Returns whether the written configuration
// names a trap destination (false when no agent was started).
bool startSnmpAgent(int agentPort);
// The orderly exit's part, after the tasks were told to quit: waits a bounded time for the agent
// to shut its library down, so that the process does not end in the middle of it.
void stopSnmpAgent();

// The agent library is built without reentrancy: every call into it holds this mutex. The agent
// loop holds it except around its select() and its pipe read; a trap sender takes it per send.
std::mutex& snmpLibraryMutex();
// Whether the library is initialised and serving (read under snmpLibraryMutex). Cleared under the
// mutex before the library shuts down: a trap sender that finds it false sends nothing.
bool snmpLibraryUp();
