// Test fixture of the device table: a root of its own with a model's identity, the parameter
// table, the USB id list and the simulated USB layer, and hooks that record what the table
// publishes.
#pragma once

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "params/product.h"
#include "params/table.h"
#include "platform/paths.h"
#include "platform/sim/usb.h"
#include "usbsrv/usbtable.h"

namespace usbtabletest {

// What the hooks saw, one line per call: "attached 1", "removed 1 Loopback", "revoke 1".
inline std::mutex eventsLock;
inline std::vector<std::string> events;

inline void record(const std::string& line) {
  std::lock_guard lock(eventsLock);
  events.push_back(line);
}

inline std::vector<std::string> takeEvents() {
  std::lock_guard lock(eventsLock);
  std::vector<std::string> out;
  out.swap(events);
  return out;
}

// A session's peer as the fake getPeerAddr hook reports it; a UsbSrvWatch pointer of the tests
// points at one of these.
struct FakePeer {
  sockaddr_storage address{};
  int length = 0;
};

inline UsbSrvWatch* asWatch(FakePeer* peer) { return reinterpret_cast<UsbSrvWatch*>(peer); }

inline FakePeer ipv4Peer(const char* dotted) {
  FakePeer p;
  auto* in = reinterpret_cast<sockaddr_in*>(&p.address);
  in->sin_family = AF_INET;
  inet_pton(AF_INET, dotted, &in->sin_addr);
  p.length = sizeof(sockaddr_in);
  return p;
}

inline FakePeer ipv6Peer(const char* text) {
  FakePeer p;
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&p.address);
  in6->sin6_family = AF_INET6;
  inet_pton(AF_INET6, text, &in6->sin6_addr);
  p.length = sizeof(sockaddr_in6);
  return p;
}

inline UsbTableHooks recordingHooks() {
  UsbTableHooks h;
  h.portAttached = [](int index) { record("attached " + std::to_string(index)); };
  h.portRemoved = [](int index) {
    char product[kUsbTextSize];
    getUsbPortInfo(index, 2, product, sizeof product);
    record("removed " + std::to_string(index) + " " + product);
  };
  // As the device commands do it: an attached record loses its owner and becomes present.
  h.revokeAttachment = [](int index) {
    record("revoke " + std::to_string(index));
    if (portState(index) != kPortAttached) return 0;
    setPortOwner(index, nullptr);
    setPortDeviceWatch(index, nullptr);
    setPortState(index, kPortPresent);
    return 1;
  };
  h.getPeerAddr = [](UsbSrvWatch* watch, void* out, int size) {
    const auto* peer = reinterpret_cast<const FakePeer*>(watch);
    if (peer->length == 0 || peer->length > size) return 0;
    memcpy(out, &peer->address, peer->length);
    return peer->length;
  };
  return h;
}

inline std::string fixture(const std::string& name) {
  return std::string(KVD_SOURCE_DIR) + "/tests/fixtures/usb/" + name;
}

// Waits (at most 5 s) until done() holds.
inline bool waitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

class UsbTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    oldUmask_ = umask(022);
    std::string pattern = testing::TempDir() + "kvd-usbtable-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    setenv("KVD_ROOT", root_.c_str(), 1);
    setenv("KVD_SIM", "1", 1);
    platform::reloadEnvironment();
    std::filesystem::create_directories(root_ + "/romfs");
    std::filesystem::create_directories(root_ + "/sim/usb");
    std::filesystem::create_directories(root_ + "/dev");
    ASSERT_TRUE(std::filesystem::exists(KVD_USB_IDS))
        << "USB id list " << KVD_USB_IDS << " missing: run tools/install-deps.sh";
    std::filesystem::copy_file(KVD_USB_IDS, root_ + "/romfs/usb.ids");
    ASSERT_EQ(prepareUsbfs(), 1);
    setUsbTableHooks(recordingHooks());
    useModel("dyr-6004");
    takeEvents();
  }

  void TearDown() override {
    for (int i = 0; i < kUsbMaxRecords; ++i)
      if (UsbPortRec* rec = portRec(i)) freePortRec(*rec);
    platform::simUsbClear();
    setUsbTableHooks(UsbTableHooks{});
    takeEvents();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
    unsetenv("KVD_ROOT");
    unsetenv("KVD_SIM");
    platform::reloadEnvironment();
    umask(oldUmask_);
  }

  // Loads a model's identity, builds the parameter table and sets up the device table for it.
  void useModel(const std::string& model) {
    std::filesystem::copy(std::string(KVD_SOURCE_DIR) + "/tests/fixtures/models/" + model, root_,
                          std::filesystem::copy_options::recursive |
                              std::filesystem::copy_options::overwrite_existing);
    loadProductIdentity();
    paramTable().build();
    initPortTable();
  }

  static platform::SimUsbPlugged plug(const std::string& name) {
    platform::SimUsbPlugged p;
    EXPECT_EQ(platform::simUsbPlugFile(fixture(name), &p), 0) << name;
    return p;
  }

  static platform::SimUsbPlugged plugText(const std::string& text) {
    platform::SimUsbPlugged p;
    EXPECT_EQ(platform::simUsbPlugText(text, &p), 0) << text;
    return p;
  }

  static UsbPortSnapshot snapshot(int index) {
    UsbPortSnapshot s;
    EXPECT_EQ(copyPortRec(index, &s), 1);
    return s;
  }

  // The index of the live record on the port, -1 when there is none.
  static int indexOnPort(int port) {
    for (int i = 0; i < portRecordCount(); ++i) {
      UsbPortSnapshot s;
      copyPortRec(i, &s);
      if ((s.state == kPortPresent || s.state == kPortAttached) && s.dev.port == port) return i;
    }
    return -1;
  }

  static int liveRecords() {
    int n = 0;
    for (int i = 0; i < portRecordCount(); ++i) {
      int32_t s = portState(i);
      n += s == kPortPresent || s == kPortAttached;
    }
    return n;
  }

  static std::string info(int index, int item, int size = 128) {
    std::vector<char> buffer(size > 0 ? size : 1, 'x');
    int n = getUsbPortInfo(index, item, buffer.data(), size);
    if (n < 0) return "<" + std::to_string(n) + ">";
    return std::string(buffer.data(), n);
  }

  // Moves the record's gone time back by ticks.
  static void ageRecord(int index, uint32_t ticks) {
    lockPortTable();
    portRec(index)->goneTime -= ticks;
    unlockPortTable();
  }

  static std::vector<std::string> logLines() {
    std::ifstream in(platform::simUsbLogPath());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  static int countLog(const std::string& part) {
    int n = 0;
    for (const std::string& line : logLines()) n += line.find(part) != std::string::npos;
    return n;
  }

  std::string root_;
  mode_t oldUmask_ = 022;
};

}  // namespace usbtabletest
