// The WLAN client of the daemon in the test bed: the daemon runs the fake supplicant
// (tests/wlan/fake_wpa_supplicant.cpp) in place of wpa_supplicant, wlan0 is a second veth whose
// peer end has dnsmasq, and the cable (the peer's end of eth0) is pulled and plugged. Wired
// 802.1X runs Debian's wpa_supplicant on eth0 against hostapd on peer0.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <string>

#include "fake_wpa_control.h"
#include "hostapd_peer.h"
#include "testbed.h"

namespace {

using testbed::Daemon;
using testbed::fakeCommand;
using testbed::readFile;
using testbed::Testbed;

constexpr const char* kConnected =
    "<3>CTRL-EVENT-CONNECTED - Connection to 00:11:22:33:44:55 completed [id=0 id_str=]";

// How often the text holds the needle.
int count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class WlanDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testbed::available()) GTEST_SKIP() << "needs root and network namespaces";
    bed_ = std::make_unique<Testbed>(model_);
    daemon_ = std::make_unique<Daemon>(*bed_);
    ASSERT_TRUE(bed_->ok());
  }

  // wlan0 in the device namespace as a veth whose other end (wpeer0, 203.0.113.2/24) is in the
  // peer namespace.
  void addWlan0() {
    ASSERT_EQ(bed_->run("dut", "ip link add wlan0 type veth peer name wpeer0 netns " +
                                  bed_->name() + "-peer"),
              0);
    ASSERT_EQ(bed_->run("peer", "ip addr add 203.0.113.2/24 dev wpeer0 && ip link set wpeer0 up"),
              0);
  }

  // The identity's GPIO layout becomes the extended driver, whose WLAN LED the simulated device
  // logs.
  void useExtendedGpio() {
    const std::string file = bed_->path("/conf.d/product_params");
    std::string text = readFile(file);
    text = std::regex_replace(text, std::regex("gpio_hw_project=[0-9]+"), "gpio_hw_project=51");
    std::ofstream(file, std::ios::trunc) << text;
  }

  // dnsmasq on the peer's interface for the range; waits until it serves.
  void startDnsmasq(const std::string& iface = "wpeer0",
                    const std::string& range = "203.0.113.50,203.0.113.60") {
    const std::string dir = bed_->root();
    const std::string log = bed_->path("/dnsmasq.log");
    const pid_t pid = bed_->spawn(
        "peer",
        "exec dnsmasq --no-daemon --conf-file=/dev/null --user=root --port=0 --no-ping "
        "--log-dhcp --log-facility=- --interface=" + iface + " --bind-interfaces --dhcp-range=" +
            range + ",255.255.255.0,10m --dhcp-leasefile=" +
            dir + "/dnsmasq.leases --pid-file=" + dir + "/dnsmasq.pid",
        log);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(testbed::eventually(
        [&] { return readFile(log).find("DHCP, IP range") != std::string::npos; }, 20000))
        << readFile(log);
  }

  std::string dnsmasqLog() const { return readFile(bed_->path("/dnsmasq.log")); }
  std::string fakeLog() const { return readFile(bed_->path("/wpa.log")); }
  std::string fakeSocket() const { return bed_->path("/var/wpactrl"); }
  std::string gpioLog() const { return readFile(bed_->path("/sim/gpio.log")); }

  // Starts the daemon with the fake supplicant, or with Debian's.
  void startDaemon(bool fake = true) {
    std::map<std::string, std::string> environment = {{"KVD_WPA_DEBUG", bed_->path("/wpa.log")}};
    if (fake) environment["KVD_WPA_SUPPLICANT"] = FAKE_WPA_SUPPLICANT;
    ASSERT_GT(daemon_->start(environment), 0);
  }

  // What wpa_cli tells of the supplicant on eth0.
  std::string supplicantStatus() {
    std::string out;
    bed_->run("dut", "wpa_cli -p " + bed_->path("/var/wifi") + " -i eth0 status", &out);
    return out;
  }

  std::string model_ = "dyr-6004w";
  std::unique_ptr<Testbed> bed_;
  std::unique_ptr<Daemon> daemon_;
};

