// The request dispatcher byte for byte over a socket pair: every command's reply with its echo
// rules, the ignored commands and those that end the session, short payloads, the device list
// with key proofs and VLAN binding, and that the stream stays in step after each request.
#include <signal.h>
#include <sys/socket.h>

#include <memory>
#include <span>

#include "runtime/streamconnection.h"
#include "tests/support/hexbytes.h"
#include "usbsrv/session.h"
#include "usbtable_support.h"

using namespace usbwire;

namespace {

using namespace hexbytes;
using usbtabletest::UsbTableTest;

// What the dispatcher did with a byte stream: the results of its calls and every byte it sent.
struct Outcome {
  // One entry per usbSrvDispatch call in order; the last is negative when the session ended and
  // the loop stopped early.
  std::vector<int> results;
  // Everything the client end read back after the server end was closed. It is kept as hex so a
  // failed comparison prints readable bytes, and it is "" when nothing was sent.
  std::string reply;  // hex
};

// A request stream with the result the dispatcher must return for it and the reply it must send
// (hex, "" for none).
struct ReplyCase {
  // Shown through SCOPED_TRACE so a failure names its case.
  const char* name;
  Bytes stream;
  int result;
  // Spaces are allowed, because expectReplies passes it through hex() and toHex() before
  // comparing.
  const char* reply;
};

// Runs the dispatcher directly on one end of a fresh socket pair, with no listener, over
// UsbTableTest's simulated device table. challenge_ carries the session challenge from one
// dispatch to the next.
class DispatchTest : public UsbTableTest {
 protected:
  void SetUp() override {
    UsbTableTest::SetUp();
    // Ignoring SIGPIPE turns a write to a closed peer into an error return instead of ending the
    // test process, which ChallengeFollowsTheVersionRequests relies on.
    signal(SIGPIPE, SIG_IGN);
    plug("loopback.dev");  // 1d6b:0104 on port 2
    // The plugged device enters the table only on a rescan. The expected streams then name it as
    // record 0 on port 2 ("0002"), which the assertion below pins down.
    rescanUsbDevices();
    index_ = indexOnPort(2);
    ASSERT_EQ(index_, 0);
  }

