// The transfer engine and the device commands behind the listener on loopback, with the
// protocol's client and the simulated usbfs: bulk pieces and queueing, isochronous packets,
// control requests, attach with its access checks, take-over, unplug, the web disconnect, the
// per-device exceptions by the usbfs log, failed usbfs submissions and transfer allocations, and
// a random stress of several sessions.
#include <signal.h>

#include <atomic>
#include <memory>
#include <random>
#include <regex>
#include <thread>

#include "platform/failpoint.h"
#include "server_support.h"
#include "tools/usbclient/usbclient.h"
#include "usbsrv/devcmd.h"
#include "usbsrv/listener.h"
#include "usbsrv/usbsrv.h"
#include "usbsrv/session.h"
#include "usbsrv/transfer.h"

using namespace usbwire;

namespace {

using namespace usbsrvtest;
using usbtabletest::UsbTableTest;

std::atomic<int> owners{0};
std::atomic<int> releases{0};

std::vector<uint8_t> sequence(size_t n, uint8_t start = 0) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(start + i * 7);
  return v;
}

std::vector<uint8_t> setup(uint8_t type, uint8_t request, uint16_t value, uint16_t index,
                           uint16_t length) {
  std::vector<uint8_t> out(kSetupPacketSize);
  encodeSetupPacket({type, request, value, index, length}, out.data());
  return out;
}

class EngineTest : public UsbTableTest {
 protected:
  void SetUp() override {
    UsbTableTest::SetUp();
    signal(SIGPIPE, SIG_IGN);
    port_ = freePort();
    setParam("dyr_port", std::to_string(port_));
    paramTable().findAny("dyr_sslport")->setFromString("0", -1);
    UsbSrvHooks hooks;
    hooks.publishPortOwner = [](int, const char*) { ++owners; };
    hooks.releasePort = [](int) { ++releases; };
    owners = 0;
    releases = 0;
    server_ = startUsbServer(&lo_, UsbServerPanel{}, hooks);
    ASSERT_NE(server_, nullptr);
    UsbClient probe;
    ASSERT_TRUE(usbtabletest::waitFor([&] { return probe.connect(options()) == 1; }));
  }

  void TearDown() override {
    // The clients are gone: their sessions end and release their ports before the listener
    // (which frees the records) is told to quit.
    platform::disarmFailPoints();
    EXPECT_TRUE(usbtabletest::waitFor([] { return usbSrvSessionCount() == 0; }));
    usbsrvtest::quitAllTasks();
    EXPECT_EQ(liveUrbCount(), 0) << "transfer objects left";
    setUsbSrvHooks(UsbSrvHooks{});
    UsbTableTest::TearDown();
  }

  UsbClientOptions options() const {
    UsbClientOptions o;
    o.host = "127.0.0.1";
    o.port = port_;
    o.timeoutMs = 3000;
    return o;
  }

  std::unique_ptr<UsbClient> connected() {
    auto client = std::make_unique<UsbClient>();
    EXPECT_EQ(client->connect(options()), 1) << client->error();
    return client;
  }

  // Lists the devices (rescanning) and returns the reference of the one on port.
  static DeviceRef find(UsbClient& client, int port, const std::vector<UsbPortKey>& keys = {}) {
    VersionInfo info;
    ReplyHeader reply;
    EXPECT_EQ(client.version(77, true, &info, &reply), 1);
    std::vector<ListEntry> entries;
    EXPECT_EQ(client.list(keys, 77, ProofForm::kSha1, &entries, &reply), 1) << client.error();
    for (const ListEntry& e : entries)
      if (e.ref.port == port) return e.ref;
    return {0xff, static_cast<uint8_t>(port)};
  }

  static ReplyHeader attach(UsbClient& client, DeviceRef ref) {
    ReplyHeader reply{};
    EXPECT_EQ(client.attach(ref, "tester", &reply), 1) << client.error();
    return reply;
  }

  static UsbTransferResult run(UsbClient& client, const UsbTransfer& t) {
    UsbTransferResult r;
    EXPECT_EQ(client.transfer(t, &r), 1) << client.error();
    return r;
  }

  static UsbTransfer bulk(DeviceRef ref, uint8_t endpoint, uint32_t inLength,
                          std::vector<uint8_t> out = {}) {
    UsbTransfer t;
    t.ref = ref;
    t.endpoint = endpoint;
    t.type = kUrbBulk;
    t.inLength = inLength;
    t.out = std::move(out);
    return t;
  }

