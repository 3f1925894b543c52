// Transfers through the daemon in the test bed, with the protocol's client (the kvd-usb tool and
// its library) in the peer namespace: bulk pieces and their usbfs requests, a control request,
// isochronous packets, and a long stream through the loopback device over TCP and TLS with
// the bytes compared by SHA-256.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>

#include "testbed.h"
#include "tools/usbclient/usbclient.h"
#include "usbdaemon_fixture.h"

using namespace usbwire;

namespace {

using testbed::readFile;
using usbe2e::kDut;

const std::string kClient = std::string(KVD_BINARY_DIR) + "/tools/usbclient/kvd-usb";

// The long stream: 64 MiB, 8 MiB under the sanitizers, whose slowdown would make it minutes.
#if defined(__SANITIZE_ADDRESS__) || defined(KVD_TSAN)
constexpr size_t kStreamBytes = 8u << 20;
#else
constexpr size_t kStreamBytes = 64u << 20;
#endif
// The loopback device holds at most 1 MiB: the stream goes as OUT/IN pairs of this size.
constexpr size_t kChunk = 1u << 20;

size_t countMatching(const std::string& text, const std::string& pattern) {
  const std::regex re(pattern);
  size_t n = 0;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    if (std::regex_search(line, re)) ++n;
  return n;
}

std::vector<uint8_t> sequence(size_t n) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i);
  return out;
}

class TransferE2e : public usbe2e::UsbDaemonTest {
 protected:
  void SetUp() override {
    UsbDaemonTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    bed_->addUsbFixtures({"loopback.dev", "webcam.dev"});
    bootDaemon();
  }

  // Plugs a device through the simulator's control pipe and waits until the server lists it.
  void plugListed(const std::string& device, const std::string& id) {
    ASSERT_TRUE(plug(device)) << device;
    std::string out;
    ASSERT_TRUE(testbed::eventually(
        [&] {
          out.clear();
          return client("list 2>/dev/null", &out) == 0 && out.find("id " + id) != std::string::npos;
        },
        30000))
        << out;
  }

  // Runs kvd-usb with these options and commands in the peer namespace.
  int client(const std::string& arguments, std::string* output = nullptr) {
    return bed_->run("peer", kClient + " -H " + kDut + " " + arguments, output);
  }

  // Connects the client to the device, finds the device on the port in its list and attaches
  // it.
  static void attachPort(UsbClient& c, int port, DeviceRef* ref) {
    UsbClientOptions o;
    o.host = kDut;
    ASSERT_EQ(c.connect(o), 1) << c.error();
    std::vector<ListEntry> entries;
    ReplyHeader reply;
    ASSERT_EQ(c.list({}, 0, ProofForm::kSha1, &entries, &reply), 1) << c.error();
    for (const ListEntry& e : entries)
      if (e.ref.port == port) *ref = e.ref;
    ASSERT_EQ(ref->port, port);
    ASSERT_EQ(c.attach(*ref, "e2e", &reply), 1);
    ASSERT_EQ(reply.status, kStatusOk);
  }
};

