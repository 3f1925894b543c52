// Test fixture of the USB publication: the device table fixture with the publication installed
// as its hooks, the simulated GPIO device opened for the model (its port power drives the
// simulated USB ports, as in the daemon), a registered Notify ring and the relay on the GPIO
// device.
#pragma once

#include <map>

#include "daemon/panel/gpio.h"
#include "daemon/panel/panel.h"
#include "mail/notify.h"
#include "params/param.h"
#include "platform/sim/gpio.h"
#include "platform/sim/simulation.h"
#include "tests/support/param_testing.h"
#include "tests/usbsrv/usbtable_support.h"
#include "usbsrv/portpower.h"
#include "usbsrv/publish.h"
#include "usbsrv/usbsrv.h"

namespace publishtest {

using namespace usbtabletest;

// A device description on devpath; an empty text leaves its string out.
inline std::string deviceText(const std::string& devpath, const std::string& id,
                              const std::string& manufacturer, const std::string& product,
                              const std::string& serial) {
  std::string text = "id " + id + "\ndevpath " + devpath + "\n";
  if (!manufacturer.empty()) text += "manufacturer " + manufacturer + "\n";
  if (!product.empty()) text += "product " + product + "\n";
  if (!serial.empty()) text += "serial " + serial + "\n";
  text += "config 1\ninterface 0 class 0xff 0 0\nendpoint 0x01 bulk 512\nendpoint 0x81 bulk 512\n";
  return text;
}

inline std::string paramText(const char* family, int n) {
  const Param* param = paramTable().find(family, -1, n);
  return param ? param->text() : "<absent>";
}

using kvdtest::setParam;

// The events queued in the ring since the last call, oldest first, as
// "0x400 2 maker|product|serial|text4".
inline std::vector<std::string> takeRingEvents() {
  std::vector<std::string> out;
  if (!lockNotifyRing()) return out;
  uint32_t& pending = notifyPendingMail();
  for (int slot = 0; slot < kRingSlots; ++slot) {
    if (!(pending & (1u << slot))) continue;
    const NotifyEvent& e = notifyRingSlot(slot);
    char head[32];
    snprintf(head, sizeof head, "%#x %d ", e.bit, e.argument);
    out.push_back(std::string(head) + e.text1 + "|" + e.text2 + "|" + e.text3 + "|" + e.text4);
  }
  pending = 0;
  notifyPendingTraps() = 0;
  unlockNotifyRing();
  return out;
}

// The mode of a port's indicator lines on the wide layout: bit 1 line A, bit 0 line B.
inline int wideLineMode(int port) {
  const uint32_t lines = platform::simGpio().lines();
  return ((lines >> (16 + port - 1)) & 1) << 1 | ((lines >> (8 + port - 1)) & 1);
}

// The number of requests in the simulated GPIO device's log that begin with prefix.
inline int gpioLogCount(const std::string& prefix) {
  int n = 0;
  for (const std::string& line : platform::simGpio().logLines()) n += line.rfind(prefix, 0) == 0;
  return n;
}

// Whether the power output of the port number is on.
inline bool powered(int port) { return (platform::simGpio().outputs() >> (port - 1)) & 1; }

class PublishTest : public UsbTableTest {
 protected:
  void SetUp() override {
    UsbTableTest::SetUp();
    UsbTableHooks hooks = recordingHooks();
    // As the device commands end an attachment: the release, then the record is present again.
    hooks.revokeAttachment = [](int index) {
      record("revoke " + std::to_string(index));
      if (portState(index) != kPortAttached) return 0;
      releasePort(index);
      setPortOwner(index, nullptr);
      setPortState(index, kPortPresent);
      return 1;
    };
    hooks.portAttached = publishPortAttached;
    hooks.portRemoved = publishPortRemoved;
    setUsbTableHooks(hooks);
    setUsbServerPanel(frontPanelForUsbServer());
    setRelayOutputHook([](int on) { gpioDevice().setRelay(on != 0); });
    usePanelModel("dyr-6004");
  }

  void TearDown() override {
    delete notify_;
    notify_ = nullptr;
    gpiotestWaitBeeps();
    gpioDevice().close();
    platform::simGpio().setOutputObserver(nullptr);
    platform::simGpio().reset();
    setRelayOutputHook(nullptr);
    setUsbStatusSources({});
    setUsbServerPanel({});
    UsbTableTest::TearDown();
  }

  // Loads the model as start-up does (parameters adapted to it), clears the indicators and
  // power-offs, opens the GPIO device for it with every port powered, and registers a Notify
  // ring configured for mails on models with mail.
  void usePanelModel(const std::string& model) {
    delete notify_;
    notify_ = nullptr;
    useModel(model);
    setRuntimeEnv(paramTable());
    paramTable().resetModified();
    clearPortIndicators();
    clearPortPowerOffs();

    gpiotestWaitBeeps();
    GpioDevice& gpio = gpioDevice();
    gpio.close();
    platform::simGpio().reset();
    gpio.setModel(frontPanelModelOf(productInfo()));
    platform::simGpio().setLegacy(hasLegacyDriver(gpio.model()));
    platform::simGpio().setLineMask(hardwareLineMask(gpio.model()));
    ASSERT_TRUE(gpio.open());
    gpio.setExtendedDriver(true);
    uint32_t lineInfo[5] = {};
    gpio.readLineInfo(lineInfo);
    gpio.setPortLineMask(lineInfo[0]);
    gpio.setDriverSettled();
    platform::followPortPower(portFromDevpath);
    for (int n = 0; n < static_cast<int>(productInfo().usb_ports_phy); ++n) gpio.setOutput(n, true);
    platform::simGpio().clearLog();

    if (swFeatures() & kFeatureMail) {
      setParam("mailto_1", "admin@example.org");
      setParam("noti_dev_1", "on");
      paramTable().resetModified();
      notify_ = new Notify(false, {});
      ASSERT_TRUE(notify_->checkMailConfig());
    }
    takeRingEvents();
    takeEvents();
  }

  // Plugs a device and scans it into the table; its record index (-1 when it has none).
  int plugAndScan(const std::string& text) {
    const platform::SimUsbPlugged plugged = plugText(text);
    EXPECT_EQ(rescanUsbDevices(), 1);
    takeEvents();
    for (int i = 0; i < portRecordCount(); ++i) {
      UsbPortSnapshot s;
      copyPortRec(i, &s);
      if (s.state == kPortPresent && s.dev.bus == plugged.bus && s.dev.devnum == plugged.devnum)
        return i;
    }
    return -1;
  }

  // A session of peer attaches the record, as the attach command does.
  static void attach(int index, FakePeer* peer, const char* host) {
    setPortOwner(index, asWatch(peer));
    setPortState(index, kPortAttached);
    publishPortOwner(index, host);
  }

  // The attachment ends, as the detach command does.
  static void detach(int index) {
    releasePort(index);
    setPortOwner(index, nullptr);
    setPortState(index, kPortPresent);
  }

  static void gpiotestWaitBeeps() {
    for (int i = 0; i < 200 && gpioDevice().beepsRunning() > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  Notify* notify_ = nullptr;
};

}  // namespace publishtest