  static UsbTransfer control(DeviceRef ref, std::vector<uint8_t> out, uint32_t inLength) {
    UsbTransfer t;
    t.ref = ref;
    t.type = kUrbControl;
    t.inLength = inLength;
    t.out = std::move(out);
    return t;
  }

  // Waits for a notice (at most 3 s).
  static bool awaitNotice(UsbClient& client, uint32_t command, Notice* notice) {
    for (int i = 0; i < 30; ++i) {
      for (auto it = client.notices.begin(); it != client.notices.end(); ++it)
        if (it->command == command) {
          *notice = *it;
          client.notices.erase(it);
          return true;
        }
      UsbFrame frame;
      const int r = client.readFrame(&frame, 100);
      if (r < 0) return false;
      if (r == 1 && frame.kind == FrameKind::kNotice) client.notices.push_back(frame.notice);
    }
    return false;
  }

  static std::vector<std::string> logMatching(const std::string& pattern) {
    std::vector<std::string> out;
    const std::regex re(pattern);
    for (const std::string& line : logLines())
      if (std::regex_search(line, re)) out.push_back(line);
    return out;
  }

  Loopback lo_;
  UsbSrvd* server_ = nullptr;
  int port_ = 0;
};

TEST_F(EngineTest, BulkPiecesQueueingAndEdges) {
  plug("loopback.dev");
  auto client = connected();
  const DeviceRef ref = find(*client, 2);
  ASSERT_EQ(attach(*client, ref).status, kStatusOk);
  EXPECT_EQ(owners, 1);

  // 200000 bytes out: one completion of length 0; back in: three partial pieces and the rest.
  const std::vector<uint8_t> data = sequence(200000);
  UsbTransferResult r = run(*client, bulk(ref, 0x01, 0, data));
  EXPECT_EQ(r.status, kStatusOk);
  EXPECT_EQ(r.partials, 0);
  EXPECT_TRUE(r.data.empty());
  r = run(*client, bulk(ref, 0x81, 200000));
  EXPECT_EQ(r.status, kStatusOk);
  EXPECT_EQ(r.partials, 3);
  EXPECT_TRUE(r.data == data);
  EXPECT_EQ(logMatching("submiturb .* bulk ep=01 len=65536").size(), 3u);
  EXPECT_EQ(logMatching("submiturb .* bulk ep=01 len=3392").size(), 1u);
  EXPECT_EQ(logMatching("submiturb .* bulk ep=81 len=65536").size(), 3u);
  EXPECT_EQ(logMatching("submiturb .* bulk ep=81 len=3392").size(), 1u);

  // A short piece ends the transfer early; a zero-length transfer is one piece.
  run(*client, bulk(ref, 0x01, 0, sequence(1000)));
  r = run(*client, bulk(ref, 0x81, 200000));
  EXPECT_EQ(r.partials, 0);
  EXPECT_EQ(r.data.size(), 1000u);
  r = run(*client, bulk(ref, 0x01, 0));
  EXPECT_EQ(r.status, kStatusOk);
  EXPECT_EQ(logMatching("submiturb .* bulk ep=01 len=0").size(), 1u);
  EXPECT_TRUE(run(*client, bulk(ref, 0x81, 10)).data.empty());

  // A second IN on the endpoint waits for the first: it starts when the first completes ...
  const uint32_t first = client->submit(bulk(ref, 0x81, 100));
  const uint32_t second = client->submit(bulk(ref, 0x81, 100));
  run(*client, bulk(ref, 0x01, 0, sequence(100, 1)));
  run(*client, bulk(ref, 0x01, 0, sequence(100, 2)));
  UsbTransferResult a, b;
  ASSERT_EQ(client->awaitTransfer(first, &a), 1) << client->error();
  ASSERT_EQ(client->awaitTransfer(second, &b), 1) << client->error();
  EXPECT_TRUE(a.data == sequence(100, 1));
  EXPECT_TRUE(b.data == sequence(100, 2));
  // ... or when it is cancelled (no completion for the cancelled one) ...
  const uint32_t cancelled = client->submit(bulk(ref, 0x81, 100));
  const uint32_t queued = client->submit(bulk(ref, 0x81, 100));
  ReplyHeader reply;
  ASSERT_EQ(client->cancel(cancelled, &reply), 1);
  EXPECT_EQ(reply.status, kStatusOk);
  run(*client, bulk(ref, 0x01, 0, sequence(100, 3)));
  ASSERT_EQ(client->awaitTransfer(queued, &b), 1) << client->error();
  EXPECT_TRUE(b.data == sequence(100, 3));
  // ... and a discard of the endpoint aborts both with 2/0x20.
  const uint32_t x = client->submit(bulk(ref, 0x81, 100));
  const uint32_t y = client->submit(bulk(ref, 0x81, 100));
  ASSERT_EQ(client->deviceArgCommand(CMD_DISCARD_EP, {ref, 0x81}, &reply), 1);
  ASSERT_EQ(client->awaitTransfer(x, &a), 1);
  ASSERT_EQ(client->awaitTransfer(y, &b), 1);
  EXPECT_EQ(a.status, kStatusGone);
  EXPECT_EQ(a.code, kCodeAborted);
  EXPECT_EQ(b.status, kStatusGone);
  // Cancelling an unknown tag is answered 0/0.
  ASSERT_EQ(client->cancel(0x7777, &reply), 1);
  EXPECT_EQ(reply.status, kStatusOk);
  EXPECT_EQ(transferCount(ref.index), 0);
}

