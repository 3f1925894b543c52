// The USB server of the daemon in the test bed, with the protocol's client in the peer
// namespace: which listeners exist for the port and VLAN settings, every command's reply byte
// for byte over TCP and TLS (also from openssl s_client), a stalled TLS client, key proofs in both
// forms and the VLAN binding of a port, the idle limit, and 60 sessions with signals.
//
// A macvlan named eth0.100 stands in for the VLAN interface of VLAN 100, on 203.0.113.1/24.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "testbed.h"
#include "tests/support/hexbytes.h"
#include "tests/support/loopback.h"
#include "tools/usbclient/usbclient.h"
#include "usbdaemon_fixture.h"

using namespace usbwire;

namespace {

using namespace hexbytes;
using testbed::eventually;
using testbed::readFile;
using usbe2e::kDut;
using Clock = std::chrono::steady_clock;

// Sessions that connect to this address rather than kDut arrive through VLAN 100, which both the
// listener cases and the port binding cases depend on.
constexpr const char* kDutVlan = "203.0.113.1";

// Concatenates the header bytes and then the payload into one hex string, so that a whole reply
// can be compared against a single expectation.
std::string frameHex(const UsbFrame& frame) {
  return toHex(frame.head, frame.headSize) + toHex(frame.data.data(), frame.data.size());
}

// Builds only the fixed-size request header. Callers append any payload bytes after it with +. The
// length field defaults to 0.
Bytes request(uint32_t word0, uint32_t command, uint32_t tag, uint32_t length = 0) {
  Bytes out(kRequestHeaderSize);
  encodeRequestHeader({word0, command, tag, length}, out.data());
  return out;
}

class UsbServerE2e : public usbe2e::UsbDaemonTest {
 protected:
  // Returns early when the base fixture skipped or failed, so bed_ is never used half set up. Both
  // device fixtures are registered here; startDaemon plugs them by name.
  void SetUp() override {
    UsbDaemonTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    bed_->addUsbFixtures({"loopback.dev", "keyboard.dev"});
  }

  // Starts the daemon with these parameters in params.dat, waits for its address and plugs the
  // devices.
  void startDaemon(const std::map<std::string, std::string>& params,
                   const std::vector<std::string>& devices = {"loopback.dev"}) {
    // The parameters must be written before boot, since the daemon reads params.dat at start-up.
    bed_->writeParams(params);
    // Removing the old log keeps waitForServer from matching an "open /dev/bus/usb" line left by
    // the previous daemon when a test boots several in turn.
    unlink(bed_->path("/sim/usb/log").c_str());
    ASSERT_NO_FATAL_FAILURE(bootDaemon());
    for (const std::string& device : devices) ASSERT_TRUE(plug(device)) << device;
  }

  // The listening TCP sockets of the device namespace on the server's ports, as ss shows them.
  std::set<std::string> listeners() {
    // ss prints one line per socket, with state, Recv-Q, Send-Q and the local address first. Only
    // the fourth column is kept, and it carries the interface scope (for example "*%eth0:9200")
    // that the expectations compare.
    std::string out;
    bed_->run("dut", "ss -Htln", &out);
    std::set<std::string> found;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::string state, recvQ, sendQ, local;
      words >> state >> recvQ >> sendQ >> local;
      if (local.find(":9200") != std::string::npos || local.find(":9443") != std::string::npos ||
          local.find(":9300") != std::string::npos)
        found.insert(local);
    }
    return found;
  }

  // Waits until the listener task has opened its listeners: its first device scan after that
  // opens the plugged device's usbfs node.
  bool waitForServer() {
    // Polls the log for up to 30 s. The listeners are open by the time the device scan has opened
    // a usbfs node.
    return eventually(
        [&] { return readFile(bed_->path("/sim/usb/log")).find("open /dev/bus/usb") !=
                     std::string::npos; },
        30000);
  }

  // The 4 s time-out bounds every client call, so a silent server fails a case rather than hanging
  // it. With the default host the session is untagged.
  static UsbClientOptions options(bool tls, const char* host = kDut) {
    UsbClientOptions o;
    o.host = host;
    o.tls = tls;
    o.timeoutMs = 4000;
    return o;
  }

  // True only when the version exchange completes and its status is 0. A refused or closed session
  // yields false, which is how the 61st session is detected.
  static bool answers(UsbClient& client) {
    VersionInfo info;
    ReplyHeader reply;
    return client.version(7, true, &info, &reply) == 1 && reply.status == 0;
  }

