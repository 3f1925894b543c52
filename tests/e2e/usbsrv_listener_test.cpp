// The USB server's listener in the device namespace of the network test bed, run in-process so
// that the test can set ports of 0 (the parameter file's limits refuse them) and send the
// network-configuration message (0x4000) that the daemon does not send on its own yet: which
// listeners exist for each port and VLAN setting, and their re-opening while a client in the
// peer namespace streams a large transfer.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "daemon/netglue.h"
#include "netbed.h"
#include "params/param.h"
#include "params/product.h"
#include "params/table.h"
#include "runtime/netifbase.h"
#include "runtime/task.h"
#include "testbed.h"
#include "tools/usbclient/usbclient.h"
#include "usbsrv/listener.h"
#include "usbsrv/usbsrv.h"
#include "usbsrv/session.h"

using namespace usbwire;

namespace {

using testbed::eventually;
using testbed::readFile;

class Eth0 : public NetInterfaceBase {
 public:
  const char* name() const override { return "eth0"; }
  int getAddress(NetAddress&, const char*, int) override { return 0; }
  int joinMulticast(const NetAddress&, int) override { return 0; }
};

// The listening sockets of this namespace on the server's ports, as ss shows them.
std::set<std::string> listeners() {
  std::set<std::string> found;
  std::istringstream lines(NetBed::capture("ss -Htln"));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string state, recvQ, sendQ, local;
    words >> state >> recvQ >> sendQ >> local;
    for (const char* port : {":9200", ":9300", ":9443"})
      if (local.size() > 5 && local.compare(local.size() - 5, 5, port) == 0) found.insert(local);
  }
  return found;
}

// In the device namespace child: the demo model's identity and the parameter table.
void setUpDevice() {
  namespace fs = std::filesystem;
  const std::string root = getenv("KVD_ROOT");
  fs::copy(std::string(KVD_SOURCE_DIR) + "/tests/fixtures/models/dyr-6004", root,
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  fs::create_directories(root + "/dev");
  loadProductIdentity();
  paramTable().build();
  installNetworkGlue();
  signal(SIGPIPE, SIG_IGN);
}

// Ports written as values, past the catalogue's limits (0 switches a listener off).
void setPort(const char* name, int port) { paramTable().findAny(name)->setValue(port); }

void set(const char* name, const char* value) {
  Param* param = paramTable().findAny(name);
  param->set(value, -1);
  EXPECT_EQ(param->text(), value) << name;
}

void stopServer() {
  TaskMessage quit;
  quit.flags = kMsgQuit;
  broadcastMessage(quit);
  EXPECT_TRUE(eventually([] { return usbSrvListenerCount() == 0 && countTasks() == 0; }, 20000));
}

class UsbListenerE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root and network namespaces";
    bed_ = std::make_unique<NetBed>();
    ASSERT_TRUE(bed_->ready());
  }
  std::unique_ptr<NetBed> bed_;
};

TEST_F(UsbListenerE2e, ListenersPerPortAndVlanSetting) {
  ASSERT_EQ(NetBed::shell("ip -n " + bed_->dut() +
                          " link add link eth0 name eth0.100 type macvlan mode bridge && ip -n " +
                          bed_->dut() + " addr add 203.0.113.1/24 dev eth0.100 && ip -n " +
                          bed_->dut() + " link set eth0.100 up"),
            0);
  EXPECT_TRUE(bed_->inDut([] {
    setUpDevice();
    Eth0 eth0;
    struct Case {
      const char* name;
      int plain;
      int tls;
      bool vlan;
      std::set<std::string> expected;
    } cases[] = {
        {"both ports", 9200, 9443, false, {"*%eth0:9200", "*%eth0:9443"}},
        {"both ports and VLAN set 1",
         9200,
         9443,
         true,
         {"*%eth0:9200", "*%eth0:9443", "203.0.113.1%eth0.100:9200", "203.0.113.1%eth0.100:9443"}},
        {"plain port 0", 0, 9443, true, {"*%eth0:9443", "203.0.113.1%eth0.100:9443"}},
        {"TLS port 0", 9200, 0, false, {"*%eth0:9200"}},
        {"both 0", 0, 0, true, {}},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      setPort("dyr_port", c.plain);
      setPort("dyr_sslport", c.tls);
      set("ip4vlan_on_1", c.vlan ? "on" : "off");
      set("ip4vlan_id_1", "100");
      set("ip4vlan_addr_1", "203.0.113.1");
      ASSERT_NE(startUsbServer(&eth0, UsbServerPanel{}), nullptr);
      if (c.expected.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1000));
      EXPECT_TRUE(eventually([&] { return listeners() == c.expected; }, 20000));
      EXPECT_EQ(listeners(), c.expected);
      stopServer();
      EXPECT_TRUE(eventually([] { return listeners().empty(); }, 20000));
    }
  }));
}