// A session's transfers allocate their pieces as they submit them and are held to a budget of
// transfers and bytes: a request past it is refused with 3/0x47 and the session goes on.
TEST_F(EngineTest, SessionBudgetBoundsWhatTransfersHold) {
  plug("loopback.dev");
  auto client = connected();
  const DeviceRef ref = find(*client, 2);
  ASSERT_EQ(attach(*client, ref).status, kStatusOk);
  VersionInfo info;
  ReplyHeader reply;
  // The session handles requests in order: once a version request is answered, the ones before
  // it are through.
  auto sync = [&] { ASSERT_EQ(client->version(1, true, &info, &reply), 1) << client->error(); };
  auto expectRefused = [&](uint32_t tag) {
    UsbTransferResult r;
    ASSERT_EQ(client->awaitTransfer(tag, &r), 1) << client->error();
    EXPECT_EQ(r.status, kStatusError);
    EXPECT_EQ(r.code, kCodeMalformed);
  };

  // The longest IN, on an endpoint with nothing to read, holds one piece; it comes back short
  // after a full one.
  const uint32_t longest = client->submit(bulk(ref, 0x81, 0xFFFFFFFF));
  sync();
  EXPECT_EQ(liveUsbfsUrbCount(), 1);
  EXPECT_EQ(pieceBufferBytes(), kUsbBulkPiece);
  const std::vector<uint8_t> data = sequence(kUsbBulkPiece + 100);
  EXPECT_EQ(run(*client, bulk(ref, 0x01, 0, data)).status, kStatusOk);
  UsbTransferResult r;
  ASSERT_EQ(client->awaitTransfer(longest, &r), 1) << client->error();
  EXPECT_EQ(r.status, kStatusOk);
  EXPECT_EQ(r.partials, 1);
  EXPECT_TRUE(r.data == data);
  EXPECT_EQ(liveUrbCount(), 0);
  EXPECT_EQ(liveUsbfsUrbCount(), 0);
  EXPECT_EQ(pieceBufferBytes(), 0u);

  // A discard of the endpoint answers every transfer queued on it and frees them all.
  std::vector<uint32_t> discarded;
  for (int i = 0; i < 20; ++i) discarded.push_back(client->submit(bulk(ref, 0x81, 100)));
  ASSERT_EQ(client->deviceArgCommand(CMD_DISCARD_EP, {ref, 0x81}, &reply), 1);
  for (uint32_t tag : discarded) {
    ASSERT_EQ(client->awaitTransfer(tag, &r), 1) << client->error();
    EXPECT_EQ(r.status, kStatusGone);
    EXPECT_EQ(r.code, kCodeAborted);
  }
  EXPECT_EQ(liveUrbCount(), 0);

  // Bytes: each queued IN of 1 MiB counts one piece, the budget's worth of them fits.
  constexpr int kFit = static_cast<int>(kUsbMaxSessionBytes / kUsbBulkPiece);
  std::vector<uint32_t> tags;
  for (int i = 0; i < kFit; ++i) tags.push_back(client->submit(bulk(ref, 0x81, 1u << 20)));
  expectRefused(client->submit(bulk(ref, 0x81, 1u << 20)));
  // A refused OUT is read off the stream.
  r = run(*client, bulk(ref, 0x01, 0, sequence(1000)));
  EXPECT_EQ(r.status, kStatusError);
  EXPECT_EQ(r.code, kCodeMalformed);
  // Count: zero-length INs hold no bytes, up to the most transfers.
  for (int i = kFit; i < kUsbMaxSessionUrbs; ++i) client->submit(bulk(ref, 0x81, 0));
  expectRefused(client->submit(bulk(ref, 0x81, 0)));
  sync();
  EXPECT_EQ(liveUrbCount(), kUsbMaxSessionUrbs);
  EXPECT_EQ(liveUsbfsUrbCount(), 1) << "only the transfer at the head of the queue is submitted";
  EXPECT_EQ(pieceBufferBytes(), kUsbBulkPiece);
  // A cancelled transfer gives its room back.
  ASSERT_EQ(client->cancel(tags[5], &reply), 1);
  client->submit(bulk(ref, 0x81, 1u << 20));
  sync();
  EXPECT_EQ(liveUrbCount(), kUsbMaxSessionUrbs);
  UsbFrame unexpected;
  EXPECT_EQ(client->readFrame(&unexpected, 0), 0) << "a refusal of the transfer that fits";

  // Everything goes with the session.
  client.reset();
  EXPECT_TRUE(usbtabletest::waitFor([] { return usbSrvSessionCount() == 0; }));
  EXPECT_EQ(liveUrbCount(), 0);
  EXPECT_EQ(liveUsbfsUrbCount(), 0);
  EXPECT_EQ(pieceBufferBytes(), 0u);
}

