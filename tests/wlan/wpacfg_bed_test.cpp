// WpaCfg against Debian's wpa_supplicant in the device namespace of a test bed: with "-D wext" on
// a veth named wlan0 every field of the WLAN parameter sets is taken, values the supplicant
// cannot use leave the network disabled; with "-D wired" on eth0 and hostapd as the
// authenticator on peer0, MD5, PEAP, TTLS and TLS authorise the port and a wrong password never
// does.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "tests/e2e/hostapd_peer.h"
#include "testbed.h"
#include "tests/wlan/wpacfg_cases.h"
#include "wlan/wpacfg.h"

namespace {

using testbed::eventually;
using testbed::Testbed;

// wpa_supplicant for one interface of the device namespace, its control sockets under the root
// (/var/wifi) and its log beside them.
class Supplicant {
 public:
  Supplicant(Testbed& bed, const kvdtest::TempRoot& root, const char* driver, const char* ifname)
      : bed_(bed), ifname_(ifname), ctrlDir_(root("/var/wifi")) {
    std::filesystem::create_directories(ctrlDir_);
    const std::string socket = ctrlDir_ + "/" + ifname;
    std::filesystem::remove(socket);
    pid_ = bed.spawn("dut",
                     std::string("exec wpa_supplicant -d -D ") + driver + " -i " + ifname +
                         " -C " + ctrlDir_ + " -g " + root("/var/wpactrl"),
                     root("/wpa_supplicant.log"));
    ready_ = pid_ > 0 && eventually([&] { return std::filesystem::exists(socket); }, 10000);
  }
  ~Supplicant() {
    if (pid_ > 0) bed_.stop(pid_);
  }

  bool ready() const { return ready_; }
  // What wpa_cli says to the command.
  std::string cli(const std::string& command) {
    std::string out;
    bed_.run("dut", "wpa_cli -p " + ctrlDir_ + " -i " + ifname_ + " " + command, &out);
    return out;
  }

 private:
  Testbed& bed_;
  std::string ifname_, ctrlDir_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

class WpaCfgBed : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testbed::available()) GTEST_SKIP() << "needs root and network namespaces";
    ASSERT_TRUE(bed_.ok());
  }

  Testbed bed_;
};

// The line of LIST_NETWORKS for the network id ("" when there is none).
std::string networkLine(const std::string& list, const std::string& id) {
  size_t at = 0;
  for (size_t end; (end = list.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string line = list.substr(at, end - at);
    if (line.rfind(id + "\t", 0) == 0) return line;
  }
  return "";
}

TEST_F(WpaCfgBed, WextOnAVethTakesEveryFieldAndRefusesWhatItCannotUse) {
  ASSERT_EQ(bed_.run("dut", "ip link add wlan0 type veth peer name wlan0p && "
                            "ip link set wlan0 up"),
            0);
  kvdtest::TempRoot root;
  Supplicant supplicant(bed_, root, "wext", "wlan0");
  ASSERT_TRUE(supplicant.ready());

  int id = 0;
  for (const wpacfgtest::NetworkCase& c : wpacfgtest::networkCases()) {
    if (!c.wireless) continue;
    SCOPED_TRACE(c.name);
    wpacfgtest::applyCase(root, c);
    WpaCfg task(true, true);
    EXPECT_EQ(task.configure(), 1) << "every SET_NETWORK answered OK";
    const std::string line = networkLine(supplicant.cli("list_networks"), std::to_string(id++));
    EXPECT_NE(line.find("\tlab\t"), std::string::npos) << line;
    EXPECT_EQ(line.find("[DISABLED]"), std::string::npos) << line;
  }

  struct Refused {
    const char* name;
    const char* value;
  } refused[] = {{"wifi_psk", "seven77"}, {"wifi_name", "abcdefghijklmnopqrstuvwxyz0123456"}};
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.name);
    wpacfgtest::applyCase(root, wpacfgtest::networkCases()[0]);
    kvdtest::setParam(r.name, r.value);
    WpaCfg task(true, true);
    EXPECT_EQ(task.configure(), 0);
    const std::string line = networkLine(supplicant.cli("list_networks"), std::to_string(id++));
    EXPECT_NE(line.find("[DISABLED]"), std::string::npos) << "never enabled: " << line;
  }
}

