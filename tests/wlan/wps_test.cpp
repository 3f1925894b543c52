// WPS: the PIN of the device MAC, the credential TLVs of the supplicant's event, the settings a
// credential becomes, the WPS request to the supplicant and the button that starts it.
#include "wlan/wps.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "daemon/panel/gpio.h"
#include "daemon/panel/gpiotask.h"
#include "daemon/panel/panel.h"
#include "params/param.h"
#include "params/table.h"
#include "runtime/shutdown.h"
#include "tests/daemon/panel/gpio_testing.h"
#include "tests/support/fake_supplicant.h"
#include "tests/support/hexbytes.h"
#include "tests/support/param_testing.h"
#include "tests/support/task_helpers.h"
#include "wlan/wlan.h"
#include "wlan/wpactrl.h"

namespace {

using kvdtest::readFile;

// ---------------------------------------------------------------------------------------------
// Building credentials as an access point sends them.

std::string be16(size_t value) {
  // Two bytes, high byte first, as every attribute header field is written; values above 0xffff
  // keep only their low 16 bits, so 300 gives 0x01 then 0x2c.
  return {static_cast<char>(value >> 8 & 0xff), static_cast<char>(value & 0xff)};
}

// One attribute: two-byte type, two-byte length counting only the value, then the value;
// tlv(0x1045, "lab") is 10 45 00 03 and the three letters, seven bytes.
std::string tlv(uint16_t type, const std::string& value) {
  return be16(type) + be16(value.size()) + value;
}

// Hex text of the raw bytes, the form the event carries and parseWpsCredential decodes.
std::string hexOf(const std::string& bytes) {
  return hexbytes::toHex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// No byte is zero, so the string built from the literal keeps all six bytes and compares whole
// against the parsed MAC.
const std::string kMac = "\x02\x11\x22\x33\x44\x55";

// Defaults make a complete credential; each test changes only the field it checks.
struct CredFields {
  std::string ssid = "lab";
  uint16_t auth = kWpsAuthWpa2Psk;
  uint16_t encr = kWpsEncrAes;
  int keyIndex = -1;  // -1: no key index attribute
  std::string key = "correct horse battery";
};

// The content of a Credential attribute: network index, SSID, types, key index, key, MAC.
std::string credentialContent(const CredFields& fields) {
  // Attributes in a fixed order; the key index only when keyIndex is not negative, so a parse must
  // also succeed without it.
  std::string content = tlv(0x1026, "\x01") + tlv(0x1045, fields.ssid) +
                        tlv(0x1003, be16(fields.auth)) + tlv(0x100F, be16(fields.encr));
  // A single byte, the only size the parser takes: a two-byte key index is refused below.
  if (fields.keyIndex >= 0)
    content += tlv(0x1028, std::string(1, static_cast<char>(fields.keyIndex)));
  return content + tlv(0x1027, fields.key) + tlv(0x1020, kMac);
}

// The outer attribute's length covers all inner attributes, so changing any field changes the
// outer header too.
std::string credentialHex(const CredFields& fields) {
  return hexOf(tlv(0x100E, credentialContent(fields)));
}

// ---------------------------------------------------------------------------------------------

TEST(WpsPin, FromTheLastThreeMacBytesWithItsChecksum) {
  struct Case {
    uint8_t tail[3];
    uint32_t pin;
    const char* text;
  };
  // Each tail fills the last three MAC bytes. 0x12d687 is 1234567; digits weighted 3,1,3,1,3,1,3
  // from the left sum to 60, so the check digit is 0 and the PIN 12345670. For 1 the weighted sum
  // is 3, giving 7.
  const Case cases[] = {
      {{0x00, 0x00, 0x00}, 0, "00000000"},
      {{0x00, 0x00, 0x01}, 17, "00000017"},         // 1, checksum 7
      {{0x12, 0xd6, 0x87}, 12345670, "12345670"},   // 1234567
      {{0x10, 0x96, 0x09}, 10869857, "10869857"},   // the dyr-6004w fixture
      {{0xff, 0xff, 0xff}, 67772155, "67772155"},   // 16777215 mod 10^7
  };
  for (const Case& c : cases) {
    // The first three bytes are not zero, yet the expected PINs come from the tail alone.
    const uint8_t mac[6] = {0xaa, 0xbb, 0xcc, c.tail[0], c.tail[1], c.tail[2]};
    const uint32_t pin = wpsPinFromMac(mac);
    EXPECT_EQ(pin, c.pin) << c.text;
    char text[16];
    // "%08u" keeps leading zeros: 17 prints as 00000017, the eight digits WPS_PIN sends.
    snprintf(text, sizeof text, "%08u", pin);
    EXPECT_STREQ(text, c.text);
  }
  // Every PIN passes the check a registrar makes: weights 3 and 1 from the first of 8 digits.
  for (uint32_t v = 0; v < 0x1000000; v += 7919) {
    // The step 7919 gives about 2100 samples spread over all 24-bit tails.
    const uint8_t mac[6] = {0, 0, 0, static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                            static_cast<uint8_t>(v)};
    uint32_t pin = wpsPinFromMac(mac), sum = 0;
    ASSERT_LT(pin, 100000000u);
    // Digit 0 is the last, the check digit, weighted 1, then 3, 1, ... alternately; for 12345670
    // the sum is 60, a multiple of ten.
    for (int digit = 0; digit < 8; ++digit, pin /= 10) sum += (digit % 2 ? 3 : 1) * (pin % 10);
    ASSERT_EQ(sum % 10, 0u) << v;
  }
}

TEST(WpsCredentialParse, TakesEveryFieldOfAValidCredential) {
  CredFields fields;
  // A key index of 2 puts the optional attribute in, so its value can be read back.
  fields.keyIndex = 2;
  WpsCredential c;
  ASSERT_TRUE(parseWpsCredential(credentialHex(fields), &c));
  // The SSID is bytes with a length, not a NUL-terminated string, so it is read by length.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(c.ssid), c.ssidLength), "lab");
  EXPECT_EQ(c.authType, kWpsAuthWpa2Psk);
  EXPECT_EQ(c.encrType, kWpsEncrAes);
  EXPECT_EQ(c.keyIndex, 2);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(c.key), c.keyLength), fields.key);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(c.mac), 6), kMac);

  // Upper-case hex, the longest SSID and key, and no key index or key at all are fine.
  std::string upper = credentialHex(fields);
  // The cast to unsigned char keeps toupper defined for every byte value.
  for (char& ch : upper) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
  EXPECT_TRUE(parseWpsCredential(upper, &c));
  // 32 and 64 are the longest accepted; the next test refuses 33 and 65.
  fields.ssid = std::string(32, 's');
  fields.key = std::string(64, 'k');
  ASSERT_TRUE(parseWpsCredential(credentialHex(fields), &c));
  EXPECT_EQ(c.ssidLength, 32u);
  EXPECT_EQ(c.keyLength, 64u);
  // No key index, key or MAC attribute: the result has an empty key and key index 0.
  const std::string open = tlv(0x100E, tlv(0x1045, "open") + tlv(0x1003, be16(kWpsAuthOpen)) +
                                           tlv(0x100F, be16(kWpsEncrNone)));
  ASSERT_TRUE(parseWpsCredential(hexOf(open), &c));
  EXPECT_EQ(c.keyLength, 0u);
  EXPECT_EQ(c.keyIndex, 0);
}

