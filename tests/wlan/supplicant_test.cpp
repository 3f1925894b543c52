// The supplicant task: its command line, the child it runs (scripts stand in for the program),
// the exit status, the end of the child when the task is told to quit, and the one start.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/param_testing.h"
#include "tests/support/task_helpers.h"
#include "wlan/supplicant.h"

namespace {

using kvdtest::readFile;
using kvdtest::TempRoot;
using kvdtest::writeFile;

class SupplicantTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(waitForNoTasks());
    // A WLAN model with wifi on: the task never touches eth0.
    kvdtest::buildForModel(paramTable(), root_, "dyr-6004w");
  }
  void TearDown() override {
    TaskMessage quit{0, kMsgQuit, 0, 0};
    broadcastMessage(quit);
    EXPECT_TRUE(waitForNoTasks(10000));
    setWpaSupplicantProgram(nullptr, nullptr);
  }

  // An executable shell script under the root; its path.
  std::string script(const std::string& name, const std::string& body) {
    const std::string path = root_("/" + name);
    writeFile(path, "#!/bin/sh\n" + body + "\n");
    chmod(path.c_str(), 0700);
    return path;
  }

  // The pid a script wrote into the file, once it is there.
  pid_t pidIn(const std::string& file) {
    std::string text;
    EXPECT_TRUE(eventually([&] { return !(text = readFile(file)).empty() && text.back() == '\n'; },
                           10000));
    return static_cast<pid_t>(atoi(text.c_str()));
  }

  // Whether the process is gone (reaped: no zombie left either).
  static bool gone(pid_t pid) { return pid > 0 && kill(pid, 0) != 0 && errno == ESRCH; }

  TempRoot root_;
};

TEST_F(SupplicantTest, CommandLine) {
  setWpaSupplicantProgram("/opt/wpa", "/tmp/debug.log");
  const std::string root = root_.path();
  EXPECT_EQ(wpaSupplicantCommand(true, "wlan0"),
            (std::vector<std::string>{"/opt/wpa", "-i", "wlan0", "-D", "wext", "-C",
                                      root + "/var/wifi", "-g", root + "/var/wpactrl", "-ddd",
                                      "-f", "/tmp/debug.log"}));
  setWpaSupplicantProgram(nullptr, nullptr);
  const std::vector<std::string> wired = wpaSupplicantCommand(false, std::string(40, 'e').c_str());
  ASSERT_EQ(wired.size(), 12u);
  EXPECT_EQ(wired[0], kWpaProgram);
  EXPECT_EQ(wired[2], std::string(31, 'e'));
  EXPECT_EQ(wired[4], "wired");
  EXPECT_EQ(wired[11], "/dev/null");
}

TEST_F(SupplicantTest, SocketPathsMustFit) {
  const std::string deep = root_("/" + std::string(100, 'd'));
  ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
  setenv("KVD_ROOT", deep.c_str(), 1);
  platform::reloadEnvironment();
  EXPECT_TRUE(wpaSupplicantCommand(true, "wlan0").empty());
  EXPECT_EQ(runWpaSupplicant(true, "wlan0"), -1);
  setenv("KVD_ROOT", root_.path().c_str(), 1);
  platform::reloadEnvironment();
}

TEST_F(SupplicantTest, ExitStatusAndArguments) {
  const std::string args = root_("/args");
  setWpaSupplicantProgram(script("wpa", "echo \"$@\" > " + args + "\nexit 3").c_str(),
                          root_("/debug").c_str());
  EXPECT_EQ(runWpaSupplicant(true, "wlan0"), 3);
  EXPECT_EQ(readFile(args), "-i wlan0 -D wext -C " + root_("/var/wifi") + " -g " +
                                root_("/var/wpactrl") + " -ddd -f " + root_("/debug") + "\n");
  setWpaSupplicantProgram(root_("/missing").c_str(), nullptr);
  EXPECT_EQ(runWpaSupplicant(true, "wlan0"), -1);
  setWpaSupplicantProgram(script("killed", "kill -KILL $$").c_str(), nullptr);
  EXPECT_EQ(runWpaSupplicant(false, "eth0"), 128 + SIGKILL);
}

// A quit ends the task inside its wait: the child gets SIGTERM and is reaped; one that ignores
// SIGTERM is killed after the bounded wait.
TEST_F(SupplicantTest, QuitEndsTheChild) {
  for (const char* trap : {"", "trap '' TERM\n"}) {
    const std::string pidFile = root_("/pid");
    unlink(pidFile.c_str());
    setWpaSupplicantProgram(script("wpa", std::string(trap) + "echo $$ > " + pidFile +
                                              "\nexec sleep 600")
                                .c_str(),
                            nullptr);
    (new WpaSupplicantThread(true, "wlan0"))->start();
    const pid_t child = pidIn(pidFile);
    ASSERT_GT(child, 0);
    EXPECT_FALSE(gone(child));
    TaskMessage quit{0, kMsgQuit, 0, 0};
    ASSERT_EQ(sendToTaskByName("WPA Supplicant", quit), 1);
    EXPECT_TRUE(waitForNoTasks(kWpaStopMillis + 5000)) << trap;
    EXPECT_TRUE(gone(child)) << trap;
  }
}

// On the WLAN path the program starts half a second after the task.
TEST_F(SupplicantTest, WlanPathWaitsHalfASecond) {
  const std::string started = root_("/started");
  setWpaSupplicantProgram(script("wpa", "date +%s%N > " + started).c_str(), nullptr);
  const auto begin = std::chrono::system_clock::now();
  (new WpaSupplicantThread(true, "wlan0"))->start();
  ASSERT_TRUE(eventually([&] { return readFile(started).size() > 1; }, 10000));
  const auto at = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(std::stoll(readFile(started)))));
  EXPECT_GE(at - begin, std::chrono::milliseconds(500));
  EXPECT_TRUE(waitForNoTasks());
}

TEST_F(SupplicantTest, OneSupplicantTaskAtMost) {
  const std::string runs = root_("/runs");
  setWpaSupplicantProgram(script("wpa", "echo run >> " + runs).c_str(), nullptr);
  EXPECT_EQ(startWpaSupplicant(true, "wlan0"), 1);
  EXPECT_EQ(startWpaSupplicant(true, "wlan0"), 0);
  EXPECT_TRUE(eventually([&] { return readFile(runs) == "run\n"; }, 10000));
  EXPECT_TRUE(waitForNoTasks());
  EXPECT_EQ(startWpaSupplicant(false, "eth0"), 0);  // never restarted
  EXPECT_EQ(countTasks(), 0);
}

}  // namespace