TEST_F(EngineTest, ControlRequests) {
  plug("loopback.dev");
  auto owner = connected();
  auto other = connected();
  const DeviceRef ref = find(*owner, 2);
  ASSERT_EQ(attach(*owner, ref).status, kStatusOk);
  struct Case {
    const char* name;
    UsbClient* client;
    std::vector<uint8_t> out;
    uint32_t inLength;
    uint32_t status;
    uint32_t code;
    int length;  // -1: not checked
  } cases[] = {
      {"device", owner.get(), setup(0x80, 6, 0x0100, 0, 18), 255, 0, 0, 18},
      {"device cut to IN length", owner.get(), setup(0x80, 6, 0x0100, 0, 18), 8, 0, 0, 8},
      {"device, IN length 65536", owner.get(), setup(0x80, 6, 0x0100, 0, 18), 65536, 0, 0, 18},
      {"device, IN length 2^32-1", owner.get(), setup(0x80, 6, 0x0100, 0, 18), 0xFFFFFFFF, 0, 0,
       18},
      {"configuration", owner.get(), setup(0x80, 6, 0x0200, 0, 255), 255, 0, 0, -1},
      {"configuration index = count", owner.get(), setup(0x80, 6, 0x0201, 0, 255), 255, 3,
       kCodeNotPossible, 0},
      {"string", owner.get(), setup(0x80, 6, 0x0302, 0x0409, 255), 255, 0, 0, 2 + 2 * 8},
      {"missing string", owner.get(), setup(0x80, 6, 0x0350, 0x0409, 255), 255, 0, 0, 2},
      {"vendor IN", owner.get(), setup(0xc0, 1, 0, 0, 4), 4, 0, 0, 4},
      {"vendor IN, IN length 2^32-1", owner.get(), setup(0xc0, 1, 0, 0, 4), 0xFFFFFFFF, 0, 0, 4},
      {"vendor OUT", owner.get(), [] {
         auto v = setup(0x40, 2, 0, 0, 3);
         v.insert(v.end(), {1, 2, 3});
         return v;
       }(), 0, 0, 0, 0},
      {"OUT data missing", owner.get(), setup(0x40, 2, 0, 0, 3), 0, 3, kCodeMalformed, 0},
      {"setup cut short", owner.get(), {0x80, 6, 0, 1}, 18, 3, kCodeMalformed, 0},
      {"other: descriptor", other.get(), setup(0x80, 6, 0x0100, 0, 18), 18, 0, 0, 18},
      {"other: vendor 0xc0/1", other.get(), setup(0xc0, 1, 0, 0, 4), 4, 0, 0, 4},
      {"other: other vendor", other.get(), setup(0x40, 2, 0, 0, 0), 0, kStatusRefused,
       kCodeNotAttached, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const UsbTransferResult r = run(*c.client, control(ref, c.out, c.inLength));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.code, c.code);
    if (c.length >= 0) {
      EXPECT_EQ(static_cast<int>(r.data.size()), c.length);
    }
  }
  // The configuration comes from the usbfs node: its wTotalLength.
  const UsbTransferResult config = run(*owner, control(ref, setup(0x80, 6, 0x0200, 0, 255), 255));
  ASSERT_GE(config.data.size(), 9u);
  EXPECT_EQ(config.data.size(), size_t{config.data[2]} | size_t{config.data[3]} << 8);
  // A bulk transfer of the session that does not hold the device is refused.
  const UsbTransferResult refused = run(*other, bulk(ref, 0x81, 10));
  EXPECT_EQ(refused.status, kStatusRefused);
  EXPECT_EQ(refused.code, kCodeNotAttached);
}