TEST(WpsCredentialParse, RefusesWhatDoesNotFitWhatArrivedOrItsField) {
  const std::string good = tlv(0x100E, credentialContent({}));
  CredFields longSsid, longKey;
  longSsid.ssid = std::string(33, 's');
  longKey.key = std::string(65, 'k');
  const std::string content = credentialContent({});
  struct Case {
    const char* what;
    std::string hex;
  };
  // Truncated drops the last byte, so the outer length exceeds the data; three bytes are too few
  // for a four-byte header; the SSID claiming 1024 fits inside the credential but is longer than
  // 32.
  const Case cases[] = {
      {"empty", ""},
      {"odd length", hexOf(good).substr(1)},
      {"not hex", "zz" + hexOf(good).substr(2)},
      {"truncated", hexOf(good.substr(0, good.size() - 1))},
      {"only a header", hexOf(good.substr(0, 3))},
      {"trailing bytes", hexOf(good + "\x10")},
      {"other outer type", hexOf(tlv(0x100F, content))},
      {"outer length beyond the data", hexOf(be16(0x100E) + be16(content.size() + 8) + content)},
      {"SSID of 33 bytes", credentialHex(longSsid)},
      {"key of 65 bytes", credentialHex(longKey)},
      {"inner length beyond the credential",
       hexOf(tlv(0x100E, be16(0x1045) + be16(200) + "lab" + content))},
      {"inner header cut", hexOf(tlv(0x100E, content + "\x10\x45\x00"))},
      {"inner SSID claims 1024", hexOf(tlv(0x100E, be16(0x1045) + be16(1024) +
                                                       std::string(1024, 'x') + content))},
      {"authentication of 1 byte", hexOf(tlv(0x100E, tlv(0x1045, "lab") + tlv(0x1003, "\x20") +
                                                         tlv(0x100F, be16(kWpsEncrAes))))},
      {"MAC of 5 bytes", hexOf(tlv(0x100E, content + tlv(0x1020, "\x01\x02\x03\x04\x05")))},
      {"key index of 2 bytes", hexOf(tlv(0x100E, content + tlv(0x1028, "\x00\x01")))},
      {"no SSID", hexOf(tlv(0x100E, tlv(0x1003, be16(kWpsAuthOpen)) +
                                        tlv(0x100F, be16(kWpsEncrNone))))},
      {"no encryption type",
       hexOf(tlv(0x100E, tlv(0x1045, "lab") + tlv(0x1003, be16(kWpsAuthOpen))))},
  };
  for (const Case& c : cases) {
    WpsCredential out;
    // A marker value: after any refusal the output record must still hold it, so a failed parse
    // writes nothing, not even part of a field.
    out.ssidLength = 7;
    EXPECT_FALSE(parseWpsCredential(c.hex, &out)) << c.what;
    EXPECT_EQ(out.ssidLength, 7u) << c.what << ": the record stays as it was";
  }
}

