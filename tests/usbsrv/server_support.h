// Helpers of the tests that run the USB server's listener and session tasks on loopback: the
// interface object the listener opens on, a free TCP port, setting a parameter, the orderly
// stop of every task, and a fixture base with the listener's ports and its clients.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "params/table.h"
#include "runtime/netifbase.h"
#include "runtime/streamconnection.h"
#include "runtime/task.h"
#include "tests/support/loopback.h"
#include "tests/support/tlstesting.h"
#include "tools/usbclient/usbclient.h"
#include "usbsrv/listener.h"
#include "usbsrv/session.h"
#include "usbtable_support.h"

namespace usbsrvtest {

// The untagged interface of the listener: "lo", without address or multicast.
class Loopback : public NetInterfaceBase {
 public:
  const char* name() const override { return "lo"; }
  int getAddress(NetAddress&, const char*, int) override { return 0; }
  int joinMulticast(const NetAddress&, int) override { return 0; }
};

using looptest::freePort;

// Sets a parameter from its text; a fatal failure when it is unknown or refuses the value.
inline void setParam(const std::string& name, const std::string& value) {
  Param* p = paramTable().findAny(name.c_str());
  ASSERT_NE(p, nullptr) << name;
  ASSERT_GT(p->setFromString(value.c_str(), -1), 0) << name << " = " << value;
}

// Makes every task quit (as the orderly stop does) and expects all tasks and sessions to be
// gone within 5 s.
inline void quitAllTasks() {
  TaskMessage quit;
  quit.flags = kMsgQuit;
  broadcastMessage(quit);
  EXPECT_TRUE(usbtabletest::waitFor([] { return countTasks() == 0; }));
  EXPECT_TRUE(usbtabletest::waitFor([] { return usbSrvSessionCount() == 0; }));
  // The listener leaves the task table before its destructor frees the device records.
  EXPECT_TRUE(usbtabletest::waitFor([] { return usbSrvListenerCount() == 0; }));
}

// The device table's fixture with what a listener on loopback needs: a TLS key pair, and free
// plain and TLS ports in dyr_port and dyr_sslport. The test starts the server on lo_ into
// server_; the clients connect through options and connected.
class ListenerTest : public usbtabletest::UsbTableTest {
 protected:
  void SetUp() override {
    UsbTableTest::SetUp();
    signal(SIGPIPE, SIG_IGN);
    tlstest::installPair(root_, 0, "localhost");
    initSsl();
    plainPort_ = freePort();
    tlsPort_ = freePort();
    setParam("dyr_port", std::to_string(plainPort_));
    setParam("dyr_sslport", std::to_string(tlsPort_));
  }

  // A client of the plain or the TLS listener, 3 s for each wait.
  UsbClientOptions options(bool tls, const char* host = "127.0.0.1") const {
    UsbClientOptions o;
    o.host = host;
    o.tls = tls;
    o.port = tls ? tlsPort_ : plainPort_;
    o.timeoutMs = 3000;
    return o;
  }

  // A client connected to the plain or the TLS listener (a failure when it could not connect).
  std::unique_ptr<UsbClient> connected(bool tls = false, const char* host = "127.0.0.1") {
    auto client = std::make_unique<UsbClient>();
    EXPECT_EQ(client->connect(options(tls, host)), 1) << client->error();
    return client;
  }

  Loopback lo_;
  UsbSrvd* server_ = nullptr;
  int plainPort_ = 0;
  int tlsPort_ = 0;
};

}  // namespace usbsrvtest
