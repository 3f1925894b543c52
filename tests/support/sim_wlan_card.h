// A test fixture with the simulated WLAN card: a private root with the parameter store of a WLAN
// model and $KVD_ROOT/sim/wlan/, the simulated backends on.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "params/table.h"
#include "platform/paths.h"
#include "tests/support/param_testing.h"

namespace kvdtest {

class SimWlanCardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("KVD_SIM", "1", 1);
    platform::reloadEnvironment();
    buildForModel(paramTable(), root_, "dyr-1101w");
    std::filesystem::create_directories(root_("/sim/wlan"));
  }
  void TearDown() override {
    paramTable().clear();
    unsetenv("KVD_SIM");
    platform::reloadEnvironment();
  }
  // Writes the card's link file (platform/wireless.h lists its keys).
  void writeLink(const std::string& text) { writeFile(root_("/sim/wlan/link"), text); }
  TempRoot root_;
};

}  // namespace kvdtest