TEST(WpsCredentialEvent, StoresTheCredentialAndMarksItReceived) {
  // State 1 is what startWps sets; a stored credential moves it to 2.
  wpsState = 1;
  // A line end after the hex is accepted.
  const std::string event = "<3>WPS-CRED-RECEIVED " + credentialHex({}) + "\n";
  ASSERT_TRUE(wpsCredentialEvent(event.data(), event.size()));
  EXPECT_EQ(wpsState.load(), 2);
  WpsCredential c;
  getWpsCredential(&c);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(c.ssid), c.ssidLength), "lab");

  // Anything else leaves state and record alone.
  wpsState = 1;
  CredFields other;
  other.ssid = "other";
  // The first hex digit gone (odd length), no hex at all, no blank after the tag, and another
  // event's tag.
  const std::vector<std::string> refused = {
      "<3>WPS-CRED-RECEIVED " + credentialHex(other).substr(2),
      "<3>WPS-CRED-RECEIVED",
      "<3>WPS-CRED-RECEIVEDX" + credentialHex(other),
      "<3>WPS-FAIL " + credentialHex(other),
  };
  for (const std::string& text : refused) {
    EXPECT_FALSE(wpsCredentialEvent(text.data(), text.size())) << text;
    EXPECT_EQ(wpsState.load(), 1);
  }
  // Only the given bytes count, not what follows them.
  const std::string cut = "<3>WPS-CRED-RECEIVED " + credentialHex(other);
  // Four hex digits short of the full text: the outer length now exceeds the given bytes, and the
  // refusal shows that nothing past the length is read; the record still holds "lab" from before.
  EXPECT_FALSE(wpsCredentialEvent(cut.data(), cut.size() - 4));
  getWpsCredential(&c);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(c.ssid), c.ssidLength), "lab");
  // Back to 0 so later tests start with WPS idle.
  wpsState = 0;
}

// ---------------------------------------------------------------------------------------------
// Completing WPS: the parameters of the WLAN model, restarts only counted.

