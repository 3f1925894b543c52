// The device table under concurrent scans, readers, sessions and plugging.
#include <fcntl.h>

#include <atomic>
#include <thread>

#include "platform/usbfs.h"
#include "tests/usbsrv/usbtable_support.h"

namespace usbtabletest {
namespace {

// Set true inside the slow attach hook, so the main thread can tell that the background scan has
// reached the middle of its work before it starts a second scan.
std::atomic<bool> inHook{false};

TEST_F(UsbTableTest, AScanThatFindsAnotherRunningSkipsItsOwn) {
  // The flag is reset explicitly because it is a file-level global and keeps its value from any
  // earlier run.
  inHook = false;
  UsbTableHooks h = recordingHooks();
  h.portAttached = [](int index) {
    inHook = true;
    // The 300 ms sleep keeps the first scan inside the hook long enough for the main thread's scan
    // to start while it is still in progress.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    record("attached " + std::to_string(index));
  };
  setUsbTableHooks(h);
  plug("loopback.dev");
  int first = -1;
  // The background scan attaches the one plugged device, so it should return 1; the second scan,
  // started while this one sleeps in the hook, should return 0.
  std::thread scanner([&] { first = rescanUsbDevices(); });
  // Waiting on the hook flag, rather than on time, ensures the second scan overlaps the first
  // instead of running before or after it.
  ASSERT_TRUE(waitFor([] { return inHook.load(); }));
  EXPECT_EQ(rescanUsbDevices(), 0);  // waited for the scan in progress, then skipped
  scanner.join();
  EXPECT_EQ(first, 1);
  // Exactly one event means the skipped scan recorded no second arrival for the same device.
  EXPECT_EQ(takeEvents().size(), 1u);
  EXPECT_GE(indexOnPort(2), 0);
}

TEST_F(UsbTableTest, ScansReadersAndSessionsWhileDevicesComeAndGo) {
  plug("internal-hub.dev");
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i)
    threads.emplace_back([&] {
      while (!stop) rescanUsbDevices();
    });
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&] {
      char text[kUsbTextSize];
      uint8_t buffer[255];
      while (!stop) {
        // The record count is read again on each pass, so records added by concurrent scans are
        // covered on the next pass.
        for (int r = 0; r < portRecordCount(); ++r) {
          for (int item = 1; item <= 8; ++item) getUsbPortInfo(r, item, text, sizeof text);
          UsbPortSnapshot s;
          copyPortRec(r, &s);
          // checkPortRef is given the port from the copied snapshot, which may be stale if a
          // removal ran between the copy and the check.
          checkPortRef(r, s.dev.port);
          findCachedString(*portRec(r), 0, 2, buffer, sizeof buffer);
        }
      }
    });
  // A session: attaches what it finds, opens it, lets it go again.
  FakePeer peer = ipv4Peer("198.51.100.7");
  threads.emplace_back([&] {
    while (!stop) {
      for (int r = 0; r < portRecordCount(); ++r) {
        UsbPortRec& rec = *portRec(r);
        // muxIn and the unlockPortRec call at the end of the loop body bracket each record, so the
        // state reads and changes below run between the two.
        muxIn(rec);
        if (portState(r) == kPortPresent) {
          setPortOwner(r, asWatch(&peer));
          setPortState(r, kPortAttached);
          int fd = -1;
          if (openDevice(rec, O_RDWR, &fd)) platform::usbfsClose(fd);
          // The state is checked again after openDevice, and the owner is cleared only if the
          // record is still kPortAttached, so a state left by anything else during the open is not
          // overwritten.
          if (portState(r) == kPortAttached) {
            setPortOwner(r, nullptr);
            setPortState(r, kPortPresent);
          }
        }
        unlockPortRec(rec);
      }
    }
  });
  // Each of the 40 rounds plugs two devices and unplugs both after short sleeps, so arrivals and
  // removals overlap the scanners, readers and the session.
  for (int round = 0; round < 40; ++round) {
    plug("loopback.dev");
    plug("keyboard.dev");
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    platform::simUsbUnplug("1-1.2");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    platform::simUsbUnplug("1-1.3");
  }
  stop = true;
  for (std::thread& t : threads) t.join();

  // The final scan, run after every thread has joined, settles any unplug that no scanner had
  // processed yet, before live records and events are counted.
  rescanUsbDevices();
  EXPECT_EQ(liveRecords(), 0);
  // Every arrival was followed by exactly one removal.
  int attached = 0, removed = 0;
  for (const std::string& e : takeEvents()) {
    // rfind with a start position of 0 only matches at the beginning, so this counts events that
    // begin with the prefix.
    attached += e.rfind("attached ", 0) == 0;
    removed += e.rfind("removed ", 0) == 0;
  }
  EXPECT_GT(attached, 0);
  EXPECT_EQ(attached, removed);
}

}  // namespace
}  // namespace usbtabletest
