// Timed port power-off against the simulated GPIO device's power outputs, whose changes unplug
// and re-plug the simulated USB devices of the port.
#include <atomic>
#include <thread>

#include "runtime/tick.h"
#include "tests/usbsrv/publish_support.h"

namespace publishtest {
namespace {

// Unplugs the device on 1.3 and frees its record, so that the next case starts afresh.
void unplugPortThree(int index) {
  platform::simUsbUnplug("1-1.3");
  rescanUsbDevices();
  lockPortTable();
  portRec(index)->goneTime -= kUsbGoneTicks;
  unlockPortTable();
  rescanUsbDevices();
}

// Polls as the supervision loop does (every 10 ms here) until the port is powered, for at most
// limitTicks. The tick before the last poll that left it off and the tick after the poll that
// switched it on; -1 when none.
struct PollResult {
  int64_t lastOff = -1;
  int64_t on = -1;
};
PollResult pollUntilPowered(int port, int64_t limitTicks) {
  PollResult result;
  const int64_t end = tickCount() + limitTicks;
  while (tickCount() < end) {
    const int64_t before = tickCount();
    pollPortPowerOff();
    if (powered(port)) {
      result.on = tickCount();
      return result;
    }
    result.lastOff = before;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return result;
}

TEST_F(PublishTest, ReleasedPortIsUnpoweredForItsConfiguredTime) {
  setParam("dyr_poffdura_3", "25");
  FakePeer peer = ipv4Peer("192.0.2.10");
  const int index = plugAndScan(deviceText("1.3", "1d6b:0104", "Kvd", "Dev", "3"));
  ASSERT_GE(index, 0);
  attach(index, &peer, "client");
  ASSERT_TRUE(powered(3));

  const int64_t released = tickCount();
  detach(index);
  const int64_t due = static_cast<int64_t>(portPowerOffDeadline(2));
  EXPECT_GE(due, released + 250);
  EXPECT_LE(due, tickCount() + 250);
  EXPECT_FALSE(powered(3));
  EXPECT_TRUE(powered(1) && powered(2) && powered(4)) << "only port 3";
  // The device vanished with the power: the next scan publishes its removal.
  EXPECT_EQ(platform::simUsbDevnum("1-1.3"), -ENOENT);
  rescanUsbDevices();
  EXPECT_EQ(portState(index), kPortGone);
  EXPECT_EQ(paramText("usb_slot_", index + 1), "0");

  // Powered again by the first poll after the deadline (the poll runs every 10 ms here).
  const PollResult poll = pollUntilPowered(3, 400);
  ASSERT_GE(poll.on, 0);
  EXPECT_LE(poll.lastOff, due);
  EXPECT_GT(poll.on, due);
  EXPECT_EQ(portPowerOffDeadline(2), 0u);
  // The device returns; its record has been gone long enough to be freed, so the scan adds it
  // again at once.
  EXPECT_GT(platform::simUsbDevnum("1-1.3"), 0);
  EXPECT_EQ(rescanUsbDevices(), 1);
  EXPECT_EQ(paramText("usb_manu_", indexOnPort(3) + 1), "Kvd");
}

TEST_F(PublishTest, ReleaseDoesNotCutThePowerOfVanishedDevicesOrWithoutDuration) {
  FakePeer peer = ipv4Peer("192.0.2.10");
  struct Case {
    const char* what;
    const char* duration;
    const char* id;
    bool vanishedByReap;  // the transfer engine saw ENODEV
    bool unplugged;       // the scan found it gone while attached
  };
  const Case cases[] = {
      {"no duration, ordinary device", "0", "1d6b:0104", false, false},
      {"reaping saw the device vanish", "25", "1d6b:0104", true, false},
      {"removed while attached", "25", "1d6b:0104", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    setParam("dyr_poffdura_3", c.duration);
    const int index = plugAndScan(deviceText("1.3", c.id, "Kvd", "Dev", "3"));
    ASSERT_GE(index, 0);
    attach(index, &peer, "client");
    platform::simGpio().clearLog();
    if (c.vanishedByReap) {
      lockPortTable();
      portRec(index)->noPowerOff = 1;
      unlockPortTable();
    }
    if (c.unplugged) {
      platform::simUsbUnplug("1-1.3");
      rescanUsbDevices();  // removal, then the revoked attachment's release
    } else {
      detach(index);
    }
    EXPECT_EQ(gpioLogCount("clear"), 0);
    EXPECT_EQ(portPowerOffDeadline(2), 0u);
    unplugPortThree(index);
  }
}

TEST_F(PublishTest, DevicesWithTheirOwnReleaseTime) {
  FakePeer peer = ipv4Peer("192.0.2.10");
  for (auto [id, ticks] : {std::pair{"088e:5036", 300}, std::pair{"1b52:2103", 200}}) {
    SCOPED_TRACE(id);
    const int index = plugAndScan(deviceText("1.3", id, "Kvd", "Dev", "3"));
    ASSERT_GE(index, 0);
    attach(index, &peer, "client");
    const int64_t before = tickCount();
    detach(index);
    EXPECT_FALSE(powered(3));
    const int64_t due = static_cast<int64_t>(portPowerOffDeadline(2));
    EXPECT_GE(due, before + ticks);
    EXPECT_LE(due, tickCount() + ticks);
    clearPortPowerOffs();
    gpioDevice().setOutput(2, true);
    unplugPortThree(index);
  }
}

TEST_F(PublishTest, AdministrativelySwitchedOffPortStaysOff) {
  schedulePortPowerOff(2, 0);
  EXPECT_FALSE(powered(3));
  setParam("dyr_poff_3", "on");
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  pollPortPowerOff();
  EXPECT_FALSE(powered(3));
  EXPECT_EQ(portPowerOffDeadline(2), 0u) << "the deadline is done with";

  setParam("dyr_poff_3", "off");
  schedulePortPowerOff(2, 0);
  EXPECT_GE(pollUntilPowered(3, 50).on, 0);
}

TEST_F(PublishTest, PortIndexesOutsideTheOutputsAreIgnored) {
  for (int bad : {-1, -30, kPowerOffPorts, 31, 32}) schedulePortPowerOff(bad, 100);
  EXPECT_EQ(gpioLogCount("clear"), 0);
  for (int i = 0; i < kPowerOffPorts; ++i) EXPECT_EQ(portPowerOffDeadline(i), 0u) << i;
  EXPECT_EQ(portPowerOffDeadline(-1), 0u);
}

TEST_F(PublishTest, NewPowerOffReplacesThePendingOne) {
  schedulePortPowerOff(0, 0);
  schedulePortPowerOff(0, 100000);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  pollPortPowerOff();
  EXPECT_FALSE(powered(1));
}

// A power-off scheduled while the poll handles an earlier one of the same port is never cut
// short: the port ends off with the last deadline pending.
TEST_F(PublishTest, PollNeverSwitchesOnAgainstANewerPowerOff) {
  std::atomic<bool> stop{false};
  std::thread poller([&] {
    while (!stop.load()) pollPortPowerOff();
  });
  for (int round = 0; round < 40; ++round) {
    schedulePortPowerOff(0, 0);  // due at the next tick, while the poller spins
    std::this_thread::sleep_for(std::chrono::microseconds(9500 + 25 * round));
    schedulePortPowerOff(0, 100000);
    EXPECT_FALSE(powered(1)) << "round " << round;
    EXPECT_NE(portPowerOffDeadline(0), 0u) << "round " << round;
  }
  stop.store(true);
  poller.join();
}

}  // namespace
}  // namespace publishtest