TEST_F(TransferE2e, BulkControlAndIsochronous) {
  plugListed("loopback.dev", "1d6b:0104");
  plugListed("webcam.dev", "046d:0892");

  // 200000 bytes out and back in one session: the IN comes as three partial completions of
  // 65536 bytes and a final one; the server asked the device for 64 KiB pieces both ways.
  const std::string in = bed_->path("/bulk-in.bin");
  std::string out;
  ASSERT_EQ(client("-o " + in + " bulk-out 2 1 seq:200000 + bulk-in 2 0x81 200000", &out), 0)
      << out;
  EXPECT_NE(out.find("bulk-out sent 200000\nbulk-out status 0 code 0x0 length 0\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("bulk-in status 0 code 0x0 length 200000 pieces 4\n"), std::string::npos)
      << out;
  const std::vector<uint8_t> expected = sequence(200000);
  EXPECT_TRUE(readFile(in) == std::string(expected.begin(), expected.end()));
  const std::string log = readFile(bed_->path("/sim/usb/log"));
  EXPECT_EQ(countMatching(log, "submiturb .* bulk ep=01 len=65536"), 3u);
  EXPECT_EQ(countMatching(log, "submiturb .* bulk ep=01 len=3392"), 1u);
  EXPECT_EQ(countMatching(log, "submiturb .* bulk ep=81 len=65536"), 3u);
  EXPECT_EQ(countMatching(log, "submiturb .* bulk ep=81 len=3392"), 1u);

  // The completions one by one, as frames on the wire.
  inPeer([&] {
    UsbClient c;
    DeviceRef ref;
    ASSERT_NO_FATAL_FAILURE(attachPort(c, 2, &ref));
    UsbTransfer t;
    t.ref = ref;
    t.endpoint = 0x01;
    t.out = expected;
    UsbTransferResult result;
    ASSERT_EQ(c.transfer(t, &result), 1) << c.error();
    t.endpoint = 0x81;
    t.out.clear();
    t.inLength = 200000;
    const uint32_t tag = c.submit(t);
    ASSERT_NE(tag, 0u);
    std::vector<std::pair<uint32_t, size_t>> frames;  // reply command and data size
    std::vector<uint8_t> data;
    while (frames.empty() || frames.back().first != 0x1008) {
      UsbFrame frame;
      ASSERT_EQ(c.readFrame(&frame, 5000), 1) << c.error();
      ASSERT_EQ(frame.kind, FrameKind::kReply);
      ASSERT_EQ(frame.reply.tag, tag);
      EXPECT_EQ(frame.reply.status, kStatusOk);
      frames.push_back({frame.reply.command, frame.data.size()});
      data.insert(data.end(), frame.data.begin(), frame.data.end());
    }
    const std::vector<std::pair<uint32_t, size_t>> want = {
        {0x101C, 65536}, {0x101C, 65536}, {0x101C, 65536}, {0x1008, 3392}};
    EXPECT_EQ(frames, want);
    EXPECT_TRUE(data == expected);
  });

  // GET_DESCRIPTOR(device) over the control pipe.
  out.clear();
  ASSERT_EQ(client("control 2 0x80 6 0x0100 0 18", &out), 0) << out;
  EXPECT_NE(out.find("control status 0 code 0x0 length 18\n"
                     "0000: 12 01 00 02 00 00 00 40 6b 1d 04 01 00 01 01 02\n"
                     "0010: 03 01\n"),
            std::string::npos)
      << out;

  // An IN length past what a control transfer carries is cut to wLength, and the session goes on.
  inPeer([&] {
    UsbClient c;
    DeviceRef ref;
    ASSERT_NO_FATAL_FAILURE(attachPort(c, 2, &ref));
    for (const uint32_t inLength : {65536u, 0xFFFFFFFFu}) {
      SCOPED_TRACE(inLength);
      UsbTransfer t;
      t.ref = ref;
      t.type = kUrbControl;
      t.inLength = inLength;
      t.out.resize(kSetupPacketSize);
      encodeSetupPacket({0x80, 6, 0x0100, 0, 18}, t.out.data());
      UsbTransferResult r;
      ASSERT_EQ(c.transfer(t, &r), 1) << c.error();
      EXPECT_EQ(r.status, kStatusOk);
      ASSERT_EQ(r.data.size(), 18u);
      EXPECT_EQ(r.data[0], 18);
      EXPECT_EQ(r.data[1], 1);
    }
  });

  // Isochronous IN on the camera's stream: each packet is filled as far as it asks.
  inPeer([&] {
    UsbClient c;
    DeviceRef ref;
    ASSERT_NO_FATAL_FAILURE(attachPort(c, 1, &ref));
    ReplyHeader reply;
    ASSERT_EQ(c.setConfig(ref, 1, {{1, 1}}, &reply), 1);
    ASSERT_EQ(reply.status, kStatusOk);
    UsbTransfer t;
    t.ref = ref;
    t.endpoint = 0x81;
    t.type = kUrbIso;
    t.inLength = 150;
    t.packets = {{0, 100}, {0, 0}, {0, 50}};
    UsbTransferResult r;
    ASSERT_EQ(c.transfer(t, &r), 1) << c.error();
    EXPECT_EQ(r.status, kStatusOk);
    ASSERT_EQ(r.packets.size(), 3u);
    EXPECT_EQ(r.packets[0].actual, 100u);
    EXPECT_EQ(r.packets[1].actual, 0u);
    EXPECT_EQ(r.packets[2].actual, 50u);
    EXPECT_EQ(r.data.size(), 150u);
  });
}

TEST_F(TransferE2e, LongStreamThroughLoopbackPlainAndTls) {
  plugListed("loopback.dev", "1d6b:0104");
  // Random bytes in files of one chunk each; one session sends them out and reads them back.
  std::mt19937_64 random(42);
  std::string commands;
  std::string all;
  for (size_t i = 0; i < kStreamBytes / kChunk; ++i) {
    std::string chunk(kChunk, '\0');
    for (size_t at = 0; at < kChunk; at += 8) {
      const uint64_t v = random();
      memcpy(&chunk[at], &v, 8);
    }
    const std::string file = bed_->path("/chunk" + std::to_string(i));
    std::ofstream(file, std::ios::binary) << chunk;
    all += chunk;
    commands += (i ? " + " : "") + ("bulk-out 2 1 @" + file) + " + bulk-in 2 0x81 " +
                std::to_string(kChunk);
  }
  std::ofstream(bed_->path("/stream.bin"), std::ios::binary) << all;
  all.clear();
  std::string sum;
  ASSERT_EQ(bed_->run("peer", "sha256sum < " + bed_->path("/stream.bin"), &sum), 0);
  ASSERT_EQ(sum.size(), 64u + 4u) << sum;

  for (const char* transport : {"", "--tls "}) {
    SCOPED_TRACE(*transport ? "TLS" : "TCP");
    const std::string in = bed_->path("/stream-in.bin");
    unlink(in.c_str());
    std::string out;
    ASSERT_EQ(client(std::string(transport) + "--timeout 30000 -o " + in + " " + commands, &out), 0)
        << out.substr(0, 2000);
    EXPECT_EQ(countMatching(out, "^bulk-in status 0 code 0x0 length 1048576 pieces 16$"),
              kStreamBytes / kChunk);
    std::string got;
    ASSERT_EQ(bed_->run("peer", "sha256sum < " + in, &got), 0);
    EXPECT_EQ(got, sum);
  }
}

// A video device's transfer stays one usbfs URB: 16 MiB of it fits since the daemon raised the
// usbfs memory limit at start (the kernel's default of 16 MiB leaves no room for the URB itself).
TEST_F(TransferE2e, SixteenMebibyteVideoTransferInOneUrb) {
  EXPECT_EQ(readFile(bed_->path("/sys/module/usbcore/parameters/usbfs_memory_mb")), "128");
  bed_->addUsbFixtures({"bulk-camera.dev"});
  plugListed("bulk-camera.dev", "1e4e:0110");
  std::string out;
  ASSERT_EQ(client("--timeout 30000 -o /dev/null bulk-in 3 0x81 16777216", &out), 0) << out;
  EXPECT_NE(out.find("bulk-in status 0 code 0x0 length 16777216"), std::string::npos) << out;
  EXPECT_EQ(countMatching(readFile(bed_->path("/sim/usb/log")),
                          "submiturb .* bulk ep=81 len=16777216 -> 0"),
            1u);
}

// SIGTERM while a client holds a port with a transfer pending: the orderly exit frees the
// session and its device, so that a build with leak detection exits 0 as well.
TEST_F(TransferE2e, SigtermWithAPortAttachedExitsCleanly) {
  plugListed("loopback.dev", "1d6b:0104");
  inPeer([&] {
    UsbClient c;
    DeviceRef ref;
    ASSERT_NO_FATAL_FAILURE(attachPort(c, 2, &ref));
    UsbTransfer t;
    t.ref = ref;
    t.endpoint = 0x81;
    t.inLength = 512;
    ASSERT_NE(c.submit(t), 0u) << "an IN transfer that waits for data";
    daemon_->signal(SIGTERM);
    EXPECT_EQ(daemon_->waitExit(), 0) << daemon_->errorText();
  });
  daemon_.reset();
}

}  // namespace
