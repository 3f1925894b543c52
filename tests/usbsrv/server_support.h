// Helpers of the tests that run the USB server's listener and session tasks on loopback: the
// interface object the listener opens on, a free TCP port, setting a parameter, and the orderly
// stop of every task.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "params/table.h"
#include "runtime/netifbase.h"
#include "runtime/task.h"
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

// A TCP port on loopback that nothing listens on right now.
inline int freePort() {
  const int fd = socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_any;
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin6_port);
}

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

}  // namespace usbsrvtest
