#include "web/web.h"

#include <atomic>
#include <cstdio>

#include "web/httpd.h"

namespace {

std::atomic<int> servedHttpPort{-1};
std::atomic<int> servedHttpsPort{-1};

}  // namespace

Httpd* startWebServer(NetInterfaceBase* iface, int httpPort, int httpsPort) {
  servedHttpPort = httpPort;
  servedHttpsPort = httpsPort;
  auto* server = new Httpd(httpPort, httpsPort, iface);
  if (server->start(kDefaultStack) < 0) {
    fprintf(stderr, "HTTPD: could not start the task\n");
    delete server;
    return nullptr;
  }
  return server;
}

void stopWebServer() {
  // The login sessions are saved here once they exist; the page table stays for connection
  // tasks that have not ended yet.
}

int webHttpPort() { return servedHttpPort.load(); }

int webHttpsPort() { return servedHttpsPort.load(); }