  // Sends the bytes, closes the client's sending side and lets the dispatcher run calls times
  // on the server end (stopping at a negative result); returns the results and the reply bytes.
  Outcome dispatch(const Bytes& stream, int calls = 1, int vlanId = -1) {
    // Builds a session for one stream and drives it. Each request header is 16 bytes and the
    // command code in a reply gains 0x1000 (1 → 00001001, 29 → 0000101d).
    int pair[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    // The VLAN id given here is what the dispatcher sees as the connection's VLAN; -1 is used for
    // a connection on no VLAN.
    StreamConnection connection(nullptr, nullptr, vlanId);
    connection.fd = pair[0];
    connection.state = kConnConnected;
    // Keeps the dispatcher's reads and writes on this end from blocking the test.
    connection.setNonBlocking();
    watch_ = std::make_unique<UsbSrvWatch>();
    watch_->fd = pair[0];
    watch_->connection = &connection;
    // Starts from the challenge the previous dispatch left, so a version request in one call
    // affects a device list in a later one.
    watch_->challenge = challenge_;
    // The whole stream is written before the first dispatch, so the dispatcher finds all of it
    // already waiting.
    EXPECT_EQ(write(pair[1], stream.data(), stream.size()), static_cast<ssize_t>(stream.size()));
    // After the written bytes the dispatcher sees end of stream. A request whose payload is cut
    // short therefore fails at once instead of waiting for more.
    shutdown(pair[1], SHUT_WR);
    Outcome outcome;
    for (int i = 0; i < calls; ++i) {
      const int result = usbSrvDispatch(watch_.get());
      outcome.results.push_back(result);
      // A negative result means the session is over, so no further request is dispatched.
      if (result < 0) break;
    }
    // Copied back before the watch is replaced on the next call.
    challenge_ = watch_->challenge;
    // Closing the server end gives the read loop below an end of file, so it stops after the last
    // reply byte.
    connection.close();
    uint8_t buffer[4096];
    Bytes reply;
    for (ssize_t n; (n = read(pair[1], buffer, sizeof buffer)) > 0;)
      reply.insert(reply.end(), buffer, buffer + n);
    close(pair[1]);
    // The connection is a local of this call while watch_ outlives it, so the pointer is cleared
    // before it would dangle.
    watch_->connection = nullptr;
    outcome.reply = toHex(reply);
    return outcome;
  }

  // Dispatches each case's stream once and compares result and reply.
  void expectReplies(std::span<const ReplyCase> cases) {
    // Cases share the parameters and challenge_, but each one gets its own socket pair and watch.
    for (const ReplyCase& c : cases) {
      SCOPED_TRACE(c.name);
      const Outcome outcome = dispatch(c.stream);
      EXPECT_EQ(outcome.results, std::vector<int>{c.result});
      EXPECT_EQ(outcome.reply, toHex(hex(c.reply)));
    }
  }

  // Builds only the header. Callers append any payload, and length fills the header's length word.
  // Most cases leave that word 0 and rely on the command's own payload size; the device-list and
  // ignored-command cases set it.
  static Bytes request(uint32_t word0, uint32_t command, uint32_t tag, uint32_t length = 0) {
    Bytes out(kRequestHeaderSize);
    encodeRequestHeader({word0, command, tag, length}, out.data());
    return out;
  }

  // A failed ASSERT here returns from this helper only; gtest still records the failure and the
  // calling test goes on.
  static void set(const std::string& name, const std::string& value) {
    Param* p = paramTable().find(name.c_str());
    ASSERT_NE(p, nullptr) << name;
    ASSERT_GT(p->setFromString(value.c_str(), -1), 0) << name << " = " << value;
  }

  // The device-list reply with the given entries of the loopback device (its record 0, port 2).
  std::string listReply(uint32_t tag, int entries) {
    std::string out = "00000000 0000101d " + toHex(hex(tagHex(tag))) + " " +
                      toHex(hex(be32(3 + 22 * entries))) + " 00000000 00000000";
    out += entries ? "01 0016" : "00 0000";
    return toHex(hex(out));
  }

  static std::string tagHex(uint32_t tag) {
    // Eight hex digits plus the terminating NUL, e.g. 3 → "00000003".
    char text[9];
    snprintf(text, sizeof text, "%08x", tag);
    return text;
  }

  // Printing the value with the most significant digit first already gives its big-endian byte
  // order.
  static std::string be32(uint32_t v) { return tagHex(v); }

  int index_ = -1;
  uint32_t challenge_ = 0;
  std::unique_ptr<UsbSrvWatch> watch_;
};

TEST_F(DispatchTest, RepliesByteForByte) {
  set("sys_name", "Lab-Hub");
  set("dyr_tag_1", "Printer");
  set("dyr_tag_3", "Scan");
  // In the version replies (commands 1 and 27) the first word keeps only the low byte of the
  // request's first word (0x0A05 → 00000005), and the transfer replies (8) do the same. The other
  // replies echo the first word whole, for example 01020304 for cancel. The tag is echoed in every
  // reply.
  const ReplyCase cases[] = {
      {"version echoes the low byte", request(0x00000A05, 1, 0x01020304),
       0, "00000005 00001001 01020304 00000006 00000003 00000003 006b 0000 00f2"},
      {"version with ports", request(0x00000A05, 27, 0x01020304),
       0, "00000005 0000101b 01020304 00000008 00000000 00000000 006b 0000 00f2 0006"},
      {"old list", request(0x00000A05, 2, 7), 0,
       "00000a05 00001002 00000007 00000000 00000003 00000003"},
      {"keep-alive", request(0x00000A05, 16, 9) + hex("deadbeef"), 0,
       "00000a05 00001010 00000009 00000004 00000000 00000000 deadbeef"},
      {"reset, bad reference", request(0x00000A05, 13, 10) + hex("0902"), 0,
       "00000a05 0000100d 0000000a 00000000 00000003 00000013"},
      {"reset, port mismatch", request(0x00000A05, 13, 10) + hex("0003"), 0,
       "00000a05 0000100d 0000000a 00000000 00000003 00000013"},
      {"reset, not open", request(0x00000A05, 13, 10) + hex("0002"), 0,
       "00000a05 0000100d 0000000a 00000000 00000000 00000000"},
      {"detach, not attached", request(1, 6, 11) + hex("0002"), 0,
       "00000001 00001006 0000000b 00000000 00000000 00000000"},
      {"detach, bad reference", request(1, 6, 11) + hex("0102"), 0,
       "00000001 00001006 0000000b 00000000 00000003 00000013"},
      {"clear-halt sends nothing for a device not attached", request(1, 12, 12) + hex("000281"),
       0, ""},
      {"release-if, not open", request(1, 5, 13) + hex("000200"), 0,
       "00000001 00001005 0000000d 00000000 00000003 00000047"},
      {"discard, not open", request(1, 11, 14) + hex("000281"), 0,
       "00000001 0000100b 0000000e 00000000 00000003 00000047"},
      {"claim-if, bad reference", request(1, 4, 15) + hex("050200"), 0,
       "00000001 00001004 0000000f 00000000 00000003 00000013"},
      {"cancel", request(0x01020304, 9, 16) + hex("11223344"), 0,
       "01020304 00001009 00000010 00000000 00000000 00000000"},
      {"set-config of a record not attached", request(1, 21, 17) + hex("0002 01 01 0000"), 0,
       "00000001 00001015 00000011 00000000 00000003 00000013"},
      {"set-config 0 reads no pairs", request(1, 21, 17) + hex("0002 00 05"), 0,
       "00000001 00001015 00000011 00000000 00000003 00000013"},
      {"attached map", request(0xFFFFFFFF, 23, 18), 0,
       "ffffffff 00001017 00000012 00000004 00000000 00000000 00000000"},
      {"device name", request(1, 24, 19), 0,
       "00000001 00001018 00000013 00000007 00000000 00000000 4c61622d487562"},
      {"tag list", request(1, 22, 20), 0,
       "00000001 00001016 00000014 00000010 00000000 00000000"
       " 01 5072696e746572 00 03 5363616e 00 00"},
      {"port info", request(1, 26, 21) + hex("0002"), 0,
       "00000001 0000101a 00000015 00000004 00000000 00000000 00000000"},
      {"port info, bad reference", request(1, 26, 21) + hex("0001"), 0,
       "00000001 0000101a 00000015 00000000 00000003 00000013"},
      {"bulk OUT to a device not attached: data dropped",
       request(0x00000A05, 8, 22) + hex("0002 02 03 00000000 00000010") + Bytes(16, 0xAA), 0,
       "00000005 00001008 00000016 00000000 00000005 0000000c"},
      {"control to a device not attached",
       request(0x00000A05, 8, 22) + hex("0002 00 02 00000000 00000008 4001 0000 0000 0000"), 0,
       "00000005 00001008 00000016 00000000 00000005 0000000c"},
      {"transfer, bad reference: data dropped",
       request(0x00000A05, 8, 22) + hex("0702 02 03 00000000 00000004 01020304"), 0,
       "00000005 00001008 00000016 00000000 00000003 00000013"},
  };
  expectReplies(cases);
}

// Transfer requests whose URB header or packet descriptors cannot be used: answered 3/0x47 with
// the session kept.
// A malformed transfer request is refused with 3/0x47. When the stream can still be followed (a
// control transfer without a whole setup packet, whose announced OUT bytes are read off) the
// session goes on; after an impossible packet count, an unknown type or short packet
// descriptors it cannot, and the session ends after the reply.
TEST_F(DispatchTest, MalformedTransferRequestsAreRefused) {
  // The last case has 0x020B as its first word, and its reply starts with 0000000b: only the low
  // byte is echoed here as well.
  const ReplyCase cases[] = {
      {"isochronous without packets", request(0x00000A05, 8, 22) + hex("0002 81 00 00000010 00000000"),
       -1, "00000005 00001008 00000016 00000000 00000003 00000047"},
      {"control without a setup packet",
       request(0x00000A05, 8, 22) + hex("0002 00 02 00000000 00000004") + hex("01020304"), 0,
       "00000005 00001008 00000016 00000000 00000003 00000047"},
      {"unknown transfer type", request(0x00000A05, 8, 22) + hex("0002 01 07 00000000 00000000"),
       -1, "00000005 00001008 00000016 00000000 00000003 00000047"},
      {"isochronous descriptors", request(0x020B, 8, 1) + hex("0002 81 00 00000010 00000000") +
                                      Bytes(20, 0),
       -1, "0000000b 00001008 00000001 00000000 00000003 00000047"},
  };
  expectReplies(cases);
}

TEST_F(DispatchTest, IgnoredAndSessionEndingCommands) {
  // Ignored commands read no payload: the next request follows at once.
  for (uint32_t command : {3u, 7u, 18u, 20u}) {
    SCOPED_TRACE(command);
    // The header announces 4 payload bytes but the next header follows at once. Result 3 marks the
    // request as ignored, and result 0 with a well-formed old-list reply shows that the second
    // header was read from the right place.
    const Outcome outcome = dispatch(request(1, command, 1, 4) + request(1, 2, 2), 2);
    EXPECT_EQ(outcome.results, (std::vector<int>{3, 0}));
    EXPECT_EQ(outcome.reply, toHex(hex("00000001 00001002 00000002 00000000 00000003 00000003")));
  }
  for (uint32_t command : {0u, 10u, 14u, 15u, 17u, 19u, 28u, 30u, 0x1001u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(command);
    // These end the session with nothing sent, so the old-list request after them is never
    // dispatched.
    const Outcome outcome = dispatch(request(1, command, 1) + request(1, 2, 2), 2);
    EXPECT_EQ(outcome.results, std::vector<int>{-1});
    EXPECT_EQ(outcome.reply, "");
  }
  // Ten bytes are fewer than a 16-byte header.
  EXPECT_EQ(dispatch(hex("00000001 00000001 0000")).results, std::vector<int>{-1})
      << "a short header ends the session";
}

TEST_F(DispatchTest, ShortPayloads) {
  // The closed sending side ends each stream inside its payload. Some requests are answered 3/0x47
  // and keep the session (result 0); others end it with nothing sent.
  const ReplyCase cases[] = {
      {"claim-if", request(11, 4, 1) + hex("0002"), 0,
       "0000000b 00001004 00000001 00000000 00000003 00000047"},
      {"detach", request(11, 6, 1) + hex("00"), 0,
       "0000000b 00001006 00000001 00000000 00000003 00000047"},
      {"cancel", request(11, 9, 1) + hex("0102"), 0,
       "0000000b 00001009 00000001 00000000 00000003 00000047"},
      // Its OUT data would be read as requests: the session ends after the reply.
      {"transfer header", request(0x0B0B, 8, 1) + hex("0002020300"), -1,
       "0000000b 00001008 00000001 00000000 00000003 00000047"},
      {"set-config pairs", request(11, 21, 1) + hex("0002 01 02 0000"), 0,
       "0000000b 00001015 00000001 00000000 00000003 00000047"},
      {"attach", request(11, 25, 1) + hex("0002 6162"), 0,
       "0000000b 00001019 00000001 00000000 00000003 00000013"},
      {"release-if", request(11, 5, 1) + hex("0002"), -1, ""},
      {"discard", request(11, 11, 1) + hex("0002"), -1, ""},
      {"clear-halt", request(11, 12, 1) + hex("0002"), -1, ""},
      {"reset", request(11, 13, 1) + hex("00"), -1, ""},
      {"keep-alive", request(11, 16, 1) + hex("000000"), -1, ""},
      {"port info", request(11, 26, 1) + hex("00"), -1, ""},
      {"set-config head", request(11, 21, 1) + hex("000201"), -1, ""},
  };
  expectReplies(cases);
}

TEST_F(DispatchTest, StreamStaysInStep) {
  // Every request reads exactly its payload: a version request after each is answered.
  const Bytes version = request(0, 1, 0x77);
  const std::string versionReply =
      toHex(hex("00000000 00001001 00000077 00000006 00000003 00000003 006b 0000 00f2"));
  // Each request carries a payload that the dispatcher must consume exactly, including a bulk OUT
  // of 65537 bytes to a device not attached and a 500-byte device-list payload over the 444-byte
  // limit that is read off.
  const Bytes requests[] = {
      request(1, 16, 1) + hex("00000001"),
      request(1, 8, 1) + hex("0002 02 03 00000000 00010001") + Bytes(65537, 1),
      request(0x0301, 8, 1) + hex("0002 02 00 00000000 00000030") + Bytes(48, 0) + Bytes(48, 2),
      request(1, 21, 1) + hex("0002 01 03 000001010202"),
      request(1, 29, 1, 500) + Bytes(500, 'Z'),
      request(1, 25, 1) + hex("0002") + Bytes(32, 'h'),
  };
  for (const Bytes& first : requests) {
    // Traces the first word and the command of the request under test.
    SCOPED_TRACE(toHex(Bytes(first.begin(), first.begin() + 8)));
    const Outcome outcome = dispatch(first + version, 2);
    // Two results mean the first request did not end the session, and results[1] may then be read.
    ASSERT_EQ(outcome.results.size(), 2u);
    EXPECT_GE(outcome.results[0], 0);
    EXPECT_EQ(outcome.results[1], 0);
    // Guards the substr below against a reply shorter than the version reply.
    ASSERT_GE(outcome.reply.size(), versionReply.size());
    // Only the tail is compared, because the first request may or may not send a reply of its own.
    EXPECT_EQ(outcome.reply.substr(outcome.reply.size() - versionReply.size()), versionReply);
  }
}

TEST_F(DispatchTest, ChallengeFollowsTheVersionRequests) {
  dispatch(request(1, 1, 0xA1B2C3D4));
  EXPECT_EQ(challenge_, 0xA1B2C3D4u);
  dispatch(request(1, 27, 0x01020304));
  EXPECT_EQ(challenge_, 0x01020304u);
  // A keep-alive request is dispatched with its 4-byte payload.
  dispatch(request(1, 16, 5) + hex("00000000"));
  EXPECT_EQ(challenge_, 0x01020304u) << "other requests leave it";
  // A version reply that cannot be sent leaves no challenge.
  int pair[2];
  // Here the client end is closed outright rather than shut down for writing, so the dispatcher
  // reads the request but sending the reply fails.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  StreamConnection connection(nullptr, nullptr, -1);
  connection.fd = pair[0];
  connection.setNonBlocking();
  UsbSrvWatch watch;
  watch.fd = pair[0];
  watch.connection = &connection;
  watch.challenge = 5;
  const Bytes version = request(1, 27, 0x99);
  // The 16 bytes are exactly one header; command 27 carries no payload.
  ASSERT_EQ(write(pair[1], version.data(), version.size()), 16);
  close(pair[1]);
  // The failed send ends the session, and the challenge of 5 set above is cleared rather than
  // replaced by the tag.
  EXPECT_EQ(usbSrvDispatch(&watch), -1);
  EXPECT_EQ(watch.challenge, 0u);
}

TEST_F(DispatchTest, DeviceListWithKeyProofsAndVlans) {
  const uint32_t challenge = 0x0000003E;  // crypt salt "+A"
  // With no payload the list carries no proofs. Port 2 has no access rule yet, so it is listed.
  const Outcome open = dispatch(request(0, 29, 3));
  ASSERT_EQ(open.results, std::vector<int>{0});
  // One entry: record 0, port 2, high speed, the ids big-endian.
  const Bytes reply = hex(open.reply);
  // 24 + 3 + 22 = 49 bytes.
  ASSERT_EQ(reply.size(), kReplyHeaderSize + 3 + 22u);
  EXPECT_EQ(toHex(Bytes(reply.begin(), reply.begin() + 27)), listReply(3, 1));
  EXPECT_EQ(toHex(Bytes(reply.begin() + 27, reply.begin() + 31)), "00020300");
  EXPECT_EQ(toHex(Bytes(reply.begin() + 31 + 8, reply.begin() + 31 + 12)), "1d6b0104");

  set("dyr_accctrl_2", "key");
  set("dyr_keyval_2", "secret");
  // Once port 2 requires a key, a list without a proof leaves it out.
  EXPECT_EQ(dispatch(request(0, 29, 3)).reply, listReply(3, 0)) << "no proof, no key port";

  // A version request with the salt as its tag makes it the challenge that each proof below is
  // computed over.
  dispatch(request(0, 27, challenge));
  ASSERT_EQ(challenge_, challenge);
  struct Case {
    const char* name;
    ProofForm form;
    const char* key;
    int entries;
  } cases[] = {
      {"SHA-1, right key", ProofForm::kSha1, "secret", 1},
      {"SHA-1, wrong key", ProofForm::kSha1, "secreT", 0},
      {"crypt, right key", ProofForm::kCrypt, "secret", 1},
      {"crypt, wrong key", ProofForm::kCrypt, "other", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeyProofItem item;
    item.port = 2;
    if (c.form == ProofForm::kSha1) {
      sha1Proof(c.key, challenge, item.proof);
    } else {
      // A traditional crypt result is 13 characters whose first two repeat the salt, and the array
      // has room for the NUL. Only the characters after the salt are sent.
      char hash[14];
      ASSERT_EQ(cryptProof(c.key, challenge, hash), 1);
      memcpy(item.proof, hash + 2, kCryptProofSize);
    }
    Bytes list(kMaxProofList);
    // Encodes into a buffer of the largest size, then shrinks it to the bytes actually written.
    list.resize(encodeKeyProofList(c.form, &item, 1, list.data(), list.size()));
    const Outcome outcome =
        dispatch(request(0, 29, 3, static_cast<uint32_t>(list.size())) + list);
    EXPECT_EQ(outcome.results, std::vector<int>{0});
    // Only the header and the list head are compared; the entry's body is checked in the first
    // part of this test.
    EXPECT_EQ(outcome.reply.substr(0, 54), listReply(3, c.entries));
  }

  // Payloads that are no proof list.
  KeyProofItem item;
  item.port = 2;
  sha1Proof("secret", challenge, item.proof);
  Bytes list(kMaxProofList);
  list.resize(encodeKeyProofList(ProofForm::kSha1, &item, 1, list.data(), list.size()));
  ASSERT_EQ(list.size(), 26u);
  // The header announces 25 bytes for a 26-byte list, so what is read is no complete list and the
  // session ends.
  EXPECT_EQ(dispatch(request(0, 29, 3, 25) + list).results, std::vector<int>{-1});
  Bytes badMagic = list;
  // Changing a byte of the list's leading marker makes the payload unrecognisable, which also ends
  // the session.
  badMagic[2] = 'x';
  EXPECT_EQ(dispatch(request(0, 29, 3, 26) + badMagic).results, std::vector<int>{-1});
  // Longer than 444 bytes: read off and listed as without proofs.
  const Outcome drained = dispatch(request(0, 29, 3, 445) + list + Bytes(445 - 26, 0), 1);
  EXPECT_EQ(drained.results, std::vector<int>{0});
  EXPECT_EQ(drained.reply, listReply(3, 0));
  // A length of 65537 ends the session without a reply.
  EXPECT_EQ(dispatch(request(0, 29, 3, 65537)).results, std::vector<int>{-1});

  // A port bound to VLAN set 1 (id 100) is listed only on that VLAN's connections.
  set("dyr_accctrl_2", "---");
  set("ip4vlan_id_1", "100");
  set("dyr_2vlan_2", "1");
  // The default VLAN id of -1 stands for a connection on no VLAN.
  EXPECT_EQ(dispatch(request(0, 29, 3)).reply, listReply(3, 0));
  EXPECT_EQ(dispatch(request(0, 29, 3), 1, 100).reply.substr(0, 54), listReply(3, 1));
  set("dyr_tag_2", "Bound");
  // Off the VLAN the tag list is only its terminating 00 (length 1).
  EXPECT_EQ(dispatch(request(1, 22, 1)).reply,
            toHex(hex("00000001 00001016 00000001 00000001 00000000 00000000 00")));
  // On VLAN 100 port 2's entry is the port byte 02, the five bytes of "Bound" and a 00, followed
  // by the closing 00, which gives 1 + 5 + 1 + 1 = 8.
  EXPECT_EQ(dispatch(request(1, 22, 1), 1, 100).reply,
            toHex(hex("00000001 00001016 00000001 00000008 00000000 00000000 02 426f756e64 00 00")));
}

TEST_F(DispatchTest, PortInfoAndAttachRefusals) {
  const Bytes info = request(1, 26, 2) + hex("0002");
  const Bytes attach = request(1, 25, 3) + hex("0002") + Bytes(32, 0);
  // Skips the 24-byte reply header (48 hex digits) and keeps the port-info word.
  auto data = [](const Outcome& outcome) { return outcome.reply.substr(48); };
  EXPECT_EQ(data(dispatch(info)), "00000000");

  set("dyr_sec_2", "on");
  // Requiring TLS shows as 2 in the port info, and an attach on this plain connection is refused
  // 5/0x0d.
  EXPECT_EQ(data(dispatch(info)), "00000002");
  EXPECT_EQ(dispatch(attach).reply,
            toHex(hex("00000001 00001019 00000003 00000000 00000005 0000000d")));

  set("dyr_sec_2", "off");
  set("dyr_accctrl_2", "ids");
  set("dyr_vendprodIDs_2", "04f9:0042");
  // With an id list that lacks the device's 1d6b:0104, the port info reads 5 and an attach is
  // refused 5/0x0e.
  EXPECT_EQ(data(dispatch(info)), "00000005");
  EXPECT_EQ(dispatch(attach).reply,
            toHex(hex("00000001 00001019 00000003 00000000 00000005 0000000e")));
  set("dyr_vendprodIDs_2", "04f9:0042 1d6b:0104");
  EXPECT_EQ(data(dispatch(info)), "00000000");
  // "0102" names record 1, which holds no device, so the reply is the bad-reference 3/0x13 even
  // though port 2 would now be allowed.
  EXPECT_EQ(dispatch(request(1, 25, 3) + hex("0102") + Bytes(32, 0)).reply,
            toHex(hex("00000001 00001019 00000003 00000000 00000003 00000013")));
}

}  // namespace
