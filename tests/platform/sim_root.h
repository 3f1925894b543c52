// Test fixture for the simulated backends: a temporary path root of its own, with the
// simulation switched on, removed again after the test.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/paths.h"

namespace platform {

class SimRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kvd-sim-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    setenv("KVD_ROOT", root_.c_str(), 1);
    setenv("KVD_SIM", "1", 1);
    reloadEnvironment();
  }

  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
    unsetenv("KVD_ROOT");
    unsetenv("KVD_SIM");
    reloadEnvironment();
  }

  std::string root_;
};

}  // namespace platform