// A WLAN model that works over WLAN: the supplicant and the WLan task attach, the connected event
// asks for the access point's record and restarts DHCP, which gets a second lease from dnsmasq
// behind wlan0; the LED is steady. Plugging the cable in then restarts the device.
TEST_F(WlanDaemonTest, WorksOverWlanUntilTheCableComesBack) {
  useExtendedGpio();
  addWlan0();
  if (HasFatalFailure()) return;
  bed_->writeParams({{"ip_dhcp", "on"}, {"wifi_name", "lab"}, {"wifi_mode", "infra"}});
  // The PHY does not answer for a while (start-up and about 18 work passes): start-up finds no
  // cable although eth0 runs, and the test pulls the cable meanwhile.
  std::ofstream(bed_->path("/sim/failpoints")) << "mii.read 40\n";
  startDnsmasq();
  if (HasFatalFailure()) return;
  startDaemon();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(daemon_->waitForError("Master running on wlan0", 30000)) << daemon_->errorText();
  ASSERT_EQ(bed_->run("peer", "ip link set peer0 down"), 0);

  ASSERT_TRUE(daemon_->waitForOutput("************ start wpa supplicant *******************"));
  ASSERT_TRUE(testbed::eventually(
      [&] { return fakeLog().find("request: SET wps_cred_processing 2\n") != std::string::npos; },
      15000))
      << fakeLog() << daemon_->errorText();
  ASSERT_TRUE(testbed::eventually([&] { return count(dnsmasqLog(), "DHCPACK(wpeer0)") == 1; },
                                  30000))
      << dnsmasqLog();

  EXPECT_EQ(fakeCommand(fakeSocket(), std::string("EVENT ") + kConnected), "OK\n");
  EXPECT_TRUE(daemon_->waitForOutput("Connected to lab\n")) << daemon_->outputText();
  EXPECT_NE(fakeLog().find("request: BSS 00:11:22:33:44:55 \n"), std::string::npos) << fakeLog();
  // Only the message 0x8000 starts the bound client over before its renewal time (5 minutes).
  EXPECT_TRUE(testbed::eventually([&] { return count(dnsmasqLog(), "DHCPACK(wpeer0)") == 2; },
                                  30000))
      << dnsmasqLog();
  EXPECT_TRUE(testbed::eventually(
      [&] { return gpioLog().find("pattern target=0x8 value=0x8 ") != std::string::npos; },
      20000))
      << gpioLog();
  std::string address;
  bed_->run("dut", "ip -o -4 addr show dev wlan0", &address);
  // dnsmasq picks from its range by the hardware address, which the veth draws at random.
  EXPECT_TRUE(std::regex_search(address, std::regex("inet 203\\.0\\.113\\.(5[0-9]|60)/24")))
      << address;

  EXPECT_EQ(daemon_->waitExit(0), -1) << "the daemon stopped without a cable";
  ASSERT_EQ(bed_->run("peer", "ip link set peer0 up"), 0);
  EXPECT_EQ(daemon_->waitExit(60000), 0) << daemon_->errorText();
  // The supplicant was told to end (it removes its test socket then) and is gone.
  EXPECT_TRUE(testbed::eventually(
      [&] { return access(fakeSocket().c_str(), F_OK) != 0; }, 20000));
}

// Wired 802.1X on a model without WLAN: Debian's supplicant on eth0 authenticates with MD5
// against hostapd on peer0; the connected event restarts DHCP (a second lease from dnsmasq on
// peer0) and finds no SSID on the wire.
class Dot1xDaemonTest : public WlanDaemonTest {
 protected:
  Dot1xDaemonTest() { model_ = "dyr-6004"; }

  // Starts hostapd, dnsmasq on peer0 and the daemon with MD5 and the password.
  void bootWithPassword(const std::string& password) {
    hostapd_ = testbed::startHostapdPeer(*bed_, "kvd-client");
    ASSERT_GT(hostapd_.pid, 0) << readFile(hostapd_.log);
    startDnsmasq("peer0", "198.51.100.50,198.51.100.60");
    if (HasFatalFailure()) return;
    bed_->writeParams({{"ip_dhcp", "on"},
                      {"auth_typ", "MD5"},
                      {"auth_name", testbed::kMd5User},
                      {"auth_pwd", password}});
    startDaemon(false);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(daemon_->waitForError("Master running on eth0", 30000)) << daemon_->errorText();
  }

  testbed::HostapdPeer hostapd_;
};

TEST_F(Dot1xDaemonTest, Md5AuthorisesAndRestartsDhcp) {
  bootWithPassword(testbed::kMd5Password);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(testbed::eventually(
      [&] {
        const std::string status = supplicantStatus();
        return status.find("wpa_state=COMPLETED") != std::string::npos &&
               status.find("suppPortStatus=Authorized") != std::string::npos;
      },
      30000))
      << supplicantStatus() << readFile(bed_->path("/wpa.log")).substr(0, 4000);
  EXPECT_NE(testbed::hostapdStations(*bed_, hostapd_).find("[AUTHORIZED]"), std::string::npos)
      << testbed::hostapdStations(*bed_, hostapd_);
  EXPECT_TRUE(daemon_->waitForOutput("Connected to \n", 15000)) << daemon_->outputText();
  EXPECT_TRUE(testbed::eventually([&] { return count(dnsmasqLog(), "DHCPACK(peer0)") >= 2; },
                                  30000))
      << dnsmasqLog();
  // The daemon's stop ends the supplicant, which removes its control socket.
  daemon_->signal(SIGTERM);
  EXPECT_EQ(daemon_->waitExit(), 0) << daemon_->errorText();
  EXPECT_NE(access(bed_->path("/var/wifi/eth0").c_str(), F_OK), 0);
}

TEST_F(Dot1xDaemonTest, WrongPasswordIsNeverAuthorised) {
  bootWithPassword("not-the-password");
  if (HasFatalFailure()) return;
  EXPECT_TRUE(testbed::eventually(
      [&] {
        return readFile(bed_->path("/wpa.log")).find("CTRL-EVENT-EAP-FAILURE") !=
               std::string::npos;
      },
      30000))
      << readFile(bed_->path("/wpa.log")).substr(0, 4000);
  EXPECT_EQ(supplicantStatus().find("suppPortStatus=Authorized"), std::string::npos);
  EXPECT_EQ(testbed::hostapdStations(*bed_, hostapd_).find("[AUTHORIZED]"), std::string::npos);
  EXPECT_EQ(daemon_->outputText().find("Connected to"), std::string::npos);
}

}  // namespace
