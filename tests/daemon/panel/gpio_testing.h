// Test helpers of the front panel: a private root with the simulated hardware switched on, the
// identity of a model fixture (optionally with changed values), the parameter table built for it,
// and small waits.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon/panel/gpio.h"
#include "params/product.h"
#include "params/table.h"
#include "platform/sim/buttons.h"
#include "platform/sim/gpio.h"
#include "platform/failpoint.h"
#include "platform/paths.h"
#include "runtime/task.h"
#include "tests/support/param_testing.h"

namespace gpiotest {

// Polls a condition for at most the given time.
template <typename F>
bool eventually(F&& condition, int milliseconds = 5000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return condition();
}

// A temporary KVD_ROOT with KVD_SIM=1 while the object lives; the simulated GPIO device and
// buttons start afresh.
class SimRoot {
 public:
  SimRoot() {
    std::string pattern = testing::TempDir() + "kvd-gpio-XXXXXX";
    path_ = mkdtemp(pattern.data());
    setenv("KVD_ROOT", path_.c_str(), 1);
    setenv("KVD_SIM", "1", 1);
    platform::reloadEnvironment();
    for (const char* dir : {"/etc", "/var", "/flash", "/conf.d", "/sim", "/dev"})
      std::filesystem::create_directories(path_ + dir);
    platform::simGpio().reset();
    platform::simButtons().reset();
    platform::disarmFailPoints();
  }
  ~SimRoot() {
    platform::simButtons().reset();
    platform::disarmFailPoints();
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
    unsetenv("KVD_ROOT");
    unsetenv("KVD_SIM");
    platform::reloadEnvironment();
  }
  SimRoot(const SimRoot&) = delete;
  SimRoot& operator=(const SimRoot&) = delete;

  // The host path of a daemon path under this root.
  std::string operator()(const std::string& path) const { return path_ + path; }

  // Copies the identity of a model fixture into the root, with the given product_params values
  // replaced, loads it and builds the process-wide parameter table for it as start-up does.
  void useModel(const std::string& model, const std::map<std::string, std::string>& changes = {}) {
    const std::string from = std::string(KVD_SOURCE_DIR) + "/tests/fixtures/models/" + model;
    std::filesystem::copy(from, path_,
                          std::filesystem::copy_options::recursive |
                              std::filesystem::copy_options::overwrite_existing);
    const std::string product = path_ + "/conf.d/product_params";
    std::ifstream in(product);
    std::ostringstream out;
    std::string line;
    while (std::getline(in, line)) {
      const std::string key = line.substr(0, line.find('='));
      auto it = changes.find(key);
      out << (it == changes.end() ? line : key + "=" + it->second) << "\n";
    }
    in.close();
    std::ofstream(product, std::ios::trunc) << out.str();
    loadProductIdentity();
    paramTable().build();
    setRuntimeEnv(paramTable());
    paramTable().resetModified();
  }

 private:
  std::string path_;
};

// Makes the simulated GPIO device stand for the model's hardware, as the simulated appliance's
// start does: its driver generation and its indicator lines.
inline void simulatePanel(const FrontPanelModel& model) {
  platform::simGpio().setLegacy(hasLegacyDriver(model));
  platform::simGpio().setLineMask(hardwareLineMask(model));
}

using kvdtest::setParam;

// The lines of the simulated GPIO device's log that begin with prefix.
inline std::vector<std::string> gpioLines(const std::string& prefix = "") {
  std::vector<std::string> out;
  for (const std::string& line : platform::simGpio().logLines())
    if (line.rfind(prefix, 0) == 0) out.push_back(line);
  return out;
}

// Whether a task with the id is in the table.
inline bool taskAlive(int id) {
  bool found = false;
  forEachTask([&](Task& task) { found = found || task.id() == id; });
  return found;
}

// Tells the task to quit and waits until it has left the table.
inline bool stopTask(int id) {
  TaskMessage quit{0, kMsgQuit, 0, 0};
  sendToTaskById(id, quit);
  return eventually([&] { return !taskAlive(id); });
}

}  // namespace gpiotest
