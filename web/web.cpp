#include "web/web.h"

#include <atomic>
#include <cstdio>

#include "web/httpd.h"
#include "web/session.h"

namespace {

std::atomic<int> servedHttpPort{-1};
std::atomic<int> servedHttpsPort{-1};
// Set when a server started (its page table loaded the sessions); the exit saves them once.
std::atomic<bool> sessionsToSave{false};

}  // namespace

Httpd* startWebServer(NetInterfaceBase* iface, int httpPort, int httpsPort) {
  servedHttpPort = httpPort;
  servedHttpsPort = httpsPort;
  auto* server = new Httpd(httpPort, httpsPort, iface);
  // Without a port the server ends at once and its page table never loaded the sessions.
  sessionsToSave = httpPort >= 0 || httpsPort >= 0;
  if (server->start(kDefaultStack) < 0) {
    fprintf(stderr, "HTTPD: could not start the task\n");
    delete server;
    return nullptr;
  }
  return server;
}

void stopWebServer() {
  // The page table stays for connection tasks that have not ended yet; the sessions go to the
  // file once, and only when a server loaded them (else an empty table would replace the file).
  if (sessionsToSave.exchange(false)) sessionSave(webSessions());
}

int webHttpPort() { return servedHttpPort.load(); }

int webHttpsPort() { return servedHttpsPort.load(); }
