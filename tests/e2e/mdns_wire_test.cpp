// The daemon's DNS-SD responder on the wire, as the peer sees it: probes, the one announcement,
// delayed shared answers and immediate unique ones, known-answer suppression and the goodbye.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <string>
#include <vector>

#include "mdns_e2e.h"

namespace {

using namespace mdnstest;

const Frame* queryWithId(const std::vector<Frame>& frames, int id) {
  for (const Frame& frame : frames)
    if (frame.source == kPeerIp && !frame.isResponse() && frame.id == id) return &frame;
  return nullptr;
}

// The first response of the device after the frame with the record among its answers.
const Frame* answerAfter(const std::vector<Frame>& frames, const Frame* after,
                         const std::string& name, uint16_t type) {
  if (!after) return nullptr;
  for (const Frame& frame : frames)
    if (frame.time >= after->time && frame.fromDevice() && frame.isResponse() &&
        hasRecord(frame, 0, name, type))
      return &frame;
  return nullptr;
}

class MdnsWire : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testbed::available()) GTEST_SKIP() << "needs root and network namespaces";
    ASSERT_TRUE(m_.bed.ok());
    ASSERT_TRUE(m_.log.ok());
  }

  // Sends the query and waits for the device's answer of the record after it; both frames.
  bool ask(const std::string& message, int id, const std::string& name, uint16_t type,
           const Frame** asked, const Frame** answered) {
    if (!querier_.send(message)) return false;
    // Each time the device sent something, the capture is read again.
    bool ok = false;
    for (int heard = 0; !ok && heard < 20 && querier_.heardDevice(10000); ++heard) {
      frames_ = m_.frames();
      ok = answerAfter(frames_, queryWithId(frames_, id), name, type) != nullptr;
    }
    *asked = queryWithId(frames_, id);
    *answered = answerAfter(frames_, *asked, name, type);
    return ok && *answered;
  }

  MdnsBed m_;
  Querier querier_{m_.bed.name() + "-peer"};
  std::vector<Frame> frames_;
};