// The piece pool's steps look at the pool between requests: a session whose idle wait ran out
// meanwhile (a slow machine) would have emptied it. Waits of 3 s keep the pool between steps and
// still end within the 5 s in which the test waits for the idle session to give it back.
class PiecePoolTest : public EngineTest {
 protected:
  void SetUp() override {
    UsbSrvLimits limits;
    limits.idleWaitMs = 3000;
    setUsbSrvLimits(limits);
    EngineTest::SetUp();
  }
  void TearDown() override {
    EngineTest::TearDown();
    setUsbSrvLimits(UsbSrvLimits{});
  }
};

// A session keeps the piece buffers its transfers give back for its next pieces, no more than
// the pool's bound, and gives them back once it idles or ends.
TEST_F(PiecePoolTest, PieceBuffersAreKeptBoundedAndGivenBack) {
  plug("loopback.dev");
  auto client = connected();
  const DeviceRef ref = find(*client, 2);
  ASSERT_EQ(attach(*client, ref).status, kStatusOk);
  ReplyHeader reply;
  // The source/sink setting: every OUT is taken and every IN is filled at once.
  ASSERT_EQ(client->setConfig(ref, 0, {}, &reply), 1);
  ASSERT_EQ(client->setConfig(ref, 1, {{0, 1}}, &reply), 1);
  ASSERT_EQ(reply.status, kStatusOk);
  constexpr uint64_t kPiece = kUsbBulkPiece;
  constexpr uint64_t kMost = kUsbPiecePoolBuffers * kPiece;
  auto transfer = [&](uint8_t endpoint, uint32_t length) {
    const bool in = endpoint & 0x80;
    const UsbTransferResult r =
        run(*client, bulk(ref, endpoint, in ? length : 0,
                          in ? std::vector<uint8_t>{} : std::vector<uint8_t>(length, 0x5a)));
    EXPECT_EQ(r.status, kStatusOk);
    if (in) {
      EXPECT_EQ(r.data.size(), length);
    }
    // An IN piece's buffer goes back after its completion is sent: once a later request is
    // answered, it is back.
    VersionInfo info;
    EXPECT_EQ(client->version(1, true, &info, &reply), 1) << client->error();
  };
  struct Step {
    const char* name;
    uint8_t endpoint;
    uint32_t length;
    uint64_t pooled;  // what the pool holds once the transfer is answered
  };
  const Step steps[] = {
      {"an OUT gives back all its pieces", 0x02, 16 * kPiece, 16 * kPiece},
      {"the next OUT takes them and gives them back", 0x02, 16 * kPiece, 16 * kPiece},
      {"an IN takes and gives back one piece at a time", 0x82, 16 * kPiece, 16 * kPiece},
      {"a larger transfer leaves the most the pool keeps", 0x02, 128 * kPiece, kMost},
      {"a piece of another size is not kept", 0x02, 1000, kMost},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    transfer(step.endpoint, step.length);
    EXPECT_EQ(pooledPieceBytes(), step.pooled);
    EXPECT_EQ(pieceBufferBytes(), 0u) << "no transfer holds a piece";
  }
  // Nothing to do for a whole wait: the pieces go back.
  EXPECT_TRUE(usbtabletest::waitFor([] { return pooledPieceBytes() == 0; }));
  // A session that ends gives them back too.
  transfer(0x02, 16 * kPiece);
  EXPECT_EQ(pooledPieceBytes(), 16 * kPiece);
  client.reset();
  EXPECT_TRUE(usbtabletest::waitFor([] { return usbSrvSessionCount() == 0; }));
  // The session's slot is free before its last records go: the pool follows a moment later.
  EXPECT_TRUE(usbtabletest::waitFor([] { return pooledPieceBytes() == 0; }));
}

