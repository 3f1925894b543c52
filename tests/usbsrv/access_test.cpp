// Port access rules and key proofs against the parameters and a simulated device: the
// device-list test on the record's own ids, when proofs are required, both proof forms (against
// libcrypt and a direct SHA-1), the proof-list verdicts, and the VLAN binding. Then, behind the
// listener on loopback with plain and TLS sessions, the device commands of a session that is not
// the owner: refused by the rules that refuse its attach, and a detach that tells the owner.
#include "usbsrv/access.h"
#include "usbsrv/session.h"

#include <crypt.h>
#include <openssl/sha.h>

#include <memory>

#include "runtime/streamconnection.h"
#include "server_support.h"
#include "tests/support/hexbytes.h"
#include "tools/usbclient/usbclient.h"
#include "usbsrv/usbsrv.h"
#include "usbtable_support.h"

using namespace usbwire;

namespace {

using usbtabletest::UsbTableTest;

class AccessTest : public UsbTableTest {
 protected:
  using Bytes = std::vector<uint8_t>;

  void SetUp() override {
    UsbTableTest::SetUp();
    plug("loopback.dev");  // 1d6b:0104 on port 2
    rescanUsbDevices();
    index_ = indexOnPort(2);
    ASSERT_GE(index_, 0);
  }

  static void set(const std::string& name, const std::string& value) {
    Param* p = paramTable().find(name.c_str());
    ASSERT_NE(p, nullptr) << name;
    ASSERT_GT(p->setFromString(value.c_str(), -1), 0) << name << " = " << value;
  }

  // A key-proof list of SHA-1 items as a client makes it.
  static Bytes sha1List(const std::vector<std::pair<int, std::string>>& keys, uint32_t challenge) {
    std::vector<KeyProofItem> items;
    for (const auto& [port, key] : keys) {
      KeyProofItem item;
      item.port = static_cast<uint16_t>(port);
      sha1Proof(key.c_str(), challenge, item.proof);
      items.push_back(item);
    }
    Bytes out(kMaxProofList);
    out.resize(encodeKeyProofList(ProofForm::kSha1, items.data(), static_cast<int>(items.size()),
                                  out.data(), out.size()));
    return out;
  }

  static KeyProofList decoded(const Bytes& bytes) {
    KeyProofList list;
    EXPECT_TRUE(decodeKeyProofList({bytes.data(), bytes.size()}, &list));
    return list;
  }