TEST_F(MdnsWire, ProbesAnnouncesAnswersAndSaysGoodbye) {
  ASSERT_TRUE(querier_.ok());
  ASSERT_TRUE(m_.start()) << m_.daemon.errorText();
  ASSERT_TRUE(m_.waitForFrame(isAnnouncement, 30000, &frames_)) << describe(frames_);

  // Three rounds of a host probe and a service probe, at least 25 ticks of 10 ms apart (a tick
  // count that advanced by 25 may stand for a little less than 250 ms), then the announcement.
  std::vector<const Frame*> hostProbes, serviceProbes;
  const Frame* announcement = nullptr;
  for (const Frame& frame : frames_) {
    if (!frame.fromDevice()) continue;
    if (isAnnouncement(frame) && !announcement) announcement = &frame;
    if (frame.isResponse() || announcement) continue;
    EXPECT_EQ(frame.flags, 0);
    if (frame.questionNames == std::vector<std::string>{kHost}) {
      EXPECT_EQ(frame.questionTypes, std::vector<std::string>{"255"});
      EXPECT_EQ(frame.section(1), std::vector<std::string>{std::string(kHost) + " 1 60"});
      hostProbes.push_back(&frame);
    } else {
      const std::string https = std::string(kInstance) + "." + kHttps;
      const std::string http = std::string(kInstance) + "." + kHttp;
      EXPECT_EQ(frame.questionNames, (std::vector<std::string>{https, http}));
      EXPECT_EQ(frame.questionTypes, (std::vector<std::string>{"255", "255"}));
      EXPECT_EQ(frame.section(1), (std::vector<std::string>{https + " 33 60", http + " 33 60"}));
      EXPECT_EQ(frame.srvPorts, (std::vector<std::string>{"443", "80"}));
      serviceProbes.push_back(&frame);
    }
  }
  ASSERT_EQ(hostProbes.size(), 3u);
  ASSERT_EQ(serviceProbes.size(), 3u);
  ASSERT_NE(announcement, nullptr);
  for (size_t round = 1; round < 3; ++round) {
    EXPECT_GE(hostProbes[round]->time - hostProbes[round - 1]->time, 0.24) << round;
    EXPECT_GE(serviceProbes[round]->time - serviceProbes[round - 1]->time, 0.24) << round;
  }
  EXPECT_GE(announcement->time - serviceProbes[2]->time, 0.24);
  // Every record of the announcement with the cache-flush bit but the PTR records.
  EXPECT_EQ(announcement->answers, 7);
  for (int i = 0; i < announcement->answers; ++i)
    EXPECT_EQ(Frame::at(announcement->flushes, i), announcement->types[i] == "12" ? "0" : "1")
        << announcement->names[i];

  // A shared PTR answer waits at least 30, 60, 90, 120 ms in turn (less one tick of 10 ms: the
  // tick count may advance just after the question), with the instance's SRV, TXT
  // and the host's A record in the additional section.
  const int delays[4] = {30, 60, 90, 120};
  std::vector<double> waited;
  for (int i = 0; i < 8; ++i) {
    const Frame* asked = nullptr;
    const Frame* answered = nullptr;
    ASSERT_TRUE(
        ask(query(100 + i, {{kHttp, kTypePtr}}), 100 + i, kHttp, kTypePtr, &asked, &answered))
        << i;
    waited.push_back(answered->time - asked->time);
    EXPECT_EQ(answered->destination, "224.0.0.251");
    EXPECT_TRUE(hasRecord(*answered, 2, std::string(kInstance) + "." + kHttp, kTypeSrv));
    EXPECT_TRUE(hasRecord(*answered, 2, std::string(kInstance) + "." + kHttp, kTypeTxt));
    EXPECT_TRUE(hasRecord(*answered, 2, kHost, kTypeA));
  }
  bool rotates = false;
  for (int start = 0; start < 4 && !rotates; ++start) {
    rotates = true;
    for (size_t i = 0; i < waited.size(); ++i)
      rotates = rotates && waited[i] * 1000 >= delays[(start + i) % 4] - 10;
  }
  EXPECT_TRUE(rotates) << ::testing::PrintToString(waited);

  // A known answer with TTL 7200 suppresses the PTR answer (the answer to the next datagram
  // would carry it as well); one with TTL 1000, below half of 7200, does not.
  const Frame* asked = nullptr;
  const Frame* answered = nullptr;
  ASSERT_TRUE(querier_.send(query(200, {{kHttp, kTypePtr}}, {knownPtr(kHttp, kInstance, 7200)})));
  ASSERT_TRUE(ask(query(201, {{kHttps, kTypePtr}}), 201, kHttps, kTypePtr, &asked, &answered));
  const Frame* suppressed = queryWithId(frames_, 200);
  ASSERT_NE(suppressed, nullptr);
  for (const Frame& frame : frames_) {
    if (frame.time >= suppressed->time && frame.time <= answered->time && frame.fromDevice()) {
      EXPECT_FALSE(hasRecord(frame, 0, kHttp, kTypePtr)) << "suppressed answer sent";
    }
  }
  ASSERT_TRUE(ask(query(202, {{kHttp, kTypePtr}}, {knownPtr(kHttp, kInstance, 1000)}), 202, kHttp,
                  kTypePtr, &asked, &answered));

  // A unique record goes out at once, ahead of the shared answer asked in the same datagram
  // (when the thread is held past the answer time both may leave together: asked again then).
  const std::string srvName = std::string(kInstance) + "." + kHttps;
  bool ahead = false;
  for (int attempt = 0; attempt < 3 && !ahead; ++attempt) {
    const int id = 300 + attempt;
    ASSERT_TRUE(ask(query(id, {{kHttp, kTypePtr}, {srvName, kTypeSrv}}), id, kHttp, kTypePtr,
                    &asked, &answered));
    const Frame* unique = answerAfter(frames_, asked, srvName, kTypeSrv);
    ASSERT_NE(unique, nullptr);
    ahead = unique->time < answered->time && !hasRecord(*unique, 0, kHttp, kTypePtr);
    EXPECT_EQ(Frame::at(unique->flushes, 0), "1");
  }
  EXPECT_TRUE(ahead);

  // SIGTERM: both PTR records with TTL 0.
  m_.daemon.signal(SIGTERM);
  EXPECT_EQ(m_.daemon.waitExit(), 0) << m_.daemon.errorText();
  frames_ = m_.frames();
  const auto goodbye = std::find_if(frames_.begin(), frames_.end(), [](const Frame& frame) {
    return frame.fromDevice() && frame.isResponse() &&
           frame.section(0) == std::vector<std::string>{kHttps + " 12 0", kHttp + " 12 0"};
  });
  EXPECT_NE(goodbye, frames_.end());
  EXPECT_EQ(std::count_if(frames_.begin(), frames_.end(), isAnnouncement), 1);
  EXPECT_EQ(malformedFrames(m_.pcap()), "");
}

}  // namespace
