// The device of the network test bed as the discovery responders' tests set it up.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "net/netif.h"
#include "netbed.h"
#include "params/product.h"
#include "params/table.h"
#include "runtime/netaddress.h"

namespace discoverytest {

// In a child in the device namespace of the bed: the DYR-6004 identity under the bed's root, the
// parameter table with ip_addr (nothing marked modified), and eth0 open with that address; eth0.
inline NetInterface& startBedDevice(const NetBed& bed, const char* ipAddr) {
  std::filesystem::copy(std::string(KVD_SOURCE_DIR) + "/tests/fixtures/models/dyr-6004",
                        bed.root(),
                        std::filesystem::copy_options::recursive |
                            std::filesystem::copy_options::overwrite_existing);
  std::filesystem::create_directories(bed.root() + "/etc");
  loadProductIdentity();
  paramTable().build();
  Param* address = paramTable().find("ip_addr");
  EXPECT_NE(address, nullptr);
  if (address) address->setFromString(ipAddr, -1);
  paramTable().resetModified();
  NetInterface& eth0 = eth0Interface();
  EXPECT_EQ(eth0.openSocket(), 1);
  NetAddress local;
  local.fromText(ipAddr);
  EXPECT_EQ(eth0.setAddress(local), 1);
  return eth0;
}

}  // namespace discoverytest
