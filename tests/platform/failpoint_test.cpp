// Named failure points: counts, skips, replacement and the file form a simulated appliance reads.
#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>

#include <string>

#include "platform/failpoint.h"

namespace {

// Calls failPoint passes times and records one character per call: F when it fired, '.' when it
// did not.
std::string pattern(const char* name, int passes) {
  std::string out;
  for (int i = 0; i < passes; ++i) out += platform::failPoint(name) ? 'F' : '.';
  return out;
}

TEST(FailPoint, CountSkipAndReplacement) {
  // Armed points outlive a test within the process, so each test starts by disarming all of them.
  platform::disarmFailPoints();
  EXPECT_EQ(pattern("a", 3), "...");
  // A count of 2 with a skip of 1 gives ".FF..": one pass, two failures, then none.
  platform::armFailPoint("a", 2, 1);
  // A count of -1 fails on every pass.
  platform::armFailPoint("b", -1);
  EXPECT_EQ(pattern("a", 5), ".FF..");
  EXPECT_EQ(pattern("b", 3), "FFF");
  platform::armFailPoint("b", 0);  // disarms
  EXPECT_EQ(pattern("b", 2), "..");
  platform::disarmFailPoints();
}

TEST(FailPoint, ArmedFromAFile) {
  platform::disarmFailPoints();
  char path[] = "/tmp/failpointsXXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // Comments and blank lines are skipped. Each other line gives a name, a count and an optional
  // skip.
  const std::string text = "# comment\nusbfs.submit 2\n\ntask.start 1 1\n";
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  // The result counts the points armed from the file.
  EXPECT_EQ(platform::armFailPointsFromFile(path), 2);
  unlink(path);
  EXPECT_EQ(pattern("usbfs.submit", 3), "FF.");
  EXPECT_EQ(pattern("task.start", 3), ".F.");
  // Once the file is removed, reading it yields a negative result.
  EXPECT_LT(platform::armFailPointsFromFile(path), 0);
  platform::disarmFailPoints();
}

}  // namespace
