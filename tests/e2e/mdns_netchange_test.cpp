// The DNS-SD responder and the housekeeping task across network changes, in-process in the
// device namespace of the network test bed (the daemon sends the network-configuration message
// 0x4000 on no path a test can reach yet), with the capture in the peer namespace: with
// `bonjour` on, a change brings back an ended responder; with `bonjour` off a change ends the
// running one and none comes back.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "discovery/mdns.h"
#include "mdns_e2e.h"
#include "net/netif.h"
#include "netbed.h"
#include "params/product.h"
#include "params/table.h"
#include "runtime/lazyhub.h"
#include "runtime/task.h"

namespace {

using namespace mdnstest;
using testbed::eventually;

std::atomic<int> networkChanges{0};

// The housekeeping's network-change hook as the daemon's start-up installs it, for the
// responder's part: one comes back when `bonjour` is on and none runs.
void networkChanged() {
  if (paramTable().isOn("bonjour") && !bonjourRunning()) startBonjourResponder(&eth0Interface());
  networkChanges.fetch_add(1);
}

void broadcastNetworkChange() {
  TaskMessage changed;
  changed.flags = kMsgNetChanged;
  broadcastMessage(changed);
}

void setParam(const char* name, const char* value) {
  Param* param = paramTable().find(name);
  ASSERT_NE(param, nullptr) << name;
  param->setFromString(value, static_cast<int>(strlen(value)));
}

// The goodbye: both PTR records with TTL 0.
bool isGoodbye(const Frame& frame) {
  return frame.fromDevice() && frame.isResponse() && hasRecord(frame, 0, kHttp, kTypePtr) &&
         hasRecord(frame, 0, kHttps, kTypePtr) &&
         std::count(frame.ttls.begin(), frame.ttls.end(), "0") >= 2;
}

// In the device namespace: the demo model's parameters with eth0 at its address, the
// housekeeping task and a responder; then the changes, checked on the capture.
void changeNetworkTwice(const NetBed& bed) {
  FrameLog log(bed.peer(), bed.root());
  ASSERT_TRUE(log.ok());
  auto count = [&](bool (*kind)(const Frame&)) {
    const std::vector<Frame>& frames = log.update();
    return std::count_if(frames.begin(), frames.end(), kind);
  };

  std::filesystem::copy(
      std::string(KVD_SOURCE_DIR) + "/tests/fixtures/models/dyr-6004", bed.root(),
      std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
  std::filesystem::create_directories(bed.root() + "/etc");
  loadProductIdentity();
  paramTable().build();
  setParam("ip_addr", kDutIp);
  setParam("bonjour", "on");
  paramTable().resetModified();
  NetInterface& eth0 = eth0Interface();
  ASSERT_EQ(eth0.openSocket(), 1);
  NetAddress address;
  address.fromText(kDutIp);
  ASSERT_EQ(eth0.setAddress(address), 1);
  LazyHubHooks hooks;
  hooks.networkChanged = networkChanged;
  ASSERT_GT((new LazyHubWatcher(hooks))->start(kDefaultStack), 0);

  const int first = startBonjourResponder(&eth0);
  ASSERT_GT(first, 0);
  ASSERT_TRUE(eventually([&] { return count(isAnnouncement) == 1; }, 20000));

  // The responder ended (its goodbye on the wire); a network change brings one back, which
  // probes and announces anew.
  TaskMessage quit;
  quit.flags = kMsgQuit;
  ASSERT_EQ(sendToTaskById(first, quit), 0);
  ASSERT_TRUE(eventually([&] { return !bonjourRunning() && count(isGoodbye) == 1; }, 20000));
  broadcastNetworkChange();
  EXPECT_TRUE(eventually([&] { return bonjourRunning() && count(isAnnouncement) == 2; }, 20000));

  // With bonjour off a change ends the running responder (goodbye) and none comes back,
  // also after a further change.
  setParam("bonjour", "off");
  const int before = networkChanges.load();
  broadcastNetworkChange();
  EXPECT_TRUE(eventually([&] { return !bonjourRunning() && count(isGoodbye) == 2; }, 20000));
  ASSERT_TRUE(eventually([&] { return networkChanges.load() > before; }, 20000));
  broadcastNetworkChange();
  ASSERT_TRUE(eventually([&] { return networkChanges.load() > before + 1; }, 20000));
  EXPECT_FALSE(bonjourRunning());
  EXPECT_EQ(countTasks(), 1);  // the housekeeping alone
  EXPECT_EQ(malformedFrames(log.pcap()), "");

  TaskMessage stop;
  stop.flags = kMsgQuit;
  broadcastMessage(stop);
  EXPECT_TRUE(eventually([] { return countTasks() == 0; }, 10000));
}

TEST(MdnsNetworkChange, HousekeepingBringsTheResponderBackOnlyWhileBonjourIsOn) {
  if (!testbed::available()) GTEST_SKIP() << "needs root and network namespaces";
  NetBed bed;
  ASSERT_TRUE(bed.ready());
  EXPECT_TRUE(bed.inDut([&] { changeNetworkTwice(bed); }, "", 120));
}

}  // namespace