  // The thread ids of the daemon's session tasks.
  std::vector<pid_t> sessionThreads(pid_t pid) {
    std::vector<pid_t> tids;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(dir.c_str());
    if (!d) return tids;
    while (dirent* entry = readdir(d)) {
      // Skips "." and "..".
      if (entry->d_name[0] == '.') continue;
      std::string comm = readFile(dir + "/" + entry->d_name + "/comm");
      if (comm.rfind("UsbSrvdPrcs", 0) == 0) tids.push_back(atoi(entry->d_name));
    }
    closedir(d);
    return tids;
  }

  pid_t daemonPid() const { return pid_; }
};

TEST_F(UsbServerE2e, ListenersFollowPortAndVlanSettings) {
  // VLAN set 1: enabled, VLAN id 100, on the macvlan's address.
  const std::map<std::string, std::string> vlan = {
      {"ip4vlan_on_1", "on"}, {"ip4vlan_id_1", "100"}, {"ip4vlan_addr_1", kDutVlan}};
  // Each case boots its own daemon, and the expected set is compared exactly, so an extra listener
  // fails the case as well as a missing one.
  struct Case {
    const char* name;
    std::map<std::string, std::string> params;
    std::set<std::string> expected;
  } cases[] = {
      {"defaults with VLAN set 1", vlan,
       {"*%eth0:9200", "*%eth0:9443", "203.0.113.1%eth0.100:9200",
        "203.0.113.1%eth0.100:9443"}},
      {"other ports", {{"dyr_port", "9300"}, {"dyr_sslport", "9443"}},
       {"*%eth0:9300", "*%eth0:9443"}},
      // Ports of 0 cannot come from the parameter file (its values keep the catalogue's
      // limits): usbsrv_listener_test sets them in-process.
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without VLAN parameters, as in the second case, only the eth0 listeners may appear.
    startDaemon(c.params);
    ASSERT_TRUE(waitForServer()) << daemon_->errorText();
    EXPECT_EQ(listeners(), c.expected);
    // The daemon is stopped so that the next case's parameters take effect on a fresh boot.
    stopDaemon();
  }
}

