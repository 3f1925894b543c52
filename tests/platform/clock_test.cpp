// The clock seam: the simulated backend logs each request and never steps the clock; the real
// backend refuses until the daemon has allowed it (these tests never allow it).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/clock.h"
#include "platform/paths.h"
#include "platform/sim/log.h"

namespace platform {
namespace {

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(Clock, SimulatedBackendLogsEveryRequestAndLeavesTheClock) {
  char pattern[] = "/tmp/kvd-clock-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string root = pattern;
  setenv("KVD_ROOT", root.c_str(), 1);
  setenv("KVD_SIM", "1", 1);
  reloadEnvironment();

  const time_t before = time(nullptr);
  EXPECT_EQ(setSystemClock(timeval{86400, 5}), 0);
  EXPECT_EQ(setSystemClock(timeval{4294967295, 0}), 0);
  EXPECT_GE(time(nullptr), before);
  EXPECT_EQ(readAll(simLogPath("clock")),
            "settimeofday 86400.000005\nsettimeofday 4294967295.000000\n");

  simLogClose();
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  unsetenv("KVD_ROOT");
  unsetenv("KVD_SIM");
  reloadEnvironment();
}

TEST(Clock, RealBackendRefusesUntilAllowed) {
  unsetenv("KVD_SIM");
  reloadEnvironment();
  const time_t before = time(nullptr);
  EXPECT_EQ(setSystemClock(timeval{86400, 0}), -EPERM);
  EXPECT_GE(time(nullptr), before);
}

}  // namespace
}  // namespace platform
