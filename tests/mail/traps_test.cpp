// The trap sender: the varbinds of each kind of event, the client address of a claim taken from
// the record of the event's port, and what happens to pending slots without destinations or
// without the agent library. Then the agent library serving in a test bed child with a trap
// receiver in the peer namespace: the start trap, a suppressed slot that stays pending until its
// switch is turned on, the counters, and traps from the running Notify task (link traps through
// its settle wait, re-entered by the messages of later events) while the agent answers walks and
// re-reads its configuration.
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "mail/notify.h"
#include "mail/traps.h"
#include "netbed.h"
#include "params/table.h"
#include "runtime/netsettings.h"
#include "runtime/syslog.h"
#include "snmp/snmp.h"
#include "testbed.h"
#include "tests/support/param_testing.h"
#include "tests/support/task_helpers.h"
#include "tests/usbsrv/usbtable_support.h"

namespace {

constexpr const char* kBranch = "1.3.6.1.4.1.32473.2.51.";

// One varbind as text: the numeric OID without a leading dot, and the value (a number for
// integers and time ticks, the bytes of a string).
struct Binding {
  std::string oid;
  std::string value;
  bool operator==(const Binding&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Binding& binding) {
  return out << binding.oid << "=" << binding.value;
}

std::string oidText(const oid* name, size_t length) {
  std::string text;
  for (size_t i = 0; i < length; ++i) text += (i ? "." : "") + std::to_string(name[i]);
  return text;
}

std::vector<Binding> bindingsOf(const variable_list* list) {
  std::vector<Binding> out;
  for (const variable_list* v = list; v; v = v->next_variable) {
    std::string value = v->type == ASN_INTEGER
                            ? std::to_string(*v->val.integer)
                            : std::string(reinterpret_cast<const char*>(v->val.string), v->val_len);
    out.push_back({oidText(v->name, v->name_length), value});
  }
  return out;
}

std::vector<Binding> varbindsOf(const NotifyEvent& event) {
  variable_list* list = trapVarbinds(event);
  std::vector<Binding> out = bindingsOf(list);
  snmp_free_varbind(list);
  return out;
}

NotifyEvent event(uint32_t bit, int32_t argument) {
  NotifyEvent e;
  e.bit = bit;
  e.argument = argument;
  snprintf(e.text1, sizeof e.text1, "Maker");
  snprintf(e.text2, sizeof e.text2, "Gadget");
  snprintf(e.text3, sizeof e.text3, "SN42");
  snprintf(e.text4, sizeof e.text4, "unused");
  return e;
}

std::vector<Binding> expected(int code, int argument, const std::string& text, bool device) {
  const std::string b = kBranch;
  std::vector<Binding> out{{b + "1", std::to_string(code)},
                           {b + "2", std::to_string(argument)},
                           {b + "3", text}};
  if (device) {
    out.push_back({b + "4", "Maker"});
    out.push_back({b + "6", "Gadget"});
    out.push_back({b + "8", "SN42"});
  }
  return out;
}

void setParam(const char* name, const char* value) {
  Param* param = paramTable().findAny(name);
  ASSERT_NE(param, nullptr) << name;
  param->set(value, -1);
}

// --- Varbinds and passes without a running agent ------------------------------------------------

class TrapSenderTest : public usbtabletest::UsbTableTest {
 protected:
  void TearDown() override {
    EXPECT_TRUE(waitForNoTasks());
    UsbTableTest::TearDown();
  }
};

TEST_F(TrapSenderTest, EachEventKindCarriesItsCodeTextAndTheDeviceTextsOfUsbEvents) {
  struct Case {
    uint32_t bit;
    int argument;
    int code;
    const char* text;
    bool device;
  };
  const Case cases[] = {
      {kEventUsbReleased, 2, 6, "device disconnected", true},
      {kEventUsbPlugged, 1, 3, "device attached", true},
      {kEventUsbRemoved, 4, 4, "device detached", true},
      {kEventPowerSupply, 3, 11, "power supply event", false},
      {kEventSdInserted, -1, 12, " SDCard is plugged in", false},
      {kEventSdRemoved, -1, 13, " SDCard is plugged out", false},
      {kEventSdMissing, -1, 14, " SDCard is missing", false},
      {kEventSdUnusable, -1, 15, " SDCard is unusable", false},
      {kEventSdWriteProtected, -1, 16, " SDCard is write protected", false},
      {kEventLink, 0x10, 17, "network link event", false},
      {0x40, 7, 1, "device unknown event", true},
      {0x10000000, 7, 1, "device unknown event", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(varbindsOf(event(c.bit, c.argument)), expected(c.code, c.argument, c.text, c.device))
        << std::hex << c.bit;

  // Device texts of the full slot size go out whole, without their terminator.
  NotifyEvent full = event(kEventUsbPlugged, 1);
  memset(full.text1, 'm', sizeof full.text1 - 1);
  EXPECT_EQ(varbindsOf(full)[3].value, std::string(sizeof full.text1 - 1, 'm'));
}

// The claim's text names the client of the record attached on the event's port. The only record
// (index 0) sits on port 2: the table indexed by the port would find no record at index 2.
TEST_F(TrapSenderTest, ClaimTextShowsTheClientOfTheRecordOnTheEventsPort) {
  plug("loopback.dev");
  ASSERT_EQ(rescanUsbDevices(), 1);
  const int index = indexOnPort(2);
  ASSERT_EQ(index, 0);
  const std::string connected = std::string(kBranch) + "3";

  EXPECT_EQ(varbindsOf(event(kEventUsbClaimed, 2))[2], (Binding{connected, "device connected: "}))
      << "present, not attached";
  usbtabletest::FakePeer client = usbtabletest::ipv4Peer("198.51.100.7");
  setPortOwner(index, usbtabletest::asWatch(&client));
  setPortState(index, kPortAttached);
  EXPECT_EQ(varbindsOf(event(kEventUsbClaimed, 2)),
            expected(5, 2, "device connected: 198.051.100.007", true));
  for (int port : {0, 1, 3, -1})
    EXPECT_EQ(varbindsOf(event(kEventUsbClaimed, port))[2],
              (Binding{connected, "device connected: "}))
        << port;
  setPortOwner(index, nullptr);
  setPortState(index, kPortPresent);
}

// Without a trap destination a pass sends nothing and drops every pending-trap bit (the mail
// bits stay). With destinations but no agent library the slots stay pending for a later pass.
TEST_F(TrapSenderTest, PendingSlotsWithoutDestinationsOrLibrary) {
  setParam("trapdev", "on");
  setParam("trappup", "on");
  for (bool configured : {false, true}) {
    SCOPED_TRACE(configured);
    auto* notify = new Notify(configured, {});
    setParam("mailto_1", "admin@example.org");
    setParam("noti_dev_1", "on");
    ASSERT_TRUE(notify->checkMailConfig());
    ASSERT_EQ(notifyPostEvent(kEventUsbPlugged, 1, "a", "b", "c", "d"), 1);
    ASSERT_EQ(notifyPostEvent(kEventUsbRemoved, 1, "a", "b", "c", "d"), 1);
    notifyCounters.trapsSent[0] = 0;
    EXPECT_EQ(sendTraps(*notify, kEventUsbPlugged), 0);
    EXPECT_EQ(sendTraps(*notify, kEventStart), configured ? 1 : 0);
    EXPECT_EQ(notifyCounters.trapsSent[0], 0) << "nothing handed to a library that is down";
    ASSERT_TRUE(lockNotifyRing());
    EXPECT_EQ(notifyPendingTraps(), configured ? 0x3u : 0u);
    EXPECT_EQ(notifyPendingMail(), 0x3u);
    unlockNotifyRing();
    delete notify;
  }
}

// --- The agent library serving, a trap receiver in the peer -------------------------------------

// One SNMPv1 trap as received: the header fields and the varbinds.
struct V1Trap {
  std::string community;
  std::string enterprise;
  long generic = -1;
  long specific = -1;
  long timestamp = -1;
  std::vector<Binding> varbinds;
};

// A reader of the BER encoding of one message: only what a v1 trap holds.
class Ber {
 public:
  Ber(const uint8_t* data, size_t size) : at_(data), end_(data + size) {}
  bool ok() const { return ok_; }
  // Enters the next element when it has the tag; its contents follow.
  Ber enter(uint8_t tag) {
    const auto [contents, length] = element(tag);
    return Ber(contents, length, ok_);
  }
  long integer(uint8_t tag = ASN_INTEGER) {
    const auto [contents, length] = element(tag);
    if (length == 0 || length > sizeof(long)) ok_ = false;
    if (!ok_) return 0;
    long value = static_cast<int8_t>(contents[0]);
    for (size_t i = 1; i < length; ++i) value = value * 256 + contents[i];
    return value;
  }
  std::string string(uint8_t tag = ASN_OCTET_STR) {
    const auto [contents, length] = element(tag);
    return ok_ ? std::string(reinterpret_cast<const char*>(contents), length) : "";
  }
  std::string objectId() {
    const auto [contents, length] = element(ASN_OBJECT_ID);
    if (length == 0) ok_ = false;
    if (!ok_) return "";
    std::string text = std::to_string(contents[0] / 40) + "." + std::to_string(contents[0] % 40);
    unsigned long part = 0;
    for (size_t i = 1; i < length; ++i) {
      part = part * 128 + (contents[i] & 0x7f);
      if (contents[i] & 0x80) continue;
      text += "." + std::to_string(part);
      part = 0;
    }
    return text;
  }
  // The next value of a varbind as text: integers and time ticks as numbers, strings as bytes.
  std::string value() {
    if (at_ < end_ && (*at_ == ASN_INTEGER || *at_ == ASN_TIMETICKS))
      return std::to_string(integer(*at_));
    return string();
  }
  bool atEnd() const { return at_ >= end_; }

 private:
  Ber(const uint8_t* data, size_t size, bool ok) : at_(data), end_(data + size), ok_(ok) {}
  // The contents of the next element when it has the tag; {nullptr, 0} and not ok otherwise.
  std::pair<const uint8_t*, size_t> element(uint8_t tag) {
    const std::pair<const uint8_t*, size_t> none{nullptr, 0};
    if (!ok_ || end_ - at_ < 2 || at_[0] != tag) {
      ok_ = false;
      return none;
    }
    size_t length = at_[1];
    const uint8_t* contents = at_ + 2;
    if (length & 0x80) {
      const size_t bytes = length & 0x7f;
      ok_ = bytes > 0 && bytes <= 2 && end_ - contents >= static_cast<ptrdiff_t>(bytes);
      if (!ok_) return none;
      length = 0;
      for (size_t i = 0; i < bytes; ++i) length = length * 256 + contents[i];
      contents += bytes;
    }
    ok_ = static_cast<size_t>(end_ - contents) >= length;
    if (!ok_) return none;
    at_ = contents + length;
    return {contents, length};
  }
  const uint8_t* at_;
  const uint8_t* end_;
  bool ok_ = true;
};

bool parseV1Trap(const uint8_t* data, size_t size, V1Trap* trap) {
  Ber message = Ber(data, size).enter(ASN_SEQUENCE | ASN_CONSTRUCTOR);
  if (message.integer() != 0) return false;  // version-1
  trap->community = message.string();
  Ber pdu = message.enter(SNMP_MSG_TRAP);
  trap->enterprise = pdu.objectId();
  pdu.string(ASN_IPADDRESS);
  trap->generic = pdu.integer();
  trap->specific = pdu.integer();
  trap->timestamp = pdu.integer(ASN_TIMETICKS);
  Ber list = pdu.enter(ASN_SEQUENCE | ASN_CONSTRUCTOR);
  while (list.ok() && !list.atEnd()) {
    Ber binding = list.enter(ASN_SEQUENCE | ASN_CONSTRUCTOR);
    std::string name = binding.objectId();
    std::string value = binding.value();
    if (!binding.ok()) return false;
    trap->varbinds.push_back({name, value});
  }
  return message.ok() && pdu.ok() && list.ok();
}

// Receives the next trap on the socket within 10 s; false when none came or it did not parse.
bool receiveTrap(int socket, V1Trap* trap) {
  pollfd ready{socket, POLLIN, 0};
  if (poll(&ready, 1, 10000) != 1) return false;
  uint8_t datagram[2048];
  const ssize_t got = recv(socket, datagram, sizeof datagram, 0);
  *trap = V1Trap{};
  return got > 0 && parseV1Trap(datagram, static_cast<size_t>(got), trap);
}

// Whether another datagram is waiting on the socket now.
bool trapWaiting(int socket) {
  pollfd ready{socket, POLLIN, 0};
  return poll(&ready, 1, 0) == 1;
}

std::string bindingValue(const V1Trap& trap, int item) {
  for (const Binding& b : trap.varbinds)
    if (b.oid == kBranch + std::to_string(item)) return b.value;
  return "<none>";
}

// The agent library's enterprise, which the event traps carry.
constexpr const char* kLibraryEnterprise = "1.3.6.1.4.1.8072.4";

class TrapAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testbed::available()) GTEST_SKIP() << "needs root and network namespaces";
    ASSERT_TRUE(bed_.ready());
    receiver_ = bed_.peerSocket(AF_INET, SOCK_DGRAM);
    ASSERT_GE(receiver_, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(162);
    inet_pton(AF_INET, NetBed::kPeerIp, &address.sin_addr);
    ASSERT_EQ(bind(receiver_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  void TearDown() override {
    if (receiver_ >= 0) close(receiver_);
  }

  // In the device child: the parameters of a dyr-d4 (a model with the link and power switches)
  // with one trap destination (the peer), the agent started and serving. Returns whether the
  // configuration named the destination.
  static bool startAgent(const kvdtest::TempRoot& root) {
    setenv("MIBS", "", 1);
    kvdtest::buildForModel(paramTable(), root, "dyr-d4");
    setNetSettingsSource(netSettingsFromParams);
    setParam("snmpv1_community", "public");
    setParam("trapto_1", NetBed::kPeerIp);
    setParam("trapcommu_1", "kvd-traps");
    setParam("trappup", "on");
    setParam("life", "7");
    const bool sink = startSnmpAgent(161);
    const bool up = testbed::eventually(
        [] {
          std::lock_guard library(snmpLibraryMutex());
          return snmpLibraryUp();
        },
        20000);
    return sink && up;
  }
  static void stopTasks() {
    TaskMessage quit{0, kMsgQuit, 0, 0};
    broadcastMessage(quit);
    EXPECT_TRUE(testbed::eventually([] { return countTaskThreads() == 0; }, 10000));
  }

  NetBed bed_;
  int receiver_ = -1;
};

// The start trap: coldStart without a KickOff count, warmStart with KickOff 3, life as the
// specific number. A removed device with trapdev off sends nothing and stays pending while a
// later power trap leaves; with trapdev on the next pass sends it. The first counter counts
// every trap; the second (no destination) stays -1.
TEST_F(TrapAgentTest, StartTrapAndASuppressedSlotThatLeavesOnceSwitchedOn) {
  EXPECT_TRUE(bed_.inDut([&] {
    kvdtest::TempRoot root;
    ASSERT_TRUE(startAgent(root));
    EXPECT_EQ(notifyCounters.trapsSent[0], 0);
    EXPECT_EQ(notifyCounters.trapsSent[1], -1);
    NotifyHooks hooks;
    hooks.sendTraps = sendTraps;
    auto* notify = new Notify(true, hooks);
    ASSERT_TRUE(notify->checkMailConfig());  // sends the start trap

    V1Trap trap;
    ASSERT_TRUE(receiveTrap(receiver_, &trap));
    EXPECT_EQ(trap.community, "kvd-traps");
    EXPECT_EQ(trap.generic, 0) << "coldStart";
    EXPECT_EQ(trap.specific, 7) << "life";
    setSysLogRunInfo({3, 0, true});
    EXPECT_EQ(sendTraps(*notify, kEventStart), 1);
    ASSERT_TRUE(receiveTrap(receiver_, &trap));
    EXPECT_EQ(trap.generic, 1) << "warmStart";
    EXPECT_EQ(trap.specific, 7);

    setParam("trapdev", "off");
    setParam("trap_pwr", "on");
    ASSERT_EQ(notifyPostEvent(kEventUsbRemoved, 3, "Maker", "Gadget", "SN42", "x"), 1);
    EXPECT_EQ(sendTraps(*notify, kEventUsbRemoved), 1);
    ASSERT_EQ(notifyPostEvent(kEventPowerSupply, 2), 1);
    EXPECT_EQ(sendTraps(*notify, kEventPowerSupply), 1);
    ASSERT_TRUE(receiveTrap(receiver_, &trap));
    EXPECT_EQ(trap.enterprise, kLibraryEnterprise);
    EXPECT_EQ(trap.generic, 6);
    EXPECT_EQ(trap.specific, 51);
    EXPECT_EQ(trap.varbinds.size(), 3u);
    EXPECT_EQ(bindingValue(trap, 1), "11") << "the power trap, not the held removal";
    ASSERT_TRUE(lockNotifyRing());
    EXPECT_EQ(notifyPendingTraps(), 0x1u) << "the removal stays pending";
    unlockNotifyRing();

    setParam("trapdev", "on");
    EXPECT_EQ(sendTraps(*notify, 0), 1);
    ASSERT_TRUE(receiveTrap(receiver_, &trap));
    EXPECT_EQ(trap.varbinds, expected(4, 3, "device detached", true));
    EXPECT_FALSE(trapWaiting(receiver_));
    ASSERT_TRUE(lockNotifyRing());
    EXPECT_EQ(notifyPendingTraps(), 0u);
    unlockNotifyRing();
    EXPECT_EQ(notifyCounters.trapsSent[0], 4);
    EXPECT_EQ(notifyCounters.trapsSent[1], -1);
    delete notify;
    stopTasks();
  }));
}

// The running Notify task sends the traps of the events announced to it: link events wait in
// its settle wait (a message that ends waits early does not shorten it), in which the messages
// of the following events re-enter the sender and leave their slots to the waiting pass; every
// event leaves exactly once. Meanwhile the agent answers
// walks from the peer and re-reads its configuration after network changes.
TEST_F(TrapAgentTest, NotifyTrapsWhileTheAgentServesWalksAndRereads) {
  EXPECT_TRUE(bed_.inDut(
      [&] {
        kvdtest::TempRoot root;
        ASSERT_TRUE(startAgent(root));
        setParam("trap_lnk", "on");
        setParam("trapdev", "on");
        NotifyHooks hooks;
        hooks.sendTraps = sendTraps;
        auto* notify = new Notify(true, hooks);
        ASSERT_TRUE(notify->checkMailConfig());
        V1Trap trap;
        ASSERT_TRUE(receiveTrap(receiver_, &trap));  // the start trap
        ASSERT_GT(notify->start(), 0);
        ASSERT_TRUE(testbed::eventually([] { return postNotifyMessage(0) == 1; }, 5000));

        // A message that ends a wait early does not shorten the settle wait.
        const auto posted = std::chrono::steady_clock::now();
        ASSERT_EQ(reportEvent(kEventLink, 0x10), 1);
        TaskMessage wlanUp{0, kMsgWlanUp, 0, 0};
        ASSERT_EQ(sendToTaskByName("Notify", wlanUp), 1);
        ASSERT_TRUE(receiveTrap(receiver_, &trap));
        EXPECT_GE(std::chrono::steady_clock::now() - posted, std::chrono::milliseconds(500));
        EXPECT_EQ(bindingValue(trap, 1), "17");

        std::atomic<bool> stop{false};
        std::thread load([&] {
          const std::string dir = root("/tools-snmp");
          const std::string walk = "mkdir -p " + dir + " && ip netns exec " + bed_.peer() +
                                   " env MIBS= SNMP_PERSISTENT_DIR=" + dir + " SNMPCONFPATH=" +
                                   dir + " snmpwalk -v2c -c public -t 1 -r 0 " +
                                   NetBed::kDutIp + " .1.3.6.1.2.1.1 >/dev/null 2>&1";
          while (!stop.load()) {
            NetBed::shell(walk);
            TaskMessage changed{0, kMsgNetChanged, 0, 0};
            sendToTaskByName("NET-SNMPD", changed);
          }
        });

        constexpr int kRounds = 4;
        int received = 0;
        std::vector<std::string> codes;
        for (int round = 0; round < kRounds; ++round) {
          // A link event opens a settle wait; the others arrive during it.
          ASSERT_EQ(reportEvent(kEventLink, 0x10), 1);
          ASSERT_EQ(reportEvent(kEventUsbPlugged, 1, "Maker", "Gadget", "SN42", "x"), 1);
          ASSERT_EQ(reportEvent(kEventLink, 0x11), 1);
          for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(receiveTrap(receiver_, &trap)) << "round " << round << " trap " << i;
            ++received;
            codes.push_back(bindingValue(trap, 1));
          }
        }
        stop.store(true);
        load.join();
        EXPECT_EQ(received, 3 * kRounds);
        EXPECT_FALSE(trapWaiting(receiver_)) << "no trap twice";
        std::sort(codes.begin(), codes.end());
        EXPECT_EQ(std::count(codes.begin(), codes.end(), "17"), 2 * kRounds);
        EXPECT_EQ(std::count(codes.begin(), codes.end(), "3"), kRounds);
        stopTasks();
      },
      "", 120));
}

}  // namespace