class CompleteWps : public ::testing::Test {
 protected:
  void SetUp() override {
    kvdtest::buildForModel(paramTable(), root_, "dyr-6004w");
    // Only the first ShutDown task of a process stops it; here they only count.
    stopState.stopGuard = false;
    // The counter's value before the test; restartRequested compares against it, whatever earlier
    // tests counted.
    shutdowns_ = stopState.shutdowns.load();
  }
  void TearDown() override {
    // Every ShutDown task asked for has counted before the guard is back.
    EXPECT_TRUE(waitForNoTasks());
    // Restored only after every task is gone, so no ShutDown task of this test can stop the
    // process.
    stopState.stopGuard = true;
    wpsState = 0;
  }

  // Stores the credential of fields as the event would, then completes WPS for the connected SSID;
  // returns what was printed.
  std::string complete(const CredFields& fields, const char* connected) {
    WpsCredential c;
    EXPECT_TRUE(parseWpsCredential(credentialHex(fields), &c));
    // Stores the record directly and sets state 2, the same result the event gives, without going
    // through the event text.
    storeWpsCredential(c);
    wpsState = 2;
    // completeWps reports refusals on standard output; the capture returns exactly what it
    // printed.
    testing::internal::CaptureStdout();
    completeWps(connected);
    return testing::internal::GetCapturedStdout();
  }

  bool restartRequested() {
    // The ShutDown task counts on its own thread, so the counter is polled rather than read once.
    return gpiotest::eventually([&] { return stopState.shutdowns.load() > shutdowns_; });
  }
  std::string text(const char* name) { return paramTable().textOf(name); }
  // The stored value itself; the parameter must exist in the model, as the pointer is used
  // unchecked.
  std::string raw(const char* name) { return paramTable().findString(name)->value(); }

  kvdtest::TempRoot root_;
  int shutdowns_ = 0;
};

TEST_F(CompleteWps, TheDesiredNetworkBecomesTheSettingsThenTheDeviceRestarts) {
  // Without the WLAN parameters there would be nothing to write.
  ASSERT_NE(paramTable().find("wifi_psk"), nullptr) << "the fixture is a WLAN model";
  const std::string out = complete({}, "lab");
  EXPECT_EQ(out, "");
  EXPECT_EQ(wpsState.load(), 0);
  EXPECT_EQ(text("wifi_mode"), "infra");
  EXPECT_EQ(text("wifi_name"), "lab");
  // WPA2-PSK with AES gives this encryption value, and the key goes to wifi_psk.
  EXPECT_EQ(text("wifi_encrypt"), "AESTKIP2");
  EXPECT_EQ(raw("wifi_psk"), "correct horse battery");
  // The settings reach the parameter file, not only the table in memory.
  const std::string file = readFile(root_("/etc/params.dat"));
  EXPECT_NE(file.find("= AESTKIP2\n"), std::string::npos) << file;
  EXPECT_NE(file.find("= lab\n"), std::string::npos);
  EXPECT_NE(file.find("= infra\n"), std::string::npos);
  EXPECT_TRUE(restartRequested());
  // A restart is asked for, but no other restart action is set.
  EXPECT_EQ(stopState.restartAction.load(), kRestartNone);
}

TEST_F(CompleteWps, AnotherNetworkOrAnUnusableCredentialWritesNothing) {
  struct Case {
    const char* what;
    std::string ssid;
    const char* connected;
    const char* printed;
  };
  // The connected SSID must equal the credential's whole SSID: a prefix, an empty one, or an
  // embedded NUL that makes five bytes against three all fail. Control characters are refused with
  // their own message even when the names match.
  const Case cases[] = {
      {"another SSID", "lab", "lab2", "ERR: Connected not to desired AP\n"},
      {"a prefix of the SSID", "lab", "la", "ERR: Connected not to desired AP\n"},
      {"no SSID known", "lab", "", "ERR: Connected not to desired AP\n"},
      {"an empty credential SSID", "", "", "ERR: Connected not to desired AP\n"},
      {"a NUL in the credential SSID", std::string("lab\0x", 5), "lab",
       "ERR: Connected not to desired AP\n"},
      {"a line end in the SSID", "lab\nwifi_psk = x", "lab\nwifi_psk = x",
       "ERR: WPS credential with control characters refused\n"},
      {"a tab in the SSID", "la\tb", "la\tb",
       "ERR: WPS credential with control characters refused\n"},
  };
  for (const Case& c : cases) {
    CredFields fields;
    fields.ssid = c.ssid;
    EXPECT_EQ(complete(fields, c.connected), c.printed) << c.what;
    EXPECT_EQ(wpsState.load(), 0) << c.what;
    // Zero changed parameters: a refusal leaves the table as it was.
    EXPECT_EQ(paramTable().resetModified(), 0) << c.what << ": no parameter changed";
    // The fixture's name stays.
    EXPECT_EQ(text("wifi_name"), "ZAV") << c.what;
  }
  CredFields keyWithLineEnd;
  // Control characters in the key are refused as in the SSID.
  keyWithLineEnd.key = "abc\ndef12";
  EXPECT_EQ(complete(keyWithLineEnd, "lab"),
            "ERR: WPS credential with control characters refused\n");
  EXPECT_EQ(paramTable().resetModified(), 0);
  // No parameter file is written at all.
  EXPECT_FALSE(std::filesystem::exists(root_("/etc/params.dat")));
  EXPECT_EQ(stopState.shutdowns.load(), shutdowns_) << "no restart";
}