TEST_F(UsbListenerE2e, NetworkChangeReopensListenersWhileAStreamGoesOn) {
  const std::string result = bed_->root() + "/peer.result";
  const std::string go = bed_->root() + "/broadcasting";
  // The client: a session, then 16 MiB of OUT data for a port that is not attached while the
  // listeners are re-opened, the reply, and the listener on the new port.
  bed_->spawnInPeer([result, go] {
    std::string failures;
    auto fail = [&](const std::string& text) { failures += text + "\n"; };
    UsbClientOptions options;
    options.host = NetBed::kDutIp;
    options.port = 9200;
    options.timeoutMs = 5000;
    UsbClient client;
    if (!eventually([&] { return client.connect(options) == 1; }, 15000)) fail("no server");
    VersionInfo info;
    ReplyHeader reply;
    if (client.version(1, true, &info, &reply) != 1) fail("no version: " + client.error());
    if (!eventually([&] { return std::filesystem::exists(go); }, 15000)) fail("no messages");
    constexpr uint32_t kTotal = 16 << 20;
    uint8_t head[kRequestHeaderSize + kUrbHeaderSize];
    encodeRequestHeader({7, CMD_SUBMIT_URB, 0x55, 0}, head);
    encodeUrbHeader({{0, 2}, 0x02, kUrbBulk, 0, kTotal}, head + kRequestHeaderSize);
    client.expectTransfer(0x55, 0);
    if (client.sendRaw({head, sizeof head}) != 1) fail("header not sent");
    const std::vector<uint8_t> piece(65536, 0x5A);
    for (uint32_t sent = 0; sent < kTotal && failures.empty(); sent += piece.size()) {
      if (client.sendRaw(piece) != 1) fail("stream cut after " + std::to_string(sent));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    UsbFrame frame;
    if (client.awaitReply(0x55, kReplyUrbDone, &frame) != 1)
      fail("no reply: " + client.error());
    else if (frame.reply.status != kStatusError || frame.reply.code != kCodeNoDevice)
      fail("reply " + std::to_string(frame.reply.status) + "/" + std::to_string(frame.reply.code));
    if (client.version(2, true, &info, &reply) != 1) fail("session lost: " + client.error());
    options.port = 9300;
    // The listeners are re-opened with every broadcast: a connection that lands in a listening
    // socket just before it is replaced is dropped, and the client connects again.
    UsbClient moved;
    bool listening = false;
    const bool answered = eventually(
        [&] {
          if (moved.connect(options) != 1) return false;
          listening = true;
          return moved.version(3, true, &info, &reply) == 1;
        },
        20000);
    if (!listening) fail("no listener on 9300");
    else if (!answered) fail("9300 does not answer");
    options.port = 9200;
    UsbClient old;
    if (old.connect(options) == 1) fail("9200 still listens");
    std::ofstream(result) << (failures.empty() ? "ok" : failures);
  });

  EXPECT_TRUE(bed_->inDut(
      [result, go] {
        setUpDevice();
        Eth0 eth0;
        setPort("dyr_port", 9200);
        setPort("dyr_sslport", 9443);
        ASSERT_NE(startUsbServer(&eth0, UsbServerPanel{}), nullptr);
        ASSERT_TRUE(eventually([] { return usbSrvSessionCount() > 0; }, 20000));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        setPort("dyr_port", 9300);
        // Network-change messages reach the listener and the session until the client is done.
        int messages = 0;
        eventually(
            [&] {
              TaskMessage changed;
              changed.flags = kMsgNetChanged;
              broadcastMessage(changed);
              if (++messages == 1) std::ofstream(go) << "1";
              return std::filesystem::exists(result);
            },
            60000);
        EXPECT_GT(messages, 20);
        // A port closed a moment ago may still be taken: the listener tries again.
        const std::set<std::string> expected = {"*%eth0:9300", "*%eth0:9443"};
        EXPECT_TRUE(eventually([&] { return listeners() == expected; }, 20000));
        EXPECT_EQ(listeners(), expected);
        stopServer();
      },
      "", 90));
  EXPECT_EQ(readFile(result), "ok");
}

}  // namespace
