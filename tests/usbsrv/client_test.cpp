// The client library and kvd-usb against a fake server: every request byte for byte, replies
// and notices in any order, bounds on what the server announces, time-outs, TLS and IPv6.
#include <crypt.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/usbsrv/fake_server.h"
#include "tools/usbclient/usbclient.h"

using namespace usbwire;
using fake::Bytes;
using fake::hex;

namespace {

// Fixture whose options() points a client at a fake server on loopback; every test builds its own
// server and client, so no connection state carries between tests.
class ClientTest : public testing::Test {
 protected:
  // SIGPIPE is ignored once for the whole suite so that writing to a socket the fake server has
  // already closed gives an error return instead of killing the test process.
  static void SetUpTestSuite() { signal(SIGPIPE, SIG_IGN); }

  UsbClientOptions options(const fake::Server& server, bool tls = false) {
    UsbClientOptions o;
    o.host = "127.0.0.1";
    o.port = server.port();
    o.tls = tls;
    o.timeoutMs = 2000;
    return o;
  }
};

// One request the client makes, the bytes the server must receive, and its canned reply.
struct Exchange {
  // Label printed beside failures on both the server side and the client side, so a mismatch can
  // be tied to its exchange.
  const char* what;
  std::function<bool(UsbClient&)> call;  // makes the request and checks the decoded reply
  std::string request;                   // hex of header and payload
  std::string reply;                     // hex of reply header and data ("" for none)
};

// One 22-byte list record, shared by the list exchange and the tool test; the spaces only group
// bytes for reading. A list reply carries a 3-byte prefix before its records, so one record gives
// data length 3 + 22 = 25 (0x19).
const std::string kListEntry = "00020300 1201 0200 000000 40 04f9 0042 0100 010203 01";

// The server walks this vector in the same order as the client calls it, over one connection, so
// reordering or removing an entry shifts every later comparison. Reply commands are the request
// command plus 0x1000, for example 0x1b becomes 0x101b.
std::vector<Exchange> everyCommand() {
  return {
      {"version ports",
       [](UsbClient& c) {
         VersionInfo info;
         ReplyHeader reply;
         // Passing true gets an eight-byte reply from which both records and version are decoded;
         // the next exchange passes false and gets six bytes, so hasRecords must stay false.
         return c.version(0x01020304, true, &info, &reply) && info.records == 12 &&
                info.version == 0x6B && reply.status == 0;
       },
       "00000000 0000001b 01020304 00000000",
       "00000000 0000101b 01020304 00000008 00000000 00000000 006b000000f2000c"},
      {"version",
       [](UsbClient& c) {
         VersionInfo info;
         ReplyHeader reply;
         // Status and code are both 3, yet version() still returns true: the call's result says a
         // reply arrived, and the caller must inspect reply.status itself.
         return c.version(0x0A, false, &info, &reply) && !info.hasRecords && reply.status == 3 &&
                reply.code == 3;
       },
       "00000000 00000001 0000000a 00000000",
       "00000000 00001001 0000000a 00000006 00000003 00000003 006b000000f2"},
      {"list without keys",
       [](UsbClient& c) {
         std::vector<ListEntry> entries;
         ReplyHeader reply;
         // With no keys the request payload length is zero; the single record in the reply must
         // decode to port 2 and vendor 0x04F9.
         return c.list({}, 0x01020304, ProofForm::kSha1, &entries, &reply) &&
                entries.size() == 1 && entries[0].ref.port == 2 &&
                entries[0].descriptor.vendor == 0x04F9;
       },
       "00000000 0000001d 00000001 00000000",
       "00000000 0000101d 00000001 00000019 00000000 00000000 01 0016" + kListEntry},
      {"list with a SHA-1 proof for port 2",
       [](UsbClient& c) {
         std::vector<ListEntry> entries;
         ReplyHeader reply;
         // One key adds a single SHA-1 proof for port 2, giving a payload of 26 bytes: a 4-byte
         // prefix plus a 2-byte port and a 20-byte proof. The reply holds no records, so entries
         // ends empty.
         return c.list({{2, "secret"}}, 0x01020304, ProofForm::kSha1, &entries, &reply) &&
                entries.empty();
       },
       "00000000 0000001d 00000002 0000001a 5a417601 0002 "
       "c211c53eefe78fc17775fb811b5fc174f5e923ca",
       "00000000 0000101d 00000002 00000003 00000000 00000000 00 0000"},
      {"list with crypt proofs for ports 1 and 3",
       [](UsbClient& c) {
         std::vector<ListEntry> entries;
         ReplyHeader reply;
         // The keys are passed out of port order. The expected request fixes the order in which
         // the client must emit the crypt items, whatever order the caller used.
         return c.list({{3, "other"}, {1, "secret"}}, 0x01020304, ProofForm::kCrypt, &entries,
                       &reply);
       },
       "00000000 0000001d 00000003 0000001c 5a415602 01 56396a4671354a6d624f73"
       " 03 514570714e6975447467 2e",
       "00000000 0000101d 00000003 00000003 00000000 00000000 00 0000"},
      {"attach",
       [](UsbClient& c) {
         ReplyHeader reply;
         // The name field is fixed width: 6 name bytes plus 26 zero bytes (52 hex digits) make 32.
         // With the 2-byte port this gives the payload length 0x22 = 34. Status 5 with code 0x0D
         // is a refusal, but attach still returns true because a reply came.
         return c.attach({0, 2}, "pc-lab", &reply) && reply.status == 5 && reply.code == 0x0D;
       },
       "00000000 00000019 00000004 00000022 0002 70632d6c6162" + std::string(52, '0'),
       "00000000 00001019 00000004 00000000 00000005 0000000d"},
      {"detach",
       [](UsbClient& c) {
         ReplyHeader reply;
         // The detach payload is only the 2-byte port reference.
         return c.detach({0, 2}, &reply) && reply.status == 0;
       },
       "00000000 00000006 00000005 00000002 0002",
       "00000000 00001006 00000005 00000000 00000000 00000000"},
      {"port info",
       [](UsbClient& c) {
         PortInfo info;
         ReplyHeader reply;
         // The 19-byte (0x13) reply data is decoded into flags, an owner address and a
         // NUL-terminated owner name.
         return c.portInfo({0, 2}, &info, &reply) && info.flags == 1 && info.hasOwner &&
                info.ownerAddr[0] == 198 && strcmp(info.ownerName, "pc-lab") == 0;
       },
       "00000000 0000001a 00000006 00000002 0002",
       "00000000 0000101a 00000006 00000013 00000000 00000000 00000001 0304000000 c6336402 "
       "70632d6c6162"},
      {"tag list",
       [](UsbClient& c) {
         std::vector<TagEntry> tags;
         ReplyHeader reply;
         // The tag list request has no payload; the reply decodes to one entry, for port 4 with
         // tag "lab".
         return c.tagList(&tags, &reply) && tags.size() == 1 && tags[0].port == 4 &&
                strcmp(tags[0].tag, "lab") == 0;
       },
       "00000000 00000016 00000007 00000000",
       "00000000 00001016 00000007 00000006 00000000 00000000 04 6c616200 00"},
      {"device name",
       [](UsbClient& c) {
         std::string name;
         ReplyHeader reply;
         // The device name comes from the reply data as is, here 3 bytes.
         return c.deviceName(&name, &reply) && name == "dyr";
       },
       "00000000 00000018 00000008 00000000",
       "00000000 00001018 00000008 00000003 00000000 00000000 647972"},
      {"attached map",
       [](UsbClient& c) {
         uint32_t map;
         ReplyHeader reply;
         // 0x80000001 sets both the highest and the lowest bit, so a byte-order mistake in
         // decoding the map would show.
         return c.attachedMap(&map, &reply) && map == 0x80000001;
       },
       "00000000 00000017 00000009 00000000",
       "00000000 00001017 00000009 00000004 00000000 00000000 80000001"},
      {"keep-alive",
       [](UsbClient& c) {
         uint32_t echo;
         ReplyHeader reply;
         // The server echoes the 4-byte value, and the decoded echo must equal what was sent.
         return c.keepAlive(0xCAFEBABE, &echo, &reply) && echo == 0xCAFEBABE;
       },
       "00000000 00000010 0000000a 00000004 cafebabe",
       "00000000 00001010 0000000a 00000004 00000000 00000000 cafebabe"},
      {"claim interface",
       [](UsbClient& c) {
         ReplyHeader reply;
         // One method serves four commands. Its 3-byte payload is the 2-byte port reference plus
         // one argument byte (interface or endpoint). A nonzero status with code 0x47 still counts
         // as a successful call.
         return c.deviceArgCommand(CMD_CLAIM_IF, {{0, 2}, 1}, &reply) && reply.status == 3 &&
                reply.code == 0x47;
       },
       "00000000 00000004 0000000b 00000003 000201",
       "00000000 00001004 0000000b 00000000 00000003 00000047"},
      {"release interface",
       [](UsbClient& c) {
         ReplyHeader reply;
         return c.deviceArgCommand(CMD_RELEASE_IF, {{0, 2}, 1}, &reply);
       },
       "00000000 00000005 0000000c 00000003 000201",
       "00000000 00001005 0000000c 00000000 00000000 00000000"},
      {"discard endpoint",
       [](UsbClient& c) {
         ReplyHeader reply;
         // The argument here is an endpoint address (0x81) rather than an interface number.
         return c.deviceArgCommand(CMD_DISCARD_EP, {{0, 2}, 0x81}, &reply);
       },
       "00000000 0000000b 0000000d 00000003 000281",
       "00000000 0000100b 0000000d 00000000 00000000 00000000"},
      {"clear halt",
       [](UsbClient& c) {
         ReplyHeader reply;
         return c.deviceArgCommand(CMD_CLEAR_HALT, {{0, 2}, 0x02}, &reply);
       },
       "00000000 0000000c 0000000e 00000003 000202",
       "00000000 0000100c 0000000e 00000000 00000000 00000000"},
      {"reset",
       [](UsbClient& c) {
         ReplyHeader reply;
         // Reset sends only the port reference, like detach.
         return c.reset({0, 2}, &reply);
       },
       "00000000 0000000d 0000000f 00000002 0002",
       "00000000 0000100d 0000000f 00000000 00000000 00000000"},
      {"set configuration with two settings",
       [](UsbClient& c) {
         ReplyHeader reply;
         // The payload is the 2-byte reference, the configuration value, a setting count, then 2
         // bytes per setting: 4 + 2*2 = 8.
         return c.setConfig({0, 2}, 1, {{0, 1}, {1, 0}}, &reply);
       },
       "00000000 00000015 00000010 00000008 00020102 0001 0100",
       "00000000 00001015 00000010 00000000 00000000 00000000"},
      {"unconfigure sends no settings",
       [](UsbClient& c) {
         ReplyHeader reply;
         // Configuration 0 drops the settings it was given. The payload shrinks to 4 bytes with a
         // count of zero.
         return c.setConfig({0, 2}, 0, {{0, 1}}, &reply);
       },
       "00000000 00000015 00000011 00000004 00020000",
       "00000000 00001015 00000011 00000000 00000000 00000000"},
      {"cancel",
       [](UsbClient& c) {
         ReplyHeader reply;
         // Cancel names the transfer by its 4-byte tag (0x55) in the payload.
         return c.cancel(0x55, &reply);
       },
       "00000000 00000009 00000012 00000004 00000055",
       "00000000 00001009 00000012 00000000 00000000 00000000"},
      {"control transfer, GET_DESCRIPTOR(device)",
       [](UsbClient& c) {
         // The 8-byte setup packet goes in out, so the payload is the 12-byte URB header plus 8,
         // which is 0x14 = 20. lowByte appears in the first header word of the request and comes
         // back in the reply's first word.
         UsbTransfer t;
         t.ref = {0, 2};
         t.endpoint = 0x80;
         t.type = kUrbControl;
         t.inLength = 18;
         t.out = hex("8006 0100 0000 0012");
         t.lowByte = 0x42;
         UsbTransferResult result;
         // The reply's data length, 0x12 = 18, must match inLength, and the first byte returned is
         // the descriptor's own length byte, 0x12.
         return c.transfer(t, &result) && result.status == 0 && result.data.size() == 18 &&
                result.data[0] == 0x12;
       },
       "00000042 00000008 00000013 00000014 00028002 00000012 00000008 8006010000000012",
       "00000042 00001008 00000013 00000012 00000000 00000000 1201 0002 000000 40 f904 4200 0001 "
       "010203 01"},
      {"isochronous IN transfer of 3 packets",
       [](UsbClient& c) {
         // Each packet adds a 16-byte record after the URB header: 12 + 3*16 = 60 = 0x3c. The
         // reply carries three packet records plus 5 data bytes, giving 48 + 5 = 53 = 0x35. The
         // data comes back packed, so packet 2's offset is the bytes before it (packet 0's, since
         // packet 1 got none), which is 2.
         UsbTransfer t;
         t.ref = {0, 2};
         t.endpoint = 0x83;
         t.type = kUrbIso;
         t.inLength = 12;
         t.packets = {{0, 4}, {0, 4}, {0, 4}};
         UsbTransferResult result;
         return c.transfer(t, &result) && result.packets.size() == 3 &&
                result.packets[1].actual == 0 && result.data == hex("0102030405") &&
                result.packets[2].offset == 2;
       },
       "00000300 00000008 00000014 0000003c 00028300 0000000c 00000000"
       " 00000000 00000000 04000000 00000000"
       " 00000000 00000000 04000000 00000000"
       " 00000000 00000000 04000000 00000000",
       "00000300 00001008 00000014 00000035 00000000 00000000"
       " 00000000 00000000 02000000 78563412"
       " 00000000 00000000 00000000 78563412"
       " 00000000 00000000 03000000 78563412 0102030405"},
  };
}

// The server reads exactly the expected number of bytes per exchange, so a request that is too
// long or too short also shows as a mismatch on the next exchange. An empty read means the client
// has gone, and the server stops there; waitForClose keeps the socket open until the client closes
// it.
TEST_F(ClientTest, EveryRequestByteForByte) {
  const std::vector<Exchange> exchanges = everyCommand();
  fake::Server server([&](fake::Peer& peer) {
    for (const Exchange& e : exchanges) {
      const Bytes expected = hex(e.request);
      const Bytes got = peer.read(expected.size());
      EXPECT_EQ(fake::toHex(got), fake::toHex(expected)) << e.what;
      if (got.empty()) return;
      if (!e.reply.empty()) peer.write(hex(e.reply));
    }
    peer.waitForClose();
  });
  ASSERT_TRUE(server.ok());
  UsbClient client;
  ASSERT_EQ(client.connect(options(server)), 1) << client.error();
  // The client makes its calls in the same order the server thread expects, and every call must
  // succeed on the one shared connection.
  for (const Exchange& e : exchanges) EXPECT_TRUE(e.call(client)) << e.what << ": " << client.error();
  client.close();
}

// The crypt items above hold the C library's crypt of the keys with the challenge's salt "FB".
TEST(ClientProofs, CryptItemsAgreeWithTheCLibrary) {
  // crypt_r requires its crypt_data to start zeroed, hence the value-initialisation. The same
  // buffer is then reused for the second call.
  crypt_data data{};
  EXPECT_STREQ(crypt_r("secret", "FB", &data), "FBV9jFq5JmbOs");
  EXPECT_STREQ(crypt_r("other", "FB", &data), "FBQEpqNiuDtg.");
}

// A key given for port 0 is applied to every port, so the list grows to 20 proofs. Each proof
// takes 22 bytes after a 4-byte prefix: 4 + 20*22 = 444, the largest list the client sends.
TEST_F(ClientTest, OneKeyForAllPortsFillsTheLongestList) {
  fake::Server server([](fake::Peer& peer) {
    // readRequest(444) reads the 16-byte header and then the 444-byte payload, so the total of 460
    // also confirms that the header announced that length.
    const Bytes request = peer.readRequest(444);
    ASSERT_EQ(request.size(), 16u + 444);
    RequestHeader header;
    ASSERT_TRUE(decodeRequestHeader({request.data(), 16}, &header));
    EXPECT_EQ(header.length, 444u);
    KeyProofList list;
    ASSERT_TRUE(decodeKeyProofList({request.data() + 16, 444}, &list));
    EXPECT_EQ(list.count, 20);
    uint8_t expected[kSha1ProofSize];
    sha1Proof("k", 7, expected);
    // Every port from 1 to 20 must match the SHA-1 proof of key "k" under challenge 7, which is
    // the challenge passed to list() below.
    for (int port = 1; port <= 20; ++port) EXPECT_TRUE(matchKeyProof(list, port, expected));
    // The reply announces 3 data bytes for an empty list, just the prefix with zero records.
    peer.write(hex("00000000 0000101d 00000001 00000003 00000000 00000000 000000"));
    peer.waitForClose();
  });
  UsbClient client;
  ASSERT_EQ(client.connect(options(server)), 1) << client.error();
  std::vector<ListEntry> entries;
  ReplyHeader reply;
  EXPECT_EQ(client.list({{0, "k"}}, 7, ProofForm::kSha1, &entries, &reply), 1) << client.error();
}

// The server sends a 10-byte IN transfer in three pieces (4, 4 and 2 bytes; only the last is
// final). Between the pieces come two notices and the reply to a different request. The client
// must stitch the data together, report the notices in the order they arrived, and keep the stray
// reply for later.
TEST_F(ClientTest, BulkInPiecesNoticesAndRepliesOfOtherRequests) {
  fake::Server server([](fake::Peer& peer) {
    // A bulk IN transfer of 10 bytes and, behind it, a keep-alive.
    const Bytes submit = peer.readRequest(kUrbHeaderSize);
    ASSERT_EQ(submit.size(), 28u);
    // The URB header follows the 16-byte request header; the transfer's tag is the request's third
    // word (offset 8).
    EXPECT_EQ(fake::toHex(Bytes(submit.begin() + 16, submit.end())), "000281030000000a00000000");
    const Bytes keepAlive = peer.readRequest(4);
    ASSERT_EQ(keepAlive.size(), 20u);
    const uint32_t urbTag = getBe32(submit.data() + 8);
    const uint32_t aliveTag = getBe32(keepAlive.data() + 8);
    peer.reply(completionHeader(0, urbTag, false, 0, 4, 0, 0), hex("00010203"));
    peer.notice(CMD_DEVICE_GONE, 0, 2);
    peer.reply({0, 0x1010, aliveTag, 4, 0, 0}, hex("00000007"));
    peer.reply(completionHeader(0, urbTag, false, 0, 4, 0, 0), hex("04050607"));
    peer.notice(CMD_PORT_DISCONNECTED, 1, 3);
    peer.reply(completionHeader(0, urbTag, true, 0, 2, 0, 0), hex("0809"));
    peer.waitForClose();
  });
  UsbClient client;
  ASSERT_EQ(client.connect(options(server)), 1) << client.error();
  std::vector<Notice> seen;
  // onNotice is set before any reading, because notices are handed over while awaitTransfer reads
  // frames.
  client.onNotice = [&](const Notice& n) { seen.push_back(n); };
  UsbTransfer t;
  t.ref = {0, 2};
  t.endpoint = 0x81;
  t.inLength = 10;
  // submit only sends. It returns the tag to wait on, and 0 means the send failed.
  const uint32_t tag = client.submit(t);
  ASSERT_NE(tag, 0u);
  uint8_t value[4];
  encodeU32(7, value);
  const uint32_t aliveTag = client.newTag();
  // sendRequest writes a raw header with a fresh tag and the 4-byte value without waiting, so both
  // requests are in flight when the replies start.
  ASSERT_EQ(client.sendRequest({0, CMD_KEEP_ALIVE, aliveTag, 4}, value), 1);
  UsbTransferResult result;
  ASSERT_EQ(client.awaitTransfer(tag, &result), 1) << client.error();
  EXPECT_EQ(result.data, hex("00010203040506070809"));
  // partials counts the two non-final pieces.
  EXPECT_EQ(result.partials, 2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].command, CMD_DEVICE_GONE);
  EXPECT_EQ(seen[1].command, CMD_PORT_DISCONNECTED);
  EXPECT_EQ(seen[1].ref.index, 1);
  EXPECT_EQ(seen[1].ref.port, 3);
  // The keep-alive reply that came in between was put aside.
  UsbFrame frame;
  // The keep-alive reply read during awaitTransfer must still be found by its tag and reply
  // command 0x1010.
  ASSERT_EQ(client.awaitReply(aliveTag, 0x1010, &frame), 1) << client.error();
  EXPECT_EQ(frame.data, hex("00000007"));
}

