// The multicast DNS / DNS-SD responder: the device announces its web interface on the local link
// as two services, _https._tcp.local and _http._tcp.local, each with one instance whose name the
// user can set, pointing at the host <default name>.local with the device's IPv4 address. The
// responder probes its names, announces once, answers queries (multicast, or unicast to legacy
// resolvers), suppresses what the querier already knows, renames a user-given instance name on a
// conflict and says goodbye when it ends.
//
// One responder runs at a time; the instance guard (the running responder's task id) decides.
#pragma once

#include "net/netif.h"

inline constexpr int kMdnsPort = 5353;

// Creates the responder "Bonjour" on the interface (full reset) and starts it, unless one already
// runs. The task id, or -1.
int startBonjourResponder(NetInterface* iface);

// Whether a responder holds the instance guard.
bool bonjourRunning();

// The service instance name in use ("" before a responder made one). The web page reads it
// without a lock.
const char* bonjourCurrentName();