TEST_F(CompleteWps, EncryptionFromTheTypesTheLaterRuleWinning) {
  struct Case {
    uint16_t auth, encr;
    const char* encrypt;
    bool psk;  // the key goes to wifi_psk
  };
  // When several bits are set the stronger type wins: WPA2 over WPA, over open or WEP. Only the
  // PSK types put the key in wifi_psk; WPA and WPA2 without PSK leave it empty.
  const Case cases[] = {
      {kWpsAuthOpen, kWpsEncrNone, "---", false},
      {kWpsAuthWpaPsk, kWpsEncrTkip, "AESTKIP", true},
      {kWpsAuthWpa, kWpsEncrAes, "AESTKIP", false},
      {kWpsAuthWpa2, kWpsEncrTkip | kWpsEncrAes, "AESTKIP2", false},
      {kWpsAuthWpaPsk | kWpsAuthWpa2Psk, kWpsEncrAes, "AESTKIP2", true},
      {kWpsAuthOpen | kWpsAuthWpa2Psk, kWpsEncrWep | kWpsEncrAes, "AESTKIP2", true},
  };
  for (const Case& c : cases) {
    // A fresh table each case, so no key of an earlier case lingers in wifi_psk.
    kvdtest::buildForModel(paramTable(), root_, "dyr-6004w");
    CredFields fields;
    fields.auth = c.auth;
    fields.encr = c.encr;
    fields.key = "0123456789";
    EXPECT_EQ(complete(fields, "lab"), "");
    EXPECT_EQ(text("wifi_encrypt"), c.encrypt) << c.auth << "/" << c.encr;
    EXPECT_EQ(raw("wifi_psk"), c.psk ? "0123456789" : "") << c.auth << "/" << c.encr;
  }
}

TEST_F(CompleteWps, WepKeyIndexCountsFromOneAndMissingMeansTheFirstKey) {
  struct Case {
    int keyIndex;  // -1: no attribute
    const char* keyid;
    const char* keyParam;
  };
  // Indexes count from one: missing, 0 and 1 all mean key 1, 3 and 4 keep their numbers, and 9,
  // out of range, falls back to key 1.
  const Case cases[] = {{-1, "1", "wifi_wkey1"}, {0, "1", "wifi_wkey1"}, {1, "1", "wifi_wkey1"},
                        {3, "3", "wifi_wkey3"},  {4, "4", "wifi_wkey4"}, {9, "1", "wifi_wkey1"}};
  for (const Case& c : cases) {
    kvdtest::buildForModel(paramTable(), root_, "dyr-6004w");
    CredFields fields;
    fields.auth = kWpsAuthShared;
    fields.encr = kWpsEncrWep;
    fields.keyIndex = c.keyIndex;
    fields.key = "0123456789abc";
    EXPECT_EQ(complete(fields, "lab"), "");
    // Shared authentication with WEP gives this value whatever the index.
    EXPECT_EQ(text("wifi_encrypt"), "WepShared");
    EXPECT_EQ(text("wifi_keyid"), c.keyid) << c.keyIndex;
    // The key is stored in the parameter of the chosen index.
    EXPECT_EQ(raw(c.keyParam), "0123456789abc") << c.keyIndex;
    EXPECT_EQ(raw("wifi_psk"), "");
  }
}

