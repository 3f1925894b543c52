// The system MIB's find and write methods in the agent library's old-style form, and the seam
// through which the system action starts the orderly stop. Called by the library from the
// agent's thread (registered by init_zav_mib, snmp/mibs.h); the tests call them directly.
#pragma once

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>

// The magic of the system action object .2.8.1.
inline constexpr int kSystemActionMagic = 19;
// System action values: reset the parameters to their defaults and restart; restart.
inline constexpr long kSystemActionFactoryReset = 9;
inline constexpr long kSystemActionRestart = 10;

// Starts the restart of a system action; requestShutdown(1) (the exit status stays what was
// chosen). Tests replace it.
extern void (*systemActionShutdown)();

// Find method of "ZAV-System": the value of the record's object (instance .0) and its length;
// NULL when the name does not match. The system action object gives writeSystemAction as write
// method, also without a match.
u_char* var_zavSystem(struct variable* vp, oid* name, size_t* length, int exact, size_t* varLen,
                      WriteMethod** writeMethod);
// Find method of "ZAV-PrtCompat" (prtGeneralReset, one row .1): reads 3; the write method that
// accepts and ignores is given with or without a match.
u_char* var_system_mib(struct variable* vp, oid* name, size_t* length, int exact, size_t* varLen,
                       WriteMethod** writeMethod);
// Write method of the system action .2.8.1: RESERVE1 refuses a type other than INTEGER
// (wrongType) and a length other than a long's (wrongLength); ACTION runs the action (9 factory
// reset and restart, 10 restart, anything else nothing). Returns the SNMP error status.
int writeSystemAction(int action, u_char* value, u_char type, size_t length, u_char* statP,
                      oid* name, size_t nameLength);