// The wired cases by name.
const wpacfgtest::NetworkCase& wiredCase(const char* name) {
  for (const wpacfgtest::NetworkCase& c : wpacfgtest::networkCases())
    if (std::string(c.name) == name) return c;
  ADD_FAILURE() << name;
  return wpacfgtest::networkCases().front();
}

TEST_F(WpaCfgBed, WiredEapMethodsAuthoriseThePortAndAWrongPasswordNever) {
  ASSERT_EQ(bed_.run("dut", "ip link set eth0 up"), 0);
  const testbed::HostapdPeer peer = testbed::startHostapdPeer(bed_, wpacfgtest::kClientName);
  ASSERT_GT(peer.pid, 0) << testbed::readFile(peer.log);
  kvdtest::TempRoot root;

  // Sets up the case (the hostapd CA and the client certificate it issued as the device's
  // files), starts a fresh supplicant and configures its network.
  const auto configured = [&](const char* name, const char* password) {
    const wpacfgtest::NetworkCase& c = wiredCase(name);
    wpacfgtest::applyCase(root, c);
    testbed::installEapClientFiles(peer, root.path());
    if (password) kvdtest::setParam("auth_pwd", password);
    auto supplicant = std::make_unique<Supplicant>(bed_, root, "wired", "eth0");
    EXPECT_TRUE(supplicant->ready());
    WpaCfg task(false, true);
    EXPECT_EQ(task.configure(), 1);
    return supplicant;
  };

  struct Method {
    const char* caseName;
    const char* identity;
    const char* eapType;  // as hostapd names the method the station used
  } methods[] = {{"WiredMd5", testbed::kMd5User, "4 (MD5)"},
                 {"WiredPeapMschap2Pver0", testbed::kPeapUser, "25 (PEAP)"},
                 {"WiredTtlsPap", testbed::kTtlsUser, "21 (TTLS)"},
                 {"WiredTlsIdentityFromCertificate", wpacfgtest::kClientName, "13 (TLS)"}};
  for (const Method& m : methods) {
    SCOPED_TRACE(m.caseName);
    auto supplicant = configured(m.caseName, nullptr);
    EXPECT_TRUE(eventually(
        [&] {
          const std::string status = supplicant->cli("status");
          return status.find("wpa_state=COMPLETED") != std::string::npos &&
                 status.find("suppPortStatus=Authorized") != std::string::npos;
        },
        15000))
        << supplicant->cli("status");
    std::string stations;
    EXPECT_TRUE(eventually(
        [&] {
          stations = testbed::hostapdStations(bed_, peer);
          return stations.find("[AUTHORIZED]") != std::string::npos &&
                 stations.find(std::string("dot1xAuthSessionUserName=") + m.identity + "\n") !=
                     std::string::npos &&
                 stations.find(std::string("last_eap_type_sta=") + m.eapType) !=
                     std::string::npos;
        },
        5000))
        << stations;
  }

  // Last: after a failure the authenticator ignores the station for its quiet period (60 s).
  {
    SCOPED_TRACE("wrong password");
    auto supplicant = configured("WiredMd5", "not-the-password");
    bool authorised = false;
    EXPECT_TRUE(eventually(
        [&] {
          const std::string status = supplicant->cli("status");
          authorised = authorised || status.find("suppPortStatus=Authorized") != std::string::npos;
          return status.find("EAP state=FAILURE") != std::string::npos;
        },
        15000))
        << supplicant->cli("status");
    EXPECT_FALSE(authorised);
    // The authenticator had authorised the station's last session; the failure ends that.
    EXPECT_TRUE(eventually(
        [&] {
          return testbed::hostapdStations(bed_, peer).find("[AUTHORIZED]") == std::string::npos;
        },
        5000));
  }
}

}  // namespace