// ---------------------------------------------------------------------------------------------
// The WPS request to the supplicant.

std::atomic<int> ledMode{-1};

class StartWps : public ::testing::Test {
 protected:
  void SetUp() override {
    kvdtest::buildForModel(paramTable(), root_, "dyr-6004w");
    std::filesystem::create_directories(root_("/var/wifi"));
    WlanHooks hooks;
    hooks.setLed = [](int mode) {
      // The hook records the last mode; -1 means it was never called.
      ledMode = mode;
      return true;
    };
    setWlanHooks(hooks);
    ledMode = -1;
    wpsState = 0;
  }
  void TearDown() override {
    setWlanHooks(WlanHooks{});
    wpsState = 0;
  }

  static void startInTask(uint32_t mode, uint32_t pin) {
    // Mode 1 asks for the push button, mode 0 for the PIN, as the cases below show.
    runInTask([&](FunctionTask&) { startWps(mode, pin); });
  }

  kvdtest::TempRoot root_;
};

TEST_F(StartWps, PushButtonOrPinAcceptedSetsTheLedAndTheState) {
  FakeSupplicant supplicant(root_("/var/wifi/wlan0"));
  ASSERT_TRUE(supplicant.ready());
  startInTask(1, 12345670);
  // AP_SCAN 1 is always asked first, then the push-button request.
  EXPECT_EQ(supplicant.requests(), (std::vector<std::string>{"AP_SCAN 1", "WPS_PBC"}));
  EXPECT_EQ(ledMode.load(), 3);
  EXPECT_EQ(wpsState.load(), 1);

  // The PIN method, with its leading zeros; "AP_SCAN 1" need not be accepted.
  wpsState = 0;
  ledMode = -1;
  supplicant.setAnswer([](const std::string& request) -> std::optional<std::string> {
    // A refused AP_SCAN 1 does not stop the WPS request.
    return request == "AP_SCAN 1" ? "FAIL\n" : "OK\n";
  });
  startInTask(0, 17);
  // The PIN is sent as eight digits with its leading zeros.
  EXPECT_EQ(supplicant.requests().back(), "WPS_PIN any 00000017");
  EXPECT_EQ(ledMode.load(), 3);
  EXPECT_EQ(wpsState.load(), 1);
}

TEST_F(StartWps, ARefusalOrNoSupplicantChangesNothing) {
  {
    FakeSupplicant supplicant(root_("/var/wifi/wlan0"),
                              [](const std::string& request) -> std::optional<std::string> {
                                // The PIN as Debian's supplicant answers it, or a plain FAIL.
                                return request.rfind("WPS_PIN", 0) == 0 ? "00000017\n" : "FAIL\n";
                              });
    startInTask(1, 17);
    startInTask(0, 17);
    // Two requests per attempt: AP_SCAN 1 and the WPS request.
    EXPECT_EQ(supplicant.requests().size(), 4u);
  }
  {
    FakeSupplicant supplicant(root_("/var/wifi/wlan0"),
                              [](const std::string&) -> std::optional<std::string> {
                                // Without the line end "OK" is not accepted.
                                return std::string("OK");  // no line end
                              });
    startInTask(1, 17);
  }
  startInTask(1, 17);  // nobody at the control socket
  // Neither the LED nor the state changed in any of the three cases.
  EXPECT_EQ(ledMode.load(), -1);
  EXPECT_EQ(wpsState.load(), 0);
}

TEST_F(StartWps, TheTaskAsksOnlyWhileTheButtonMayStartWps) {
  FakeSupplicant supplicant(root_("/var/wifi/wlan0"));
  // With the button off the task sends nothing.
  kvdtest::setParam("btn_wps_pbc", "off");
  auto* off = new WpaWps(17, 1);
  ASSERT_GT(off->start(kDefaultStack), 0);
  // The task has ended before the supplicant's requests are checked.
  ASSERT_TRUE(waitForNoTasks());
  EXPECT_TRUE(supplicant.requests().empty());
  EXPECT_EQ(wpsState.load(), 0);

  kvdtest::setParam("btn_wps_pbc", "on");
  auto* on = new WpaWps(17, 1);
  ASSERT_GT(on->start(kDefaultStack), 0);
  ASSERT_TRUE(waitForNoTasks());
  // With the button on it sends the same two requests as startWps.
  EXPECT_EQ(supplicant.requests(), (std::vector<std::string>{"AP_SCAN 1", "WPS_PBC"}));
  EXPECT_EQ(wpsState.load(), 1);
}

