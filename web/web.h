// The web server's face: what start-up and the orderly exit call.
#pragma once

class Httpd;
class NetInterfaceBase;

// Creates and starts the listener task "HTTPD" on the interface with the ports (negative: no
// listener of that kind); the page table is made on first use. The task, or null when it could
// not be started.
Httpd* startWebServer(NetInterfaceBase* iface, int httpPort, int httpsPort);
// The orderly exit's part, after the tasks were told to quit: saves what the web server keeps
// across restarts (the login sessions, once they exist).
void stopWebServer();
// The ports the listener serves (-1 before start); the pages and DNS-SD show them.
int webHttpPort();
int webHttpsPort();