TEST_F(UsbServerE2e, RepliesByteForByte) {
  // Both values show up in the replies: the device name and the tag list.
  startDaemon({{"sys_name", "E2E-Hub"}, {"dyr_tag_1", "Printer"}});
  ASSERT_TRUE(waitForServer());
  struct Case {
    const char* name;
    Bytes stream;
    const char* reply;  // "" for none: then the connection must be closed
  } cases[] = {
      {"version", request(0x00000A05, 1, 0x01020304),
       "00000005 00001001 01020304 00000006 00000003 00000003 006b 0000 00f2"},
      {"version with ports", request(0x00000A05, 27, 0x01020304),
       "00000005 0000101b 01020304 00000008 00000000 00000000 006b 0000 00f2 0006"},
      {"old list", request(0x00000A05, 2, 3),
       "00000a05 00001002 00000003 00000000 00000003 00000003"},
      {"keep-alive", request(0x00000A05, 16, 4) + hex("cafebabe"),
       "00000a05 00001010 00000004 00000004 00000000 00000000 cafebabe"},
      {"ignored command, then the old list", request(1, 3, 5) + request(1, 2, 6),
       "00000001 00001002 00000006 00000000 00000003 00000003"},
      {"tag list", request(1, 22, 7),
       "00000001 00001016 00000007 0000000a 00000000 00000000 01 5072696e746572 00 00"},
      {"attached map", request(1, 23, 8),
       "00000001 00001017 00000008 00000004 00000000 00000000 00000000"},
      {"device name", request(1, 24, 9),
       "00000001 00001018 00000009 00000007 00000000 00000000 4532452d487562"},
      {"port info", request(1, 26, 10) + hex("0002"),
       "00000001 0000101a 0000000a 00000004 00000000 00000000 00000000"},
      {"reset, bad reference", request(0x00000A05, 13, 11) + hex("0001"),
       "00000a05 0000100d 0000000b 00000000 00000003 00000013"},
      {"detach of a port no session holds", request(1, 6, 12) + hex("0002"),
       "00000001 00001006 0000000c 00000000 00000000 00000000"},
      {"cancel", request(1, 9, 13) + hex("00000001"),
       "00000001 00001009 0000000d 00000000 00000000 00000000"},
      {"bulk OUT to a port not attached",
       request(0x00000A05, 8, 14) + hex("0002 02 03 00000000 00000004 01020304"),
       "00000005 00001008 0000000e 00000000 00000005 0000000c"},
      {"claim-if with a short payload (after its time-out)", request(1, 4, 15) + hex("0002"),
       "00000001 00001004 0000000f 00000000 00000003 00000047"},
      {"a notice command from the client ends the session", request(1, 17, 16), ""},
      {"reset with a short payload ends the session", request(1, 13, 17) + hex("00"), ""},
  };
  // The whole case list runs first over plain TCP and then over TLS, inside the peer namespace.
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "TCP");
    inPeer([&] {
      auto client = std::make_unique<UsbClient>();
      for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh client is opened on the first case and after any case whose session the server
        // closed.
        if (!client->isOpen()) {
          ASSERT_EQ(client->connect(options(tls)), 1) << client->error();
        }
        RequestHeader head;
        // The header is decoded from the case's own bytes to learn its command and tag.
        ASSERT_TRUE(decodeRequestHeader({c.stream.data(), kRequestHeaderSize}, &head));
        // A URB submission gets its tag registered with expectTransfer before the request is sent.
        if (head.command == CMD_SUBMIT_URB) client->expectTransfer(head.tag, 0);
        ASSERT_EQ(client->sendRaw(c.stream), 1) << client->error();
        UsbFrame frame;
        // Waits up to 3 s for the single reply frame.
        const int got = client->readFrame(&frame, 3000);
        // An empty reply string means the server must close: readFrame returns -1, closedByServer
        // is set, and the client is replaced for the next case.
        if (!*c.reply) {
          EXPECT_EQ(got, -1);
          EXPECT_TRUE(client->closedByServer());
          client = std::make_unique<UsbClient>();
          continue;
        }
        ASSERT_EQ(got, 1) << client->error();
        // Passing the expectation through hex() and then toHex() drops its spaces, so both sides
        // are plain lowercase hex.
        EXPECT_EQ(frameHex(frame), toHex(hex(c.reply)));
      }
      // The device list: record 0 on port 2, high speed, ids 1d6b:0104.
      if (!client->isOpen()) {
        ASSERT_EQ(client->connect(options(tls)), 1);
      }
      ASSERT_EQ(client->sendRaw(request(0, 29, 20)), 1);
      UsbFrame frame;
      ASSERT_EQ(client->readFrame(&frame, 3000), 1);
      const std::string list = frameHex(frame);
      // The first 62 hex digits are 31 bytes: the reply header and the start of record 0. The next
      // 8 bytes (16 digits) are skipped, and digits 78 to 85 hold the vendor and product ids.
      EXPECT_EQ(list.substr(0, 62), "000000000000101d0000001400000019000000000000000001001600020300");
      EXPECT_EQ(list.substr(62 + 16, 8), "1d6b0104");
    });
  }

  // The same requests from openssl s_client, all in one TLS record; the last one ends the
  // session, so that s_client finishes.
  const Bytes requests = request(0x00000A05, 27, 0x01020304) + request(0x00000A05, 16, 4) +
                         hex("cafebabe") + request(1, 22, 7) + request(1, 2, 6) +
                         request(1, 17, 0);
  // Written under the bed's root so that the shell in the peer namespace can redirect it into
  // s_client.
  std::ofstream(bed_->path("/tmp/requests.bin"), std::ios::binary)
      .write(reinterpret_cast<const char*>(requests.data()),
             static_cast<std::streamsize>(requests.size()));
  // The same replies as the table cases, in request order, with nothing for the closing request.
  const Bytes expected = hex(
      "00000005 0000101b 01020304 00000008 00000000 00000000 006b 0000 00f2 0006"
      "00000a05 00001010 00000004 00000004 00000000 00000000 cafebabe"
      "00000001 00001016 00000007 0000000a 00000000 00000000 01 5072696e746572 00 00"
      "00000001 00001002 00000006 00000000 00000003 00000003");
  std::string output;
  // od with -An -v -tx1 prints every byte as hex, with no offsets and no collapsing of repeated
  // lines. tr then removes spaces and newlines, giving the same form that toHex produces.
  ASSERT_EQ(bed_->run("peer", "timeout 10 openssl s_client -quiet -connect " + std::string(kDut) +
                                  ":9443 < " + bed_->path("/tmp/requests.bin") +
                                  " 2>/dev/null | od -An -v -tx1 | tr -d ' \\n'",
                      &output),
            0);
  EXPECT_EQ(output, toHex(expected));
}

