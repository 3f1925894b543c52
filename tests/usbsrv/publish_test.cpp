// Publication of the device table through the simulated USB layer and the table's scan: the usb
// parameters, the Notify ring, the relay, the port indicators (counters and lines) and the USB
// status page.
#include <thread>

#include "tests/usbsrv/publish_support.h"

namespace publishtest {
namespace {

// On the relay model every port has indicators, and the relay follows the USB connect and
// disconnect rules. The parameters take the record index plus one as their number.
TEST_F(PublishTest, ArrivalAndRemovalPublishParametersEventsAndRelay) {
  usePanelModel("dyr-r4");  // relay, per-port indicators
  setParam("relay_ctrl", "eve");
  setParam("relay_eve_ucon", "any");
  setParam("relay_eve_udis", "any");

  // The devpath 1.2 sits on port 2, so usb_slot_ reads "2" and the ring events carry 2 as their
  // argument.
  const int index = plugAndScan(deviceText("1.2", "1d6b:0104", "Kvd Test", "Loopback", "LB0001"));
  ASSERT_GE(index, 0);
  const int n = index + 1;
  EXPECT_EQ(paramText("usb_manu_", n), "Kvd Test");
  EXPECT_EQ(paramText("usb_prod_", n), "Loopback");
  EXPECT_EQ(paramText("usb_sern_", n), "LB0001");
  EXPECT_EQ(paramText("usb_slot_", n), "2");
  EXPECT_EQ(paramText("usb_vendid_", n), "1d6b");
  EXPECT_EQ(paramText("usb_prodid_", n), "0104");
  EXPECT_EQ(paramText("usb_owner_", n), "Available");
  // 0x400 is the arrival. Its fourth text reads "-?-" because no session owns the record yet.
  EXPECT_EQ(takeRingEvents(),
            std::vector<std::string>{"0x400 2 Kvd Test|Loopback|LB0001|-?-"});
  // After the arrival, relay_eves holds 0x10000. Its output bit is then clear, because the relay
  // line is active low.
  EXPECT_EQ(paramTable().find("relay_eves")->intValue(), 0x10000);
  EXPECT_FALSE(platform::simGpio().outputs() & (1u << kRelayBit)) << "relay on (active low)";

  // The unplug names the device as bus 1 plus its devpath. Zero means it was found. The rescan
  // then publishes the removal.
  ASSERT_EQ(platform::simUsbUnplug("1-1.2"), 0);
  rescanUsbDevices();
  // A removed record leaves its texts at "-", its ids empty and its slot at "0". These values are
  // not the "?" of an absent string.
  for (const char* family : {"usb_manu_", "usb_prod_", "usb_sern_", "usb_owner_"})
    EXPECT_EQ(paramText(family, n), "-") << family;
  EXPECT_EQ(paramText("usb_vendid_", n), "");
  EXPECT_EQ(paramText("usb_prodid_", n), "");
  EXPECT_EQ(paramText("usb_slot_", n), "0");
  // 0x800 is the removal, with the texts it had at arrival.
  EXPECT_EQ(takeRingEvents(),
            std::vector<std::string>{"0x800 2 Kvd Test|Loopback|LB0001|-?-"});
  // The disconnect adds 0x20000 to the connect's 0x10000, giving 0x30000.
  EXPECT_EQ(paramTable().find("relay_eves")->intValue(), 0x30000);
}

// A device with no strings and an id that no id list names publishes "?" for each of its texts.
TEST_F(PublishTest, EmptyManufacturerWithoutIdListEntryReadsQuestionMark) {
  const int index = plugAndScan(deviceText("1.1", "fffe:0001", "", "", ""));
  ASSERT_GE(index, 0);
  for (const char* family : {"usb_manu_", "usb_prod_", "usb_sern_"})
    EXPECT_EQ(paramText(family, index + 1), "?") << family;
  // The event carries the texts as the device gave them.
  EXPECT_EQ(takeRingEvents(), std::vector<std::string>{"0x400 1 |||-?-"});
}

// Each port connects, attaches, releases and disconnects, with all four relay rules enabled. Port
// 1 sets the bits of 0xf000 and port 3 those of 0xf0000, so both cases check which group of relay
// codes a port selects.
TEST_F(PublishTest, RelayCodesOfPortOneAndOtherPorts) {
  usePanelModel("dyr-r4");
  setParam("relay_ctrl", "eve");
  for (const char* rule : {"relay_eve_ucon", "relay_eve_udis", "relay_eve_uact", "relay_eve_udea"})
    setParam(rule, "any");
  FakePeer peer = ipv4Peer("192.0.2.10");
  struct Case {
    const char* devpath;
    uint32_t codes;  // connected, activated, deactivated, disconnected
  };
  for (const Case& c : {Case{"1.1", 0xf000}, Case{"1.3", 0xf0000}}) {
    SCOPED_TRACE(c.devpath);
    // Clearing relay_eves before each case leaves only that port's own codes to compare.
    paramTable().find("relay_eves")->setValue(0);
    const int index = plugAndScan(deviceText(c.devpath, "1d6b:0104", "Kvd", "Dev", "1"));
    ASSERT_GE(index, 0);
    attach(index, &peer, "client");
    detach(index);
    platform::simUsbUnplug(std::string("1-") + c.devpath);
    rescanUsbDevices();
    EXPECT_EQ(static_cast<uint32_t>(paramTable().find("relay_eves")->intValue()), c.codes);
  }
}

// Port 3's counter reads 100 while its device is present and 101 while a session owns it. The wide
// lines go from mode 1 (line B) to mode 2 (line A) and back.
TEST_F(PublishTest, OwnerTextsEventsAndIndicatorCountersOnPortThree) {
  FakePeer peer = ipv4Peer("192.0.2.10");
  const int index = plugAndScan(deviceText("1.3", "1d6b:0104", "Kvd Test", "Loopback", "LB3"));
  ASSERT_GE(index, 0);
  const int n = index + 1;
  EXPECT_EQ(portIndicatorCount(3), 100);
  EXPECT_EQ(wideLineMode(3), 1);

  attach(index, &peer, "client");
  EXPECT_EQ(portIndicatorCount(3), 101);
  EXPECT_EQ(wideLineMode(3), 2);
  // The owner text is the host name followed by the IPv4 address, with each octet padded to three
  // digits.
  EXPECT_EQ(paramText("usb_owner_", n), "client (192.000.002.010)");

  detach(index);
  EXPECT_EQ(portIndicatorCount(3), 100);
  EXPECT_EQ(wideLineMode(3), 1);
  EXPECT_EQ(paramText("usb_owner_", n), "Available");

  // Without a host name the address alone; an IPv6 owner has no address text: the owner
  // parameter stays as it was.
  attach(index, &peer, nullptr);
  EXPECT_EQ(paramText("usb_owner_", n), "192.000.002.010");
  detach(index);
  FakePeer v6 = ipv6Peer("2001:db8::1");
  // An IPv6 peer gives no address text, so the owner parameter keeps "Available" from the previous
  // release.
  attach(index, &v6, "six");
  EXPECT_EQ(paramText("usb_owner_", n), "Available");
  detach(index);

  // Each attach (0x100) and release (0x200) event carries the owner text current at that moment.
  // So the release event still shows the text of the attach that it ends.
  EXPECT_EQ(takeRingEvents(), (std::vector<std::string>{
                                  "0x400 3 Kvd Test|Loopback|LB3|-?-",
                                  "0x100 3 Kvd Test|Loopback|LB3|client (192.000.002.010)",
                                  "0x200 3 Kvd Test|Loopback|LB3|client (192.000.002.010)",
                                  "0x100 3 Kvd Test|Loopback|LB3|192.000.002.010",
                                  "0x200 3 Kvd Test|Loopback|LB3|192.000.002.010",
                                  "0x100 3 Kvd Test|Loopback|LB3|Available",
                                  "0x200 3 Kvd Test|Loopback|LB3|Available",
                              }));

  ASSERT_EQ(platform::simUsbUnplug("1-1.3"), 0);
  rescanUsbDevices();
  // Removal takes the counter and both lines to 0, not back to a present state.
  EXPECT_EQ(portIndicatorCount(3), 0);
  EXPECT_EQ(wideLineMode(3), 0);
}

// The unplug runs the fixture's revokeAttachment hook. That hook releases the port and puts the
// record back to present before the removal finishes.
TEST_F(PublishTest, DeviceRemovedWhileAttachedLeavesCountersAndOwnerClean) {
  FakePeer peer = ipv4Peer("192.0.2.10");
  const int index = plugAndScan(deviceText("1.3", "1d6b:0104", "Kvd Test", "Loopback", "LB3"));
  ASSERT_GE(index, 0);
  attach(index, &peer, "client");
  takeRingEvents();
  ASSERT_EQ(platform::simUsbUnplug("1-1.3"), 0);
  rescanUsbDevices();
  // The removal, then the revoked attachment's release; the slot does not turn "Available".
  EXPECT_EQ(takeEvents(), std::vector<std::string>{"revoke " + std::to_string(index)});
  // The revoked release comes after the removal, so its owner text is already the removal's "-".
  // The parameter then stays "-" instead of "Available".
  EXPECT_EQ(takeRingEvents(),
            (std::vector<std::string>{"0x800 3 Kvd Test|Loopback|LB3|-?-",
                                      "0x200 3 Kvd Test|Loopback|LB3|-"}));
  EXPECT_EQ(paramText("usb_owner_", index + 1), "-");
  EXPECT_EQ(portIndicatorCount(3), 0);
  EXPECT_EQ(wideLineMode(3), 0);
}

// On this model the indicator lines are written as port-record groups. A buzzer bit also goes on
// the GPIO log.
TEST_F(PublishTest, ExtendedInterfaceModelBeepsAndDrivesThePortRecordLines) {
  usePanelModel("dyr-d4");  // buzzer, extended GPIO interface, per-port indicators
  FakePeer peer = ipv4Peer("192.0.2.10");
  const int index = plugAndScan(deviceText("1.2", "1d6b:0104", "Kvd", "Dev", "2"));
  ASSERT_GE(index, 0);
  // Port 2 is GPIO port 1: line B at bit 9, line A at bit 17 of the first port-record group.
  EXPECT_EQ(platform::simGpio().portLines(0), 1u << 9);
  // The beep shows up in the log only after some time, so the test polls the log instead of
  // reading it once.
  EXPECT_TRUE(waitFor([] {
    for (const std::string& line : platform::simGpio().logLines())
      if (line.rfind("set 0x80000000", 0) == 0) return true;
    return false;
  })) << "one beep on the beeper bit";
  attach(index, &peer, nullptr);
  EXPECT_EQ(platform::simGpio().portLines(0), 1u << 17);
  detach(index);
  EXPECT_EQ(platform::simGpio().portLines(0), 1u << 9);
}

TEST_F(PublishTest, ModelsWithoutIndicatorsCountSessionsAndShowTheAddressLed) {
  usePanelModel("dyr-1002w");  // no per-port indicators
  FakePeer peer = ipv4Peer("192.0.2.10");
  // A device with a release power-off of its own on the indicator models.
  const int index = plugAndScan(deviceText("1.1", "088e:5036", "iLok", "Key", "1"));
  ASSERT_GE(index, 0);
  // Without indicators, neither presence nor ownership sets a counter or the port's lines.
  EXPECT_EQ(portIndicatorCount(1), 0);
  EXPECT_EQ(wideLineMode(1), 0);

  attach(index, &peer, "client");
  EXPECT_EQ(attachedSessionCount(), 1);
  // An attach on this model is counted as a session. It also puts port 1's lines in mode 1, which
  // wideLineMode reads as line B.
  EXPECT_EQ(wideLineMode(1), 1) << "port 0's lines in mode 1";
  platform::simGpio().clearLog();
  detach(index);
  EXPECT_EQ(attachedSessionCount(), 0);
  // The release pattern on LED target 0x2 depends on whether ip_addr is set. The test clears the
  // log before each detach, so the count covers that release alone.
  EXPECT_EQ(gpioLogCount("pattern target=0x2 value=0x15"), 1) << "no address: three flashes";
  EXPECT_TRUE(powered(1)) << "no release power-off";
  // portPowerOffDeadline takes the zero-based port, while powered takes the port number. Both name
  // port 1.
  EXPECT_EQ(portPowerOffDeadline(0), 0u);

  setParam("ip_addr", "192.0.2.5");
  attach(index, &peer, "client");
  platform::simGpio().clearLog();
  detach(index);
  EXPECT_EQ(gpioLogCount("pattern target=0x2 value=0x5"), 1) << "an address: two flashes";
  // A release without a counted session leaves the count at 0 and the LED alone.
  platform::simGpio().clearLog();
  // This release has no attach in front of it, so attachedSessionCount must not go below 0 and no
  // pattern is written.
  releasePort(index);
  EXPECT_EQ(attachedSessionCount(), 0);
  EXPECT_EQ(gpioLogCount("pattern"), 0);
}

// The bad values are below the range, at the table's capacity, one past the records in use, and a
// real record whose port (7) lies outside the model's ports.
TEST_F(PublishTest, InvalidIndexesAndPortsPublishNothing) {
  const int index = plugAndScan(deviceText("1.1", "1d6b:0104", "Kvd", "Dev", "1"));
  ASSERT_GE(index, 0);
  takeRingEvents();
  // A record whose port lies outside the model's ports.
  lockPortTable();
  portRec(index)->dev.port = 7;
  unlockPortTable();
  for (int bad : {-1, kUsbMaxRecords, portRecordCount(), index}) {
    SCOPED_TRACE(bad);
    publishPortAttached(bad);
    publishPortRemoved(bad);
    publishPortOwner(bad, "x");
    releasePort(bad);
  }
  // None of the four calls may queue an event or change a parameter for any of these values.
  EXPECT_TRUE(takeRingEvents().empty());
  EXPECT_EQ(paramText("usb_manu_", index + 1), "Kvd");
  // Port 7 has a counter that stays at 0. Ports 0 and 21 fall outside the counters and give -1.
  EXPECT_EQ(portIndicatorCount(7), 0);
  EXPECT_EQ(portIndicatorCount(0), -1);
  EXPECT_EQ(portIndicatorCount(21), -1);
}

// Four threads make 100 owner and release pairs each without locking on their own side. Each
// release has to undo its own claim, which leaves the counter at the present value of 100.
TEST_F(PublishTest, ConcurrentSessionsKeepCounterAndLinesInStep) {
  const int index = plugAndScan(deviceText("1.3", "1d6b:0104", "Kvd", "Dev", "1"));
  ASSERT_GE(index, 0);
  // Many sessions claim and release the port at once (events and parameters as well).
  std::vector<std::thread> sessions;
  for (int t = 0; t < 4; ++t)
    sessions.emplace_back([index] {
      for (int i = 0; i < 100; ++i) {
        publishPortOwner(index, "client");
        releasePort(index);
      }
    });
  for (std::thread& s : sessions) s.join();
  EXPECT_EQ(portIndicatorCount(3), 100);
  EXPECT_EQ(wideLineMode(3), 1);
}

// ------------------------------------------------------------------------------------------------
// The USB status page.

TEST_F(PublishTest, StatusPageOfTwoDevicesMatchesTheGoldenText) {
  // The two status sources fill the heading's Urbs and Conns fields, giving Urbs:7 and Conns:1/60.
  setUsbStatusSources({[] { return 7; }, [] { return 1; }});
  FakePeer peer = ipv4Peer("192.0.2.10");
  // This record's strings hold <, > and &, which the page must escape.
  plugText(deviceText("1.1", "1d6b:0104", "Kvd <Test> & Co", "Loop & Back", "S<1>"));
  plug("loopback.dev");  // on 1.2
  ASSERT_EQ(rescanUsbDevices(), 2);
  // indexOnPort(2) finds the record of the device that the loopback file plugs at 1.2.
  attach(indexOnPort(2), &peer, "client");

  StringSink page;
  EXPECT_EQ(usbSrvStatusPage(page), 0);
  // A present record shows "unused" as its owner. An attached IPv4 owner shows its padded address
  // without the host name.
  const char* golden =
      "<h4> DYR Population Urbs:7 Conns:1/60</h4><br>\n"
      "<TABLE BORDER=\"0\" WIDTH=\"100%\" CELLPADDING=\"2\">\n"
      "<tbody valign=\"top\" align=\"left\">\n"
      "<tr><th colspan=\"2\">USB[ 0] slot:01 addr:01:002 lev:2 parent:-1:17 </th></tr>\n"
      "<TR><TD>Manufacturer</TD><TD> [1d6b] Kvd &lt;Test&gt; &amp; Co</TD></TR>\n"
      "<TR><TD>Product</TD><TD> [0104] Loop &amp; Back</TD></TR>\n"
      "<TR><TD>Serial number</TD><TD>S&lt;1&gt;</TD></TR>\n"
      "<TR><TD>Version / Revision</TD><TD>0200 / 0100</TD></TR>\n"
      "<TR><TD>Speed / MaxPower</TD><TD>480MBit/s (high) / 100mA</TD></TR>\n"
      "<TR><TD>Configs, Interfaces</TD><TD>1, 1</TD></TR>\n"
      "<TR><TD>Endpoints I:O</TD><TD>Ctrl:1:1 Isoc:0:0 Bulk:1:1 Int:0:0</TD></TR>\n"
      "<TR><TD>Owner</TD><TD>unused</TD></TR>"
      "<tr height=\"0\" bgcolor=\"grey\"><td colspan=\"2\"></td></tr>\n"
      "<tr><th colspan=\"2\">USB[ 1] slot:02 addr:01:003 lev:2 parent:-1:18 </th></tr>\n"
      "<TR><TD>Manufacturer</TD><TD> [1d6b] Kvd Test</TD></TR>\n"
      "<TR><TD>Product</TD><TD> [0104] Loopback</TD></TR>\n"
      "<TR><TD>Serial number</TD><TD>LB0001</TD></TR>\n"
      "<TR><TD>Version / Revision</TD><TD>0200 / 0100</TD></TR>\n"
      "<TR><TD>Speed / MaxPower</TD><TD>480MBit/s (high) / 100mA</TD></TR>\n"
      "<TR><TD>Configs, Interfaces</TD><TD>1, 2</TD></TR>\n"
      "<TR><TD>Endpoints I:O</TD><TD>Ctrl:1:1 Isoc:0:0 Bulk:2:2 Int:0:0</TD></TR>\n"
      "<TR><TD>Owner</TD><TD>192.000.002.010</TD></TR>\n"
      "<tr height=\"0\" bgcolor=\"grey\"><td colspan=\"2\"></td></tr>\n"
      "</tbody></TABLE>\n";
  EXPECT_EQ(page.text(), golden);
  // The parameter keeps the raw text; only the page escapes it.
  EXPECT_EQ(paramText("usb_manu_", indexOnPort(1) + 1), "Kvd <Test> & Co");
}

// No status sources are set in this test, so the heading's connection count reads 0.
TEST_F(PublishTest, StatusPageShowsVideoDevicesAndOwnersWithoutIpv4Address) {
  FakePeer v6 = ipv6Peer("2001:db8::1");
  plug("webcam.dev");
  ASSERT_EQ(rescanUsbDevices(), 1);
  attach(indexOnPort(1), &v6, "six");
  StringSink page;
  ASSERT_EQ(usbSrvStatusPage(page), 0);
  EXPECT_NE(page.text().find("Conns:0/60"), std::string::npos) << "no sources: 0";
  EXPECT_NE(page.text().find(" **Video stream device**</th></tr>\n"), std::string::npos);
  EXPECT_NE(page.text().find("5000MBit/s (super)"), std::string::npos);
  EXPECT_NE(page.text().find("<TR><TD>Owner</TD><TD> ??? </TD></TR>\n"), std::string::npos);
}

// Every write on this sink fails.
TEST_F(PublishTest, StatusPageStopsAtTheFirstFailedWrite) {
  struct FailingSink : TextSink {
    int writes = 0;
    int write(const char*, size_t) override {
      ++writes;
      return -1;
    }
  };
  plug("loopback.dev");
  plug("webcam.dev");
  FailingSink sink;
  // The page returns -1 after its first write, so no later row is attempted.
  EXPECT_EQ(usbSrvStatusPage(sink), -1);
  EXPECT_EQ(sink.writes, 1);
}

}  // namespace
}  // namespace publishtest
