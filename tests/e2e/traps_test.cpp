// The daemon's SNMP traps as snmptrapd in the peer namespace logs them: the start trap (cold
// without a KickOff count, warm with one, the start counter life as its specific number), the
// trap of a plugged-in device with the agent's uptime, and on a model with the link switch the
// trap of the link coming back, half a second after the link event.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testbed.h"
#include "trap_receiver.h"
#include "usbdaemon_fixture.h"

namespace {

using testbed::Daemon;

constexpr const char* kPeerIp = "198.51.100.2";
constexpr const char* kBranch = ".1.3.6.1.4.1.32473.2.51.";

// One trap of snmptrapd's log (-On -Ot):
//   <date> <time> <agent> ... TRAP, SNMP v1, community <community>
//   \t<enterprise> <kind> Trap (<specific>) Uptime: <ticks>
//   \t<oid> = <TYPE>: <value>\t<oid> = ...
struct LoggedTrap {
  std::string community;
  std::string enterprise;
  std::string kind;  // "Cold Start", "Warm Start", "Enterprise Specific"
  long specific = -1;
  long uptime = -1;
  std::map<std::string, std::string> varbinds;  // value as logged ("INTEGER: 3", "STRING: ...")
};

std::vector<LoggedTrap> parseTrapLog(const std::string& text) {
  std::vector<LoggedTrap> traps;
  std::istringstream lines(text);
  int line = 0;
  for (std::string row; std::getline(lines, row);) {
    if (row.find("TRAP, SNMP v1, community ") != std::string::npos) {
      traps.emplace_back();
      traps.back().community = row.substr(row.rfind(' ') + 1);
      line = 1;
      continue;
    }
    if (traps.empty() || row.empty() || row[0] != '\t') continue;
    LoggedTrap& trap = traps.back();
    if (line == 1) {
      const size_t space = row.find(' ', 1);
      const size_t open = row.find(" Trap (");
      const size_t up = row.find("Uptime: ");
      if (space == std::string::npos || open == std::string::npos || up == std::string::npos)
        continue;
      trap.enterprise = row.substr(1, space - 1);
      trap.kind = row.substr(space + 1, open - space - 1);
      trap.specific = std::stol(row.substr(open + 7));
      trap.uptime = std::stol(row.substr(up + 8));
      line = 2;
      continue;
    }
    std::istringstream fields(row.substr(1));
    for (std::string field; std::getline(fields, field, '\t');) {
      const size_t equals = field.find(" = ");
      if (equals != std::string::npos)
        trap.varbinds[field.substr(0, equals)] = field.substr(equals + 3);
    }
  }
  return traps;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The bed of the model (the demo model unless a derived fixture chooses another) with snmptrapd
// in the peer namespace, its files in the test's directory.
class TrapsDaemon : public usbe2e::UsbDaemonTest {
 protected:
  void SetUp() override {
    UsbDaemonTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    startTrapReceiver();
  }

  // Starts snmptrapd and waits until it listens.
  void startTrapReceiver() {
    dir_ = bed_->path("/snmptrapd");
    ASSERT_TRUE(traprx::start(*bed_, dir_, kPeerIp));
  }

  // Starts the daemon with the trap destination, the start and device traps on and the extra
  // parameters.
  void boot(std::map<std::string, std::string> params,
            const std::map<std::string, std::string>& environment = {}) {
    params.try_emplace("trapto_1", kPeerIp);
    params.try_emplace("trapcommu_1", "kvd-traps");
    params.try_emplace("trappup", "on");
    params.try_emplace("trapdev", "on");
    params.try_emplace("life", "41");
    bed_->writeParams(params);
    daemon_ = std::make_unique<Daemon>(*bed_);
    started_ = std::chrono::steady_clock::now();
    ASSERT_GT(daemon_->start(environment), 0);
  }

  std::vector<LoggedTrap> traps() const {
    return parseTrapLog(testbed::readFile(dir_ + "/traps.log"));
  }
  // Waits (at most the time) until the log holds more than `count` traps; the traps.
  std::vector<LoggedTrap> waitForTraps(size_t count, int milliseconds) const {
    std::vector<LoggedTrap> logged;
    testbed::eventually([&] { return (logged = traps()).size() > count; }, milliseconds);
    return logged;
  }

  // The start trap: the Notify task sends it once its 15 s start wait has passed.
  void expectStartTrap(const char* kind) {
    const std::vector<LoggedTrap> logged = waitForTraps(0, 30000);
    ASSERT_EQ(logged.size(), 1u) << testbed::readFile(dir_ + "/traps.log")
                                 << daemon_->errorText();
    EXPECT_EQ(logged[0].kind, kind);
    EXPECT_EQ(logged[0].community, "kvd-traps");
    EXPECT_EQ(logged[0].specific, 42) << "life, counted up by the start";
    EXPECT_TRUE(logged[0].varbinds.empty());
  }

  std::string dir_;
  std::chrono::steady_clock::time_point started_;
};

// The demo model: a cold start; a plugged-in device gives one v1 trap with the library's
// enterprise, specific 51, six varbinds and the daemon's uptime in ticks.
TEST_F(TrapsDaemon, ColdStartAndThePlugInOfADevice) {
  bed_->addUsbFixtures({"loopback.dev"});
  boot({});
  expectStartTrap("Cold Start");

  ASSERT_TRUE(plug("loopback.dev"));
  const std::vector<LoggedTrap> logged = waitForTraps(1, 20000);
  const double after = secondsSince(started_);
  ASSERT_EQ(logged.size(), 2u) << daemon_->errorText();
  const LoggedTrap& trap = logged[1];
  EXPECT_EQ(trap.enterprise, ".1.3.6.1.4.1.8072.4");
  EXPECT_EQ(trap.kind, "Enterprise Specific");
  EXPECT_EQ(trap.specific, 51);
  const std::string b = kBranch;
  const std::map<std::string, std::string> expected{
      {b + "1", "INTEGER: 3"},          {b + "2", "INTEGER: 2"},
      {b + "3", "STRING: \"device attached\""}, {b + "4", "STRING: \"Kvd Test\""},
      {b + "6", "STRING: \"Loopback\""}, {b + "8", "STRING: \"LB0001\""},
  };
  EXPECT_EQ(trap.varbinds, expected);
  // The daemon's uptime: the start trap went out after the 15 s start wait, this one later, and
  // neither counts more than the time since the daemon was started. (The daemon's clock starts
  // some time after the test's, as long as the process takes to come up.)
  EXPECT_GE(logged[0].uptime, 1500);
  EXPECT_GE(trap.uptime, logged[0].uptime);
  EXPECT_LE(trap.uptime, static_cast<long>(after * 100 + 1));
}

// A model with the link switch, started as the third start (KickOff 3): a warm start; the link
// coming back gives a trap with three varbinds, sent half a second after the link event.
class TrapsDaemonWithLinkSwitch : public TrapsDaemon {
 protected:
  TrapsDaemonWithLinkSwitch() { model_ = "dyr-d4"; }
};

TEST_F(TrapsDaemonWithLinkSwitch, WarmStartAndTheLinkComingBack) {
  boot({{"trap_lnk", "on"}}, {{"KickOff", "3"}});
  expectStartTrap("Warm Start");

  ASSERT_EQ(bed_->run("peer", "ip link set peer0 down"), 0);
  // The daemon has seen the cable go when its display shows the link code.
  ASSERT_TRUE(testbed::eventually(
      [&] {
        return testbed::readFile(bed_->path("/sim/gpio.log")).find("display \"E5\"") !=
               std::string::npos;
      },
      10000));
  // The trap of the link going (lost on the dead link) leaves after its own settle wait; the
  // link comes back only after that pass, which shows nothing outside the daemon.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const size_t before = traps().size();
  const auto up = std::chrono::steady_clock::now();
  ASSERT_EQ(bed_->run("peer", "ip link set peer0 up"), 0);
  // The trap of the link going may still arrive now (the frame waited for the neighbour); the
  // one of the link coming back carries the mask of the linked connector.
  const std::string b = kBranch;
  auto linkUp = [&](const LoggedTrap& trap) {
    const auto mask = trap.varbinds.find(b + "2");
    return trap.specific == 51 && mask != trap.varbinds.end() && mask->second != "INTEGER: 0";
  };
  LoggedTrap trap;
  ASSERT_TRUE(testbed::eventually(
      [&] {
        const std::vector<LoggedTrap> logged = traps();
        for (size_t i = before; i < logged.size(); ++i)
          if (linkUp(logged[i])) trap = logged[i];
        return trap.specific == 51;
      },
      20000))
      << testbed::readFile(dir_ + "/traps.log") << daemon_->errorText();
  const double delay = secondsSince(up);
  const std::map<std::string, std::string> expected{
      {b + "1", "INTEGER: 17"},
      {b + "2", trap.varbinds[b + "2"]},
      {b + "3", "STRING: \"network link event\""},
  };
  EXPECT_EQ(trap.varbinds, expected);
  EXPECT_GE(delay, 0.5) << "the pass waits for the link to settle";
}

}  // namespace