TEST_F(UsbServerE2e, StalledTlsClientEndsOnlyItsSession) {
  startDaemon({});
  ASSERT_TRUE(waitForServer());
  inPeer([&] {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(9443);
    inet_pton(AF_INET, kDut, &address.sin_addr);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Raw OpenSSL is used here instead of UsbClient, so the test controls exactly which encrypted
    // bytes reach the socket.
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, fd);
    ASSERT_EQ(SSL_connect(ssl), 1);
    // The request's record goes into memory; only half of it reaches the server.
    BIO* captured = BIO_new(BIO_s_mem());
    // Swapped in after the handshake, the memory BIO captures the record instead of sending it.
    // set0 hands the BIO to ssl, and SSL_free releases it.
    SSL_set0_wbio(ssl, captured);
    const Bytes version = request(0, 27, 1);
    // SSL_write returns the plaintext count, which is the 16 header bytes.
    ASSERT_EQ(SSL_write(ssl, version.data(), static_cast<int>(version.size())), 16);
    char* record = nullptr;
    const long length = BIO_get_mem_data(captured, &record);
    // Sending only half the record leaves the server's TLS read waiting for the rest.
    ASSERT_EQ(send(fd, record, static_cast<size_t>(length / 2), MSG_NOSIGNAL), length / 2);
    const auto start = Clock::now();
    // Runs in parallel and measures from start until the server closes fd, giving up after 8 s. A
    // negative result means the socket was still open.
    auto closedAfter =
        std::async(std::launch::async, looptest::secondsUntilPeerCloses, fd, start, 8.0);

    UsbClient other;
    ASSERT_EQ(other.connect(options(true)), 1) << other.error();
    // A second TLS session has to be served while the stalled one is blocked.
    EXPECT_TRUE(answers(other)) << "the stalled session holds up nobody else";
    const double seconds = closedAfter.get();
    EXPECT_GE(seconds, 0) << "still open";
    // The close must come from the receive time-out and not the idle limit, so it has to happen in
    // under 4 s.
    EXPECT_LT(seconds, 4.0) << "the receive's time-out ends it, not the idle limit";
    EXPECT_TRUE(answers(other));
    SSL_free(ssl);
    SSL_CTX_free(context);
    close(fd);
  });
}