  int index_ = -1;
};

TEST_F(AccessTest, DeviceListUsesTheRecordsOwnIds) {
  // The published usb_vendid/usb_prodid texts are empty here (no publication hooks): the test
  // must still see the device's ids.
  struct Case {
    const char* mode;
    const char* ids;
    bool allowed;
  } cases[] = {
      {"---", "", true},
      {"key", "04f9:0042", true},  // the key mode does not look at the list
      {"ids", "1d6b:0104", true},
      {"ids", "04f9:0042 0a5c:2101", false},
      {"ids", "04f9:0042,1d6b:0104", true},
      {"ids", "1D6B:0104", false},  // upper-case hex digits never match
      {"ids", ":", false},
      {"ids", "", false},
      {"keyids", "1d6b:0104", true},
      {"keyids", "0a5c:2101", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " [" + c.ids + "]");
    set("dyr_accctrl_2", c.mode);
    set("dyr_vendprodIDs_2", c.ids);
    EXPECT_EQ(checkPortAccess(index_, 2), c.allowed);
    EXPECT_EQ(checkPortIds(index_, 2), std::string(c.ids).find("1d6b:0104") != std::string::npos);
  }
  EXPECT_FALSE(checkPortAccess(-1, 2));
  EXPECT_FALSE(checkPortAccess(portRecordCount(), 2));
  EXPECT_FALSE(checkPortAccess(index_, 0));
  EXPECT_FALSE(checkPortAccess(index_, 21));

  set("dyr_vendprodIDs_2", "1d6b:0104");
  platform::simUsbClear();
  rescanUsbDevices();
  EXPECT_FALSE(checkPortIds(index_, 2)) << "a record that is gone matches nothing";
}

TEST_F(AccessTest, ProofRequiredOnlyForKeyModesWithAKey) {
  struct Case {
    const char* mode;
    const char* key;
    bool required;
  } cases[] = {
      {"---", "secret", false}, {"ids", "secret", false}, {"key", "", false},
      {"key", "secret", true},  {"keyids", "secret", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " [" + c.key + "]");
    set("dyr_accctrl_1", c.mode);
    set("dyr_keyval_1", c.key);
    char crypt[14];
    uint8_t digest[kSha1ProofSize];
    EXPECT_EQ(portRequiresProof(1), c.required);
    EXPECT_EQ(keyProofCrypt(1, 0, crypt), c.required ? 1 : 0);
    EXPECT_EQ(keyProofSha1(1, 0, digest), c.required ? 1 : 0);
    const KeyProofList empty;
    EXPECT_EQ(checkKeyProof(1, 0, empty), !c.required) << "an empty list proves nothing";
  }
  EXPECT_FALSE(portRequiresProof(0));
  EXPECT_FALSE(portRequiresProof(21));
}

TEST_F(AccessTest, ProofFormsMatchOtherImplementations) {
  set("dyr_accctrl_1", "key");
  set("dyr_keyval_1", "secret");

  // Challenge 0: salt "AA", SHA-1 prefix "AAAA".
  char proof[14];
  ASSERT_EQ(keyProofCrypt(1, 0, proof), 1);
  crypt_data data{};
  EXPECT_STREQ(proof, crypt_r("secret", "AA", &data));
  uint8_t digest[kSha1ProofSize], expected[kSha1ProofSize];
  ASSERT_EQ(keyProofSha1(1, 0, digest), 1);
  SHA1(reinterpret_cast<const unsigned char*>("AAAAsecret"), 10, expected);
  EXPECT_EQ(memcmp(digest, expected, sizeof digest), 0);

  // 0x12345678: salt alphabet[(c ^ c >> 24) & 63] = alphabet[0x6a & 63] = 'q',
  // alphabet[(c >> 16 ^ c >> 8) & 63] = alphabet[0x62 & 63] = 'i'.
  ASSERT_EQ(keyProofCrypt(1, 0x12345678, proof), 1);
  EXPECT_STREQ(proof, crypt_r("secret", "qi", &data));
  ASSERT_EQ(keyProofSha1(1, 0x12345678, digest), 1);
  SHA1(reinterpret_cast<const unsigned char*>("S0W4secret"), 10, expected);
  EXPECT_EQ(memcmp(digest, expected, sizeof digest), 0);

  // Challenge 62 gives the salt "+A", which the C library's crypt refuses.
  ASSERT_EQ(keyProofCrypt(1, 62, proof), 1);
  EXPECT_EQ(std::string(proof, 2), "+A");
  EXPECT_EQ(strlen(proof), 13u);
  char again[14];
  ASSERT_EQ(cryptProof("secret", 62, again), 1);
  EXPECT_STREQ(proof, again);
}

TEST_F(AccessTest, ProofListVerdicts) {
  for (int port : {1, 2, 3}) {
    set("dyr_accctrl_" + std::to_string(port), "key");
    set("dyr_keyval_" + std::to_string(port), "key" + std::to_string(port));
  }
  const uint32_t challenge = 0xCAFE0042;
  // An item for port 3 only: ports 1 and 2 with key control are refused, port 4 without it is
  // allowed.
  const Bytes only3Bytes = sha1List({{3, "key3"}}, challenge);
  const KeyProofList only3 = decoded(only3Bytes);
  EXPECT_FALSE(checkKeyProof(1, challenge, only3));
  EXPECT_FALSE(checkKeyProof(2, challenge, only3));
  EXPECT_TRUE(checkKeyProof(3, challenge, only3));
  EXPECT_TRUE(checkKeyProof(4, challenge, only3));
  EXPECT_FALSE(checkKeyProof(3, challenge + 1, only3)) << "the proof is bound to the challenge";

  const Bytes wrongFirst = sha1List({{3, "nope"}, {3, "key3"}}, challenge);
  EXPECT_FALSE(checkKeyProof(3, challenge, decoded(wrongFirst)))
      << "the first item for the port decides";

  // The crypt form compares the 11 characters after the salt.
  char hash[14];
  ASSERT_EQ(cryptProof("key2", challenge, hash), 1);
  KeyProofItem item;
  item.port = 2;
  memcpy(item.proof, hash + 2, kCryptProofSize);
  Bytes list(kMaxProofList);
  list.resize(encodeKeyProofList(ProofForm::kCrypt, &item, 1, list.data(), list.size()));
  EXPECT_TRUE(checkKeyProof(2, challenge, decoded(list)));
  EXPECT_FALSE(checkKeyProof(1, challenge, decoded(list)));

  // Only the crypt form fits more than 20 items into 444 bytes; such a list proves nothing.
  std::vector<KeyProofItem> many(20);
  for (KeyProofItem& other : many) other.port = 5;
  many.push_back(item);
  list.assign(kMaxProofList, 0);
  list.resize(encodeKeyProofList(ProofForm::kCrypt, many.data(), 21, list.data(), list.size()));
  EXPECT_FALSE(checkKeyProof(2, challenge, decoded(list)));
}

TEST_F(AccessTest, VlanBinding) {
  set("ip4vlan_id_2", "100");
  struct Case {
    const char* binding;
    int vlanId;
    bool allowed;
  } cases[] = {
      {"0", -1, true}, {"0", 100, true},   {"2", 100, true},  {"2", -1, false},
      {"2", 7, false}, {"5", -1, true},    {"5", 100, false},  // 5 > 4 ports: untagged only
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("dyr_2vlan_3=") + c.binding + " vlan " + std::to_string(c.vlanId));
    set("dyr_2vlan_3", c.binding);
    EXPECT_EQ(portVlanAllows(3, c.vlanId), c.allowed);
  }
  EXPECT_FALSE(checkPortVlan(3, usbSrvVlanId(nullptr)));
  UsbSrvWatch noConnection;
  EXPECT_FALSE(checkPortVlan(3, usbSrvVlanId(&noConnection)));
}