// 65537 OUT bytes make the announced length 12 + 65537 = 65549, which does not fit in 16 bits, so
// a truncated length field would show here.
TEST_F(ClientTest, BulkOutSendsItsDataAfterTheUrbHeader) {
  fake::Server server([](fake::Peer& peer) {
    const Bytes request = peer.readRequest(kUrbHeaderSize + 65537);
    ASSERT_EQ(request.size(), 16u + 12 + 65537);
    EXPECT_EQ(getBe32(request.data() + 12), 12u + 65537);
    EXPECT_EQ(fake::toHex(Bytes(request.begin() + 16, request.begin() + 28)),
              "000202030000000000010001");
    // The pattern byte at index i is i mod 256, and the data starts after 16 + 12 = 28 header
    // bytes, so index 65536 holds 65536 mod 256 = 0.
    EXPECT_EQ(request[28 + 65536], 0);  // byte 65536 of the pattern
    peer.reply(completionHeader(0, getBe32(request.data() + 8), true, 0, 0, 0, 0));
    peer.waitForClose();
  });
  UsbClient client;
  ASSERT_EQ(client.connect(options(server)), 1) << client.error();
  UsbTransfer t;
  t.ref = {0, 2};
  t.endpoint = 0x02;
  t.out.resize(65537);
  for (size_t i = 0; i < t.out.size(); ++i) t.out[i] = static_cast<uint8_t>(i);
  UsbTransferResult result;
  ASSERT_EQ(client.transfer(t, &result), 1) << client.error();
  EXPECT_EQ(result.status, 0u);
  EXPECT_TRUE(result.data.empty());
}