TEST_F(EngineTest, IsochronousPackets) {
  plug("webcam.dev");
  auto client = connected();
  const DeviceRef ref = find(*client, 1);
  ASSERT_EQ(attach(*client, ref).status, kStatusOk);
  ReplyHeader reply;
  ASSERT_EQ(client->setConfig(ref, 1, {{1, 1}}, &reply), 1);
  ASSERT_EQ(reply.status, kStatusOk);
  UsbTransfer t;
  t.ref = ref;
  t.endpoint = 0x81;
  t.type = kUrbIso;
  t.inLength = 300;
  t.packets = {{0, 100}, {0, 0}, {0, 50}};
  UsbTransferResult r = run(*client, t);
  EXPECT_EQ(r.status, kStatusOk);
  ASSERT_EQ(r.packets.size(), 3u);
  EXPECT_EQ(r.packets[0].actual, 100u);
  EXPECT_EQ(r.packets[1].actual, 0u);
  EXPECT_EQ(r.packets[2].actual, 50u);
  EXPECT_EQ(r.data.size(), 150u);
  // Packets that add up to more than the buffer are refused; the session goes on.
  t.inLength = 120;
  r = run(*client, t);
  EXPECT_EQ(r.status, kStatusError);
  EXPECT_EQ(r.code, kCodeMalformed);
  VersionInfo info;
  ASSERT_EQ(client->version(1, true, &info, &reply), 1);
  // 200 packets: refused and the session ends.
  std::vector<uint8_t> payload(kUrbHeaderSize);
  encodeUrbHeader({ref, 0x81, kUrbIso, 100000, 0}, payload.data());
  std::vector<IsoPacket> packets(200, {0, 10});
  payload.resize(kUrbHeaderSize + 200 * kIsoPacketSize);
  encodeIsoPackets(packets.data(), 200, payload.data() + kUrbHeaderSize);
  client->expectTransfer(99, 0);
  ASSERT_EQ(client->sendRequest({200u << 8, CMD_SUBMIT_URB, 99, 0}, payload), 1);
  UsbFrame frame;
  ASSERT_EQ(client->readFrame(&frame, 2000), 1) << client->error();
  EXPECT_EQ(frame.reply.status, kStatusError);
  EXPECT_EQ(frame.reply.code, kCodeMalformed);
  EXPECT_EQ(client->readFrame(&frame, 2000), -1);
}

TEST_F(EngineTest, AttachAccessTakeOverAndRevocation) {
  plug("loopback.dev");
  setParam("dyr_accctrl_2", "key");
  setParam("dyr_keyval_2", "secret");
  auto a = connected();
  auto b = connected();
  // The key port is not listed without the proof, and not attached either.
  DeviceRef ref = find(*a, 2);
  EXPECT_EQ(ref.index, 0xff);
  ref = find(*b, 2, {{2, "secret"}});
  ASSERT_NE(ref.index, 0xff);
  ReplyHeader reply = attach(*a, ref);
  EXPECT_EQ(reply.status, kStatusRefused);
  EXPECT_EQ(reply.code, kCodeAccessRefused);
  ASSERT_EQ(find(*a, 2, {{2, "secret"}}).index, ref.index);
  ASSERT_EQ(attach(*a, ref).status, kStatusOk);

  // A refused client leaves the owner attached: TLS required, then a VLAN binding.
  setParam("dyr_sec_2", "on");
  reply = attach(*b, ref);
  EXPECT_EQ(reply.status, kStatusRefused);
  EXPECT_EQ(reply.code, kCodeNeedsTls);
  setParam("dyr_sec_2", "off");
  setParam("dyr_2vlan_2", "1");
  setParam("ip4vlan_id_1", "100");
  reply = attach(*b, ref);
  EXPECT_EQ(reply.code, kCodeAccessRefused);
  setParam("dyr_2vlan_2", "0");
  EXPECT_TRUE(a->notices.empty());
  EXPECT_EQ(run(*a, bulk(ref, 0x01, 0, sequence(10))).status, kStatusOk);

  // Take-over: the old owner gets CMD_DEVICE_GONE.
  ASSERT_EQ(attach(*b, ref).status, kStatusOk);
  Notice notice;
  ASSERT_TRUE(awaitNotice(*a, CMD_DEVICE_GONE, &notice));
  EXPECT_EQ(notice.ref.index, ref.index);
  EXPECT_EQ(run(*a, bulk(ref, 0x01, 0, sequence(10))).code, kCodeNotAttached);
  EXPECT_EQ(releases, 1);

  // Unplugging during a pending IN: the owner hears CMD_DEVICE_GONE.
  const uint32_t pending = b->submit(bulk(ref, 0x81, 1000));
  (void)pending;
  ASSERT_EQ(platform::simUsbUnplug("1-1.2"), 0);
  ASSERT_TRUE(awaitNotice(*b, CMD_DEVICE_GONE, &notice));
  EXPECT_EQ(releases, 2);
  b.reset();
  a.reset();
  ASSERT_TRUE(usbtabletest::waitFor([] { return usbSrvSessionCount() == 0; }));
  EXPECT_EQ(releases, 2);
}