TEST_F(AccessTest, TlsAndPreresetSwitches) {
  EXPECT_FALSE(portRequiresTls(1));
  EXPECT_FALSE(portNeedsPrereset(1));
  set("dyr_sec_1", "on");
  set("dyr_prereset_1", "on");
  EXPECT_TRUE(portRequiresTls(1));
  EXPECT_TRUE(portNeedsPrereset(1));
  EXPECT_FALSE(portRequiresTls(2));
  EXPECT_FALSE(portRequiresTls(21));
  EXPECT_FALSE(portNeedsPrereset(0));
}

// ---- Device commands of other sessions, through the listener -------------------------------

using hexbytes::Bytes;
using hexbytes::hex;
using hexbytes::toHex;
using hexbytes::operator+;

class AccessServerTest : public usbsrvtest::ListenerTest {
 protected:
  void SetUp() override {
    ListenerTest::SetUp();
    plug("loopback.dev");  // 1d6b:0104 on port 2, record 0
    server_ = startUsbServer(&lo_, UsbServerPanel{}, UsbSrvHooks{});
    ASSERT_NE(server_, nullptr);
    // Both listeners are up.
    for (const bool tls : {false, true}) {
      UsbClient probe;
      ASSERT_TRUE(usbtabletest::waitFor([&] { return probe.connect(options(tls)) == 1; }));
    }
    ASSERT_TRUE(usbtabletest::waitFor([] { return usbSrvSessionCount() == 0; }));
  }

  void TearDown() override {
    EXPECT_TRUE(usbtabletest::waitFor([] { return usbSrvSessionCount() == 0; }));
    usbsrvtest::quitAllTasks();
    UsbTableTest::TearDown();
  }

