// Test helpers of the parameter store: a private path root per test, the model fixtures, and the
// demo model's store as the socket layer reads it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "net/ipsetup.h"
#include "params/product.h"
#include "params/table.h"
#include "platform/paths.h"
#include "runtime/netsettings.h"

namespace kvdtest {

// A temporary directory that KVD_ROOT points at while the object lives, with etc/, var/slot1/
// and flash/ laid out.
class TempRoot {
 public:
  TempRoot() {
    std::string pattern = testing::TempDir() + "kvd-params-XXXXXX";
    path_ = mkdtemp(pattern.data());
    setenv("KVD_ROOT", path_.c_str(), 1);
    platform::reloadEnvironment();
    for (const char* dir : {"/etc", "/var/slot1", "/flash", "/conf.d"})
      std::filesystem::create_directories(path_ + dir);
  }
  ~TempRoot() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
    unsetenv("KVD_ROOT");
    platform::reloadEnvironment();
  }
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  // The host path of a daemon path under this root.
  std::string operator()(const std::string& path) const { return path_ + path; }
  const std::string& path() const { return path_; }

  // Copies the identity files of a model fixture (tests/fixtures/models/<model>) into the root
  // and loads them as the device identity.
  void useModel(const std::string& model) const {
    const std::string from = std::string(KVD_SOURCE_DIR) + "/tests/fixtures/models/" + model;
    std::filesystem::copy(from, path_,
                          std::filesystem::copy_options::recursive |
                              std::filesystem::copy_options::overwrite_existing);
    loadProductIdentity();
  }

 private:
  std::string path_;
};

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// Sets a parameter of the process's table from text; fails the test when it is missing or the
// value is refused.
inline void setParam(const char* name, const char* value) {
  Param* param = paramTable().findAny(name);
  ASSERT_NE(param, nullptr) << name;
  ASSERT_NE(param->setFromString(value, -1), 0) << name << " = " << value;
}

// A table built and adapted for the model of a fixture, as start-up does it (without a file).
inline void buildForModel(ParamTable& table, const TempRoot& root, const std::string& model) {
  root.useModel(model);
  table.build();
  setRuntimeEnv(table);
  table.resetModified();
}

// The parameter store of the demo model in the calling process, under a root of its own, with the
// socket layer's settings read from it as in the daemon.
class NetParamStore {
 public:
  NetParamStore() {
    buildForModel(paramTable(), root_, "dyr-6004");
    setNetSettingsSource(netSettingsFromParams);
  }
  ~NetParamStore() { setNetSettingsSource(nullptr); }
  NetParamStore(const NetParamStore&) = delete;
  NetParamStore& operator=(const NetParamStore&) = delete;

  // Sets a parameter, which must exist and take the value as it is.
  static void set(const char* name, const char* value) {
    Param* param = paramTable().find(name);
    ASSERT_NE(param, nullptr) << name;
    param->set(value, -1);
    ASSERT_EQ(param->text(), value) << name;
  }
  static std::string text(const char* name) { return paramTable().textOf(name); }

 private:
  TempRoot root_;
};

}  // namespace kvdtest
