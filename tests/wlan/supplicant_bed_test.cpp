// The supplicant task in the network test bed: the wired path restarts eth0 before the program
// runs, Debian's wpa_supplicant runs with the task's command line on a veth named wlan0 and ends
// with the task, and the driver name "ralink" is refused by it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <string>

#include "netbed.h"
#include "tests/support/param_testing.h"
#include "tests/support/task_helpers.h"
#include "wlan/supplicant.h"
#include "wlan/wpactrl.h"

namespace {

using kvdtest::readFile;
using kvdtest::setParam;
using kvdtest::TempRoot;
using kvdtest::writeFile;

bool bedAvailable() {
  return geteuid() == 0 && NetBed::shell("ip netns list >/dev/null 2>&1") == 0;
}

TEST(SupplicantBed, WiredPathRestartsEth0First) {
  if (!bedAvailable()) GTEST_SKIP() << "needs root and network namespaces";
  NetBed bed;
  ASSERT_TRUE(bed.ready());
  EXPECT_TRUE(bed.inDut([] {
    TempRoot root;
    kvdtest::buildForModel(paramTable(), root, "dyr-6004");
    setParam("ip_addr", NetBed::kDutIp);
    setParam("ip_gate", NetBed::kPeerIp);
    ASSERT_EQ(eth0Interface().openSocket(), 1);
    NetBed::shell("ip route del default 2>/dev/null");
    const std::string routes = root("/routes");
    const std::string script = root("/wpa");
    writeFile(script, "#!/bin/sh\nip route show default > " + routes + "\n");
    chmod(script.c_str(), 0700);
    setWpaSupplicantProgram(script.c_str(), nullptr);
    (new WpaSupplicantThread(false, "eth0"))->start();
    ASSERT_TRUE(eventually([&] { return !readFile(routes).empty(); }, 20000));
    EXPECT_NE(readFile(routes).find("default via 198.51.100.2 dev eth0"), std::string::npos)
        << readFile(routes);
    EXPECT_TRUE(waitForNoTasks(10000));
  }));
}

// Debian's supplicant with the task's command line keeps running on a veth named wlan0 ("-D
// wext") and answers on the control socket where the WLAN tasks look for it; the task's quit
// ends it (it removes its control socket on SIGTERM).
TEST(SupplicantBed, RealSupplicantRunsUntilTheQuit) {
  if (!bedAvailable()) GTEST_SKIP() << "needs root and network namespaces";
  if (access(kWpaProgram, X_OK) != 0) GTEST_SKIP() << "no " << kWpaProgram;
  NetBed bed;
  ASSERT_TRUE(bed.ready());
  EXPECT_TRUE(bed.inDut([] {
    TempRoot root;
    kvdtest::buildForModel(paramTable(), root, "dyr-6004w");
    mkdir(root("/var").c_str(), 0700);
    ASSERT_EQ(NetBed::shell("ip link add wlan0 type veth peer name wlan0peer && "
                            "ip link set wlan0peer up && ip link set wlan0 up"),
              0);
    setWpaSupplicantProgram(kWpaProgram, root("/wpa.log").c_str());
    (new WpaSupplicantThread(true, "wlan0"))->start();
    runInTask([](FunctionTask& self) {
      Connection connection(&self, nullptr, -1);
      ASSERT_EQ(openWpaControl(connection, true, 10), 0);
      char reply[16];
      const int got = wpaCtrlRequest(connection, "PING", 4, reply, sizeof reply);
      EXPECT_EQ(std::string(reply, got > 0 ? static_cast<size_t>(got) : 0), "PONG\n");
      EXPECT_EQ(expectOk(connection, "SET wps_cred_processing 2", 25), 0);
    });
    EXPECT_NE(readFile(root("/wpa.log")).find("wlan0"), std::string::npos);
    TaskMessage quit{0, kMsgQuit, 0, 0};
    ASSERT_EQ(sendToTaskByName("WPA Supplicant", quit), 1);
    EXPECT_TRUE(waitForNoTasks(kWpaStopMillis + 5000));
    struct stat st;
    EXPECT_NE(stat(wpaControlPath(true).c_str(), &st), 0) << "the supplicant did not clean up";
  }));
}

// Why the WLAN driver is "wext": the driver name of the original build does not exist here.
TEST(SupplicantBed, RalinkIsNoDriverOfDebiansSupplicant) {
  if (!bedAvailable()) GTEST_SKIP() << "needs root and network namespaces";
  if (access(kWpaProgram, X_OK) != 0) GTEST_SKIP() << "no " << kWpaProgram;
  NetBed bed;
  ASSERT_TRUE(bed.ready());
  EXPECT_TRUE(bed.inDut([] {
    ASSERT_EQ(NetBed::shell("ip link add wlan0 type veth peer name wlan0peer"), 0);
    const std::string out = NetBed::capture(std::string(kWpaProgram) +
                                            " -i wlan0 -D ralink -C /nonexistent-ctrl 2>&1; "
                                            "echo status=$?");
    EXPECT_NE(out.find("Unsupported driver 'ralink'"), std::string::npos) << out;
    EXPECT_NE(out.find("status=255"), std::string::npos) << out;
  }));
}

}  // namespace
