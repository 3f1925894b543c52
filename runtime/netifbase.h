// What the socket layer needs of an interface control object: its name, its addresses and its
// multicast filter. NetInterface (net/netif.h) is the implementation; tests use small fakes.
#pragma once

#include "runtime/netaddress.h"

class NetInterfaceBase {
 public:
  // The interface name ("eth0", "wlan0").
  virtual const char* name() const = 0;
  // The IPv4 address of the named sub-interface, else of "<name>.<vlanId>" when vlanId >= 0,
  // else of the interface, into out (left as passed on failure). Returns whether out is set.
  virtual int getAddress(NetAddress& out, const char* subName, int vlanId) = 0;
  // Adds the Ethernet multicast address of the IPv4 group to the filter of the VLAN interface
  // (vlanId >= 0) or the interface; 1/0.
  virtual int joinMulticast(const NetAddress& group, int vlanId) = 0;

 protected:
  ~NetInterfaceBase() = default;
};
