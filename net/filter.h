// The packet filter (port protection): ACCEPT rules for the listed IPv4 patterns, IPv6 addresses
// and MAC addresses, then one DROP rule of the protection level, in chain "INPUT" of the kernel's
// IPv4 and IPv6 "filter" tables (libiptc). Built once at start; emptied on the way out. A test
// run guards against locking oneself out: unless it is confirmed, the next start switches
// protection off.
#pragma once

// The test-run bookkeeping, then the rules. Both INPUT chains are emptied first (a crashed run
// left its rules in the kernel). 1 when rules were installed as far as the DROP step, else 0.
int buildFilterRules();

// Deletes every rule of chain "INPUT" in the IPv4 and then the IPv6 "filter" table. 0 at the
// first failure, else 1.
int flushInputChains();
