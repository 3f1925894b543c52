// A user-given DNS-SD instance name through the daemon: it carries a number from the start, a
// peer that holds that name makes the device take the next one, and params.dat keeps it for the
// next start.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <string>
#include <vector>

#include "mdns_e2e.h"

namespace {

using namespace mdnstest;

// The value of bonjour_name in the root's params.dat ("" when absent).
std::string savedName(testbed::Testbed& bed) {
  const std::string text = testbed::readFile(bed.path("/etc/params.dat"));
  std::smatch match;
  static const std::regex line("(^|\n)[ \t]*bonjour_name[ \t]*=[ \t]*([^\n]*)");
  return std::regex_search(text, match, line) ? match[2].str() : "";
}

// Whether the frame announces the instance under both service types.
bool announces(const Frame& frame, const std::string& instance) {
  if (!isAnnouncement(frame)) return false;
  int found = 0;
  for (const std::string& target : frame.ptrTargets)
    found += target == instance + "." + kHttp || target == instance + "." + kHttps;
  return found == 2;
}

TEST(MdnsRename, OfficeIsNumberedRenamedOnAConflictAndKeptOverARestart) {
  if (!testbed::available()) GTEST_SKIP() << "needs root and network namespaces";
  MdnsBed m;
  ASSERT_TRUE(m.bed.ok());
  ASSERT_TRUE(m.log.ok());
  std::vector<Frame> frames;

  // "Office" is announced as "Office (2)" at once, and bonjour_name follows in params.dat.
  ASSERT_TRUE(m.start({{"bonjour_name", "Office"}})) << m.daemon.errorText();
  ASSERT_TRUE(
      m.waitForFrame([](const Frame& f) { return announces(f, "Office (2)"); }, 30000, &frames))
      << describe(frames);
  EXPECT_TRUE(testbed::eventually([&] { return savedName(m.bed) == "Office (2)"; }, 10000))
      << savedName(m.bed);
  m.daemon.signal(SIGTERM);
  ASSERT_EQ(m.daemon.waitExit(), 0) << m.daemon.errorText();

  // A peer holds "Office (2)": the device ends on "Office (3)" and saves it at once.
  const std::string registrarLog = m.bed.root() + "/registrar.log";
  const pid_t registrar = m.peer(
      std::string("register ") + kPeerIp + " _http._tcp.local. 'Office (2)' 80 peerhost.local.",
      registrarLog);
  ASSERT_GT(registrar, 0);
  ASSERT_TRUE(testbed::eventually(
      [&] { return testbed::readFile(registrarLog).find("registered") != std::string::npos; },
      30000))
      << testbed::readFile(registrarLog);
  ASSERT_GT(m.daemon.start(), 0);
  ASSERT_TRUE(
      m.waitForFrame([](const Frame& f) { return announces(f, "Office (3)"); }, 30000, &frames))
      << describe(frames) << testbed::readFile(registrarLog);
  EXPECT_TRUE(testbed::eventually([&] { return savedName(m.bed) == "Office (3)"; }, 10000))
      << savedName(m.bed);
  m.daemon.signal(SIGTERM);
  ASSERT_EQ(m.daemon.waitExit(), 0) << m.daemon.errorText();

  // The next start keeps "Office (3)": probed without a conflict and announced.
  const size_t before = m.frames().size();
  ASSERT_GT(m.daemon.start(), 0);
  ASSERT_TRUE(m.waitForFrames(
      [&](const std::vector<Frame>& all) {
        for (size_t i = before; i < all.size(); ++i)
          if (isAnnouncement(all[i])) return true;
        return false;
      },
      30000, &frames))
      << m.daemon.errorText();
  for (size_t i = before; i < frames.size(); ++i) {
    if (isAnnouncement(frames[i])) {
      EXPECT_TRUE(announces(frames[i], "Office (3)"));
    }
  }
  EXPECT_EQ(savedName(m.bed), "Office (3)");
  m.bed.stop(registrar);
  EXPECT_EQ(malformedFrames(m.pcap()), "");
}

}  // namespace