TEST_F(EngineTest, WebDisconnectReleasesOnce) {
  plug("loopback.dev");
  auto client = connected();
  const DeviceRef ref = find(*client, 2);
  ASSERT_EQ(attach(*client, ref).status, kStatusOk);
  EXPECT_EQ(usbSrvDisconnectPort(2), 1);
  Notice notice;
  ASSERT_TRUE(awaitNotice(*client, CMD_PORT_DISCONNECTED, &notice));
  EXPECT_EQ(notice.ref.port, 2);
  EXPECT_EQ(releases, 1);
  // The pending reset closes the device within about a second.
  ASSERT_TRUE(usbtabletest::waitFor([&] {
    const UsbTransferResult r = run(*client, bulk(ref, 0x01, 0, sequence(4)));
    return r.status == kStatusError && r.code == kCodeNoDevice;
  }));
  usbSrvDisconnectPort(2);
  client.reset();
  ASSERT_TRUE(usbtabletest::waitFor([] { return usbSrvSessionCount() == 0; }));
  EXPECT_EQ(releases, 1);
  EXPECT_EQ(portState(ref.index), kPortPresent);
}

TEST_F(EngineTest, DeviceExceptionsByTheUsbfsLog) {
  auto device = [](const char* id, const char* devpath) {
    return std::string("id ") + id + "\ndevpath " + devpath +
           "\nconfig 1\ninterface 0 class 0xff 0 0 model loopback\nendpoint 0x01 bulk "
           "512\nendpoint 0x81 bulk 512\nioctl5520 enotty\n";
  };
  plugText(device("0a50:0101", "1.1"));
  plugText(device("2457:101e", "1.2"));
  plugText(device("0d46:1234", "1.3"));
  auto client = connected();
  ReplyHeader reply;
  const DeviceRef quiet = find(*client, 1), resetEp = find(*client, 2), unconf = find(*client, 3);
  for (DeviceRef ref : {quiet, resetEp, unconf}) ASSERT_EQ(attach(*client, ref).status, kStatusOk);
  ASSERT_EQ(client->deviceArgCommand(CMD_CLEAR_HALT, {quiet, 0x81}, &reply), 1);
  ASSERT_EQ(client->deviceArgCommand(CMD_CLEAR_HALT, {resetEp, 0x81}, &reply), 1);
  ASSERT_EQ(client->setConfig(unconf, 0, {}, &reply), 1);
  EXPECT_EQ(reply.status, kStatusOk);
  EXPECT_EQ(logMatching("clear_halt").size(), 0u);
  EXPECT_EQ(logMatching("resetep .* ep=81").size(), 1u);
  const std::vector<std::string> tail = logMatching("ioctl .* 0x5520|reset ");
  ASSERT_GE(tail.size(), 2u);
  EXPECT_NE(tail[tail.size() - 2].find("0x5520 -> -ENOTTY"), std::string::npos);
  EXPECT_EQ(tail.back().rfind("reset ", 0), 0u);
  // The pending reset that follows the unsuccessful path shows as a second reset.
  EXPECT_TRUE(usbtabletest::waitFor([] { return logMatching("^reset ").size() >= 2; }));
}