  // Asks the version (challenge 77) and lists the devices with proofs for the keys.
  static void list(UsbClient& client, const std::vector<UsbPortKey>& keys = {}) {
    VersionInfo info;
    ReplyHeader reply;
    ASSERT_EQ(client.version(77, true, &info, &reply), 1) << client.error();
    std::vector<ListEntry> entries;
    ASSERT_EQ(client.list(keys, 77, ProofForm::kSha1, &entries, &reply), 1) << client.error();
  }

  // Sends the bytes as they are and returns the next frame as hex ("" when none came).
  static std::string exchange(UsbClient& client, const Bytes& bytes) {
    EXPECT_EQ(client.sendRaw({bytes.data(), bytes.size()}), 1) << client.error();
    UsbFrame frame;
    if (client.readFrame(&frame, 3000) != 1) return "";
    return toHex(frame.head, frame.headSize) + toHex(frame.data.data(), frame.data.size());
  }

  static Bytes request(uint32_t command, uint32_t tag) {
    Bytes out(kRequestHeaderSize);
    encodeRequestHeader({0x00000A05, command, tag, 0}, out.data());
    return out;
  }

  // The reply header without data to a request of request().
  static std::string replyHex(uint32_t command, uint32_t tag, uint32_t status, uint32_t code) {
    char text[64];
    snprintf(text, sizeof text, "00000a05%08x%08x00000000%08x%08x", 0x1000 + command, tag,
             status, code);
    return text;
  }

  // The device commands on record 0, port 2, with their payloads: the detach last.
  struct Command {
    const char* name;
    uint32_t number;
    const char* payload;
  };
  static constexpr Command kCommands[] = {
      {"RESET", CMD_RESET, "0002"},
      {"SET_CONFIG", CMD_SET_CONFIG, "0002 01 00"},
      {"DISCARD_EP", CMD_DISCARD_EP, "0002 81"},
      {"CLEAR_HALT", CMD_CLEAR_HALT, "0002 81"},
      {"RELEASE_IF", CMD_RELEASE_IF, "0002 00"},
      {"DETACH", CMD_DETACH, "0002"},
  };

  // A transfer of the owner goes through: its attachment is intact.
  static void expectAttached(UsbClient& owner) {
    UsbTransfer t;
    t.ref = {0, 2};
    t.endpoint = 0x01;
    t.type = kUrbBulk;
    t.out = {1, 2, 3, 4};
    UsbTransferResult r;
    ASSERT_EQ(owner.transfer(t, &r), 1) << owner.error();
    EXPECT_EQ(r.status, kStatusOk);
    EXPECT_EQ(r.code, kCodeNone);
    EXPECT_EQ(portState(0), kPortAttached);
    EXPECT_TRUE(owner.notices.empty());
  }
};

