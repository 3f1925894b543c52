// An interface object for tests on the loopback interface: name "lo", address 127.0.0.1, and a
// multicast filter that only counts joins.
#pragma once

#include <atomic>

#include "runtime/netifbase.h"

class LoopbackInterface : public NetInterfaceBase {
 public:
  const char* name() const override { return "lo"; }
  int getAddress(NetAddress& out, const char*, int vlanId) override {
    if (vlanId >= 0) return out.isSet() ? 1 : 0;  // no VLAN interfaces on lo
    out.setOctets(127, 0, 0, 1);
    return 1;
  }
  int joinMulticast(const NetAddress&, int) override {
    joins.fetch_add(1);
    return 1;
  }
  std::atomic<int> joins{0};
};