TEST_F(EngineTest, FailedSubmissionsAndAllocationsAreAnsweredAndTheSessionGoesOn) {
  plug("loopback.dev");
  auto client = connected();
  const DeviceRef ref = find(*client, 2);
  ASSERT_EQ(attach(*client, ref).status, kStatusOk);
  // A failed submission is answered with its negative errno as the code.
  const uint32_t kNoMemory = static_cast<uint32_t>(-ENOMEM);
  struct Case {
    const char* name;
    const char* point;
    int skip;            // passes of the point that succeed first
    UsbTransfer transfer;
    uint32_t code;
    size_t reachedDevice;  // OUT bytes the device got before the failure
  } cases[] = {
      {"submit of an IN", "usbfs.submit", 0, bulk(ref, 0x81, 100), kNoMemory, 0},
      {"submit of an OUT", "usbfs.submit", 0, bulk(ref, 0x01, 0, sequence(1000)), kNoMemory, 0},
      // The first piece is with usbfs when the second fails: one final completion, after it.
      {"second piece of an OUT", "usbfs.submit", 1, bulk(ref, 0x01, 0, sequence(200000)),
       kNoMemory, kUsbBulkPiece},
      {"allocation of an IN", "urb.alloc", 0, bulk(ref, 0x81, 100), kCodeNoDevice, 0},
      // Refused before any piece: its OUT data is read off the stream.
      {"allocation of an OUT", "urb.alloc", 0, bulk(ref, 0x01, 0, sequence(200000)),
       kCodeNoDevice, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::armFailPoint(c.point, 1, c.skip);
    const UsbTransferResult r = run(*client, c.transfer);
    EXPECT_EQ(r.status, kStatusError);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.partials, 0);
    EXPECT_TRUE(r.data.empty());
    platform::disarmFailPoints();
    // The stream stays in step and the device works: a round trip brings back what the device
    // got of the failed transfer, then the new bytes.
    const std::vector<uint8_t> data = sequence(300, 5);
    EXPECT_EQ(run(*client, bulk(ref, 0x01, 0, data)).status, kStatusOk);
    const UsbTransferResult back = run(*client, bulk(ref, 0x81, 400000));
    EXPECT_EQ(back.status, kStatusOk);
    ASSERT_EQ(back.data.size(), c.reachedDevice + data.size());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), back.data.begin() + c.reachedDevice));
    EXPECT_EQ(transferCount(ref.index), 0);
  }

  // An IN whose second piece cannot be submitted: the first piece's data, then the error.
  const std::vector<uint8_t> data = sequence(200000, 9);
  ASSERT_EQ(run(*client, bulk(ref, 0x01, 0, data)).status, kStatusOk);
  platform::armFailPoint("usbfs.submit", 1, 1);
  UsbTransferResult r = run(*client, bulk(ref, 0x81, 200000));
  EXPECT_EQ(r.status, kStatusError);
  EXPECT_EQ(r.code, kNoMemory);
  EXPECT_EQ(r.partials, 1);
  ASSERT_EQ(r.data.size(), size_t{kUsbBulkPiece});
  EXPECT_TRUE(std::equal(r.data.begin(), r.data.end(), data.begin()));
  // The rest is still in the device and comes with the next transfer.
  r = run(*client, bulk(ref, 0x81, 200000));
  EXPECT_EQ(r.status, kStatusOk);
  ASSERT_EQ(r.data.size(), data.size() - kUsbBulkPiece);
  EXPECT_TRUE(std::equal(r.data.begin(), r.data.end(), data.begin() + kUsbBulkPiece));
  EXPECT_EQ(transferCount(ref.index), 0);
}

TEST_F(EngineTest, RandomOperationsOfFourSessions) {
  plug("loopback.dev");
  std::atomic<bool> failed{false};
  auto worker = [&](int seed) {
    std::mt19937 random(static_cast<unsigned>(seed));
    UsbClient client;
    client.onNotice = [](const Notice&) {};
    if (client.connect(options()) != 1) return;
    DeviceRef ref = find(client, 2);
    for (int op = 0; op < 2500 && client.isOpen(); ++op) {
      ReplyHeader reply;
      switch (random() % 9) {
        case 0:
          client.attach(ref, nullptr, &reply);
          break;
        case 1:
        case 2:
          client.submit(bulk(ref, 0x81, random() % 70000));
          break;
        case 3:
          client.submit(bulk(ref, 0x01, 0, sequence(random() % 70000)));
          break;
        case 4:
          client.cancel(client.newTag() - 1 - random() % 3, &reply);
          break;
        case 5:
          client.deviceArgCommand(CMD_DISCARD_EP, {ref, static_cast<uint8_t>(random() % 2 ? 0x81 : 1)},
                                  &reply);
          break;
        case 6:
          if (random() % 50 == 0) {
            platform::simUsbUnplug("1-1.2");
            platform::simUsbPlugFile(usbtabletest::fixture("loopback.dev"));
            ref = find(client, 2);
          } else if (random() % 20 == 0) {
            usbSrvDisconnectPort(2);
          } else {
            client.detach(ref, &reply);
          }
          break;
        case 7:
          if (random() % 40 == 0) {
            client.close();
            if (client.connect(options()) != 1) failed = true;
            ref = find(client, 2);
          }
          break;
        default:
          break;
      }
      UsbFrame frame;
      while (client.isOpen() && client.readFrame(&frame, 0) == 1) {
      }
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back(worker, 1000 + i);
  for (auto& t : threads) t.join();
  EXPECT_FALSE(failed);
  ASSERT_TRUE(usbtabletest::waitFor([] { return usbSrvSessionCount() == 0; }));
  // Every descriptor of the devices is closed again.
  EXPECT_EQ(logMatching("^open .* -> 0$").size(), logMatching("^close [0-9/]+ -> 0$").size());
}

}  // namespace
