// Fixture of the browser tests: Debian's Chromium, driven by the scenario scripts of
// tests/browser through playwright-core, runs in the peer namespace of the test bed against the
// daemon at its bed address. A scenario's exit status says whether it saw dialogs, page errors or
// console errors; its "fact" lines say what it saw. Screenshots go to $KVD_SCREENSHOT_DIR, else
// to browser-screenshots/ in the test's working directory.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "usbdaemon_fixture.h"

namespace browsere2e {

using usbe2e::kDut;

inline const std::string kScripts = std::string(KVD_SOURCE_DIR) + "/tests/browser";

// A JSON string literal of the text.
inline std::string jsonString(const std::string& text) {
  std::string out = "\"";
  for (const unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escaped[8];
      snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// A JSON array of strings.
inline std::string jsonList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (const std::string& item : items) out += (out.size() > 1 ? "," : "") + jsonString(item);
  return out + "]";
}

// What a scenario run gave: its exit status and its report lines.
struct ScenarioRun {
  int status = -1;
  std::string output;

  // The values of the "fact NAME VALUE" lines with this name, in order.
  std::vector<std::string> facts(const std::string& name) const {
    std::vector<std::string> values;
    std::istringstream lines(output);
    const std::string prefix = "fact " + name + " ";
    for (std::string line; std::getline(lines, line);)
      if (line.rfind(prefix, 0) == 0) values.push_back(line.substr(prefix.size()));
    return values;
  }
  // The first such value, "" when there is none.
  std::string fact(const std::string& name) const {
    const auto values = facts(name);
    return values.empty() ? "" : values.front();
  }
};

// The page rows of the URL table as its source lists them: {path, mode}.
inline std::vector<std::pair<std::string, std::string>> urlTableRows() {
  std::ifstream source(std::string(KVD_SOURCE_DIR) + "/web/pagetable.cpp");
  const std::regex row(R"re(\{"(/[^"]*)",\s*kPage\w+,\s*kPage(\w+),)re");
  std::vector<std::pair<std::string, std::string>> rows;
  for (std::string line; std::getline(source, line);) {
    std::smatch match;
    if (std::regex_search(line, match, row)) rows.emplace_back(match[1], match[2]);
  }
  return rows;
}

// The paths of the URL table's pages (template rows and the /info rows) but the certificate
// actions (/security/cert*.cgi) and the skipped paths.
inline std::vector<std::string> pagePaths(const std::vector<std::string>& skipped) {
  std::vector<std::string> paths;
  for (const auto& [path, mode] : urlTableRows()) {
    const bool page = mode == "Template" || path.rfind("/info/", 0) == 0;
    const bool certificateAction = path.rfind("/security/cert", 0) == 0 && path.size() > 4 &&
                                   path.substr(path.size() - 4) == ".cgi";
    if (page && !certificateAction &&
        std::find(skipped.begin(), skipped.end(), path) == skipped.end())
      paths.push_back(path);
  }
  return paths;
}

// A session key as the login gives it.
inline const std::regex kSessionKey("[0-9A-Za-z]{16}");

// The administrator account of the login tests.
inline const std::map<std::string, std::string> kLoginParams = {
    {"sessKeys", "on"}, {"admin_name", "admin"}, {"admin_pwd", "Kvd-test-8"}};

class BrowserFixture : public usbe2e::UsbDaemonTest {
 protected:
  void SetUp() override {
    if (access("/usr/bin/chromium", X_OK) != 0 ||
        !std::filesystem::exists(kScripts + "/node_modules/playwright-core"))
      GTEST_SKIP() << "needs /usr/bin/chromium and tests/browser/node_modules "
                      "(tools/install-deps.sh)";
    UsbDaemonTest::SetUp();
  }

  // Writes the daemon's parameters (the bed's defaults and these) and boots it.
  void bootWith(const std::map<std::string, std::string>& params) {
    bed_->writeParams(params);
    bootDaemon();
  }

  // Runs a scenario script in the peer namespace with its arguments (a JSON
  // object's members, without braces); the screenshot directory is added.
  ScenarioRun scenario(const std::string& script, const std::string& members) {
    const std::string argsFile = bed_->path("/tmp/" + script + ".json");
    std::ofstream(argsFile) << "{\"screenshotDir\":" << jsonString(screenshotDir()) << ","
                            << members << "}\n";
    ScenarioRun run;
    run.status = bed_->run("peer", "node " + kScripts + "/" + script + " " + argsFile + " 2>&1",
                           &run.output);
    return run;
  }

  std::string screenshotDir() const {
    if (const char* dir = getenv("KVD_SCREENSHOT_DIR"); dir && *dir) return dir;
    return (std::filesystem::current_path() / "browser-screenshots").string();
  }

  static std::string base(const char* scheme = "http") {
    return std::string(scheme) + "://" + kDut;
  }
};

}  // namespace browsere2e