TEST_F(UsbServerE2e, KeyProofsAndVlanBinding) {
  ASSERT_EQ(bed_->run("peer", "ip addr add 203.0.113.2/24 dev peer0"), 0);
  // Port 2 requires a proof of the key "s3cret". Port 3 is tied to VLAN set 1: the cases expect it
  // listed only to sessions through VLAN 100.
  startDaemon({{"dyr_accctrl_2", "key"},
               {"dyr_keyval_2", "s3cret"},
               {"ip4vlan_on_1", "on"},
               {"ip4vlan_id_1", "100"},
               {"ip4vlan_addr_1", kDutVlan},
               {"dyr_2vlan_3", "1"}},
              {"loopback.dev", "keyboard.dev"});  // ports 2 and 3
  ASSERT_TRUE(waitForServer());
  struct Case {
    const char* name;
    const char* host;
    std::vector<UsbPortKey> keys;
    ProofForm form;
    uint32_t challenge;
    std::set<int> ports;
  } cases[] = {
      {"untagged, no proof", kDut, {}, ProofForm::kSha1, 1, {}},
      {"untagged, SHA-1 proof", kDut, {{2, "s3cret"}}, ProofForm::kSha1, 0x12345678, {2}},
      {"untagged, crypt proof", kDut, {{2, "s3cret"}}, ProofForm::kCrypt, 0x12345678, {2}},
      {"crypt proof, salt with '+'", kDut, {{2, "s3cret"}}, ProofForm::kCrypt, 62, {2}},
      {"SHA-1, wrong key", kDut, {{2, "secret"}}, ProofForm::kSha1, 62, {}},
      {"crypt, wrong key", kDut, {{2, "secret"}}, ProofForm::kCrypt, 62, {}},
      {"VLAN 100, no proof", kDutVlan, {}, ProofForm::kSha1, 1, {3}},
      {"VLAN 100, proof", kDutVlan, {{2, "s3cret"}}, ProofForm::kCrypt, 62, {2, 3}},
  };
  inPeer([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // Each case runs over TCP and then TLS, each time on a new session.
      for (bool tls : {false, true}) {
        UsbClient client;
        ASSERT_EQ(client.connect(options(tls, c.host)), 1) << client.error();
        VersionInfo info;
        ReplyHeader reply;
        // The same challenge goes to version and then to list, which computes the proof over it.
        ASSERT_EQ(client.version(c.challenge, true, &info, &reply), 1);
        std::vector<ListEntry> entries;
        ASSERT_EQ(client.list(c.keys, c.challenge, c.form, &entries, &reply), 1) << client.error();
        std::set<int> ports;
        // Only the port numbers are compared, so record order and index do not matter.
        for (const ListEntry& e : entries) ports.insert(e.ref.port);
        EXPECT_EQ(ports, c.ports);
      }
    }
  });
  // The client tool shows the same.
  std::string output;
  // The command-line tool, run in the peer, has to list port 2 given the same key, proof form and
  // challenge as the crypt cases.
  bed_->run("peer", std::string(KVD_BINARY_DIR) + "/tools/usbclient/kvd-usb -H " + kDut +
                        " --key 2=s3cret --proof crypt --challenge 62 list",
            &output);
  EXPECT_NE(output.find("record 0 port 2"), std::string::npos) << output;

  // A session through VLAN 100 attaches the port bound to it; an untagged session is refused
  // that port's device commands as it is refused its attach, and the owner goes on undisturbed.
  inPeer([&] {
    UsbClient owner, other;
    // owner comes in through VLAN 100; other is untagged.
    ASSERT_EQ(owner.connect(options(false, kDutVlan)), 1) << owner.error();
    ASSERT_EQ(other.connect(options(false, kDut)), 1) << other.error();
    VersionInfo info;
    ReplyHeader reply;
    std::vector<ListEntry> entries;
    ASSERT_EQ(owner.version(1, true, &info, &reply), 1);
    ASSERT_EQ(owner.list({}, 1, ProofForm::kSha1, &entries, &reply), 1) << owner.error();
    // With no key, the VLAN session sees exactly one device, the one on port 3.
    ASSERT_EQ(entries.size(), 1u);
    const DeviceRef ref = entries[0].ref;
    ASSERT_EQ(ref.port, 3);
    ASSERT_EQ(owner.attach(ref, "owner", &reply), 1) << owner.error();
    ASSERT_EQ(reply.status, kStatusOk);
    // A device reference on the wire is the index byte followed by the port byte.
    const Bytes refBytes = {ref.index, ref.port};
    struct Command {
      const char* name;
      uint32_t number;
      Bytes payload;
    } commands[] = {
        {"ATTACH", CMD_ATTACH, refBytes + Bytes(32)},
        {"RESET", CMD_RESET, refBytes},
        {"SET_CONFIG", CMD_SET_CONFIG, refBytes + hex("01 00")},
        {"DISCARD_EP", CMD_DISCARD_EP, refBytes + hex("81")},
        {"DETACH", CMD_DETACH, refBytes},
    };
    // Tags start at 41, one per command, so each reply can be matched to its request.
    uint32_t tag = 40;
    for (const Command& c : commands) {
      SCOPED_TRACE(c.name);
      ++tag;
      ASSERT_EQ(other.sendRaw(request(1, c.number, tag) + c.payload), 1) << other.error();
      UsbFrame frame;
      ASSERT_EQ(other.readFrame(&frame, 4000), 1) << other.error();
      char expected[64];
      // The expected reply is word0 1, the command plus 0x1000, the tag, a length of 0, and the
      // same two status words for every refused command, with no payload.
      snprintf(expected, sizeof expected, "00000001%08x%08x00000000000000050000000e",
               0x1000 + c.number, tag);
      EXPECT_EQ(frameHex(frame), expected);
    }
    // The owner's next request is answered with nothing before it.
    ASSERT_EQ(owner.sendRaw(request(1, CMD_RESET, 50) + refBytes), 1) << owner.error();
    UsbFrame frame;
    ASSERT_EQ(owner.readFrame(&frame, 4000), 1) << owner.error();
    EXPECT_EQ(frameHex(frame), toHex(hex("00000001 0000100d 00000032 00000000 00000000 00000000")));
    // Releases the port before the test ends.
    ASSERT_EQ(owner.detach(ref, &reply), 1) << owner.error();
    EXPECT_EQ(reply.status, kStatusOk);
  });
}

