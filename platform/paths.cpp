/*
 * Reads KVD_ROOT and KVD_SIM into one record, created on first use under a mutex; root, kvdPath
 * and simulated all read it, and reloadEnvironment swaps in a fresh record while keeping the old
 * one alive.
 */
#include "platform/paths.h"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

namespace platform {
namespace {

struct Environment {
  std::string root;
  bool simulated = false;
};

std::mutex envLock;
Environment* current = nullptr;
// Records replaced by reloadEnvironment stay alive: references handed out by root() may still be
// in use.
std::vector<std::unique_ptr<Environment>> retired;

Environment readEnvironment() {
  Environment env;
  if (const char* r = std::getenv("KVD_ROOT"); r && *r) {
    env.root = r;
    while (!env.root.empty() && env.root.back() == '/') env.root.pop_back();
  }
  const char* sim = std::getenv("KVD_SIM");
  env.simulated = sim && *sim && std::string_view(sim) != "0";
  return env;
}

const Environment& environment() {
  std::lock_guard lock(envLock);
  if (!current) current = new Environment(readEnvironment());
  return *current;
}

}  // namespace

const std::string& root() { return environment().root; }

std::string kvdPath(std::string_view absolute) {
  if (absolute.empty() || absolute.front() != '/') return std::string(absolute);
  std::string mapped = root();
  mapped.append(absolute);
  return mapped;
}

bool simulated() { return environment().simulated; }

void reloadEnvironment() {
  std::lock_guard lock(envLock);
  if (current) retired.emplace_back(current);
  current = new Environment(readEnvironment());
}

}  // namespace platform