// Each case is a single frame whose header the client must reject: a device name of 0x41 = 65
// bytes, one past 64; a list of 0x374 = 884 bytes, one past the 3 + 40*22 = 883 that 40 records
// take; an unknown transfer tag; a reply command that has no reply; and a notice whose length is
// not the 2-byte port reference.
TEST_F(ClientTest, AnnouncedLengthsBeyondTheProtocolAreRefused) {
  struct Case {
    const char* what;
    std::string frame;
  } cases[] = {
      {"device name longer than 64", "00000000 00001018 00000001 00000041 00000000 00000000"},
      {"list longer than 40 records", "00000000 0000101d 00000001 00000374 00000000 00000000"},
      {"completion of a transfer never submitted",
       "00000000 00001008 00000063 00000000 00000000 00000000"},
      {"reply to a command without replies", "00000000 00001003 00000001 00000000 00000000 00000000"},
      {"a notice with a payload length of 3", "00000001 00000011 00000000 00000003 0002"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake::Server server([&](fake::Peer& peer) {
      peer.write(hex(c.frame));
      peer.waitForClose();
    });
    UsbClient client;
    ASSERT_EQ(client.connect(options(server)), 1) << client.error();
    UsbFrame frame;
    // readFrame signals a protocol error with -1. closedByServer stays false because the server
    // holds the socket open, so the client refused the frame on its own, not at end of stream.
    EXPECT_EQ(client.readFrame(&frame, 2000), -1);
    EXPECT_NE(client.error().find("protocol error"), std::string::npos) << client.error();
    EXPECT_FALSE(client.closedByServer());
  }
}

// The two pieces total 3 + 3 = 6 bytes against an inLength of 4, so the second piece overruns.
TEST_F(ClientTest, MoreInDataThanAskedForIsRefused) {
  fake::Server server([](fake::Peer& peer) {
    const Bytes request = peer.readRequest(kUrbHeaderSize);
    const uint32_t tag = getBe32(request.data() + 8);
    peer.reply(completionHeader(0, tag, false, 0, 3, 0, 0), hex("010203"));
    peer.reply(completionHeader(0, tag, true, 0, 3, 0, 0), hex("040506"));
    peer.waitForClose();
  });
  UsbClient client;
  ASSERT_EQ(client.connect(options(server)), 1) << client.error();
  UsbTransfer t;
  t.ref = {0, 2};
  t.endpoint = 0x81;
  t.inLength = 4;
  UsbTransferResult result;
  // The overrun makes transfer() return 0 rather than -1, with its own error text.
  EXPECT_EQ(client.transfer(t, &result), 0);
  EXPECT_NE(client.error().find("more IN data"), std::string::npos) << client.error();
}

// The whole reply is 24 header bytes plus 4 data bytes. The server sends only the first 10, so the
// keep-alive times out midway through a header. The client must keep those 10 bytes, so that once
// the rest arrives the next read yields the complete frame rather than starting from the middle.
TEST_F(ClientTest, TimeOutsKeepTheStreamInStep) {
  std::atomic<bool> sendRest{false};
  fake::Server server([&](fake::Peer& peer) {
    const Bytes request = peer.readRequest(4);
    ASSERT_EQ(request.size(), 20u);
    const Bytes whole = hex("00000000 00001010 00000001 00000004 00000000 00000000 00000009");
    peer.write(Bytes(whole.begin(), whole.begin() + 10));  // half a header, then a stall
    while (!sendRest) usleep(10000);
    peer.write(Bytes(whole.begin() + 10, whole.end()));
    peer.waitForClose();
  });
  UsbClient client;
  UsbClientOptions o = options(server);
  o.timeoutMs = 300;
  ASSERT_EQ(client.connect(o), 1) << client.error();
  uint32_t echo;
  ReplyHeader reply;
  EXPECT_EQ(client.keepAlive(9, &echo, &reply), 0);
  EXPECT_EQ(client.error(), "no reply within the time-out");
  // A time-out is not fatal: the connection stays open for later reads.
  EXPECT_TRUE(client.isOpen());
  sendRest = true;
  UsbFrame frame;
  ASSERT_EQ(client.readFrame(&frame, 2000), 1) << client.error();
  EXPECT_EQ(frame.reply.command, 0x1010u);
  EXPECT_EQ(frame.data, hex("00000009"));
}

TEST_F(ClientTest, ServerClosingIsTold) {
  // The server reads one payload-free request and then returns, which closes the connection before
  // any reply.
  fake::Server server([](fake::Peer& peer) { peer.readRequest(0); });
  UsbClient client;
  ASSERT_EQ(client.connect(options(server)), 1) << client.error();
  UsbFrame frame;
  EXPECT_EQ(client.call(10, {}, &frame), 0);
  // call() returns 0, and closedByServer() tells this end of stream apart from a time-out or
  // protocol error.
  EXPECT_TRUE(client.closedByServer()) << client.error();
}

// The server never completes the transfer, so after 300 ms the client sends CMD_CANCEL_URB with
// the transfer's tag as its 4-byte payload. The server answers the cancel with 0x1009, but
// transfer() still reports the time-out.
TEST_F(ClientTest, TimedOutTransferIsCancelled) {
  fake::Server server([](fake::Peer& peer) {
    const Bytes submit = peer.readRequest(kUrbHeaderSize);
    ASSERT_EQ(submit.size(), 28u);
    const Bytes cancel = peer.readRequest(4);
    ASSERT_EQ(cancel.size(), 20u);
    EXPECT_EQ(getBe32(cancel.data() + 4), uint32_t{CMD_CANCEL_URB});
    EXPECT_EQ(getBe32(cancel.data() + 16), getBe32(submit.data() + 8));
    peer.reply({0, 0x1009, getBe32(cancel.data() + 8), 0, 0, 0});
    peer.waitForClose();
  });
  UsbClient client;
  UsbClientOptions o = options(server);
  o.timeoutMs = 300;
  ASSERT_EQ(client.connect(o), 1) << client.error();
  UsbTransfer t;
  t.ref = {0, 2};
  t.endpoint = 0x81;
  t.type = kUrbInterrupt;
  t.inLength = 8;
  UsbTransferResult result;
  EXPECT_EQ(client.transfer(t, &result), 0);
  EXPECT_EQ(client.error(), "no completion within the time-out");
}

// The same conversation over TLS, with and without checking the server's certificate.
TEST_F(ClientTest, TlsSessions) {
  fake::Certificate certificate;
  fake::Certificate stranger;
  // verify 0 uses TLS without a CA file; verify 1 trusts the server's own certificate; verify 2
  // trusts an unrelated certificate and must fail the handshake, with "certificate" in the error.
  for (int verify = 0; verify < 3; ++verify) {
    SCOPED_TRACE(verify);
    fake::Server server(
        [](fake::Peer& peer) {
          const Bytes request = peer.readRequest(0);
          // When the handshake fails the server reads nothing and returns at once.
          if (request.empty()) return;
          EXPECT_EQ(fake::toHex(request), "000000000000001b0000000500000000");
          peer.write(hex("00000000 0000101b 00000005 00000008 00000000 00000000 006b000000f20004"));
          peer.waitForClose();
        },
        &certificate);
    UsbClient client;
    UsbClientOptions o = options(server, true);
    if (verify == 1) o.caFile = certificate.file();
    if (verify == 2) o.caFile = stranger.file();
    if (verify == 2) {
      EXPECT_EQ(client.connect(o), 0);
      EXPECT_NE(client.error().find("certificate"), std::string::npos) << client.error();
      continue;
    }
    ASSERT_EQ(client.connect(o), 1) << client.error();
    // The negotiated cipher text must begin with "TLSv1.3 ".
    EXPECT_EQ(client.cipher().rfind("TLSv1.3 ", 0), 0u) << client.cipher();
    VersionInfo info;
    ReplyHeader reply;
    ASSERT_EQ(client.version(5, true, &info, &reply), 1) << client.error();
    EXPECT_EQ(info.records, 4);
  }
}

// This is the closed-connection case again, but the end of stream must be detected through the TLS
// layer.
TEST_F(ClientTest, TlsServerClosingIsTold) {
  fake::Certificate certificate;
  fake::Server server([](fake::Peer& peer) { peer.readRequest(0); }, &certificate);
  UsbClient client;
  ASSERT_EQ(client.connect(options(server, true)), 1) << client.error();
  UsbFrame frame;
  EXPECT_EQ(client.call(14, {}, &frame), 0);
  EXPECT_TRUE(client.closedByServer()) << client.error();
}

TEST_F(ClientTest, Ipv6Loopback) {
  // The third argument asks the server to listen on IPv6; the null certificate keeps the session
  // plain.
  fake::Server server(
      [](fake::Peer& peer) {
        peer.readRequest(0);
        peer.write(hex("00000000 00001017 00000001 00000004 00000000 00000000 00000002"));
        peer.waitForClose();
      },
      nullptr, true);
  // Hosts without an IPv6 loopback skip the test rather than fail it.
  if (!server.ok()) GTEST_SKIP() << "no IPv6 loopback";
  UsbClient client;
  UsbClientOptions o = options(server);
  o.host = "::1";
  o.family = AF_INET6;
  ASSERT_EQ(client.connect(o), 1) << client.error();
  uint32_t map;
  ReplyHeader reply;
  ASSERT_EQ(client.attachedMap(&map, &reply), 1) << client.error();
  EXPECT_EQ(map, 2u);
}

// Known status and code pairs map to fixed texts. A negative code (here -32) is read as an errno
// value and formatted with strerror; 0x80000000, the most negative 32-bit value, yields only
// "error".
TEST(ClientDescribe, StatusTexts) {
  EXPECT_EQ(UsbClient::describe(0, 0), "ok");
  EXPECT_EQ(UsbClient::describe(5, 0x0D), "refused: the port requires TLS");
  EXPECT_EQ(UsbClient::describe(5, 0x0E), "refused by the port's access rules");
  EXPECT_EQ(UsbClient::describe(3, 0x13), "no such device");
  EXPECT_EQ(UsbClient::describe(2, 0x20), "transfer aborted");
  EXPECT_EQ(UsbClient::describe(3, static_cast<uint32_t>(-32)), std::string("error: ") + strerror(32));
  EXPECT_EQ(UsbClient::describe(3, 0x80000000u), "error");
}

// ---- kvd-usb ----

struct ToolRun {
  // Stays -1 if the pipes cannot be made or the tool does not exit normally.
  int status = -1;
  std::string out;
  std::string err;
};

// Reads until end of file or error. End of file only comes once every copy of the pipe's write end
// is closed.
std::string slurp(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  return text;
}

// Runs the built kvd-usb with its output captured. Stdout is drained before stderr, and only then
// is the child reaped.
ToolRun runTool(const std::vector<std::string>& args) {
  ToolRun run;
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) return run;
  const pid_t pid = fork();
  // In the child, stdout and stderr are redirected into the pipes' write ends, and the read ends
  // are closed so they do not hold the pipes open.
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(out[0]);
    close(err[0]);
    std::vector<char*> argv;
    const std::string tool = std::string(KVD_BINARY_DIR) + "/tools/usbclient/kvd-usb";
    argv.push_back(const_cast<char*>(tool.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // execv returns only on failure. _exit(127) then ends the child without running the test
    // process's exit handlers or flushing its buffers twice.
    execv(tool.c_str(), argv.data());
    _exit(127);
  }
  // The parent closes its write ends first; otherwise slurp would never see end of file.
  close(out[1]);
  close(err[1]);
  run.out = slurp(out[0]);
  run.err = slurp(err[0]);
  close(out[0]);
  close(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // Only a normal exit gives a status; death by a signal leaves -1.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// The tool runs "list", "+" and "bulk-in" on one connection after a version request. The version
// request carries --challenge 0x10 in its tag word. The list request carries a single SHA-1 proof
// for port 2 (26 bytes), and the attach request carries the --name value after port 2.
TEST_F(ClientTest, ToolListsAttachesAndReadsABulkEndpoint) {
  fake::Server server([](fake::Peer& peer) {
    Bytes r = peer.readRequest(0);  // version, challenge 0x10
    ASSERT_EQ(r.size(), 16u);
    EXPECT_EQ(getBe32(r.data() + 8), 0x10u);
    peer.write(hex("00000000 0000101b 00000010 00000008 00000000 00000000 006b000000f20004"));
    r = peer.readRequest(26);  // list with a proof for port 2
    ASSERT_EQ(r.size(), 42u);
    EXPECT_EQ(getBe32(r.data() + 12), 26u);
    peer.reply({0, 0x101D, getBe32(r.data() + 8), 25, 0, 0}, hex("01 0016" + kListEntry));
    r = peer.readRequest(34);  // attach
    ASSERT_EQ(r.size(), 50u);
    EXPECT_EQ(fake::toHex(Bytes(r.begin() + 16, r.begin() + 24)), "0002746573742d70");
    peer.reply({0, 0x1019, getBe32(r.data() + 8), 0, 0, 0});
    r = peer.readRequest(12);  // bulk-in 2 1 3
    ASSERT_EQ(r.size(), 28u);
    // The bulk-in arguments become the same 12-byte URB header that the library test builds for a
    // 3-byte IN transfer on port 2.
    EXPECT_EQ(fake::toHex(Bytes(r.begin() + 16, r.end())), "000281030000000300000000");
    // The notice is sent before the completion, so the tool must print it ahead of the bulk-in
    // result.
    peer.notice(CMD_PORT_DISCONNECTED, 0, 2);
    peer.reply(completionHeader(0, getBe32(r.data() + 8), true, 0, 3, 0, 0), hex("a1b2c3"));
    peer.waitForClose();
  });
  const ToolRun run = runTool({"--host", "127.0.0.1", "--port", std::to_string(server.port()),
                           "--key", "2=secret", "--challenge", "0x10", "--name", "test-pc",
                           "list", "+", "bulk-in", "2", "1", "3"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "record 0 port 2 speed high usb 2.00 id 04f9:0042 device 1.00 class 00/00/00 "
            "configurations 1\n"
            "attached port 2 record 0\n"
            "notice port-disconnected record 0 port 2\n"
            "bulk-in status 0 code 0x0 length 3\n"
            "0000: a1 b2 c3\n");
}

TEST_F(ClientTest, ToolReportsRefusalsAndBadUsage) {
  fake::Server server([](fake::Peer& peer) {
    const Bytes r = peer.readRequest(34);
    ASSERT_EQ(r.size(), 50u);
    // The attach is refused with status 5 and code 0x0E. The tool must print describe()'s text
    // with both numbers on stderr and exit with 1.
    peer.reply({0, 0x1019, getBe32(r.data() + 8), 0, 5, 0x0E});
    peer.waitForClose();
  });
  ToolRun run = runTool({"-H", "127.0.0.1", "-p", std::to_string(server.port()), "attach", "3:1"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err,
            "kvd-usb: attach: refused by the port's access rules (status 5, code 0xe)\n");
  // The server thread is joined before the next runs, none of which need a server.
  server.join();

  run = runTool({"-H", "127.0.0.1", "frobnicate"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("unknown command \"frobnicate\""), std::string::npos);
  // Without a host, the tool prints its usage and exits with 1.
  run = runTool({"list"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("usage:"), std::string::npos);
}

TEST_F(ClientTest, ToolWatchSendsKeepAlivesAndReportsTheClose) {
  fake::Server server([](fake::Peer& peer) {
    // The server echoes the payload of the first two keep-alives, then sends a notice and returns,
    // which closes the connection.
    for (int i = 0; i < 2; ++i) {
      const Bytes r = peer.readRequest(4);
      ASSERT_EQ(r.size(), 20u);
      EXPECT_EQ(getBe32(r.data() + 4), uint32_t{CMD_KEEP_ALIVE});
      peer.reply({0, 0x1010, getBe32(r.data() + 8), 4, 0, 0}, Bytes(r.begin() + 16, r.end()));
    }
    peer.notice(CMD_DEVICE_GONE, 1, 4);
  });
  const ToolRun run = runTool({"-H", "127.0.0.1", "-p", std::to_string(server.port()), "watch",
                               "10", "0.1"});
  // The close makes watch exit with 1, after printing the notice and a "closed by server after"
  // line.
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out.rfind("notice device-gone record 1 port 4\nclosed by server after ", 0), 0u)
      << run.out;
}

TEST_F(ClientTest, ToolRawPrintsFramesAndTheClose) {
  fake::Server server([](fake::Peer& peer) {
    const Bytes r = peer.readRequest(2);
    // The raw options set the first header word to 0xa05 and the tag to 7, with command 13 and the
    // 2-byte payload 0102.
    EXPECT_EQ(fake::toHex(r), "00000a050000000d0000000700000002" "0102");
    peer.write(hex("00000a05 0000100d 00000007 00000000 00000003 00000013"));
    // Reading the next request, the payload-free raw 17, and then returning closes the connection;
    // the tool still exits with 0.
    peer.readRequest(0);  // command 17 ends the session
  });
  const ToolRun run = runTool({"-H", "127.0.0.1", "-p", std::to_string(server.port()), "raw", "13",
                           "0102", "word0=0xa05", "tag=7", "+", "raw", "17"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "reply word0=0x00000a05 command=0x100d tag=0x00000007 length=0 status=3 code=0x13\n"
            "closed by server\n");
}

}  // namespace