TEST_F(UsbServerE2e, IdleLimit) {
  // Sets an idle limit of 2.
  startDaemon({{"dyr_heartbeat", "2"}});
  ASSERT_TRUE(waitForServer());
  inPeer([&] {
    // idle is a TCP session that stays quiet after its first answer; busy is a TLS session that
    // keeps sending keep-alives.
    UsbClient idle, busy;
    ASSERT_EQ(idle.connect(options(false)), 1);
    ASSERT_TRUE(answers(idle));
    // Timing starts after the idle session's last request has been answered.
    const auto start = Clock::now();
    ASSERT_EQ(busy.connect(options(true)), 1);
    ASSERT_TRUE(answers(busy));
    double closedAfter = -1;
    // Up to 80 reads of 100 ms each, about 8 s, until readFrame reports the idle session closed.
    for (int i = 0; i < 80 && closedAfter < 0; ++i) {
      UsbFrame frame;
      if (idle.readFrame(&frame, 100) < 0)
        closedAfter = std::chrono::duration<double>(Clock::now() - start).count();
      // Every eighth pass, roughly every 0.8 s, busy sends a keep-alive, so it is never quiet for
      // near 2 s.
      if (i % 8 == 7) {
        uint32_t echo = 0;
        ReplyHeader reply;
        ASSERT_EQ(busy.keepAlive(i, &echo, &reply), 1) << "keep-alives hold the session";
      }
    }
    // The session looks at its idle time after each quiet wait of a second: it closes 2 to 3 s
    // after the last request, later only by what a loaded machine adds.
    EXPECT_GE(closedAfter, 1.9);
    EXPECT_LE(closedAfter, 5.0);
    // After the idle session has closed, busy must survive four more gaps of 0.9 s each.
    for (int i = 0; i < 4; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(900));
      uint32_t echo = 0;
      ReplyHeader reply;
      ASSERT_EQ(busy.keepAlive(i, &echo, &reply), 1) << "keep-alives hold the session";
    }
  });
  // Stopped so that the next boot runs with a heartbeat of 0.
  stopDaemon();

  startDaemon({{"dyr_heartbeat", "0"}});
  ASSERT_TRUE(waitForServer());
  inPeer([&] {
    UsbClient client;
    ASSERT_EQ(client.connect(options(false)), 1);
    ASSERT_TRUE(answers(client));
    // Four seconds is past the 2 to 3 s closing window seen with a heartbeat of 2.
    std::this_thread::sleep_for(std::chrono::seconds(4));
    EXPECT_TRUE(answers(client)) << "heartbeat 0 has no idle limit";
  });
}

TEST_F(UsbServerE2e, SixtySessionsAndSignals) {
  startDaemon({});
  ASSERT_TRUE(waitForServer());
  // Two rounds: the second shows that the count went back to 0 exactly.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::unique_ptr<UsbClient>> clients;
    inPeer([&] {
      for (int i = 0; i < 60; ++i) {
        clients.push_back(std::make_unique<UsbClient>());
        // Every fourth session uses TLS: indexes 0, 4, …, 56, which is 15 of the 60.
        ASSERT_EQ(clients.back()->connect(options(i % 4 == 0)), 1) << clients.back()->error();
        ASSERT_TRUE(answers(*clients.back())) << "session " << i;
      }
      UsbClient extra;
      // The 61st connection is accepted at TCP level but must get no answer.
      ASSERT_EQ(extra.connect(options(false)), 1);
      EXPECT_FALSE(answers(extra));
      EXPECT_TRUE(extra.closedByServer()) << "the 61st is closed at accept";
    });
    // Signals whose handlers return reach the sessions' threads and the process.
    std::vector<pid_t> tids = sessionThreads(daemonPid());
    EXPECT_EQ(tids.size(), 60u);
    for (int i = 0; i < 3; ++i) {
      // tgkill aims SIGUSR1 at each session thread directly. kill lets the kernel pick any thread
      // of the process. Both are repeated three times, 50 ms apart.
      for (pid_t tid : tids) syscall(SYS_tgkill, daemonPid(), tid, SIGUSR1);
      kill(daemonPid(), SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    inPeer([&] {
      for (size_t i = 0; i < clients.size(); ++i) {
        uint32_t echo = 0;
        ReplyHeader reply;
        // Each session must still answer a keep-alive that carries its own index.
        EXPECT_EQ(clients[i]->keepAlive(static_cast<uint32_t>(i), &echo, &reply), 1)
            << "session " << i << " dropped";
      }
      // Destroying the clients ends their sessions. The check below then waits up to 10 s for
      // every session thread to go.
      clients.clear();
    });
    EXPECT_TRUE(eventually([&] { return sessionThreads(daemonPid()).empty(); }, 10000));
  }
  // The daemon's error output has to name signal 10, which is SIGUSR1 on Linux.
  EXPECT_NE(daemon_->errorText().find("sigXXX(10)"), std::string::npos);
}

}  // namespace