TEST_F(AccessServerTest, RulesThatRefuseAttachRefuseTheOtherDeviceCommands) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> before;  // set before the owner attaches
    std::vector<std::pair<const char*, const char*>> after;   // set once it is attached
    uint32_t code;                                            // the refusal of attach
  } cases[] = {
      {"key proof missing", {{"dyr_accctrl_2", "key"}, {"dyr_keyval_2", "secret"}}, {},
       kCodeAccessRefused},
      // The owner attached before the administrator narrowed the port's rules.
      {"device not in the device list", {},
       {{"dyr_accctrl_2", "ids"}, {"dyr_vendprodIDs_2", "04f9:0042"}}, kCodeAccessRefused},
      {"port bound to another VLAN", {}, {{"ip4vlan_id_1", "100"}, {"dyr_2vlan_2", "1"}},
       kCodeAccessRefused},
      {"plain session on a TLS-only port", {{"dyr_sec_2", "on"}}, {}, kCodeNeedsTls},
  };
  uint32_t tag = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [name, value] : c.before) usbsrvtest::setParam(name, value);
    auto owner = connected(true);
    auto other = connected(false);
    ASSERT_NO_FATAL_FAILURE(list(*owner, {{2, "secret"}}));
    ASSERT_NO_FATAL_FAILURE(list(*other));
    ReplyHeader reply;
    ASSERT_EQ(owner->attach({0, 2}, "owner", &reply), 1);
    ASSERT_EQ(reply.status, kStatusOk);
    for (const auto& [name, value] : c.after) usbsrvtest::setParam(name, value);

    // The other session's commands get the reply its attach gets, and change nothing.
    ++tag;
    EXPECT_EQ(exchange(*other, request(CMD_ATTACH, tag) + hex("0002") + Bytes(32)),
              replyHex(CMD_ATTACH, tag, kStatusRefused, c.code));
    for (const Command& command : kCommands) {
      SCOPED_TRACE(command.name);
      ++tag;
      EXPECT_EQ(exchange(*other, request(command.number, tag) + hex(command.payload)),
                replyHex(command.number, tag, kStatusRefused, c.code));
    }
    ASSERT_NO_FATAL_FAILURE(expectAttached(*owner));

    // The owner's own commands still work; its own detach sends it no notice (a notice would
    // come before the reply).
    for (const Command& command : kCommands) {
      SCOPED_TRACE(std::string("owner ") + command.name);
      ++tag;
      EXPECT_EQ(exchange(*owner, request(command.number, tag) + hex(command.payload)),
                replyHex(command.number, tag, kStatusOk, kCodeNone));
    }
    EXPECT_EQ(portState(0), kPortPresent);

    owner.reset();
    other.reset();
    ASSERT_TRUE(usbtabletest::waitFor([] { return usbSrvSessionCount() == 0; }));
    usbsrvtest::setParam("dyr_accctrl_2", "---");
    usbsrvtest::setParam("dyr_sec_2", "off");
    usbsrvtest::setParam("dyr_2vlan_2", "0");
  }
}

TEST_F(AccessServerTest, DetachOfAPortWithoutRulesTellsTheOwnerAsATakeOverDoes) {
  auto a = connected(false);
  auto b = connected(false);
  ASSERT_NO_FATAL_FAILURE(list(*a));
  ASSERT_NO_FATAL_FAILURE(list(*b));
  ReplyHeader reply;
  ASSERT_EQ(a->attach({0, 2}, "a", &reply), 1);
  ASSERT_EQ(reply.status, kStatusOk);

  // What the owner hears when another session takes the port over.
  ASSERT_EQ(b->attach({0, 2}, "b", &reply), 1);
  ASSERT_EQ(reply.status, kStatusOk);
  UsbFrame frame;
  ASSERT_EQ(a->readFrame(&frame, 3000), 1) << a->error();
  const std::string takeOver = toHex(frame.head, frame.headSize);
  EXPECT_EQ(takeOver, toHex(hex("00000001 00000011 00000000 00000002 0002")));
  ASSERT_EQ(a->attach({0, 2}, "a", &reply), 1);  // and back: b hears the same
  ASSERT_EQ(reply.status, kStatusOk);
  ASSERT_EQ(b->readFrame(&frame, 3000), 1) << b->error();
  ASSERT_EQ(toHex(frame.head, frame.headSize), takeOver);

  // Without rules the other session's commands act on the owner's port.
  uint32_t tag = 200;
  for (const Command& command : kCommands) {
    SCOPED_TRACE(command.name);
    ++tag;
    EXPECT_EQ(exchange(*b, request(command.number, tag) + hex(command.payload)),
              replyHex(command.number, tag, kStatusOk, kCodeNone));
  }
  EXPECT_EQ(portState(0), kPortPresent);
  ASSERT_EQ(a->readFrame(&frame, 3000), 1) << a->error();
  EXPECT_EQ(toHex(frame.head, frame.headSize), takeOver) << "the detach's notice";
  UsbTransfer t;
  t.ref = {0, 2};
  t.endpoint = 0x01;
  t.out = {1};
  UsbTransferResult r;
  ASSERT_EQ(a->transfer(t, &r), 1) << a->error();
  EXPECT_EQ(r.status, kStatusRefused);
  EXPECT_EQ(r.code, kCodeNotAttached);
}

}  // namespace