// ---------------------------------------------------------------------------------------------
// The front button of the WPS model, with the front panel as start-up starts it.

class WpsButton : public ::testing::Test {
 protected:
  void TearDown() override {
    int id = -1;
    forEachTask([&](Task& task) {
      // Found by name, since the panel start-up makes it.
      if (strcmp(task.name(), "GPio") == 0) id = task.id();
    });
    if (id > 0) {
      EXPECT_TRUE(gpiotest::stopTask(id));
    }
    EXPECT_TRUE(waitForNoTasks());
    // Closed only after every task has ended, as the GPio task used it.
    gpioDevice().close();
    setWlanHooks(WlanHooks{});
    setWpsStartHook(nullptr);
    wpsState = 0;
  }

  // Starts the front panel of the WPS model and waits until it serves its button.
  void start() {
    root_.useModel("dyr-6004w");
    std::filesystem::create_directories(root_("/var/wifi"));
    // The simulated panel matches the model the product information gives.
    gpiotest::simulatePanel(frontPanelModelOf(productInfo()));
    platform::simButtons().setMask(0x1);
    ASSERT_TRUE(startFrontPanel(-1));
    // Up to 15 seconds for the panel to finish its set-up.
    ASSERT_TRUE(gpiotest::eventually([] { return gpioDevice().initDone(); }, 15000));
    // Later checks of the GPIO log see only what the test caused.
    platform::simGpio().clearLog();
  }

  void press(const std::string& characters) {
    ASSERT_TRUE(gpiotest::eventually([&] {
      // Retried until every character is taken, since the button device may not accept it yet.
      return platform::simButtons().press(0, characters) == static_cast<int>(characters.size());
    }));
  }

  gpiotest::SimRoot root_;
};

TEST_F(WpsButton, AShortPressSendsPushButtonAndShowsWpsOnTheLed) {
  start();
  ASSERT_TRUE(frontPanelModelOf(productInfo()).wpsButton);
  FakeSupplicant supplicant(root_("/var/wifi/wlan0"));
  press("0");
  ASSERT_TRUE(supplicant.waitForRequest("WPS_PBC", 5000));
  ASSERT_TRUE(gpiotest::eventually([] { return wpsState.load() == 1; }));
  // LED mode 3: the WLAN LED blinks.
  EXPECT_FALSE(gpiotest::gpioLines("pattern target=0x8 value=0xaa").empty());
  EXPECT_EQ(supplicant.requests(), (std::vector<std::string>{"AP_SCAN 1", "WPS_PBC"}));

  // With btn_wps_pbc off a press is counted and nothing is sent.
  wpsState = 0;
  gpiotest::setParam("btn_wps_pbc", "off");
  // The press counter before, so each further press can be seen counting.
  const int presses = paramTable().findAny("button_cnt")->intValue();
  press("0");
  ASSERT_TRUE(gpiotest::eventually(
      [&] { return paramTable().findAny("button_cnt")->intValue() == presses + 1; }));
  // Once the next press is counted, the GPio task has made the WpaWps task of the first one;
  // then wait until it has come and gone.
  press("0");
  ASSERT_TRUE(gpiotest::eventually(
      [&] { return paramTable().findAny("button_cnt")->intValue() == presses + 2; }));
  ASSERT_TRUE(gpiotest::eventually([] {
    bool wps = false;
    forEachTask([&](Task& task) { wps = wps || strcmp(task.name(), "WpaWps") == 0; });
    return !wps;
  }));
  // Still only the two requests of the first press: neither later press sent anything.
  EXPECT_EQ(supplicant.requests().size(), 2u);
  EXPECT_EQ(wpsState.load(), 0);
}

}  // namespace
