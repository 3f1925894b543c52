// SNMP managers and a reference agent in the network test bed: the net-snmp command-line tools
// (snmpget, snmpset, snmpwalk, snmpbulkwalk, snmptranslate) run in the peer namespace against
// the device's address, with their own persistent and configuration directory and no MIB modules
// loaded unless a test names them, and their output read back into records. Debian's snmpd can
// be run in the device namespace as the reference agent (the benchmark's baseline). Free of
// GoogleTest, so that the benchmark shares it.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testbed.h"

namespace snmpe2e {

// The device's address on eth0 in the test bed.
inline constexpr const char* kDevice = "198.51.100.1";
// The enterprise subtree of the daemon's MIBs, and the parameter MIB below it.
inline constexpr const char* kEnterprise = ".1.3.6.1.4.1.32473";
inline constexpr const char* kParamMib = ".1.3.6.1.4.1.32473.2";

// One variable of a tool's answer: numeric OID, type as the tool prints it ("INTEGER",
// "STRING", "Hex-STRING", "IpAddress"...; "" for an exception such as noSuchInstance) and the
// value text (a STRING without its quotes; an exception's whole text).
struct Varbind {
  std::string oid;
  std::string type;
  std::string value;
};

// What a tool run gave: its exit status, the variables it printed, the error-status name of a
// refused request ("wrongValue", "notWritable", "noSuchName"...; "" when none) and the whole
// output (standard output and error) for messages.
struct Reply {
  int status = -1;
  std::vector<Varbind> varbinds;
  std::string error;
  std::string text;

  // The value text of the variable with this OID ("" when absent).
  std::string value(const std::string& oid) const {
    for (const auto& varbind : varbinds)
      if (varbind.oid == oid) return varbind.value;
    return "";
  }
};

// Quotes a text for sh.
inline std::string shellQuote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Reads a tool's output printed with -On: "OID = TYPE: value" or "OID = exception text" per
// variable (a value that runs over several lines continues on the following ones), and on a
// refusal "Reason: name (explanation)" (SNMPv1: "Reason: (name) explanation").
inline Reply parseReply(int status, const std::string& text) {
  Reply reply;
  reply.status = status;
  reply.text = text;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("Reason: ", 0) == 0) {
      std::string reason = line.substr(8);
      if (!reason.empty() && reason[0] == '(') reason = reason.substr(1, reason.find(')') - 1);
      reply.error = reason.substr(0, reason.find(' '));
      continue;
    }
    const size_t equals = line.find(" = ");
    if (line.empty() || line[0] != '.' || equals == std::string::npos) {
      if (!reply.varbinds.empty() && reply.error.empty() && line.rfind("Error", 0) != 0 &&
          line.rfind("Failed object", 0) != 0 && !line.empty() && line[0] != '.')
        reply.varbinds.back().value += "\n" + line;
      continue;
    }
    Varbind varbind{line.substr(0, equals), "", line.substr(equals + 3)};
    const size_t colon = varbind.value.find(": ");
    const std::string head = colon == std::string::npos ? "" : varbind.value.substr(0, colon);
    if (!head.empty() && head.find(' ') == std::string::npos) {
      varbind.type = head;
      varbind.value = varbind.value.substr(colon + 2);
    } else if (varbind.value == "\"\"" || varbind.value.empty()) {
      varbind.type = "STRING";  // an empty text prints as "" without its type
      varbind.value = "";
    }
    if (varbind.type == "STRING" && varbind.value.size() >= 2 && varbind.value.front() == '"' &&
        varbind.value.back() == '"')
      varbind.value = varbind.value.substr(1, varbind.value.size() - 2);
    reply.varbinds.push_back(varbind);
  }
  return reply;
}

// Security options of the tools.
inline std::string community(const std::string& name) { return "-v2c -c " + shellQuote(name); }
inline std::string communityV1(const std::string& name) { return "-v1 -c " + shellQuote(name); }
// SNMPv3 authNoPriv (cipher "") or authPriv.
inline std::string user(const std::string& name, const std::string& hash,
                        const std::string& password, const std::string& cipher = "",
                        const std::string& passphrase = "") {
  std::string options = "-v3 -u " + shellQuote(name) + " -a " + hash + " -A " +
                        shellQuote(password);
  if (cipher.empty()) return options + " -l authNoPriv";
  return options + " -l authPriv -x " + cipher + " -X " + shellQuote(passphrase);
}

// The tools in the peer namespace of a bed, with their persistent and configuration directory
// under dir (so they never write /var/lib/snmp of the machine) and MIBS="", asking the agent at
// target (address, or address:port).
class Tools {
 public:
  Tools(testbed::Testbed& bed, std::string dir, std::string target = kDevice)
      : bed_(bed), dir_(std::move(dir)), target_(std::move(target)) {
    std::filesystem::create_directories(dir_);
  }

  // The environment prefix of every tool command.
  std::string environment() const {
    return "SNMP_PERSISTENT_DIR=" + shellQuote(dir_) + " SNMPCONFPATH=" + shellQuote(dir_) +
           " MIBS= ";
  }

  // Runs a tool with its arguments in the peer namespace; its output with standard error.
  Reply run(const std::string& tool, const std::string& arguments) {
    std::string out;
    const int status = bed_.run("peer", environment() + tool + " " + arguments + " 2>&1", &out);
    return parseReply(status, out);
  }

  // GET of the OIDs with the security options (community(), user()).
  Reply get(const std::string& security, const std::vector<std::string>& oids) {
    std::string arguments;
    for (const auto& oid : oids) arguments += " " + oid;
    return run("snmpget", common(security) + target_ + arguments);
  }
  Reply get(const std::string& security, const std::string& oid) {
    return get(security, std::vector<std::string>{oid});
  }

  // SET of "OID TYPE VALUE" triples as snmpset takes them (type i, s, x, a, u...); the value is
  // quoted here.
  struct Assignment {
    std::string oid;
    char type;
    std::string value;
  };
  Reply set(const std::string& security, const std::vector<Assignment>& assignments) {
    std::string arguments;
    for (const auto& [oid, type, value] : assignments)
      arguments += " " + oid + " " + type + " " + shellQuote(value);
    return run("snmpset", common(security) + target_ + arguments);
  }

  // snmpwalk (or snmpbulkwalk when bulk) of the subtree; extra options before the address
  // (such as -M and -m for MIB names, replacing -On).
  Reply walk(const std::string& security, const std::string& subtree, bool bulk = false,
             const std::string& options = "-On") {
    return run(bulk ? "snmpbulkwalk" : "snmpwalk",
               "-t 3 -r 1 " + security + " " + options + " " + target_ + " " + subtree);
  }

  const std::string& dir() const { return dir_; }

 private:
  static std::string common(const std::string& security) {
    return "-t 3 -r 1 " + security + " -On ";
  }

  testbed::Testbed& bed_;
  std::string dir_;
  std::string target_;
};

// Debian's snmpd as the reference agent in the device namespace: configuration, persistent
// directory, pid file and log under dir; started in the background and stopped by its pid. The
// bed must give the device its address (testbed.sh up --address or a daemon that ran before).
class ReferenceAgent {
 public:
  ReferenceAgent(testbed::Testbed& bed, std::string dir) : bed_(bed), dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_ + "/persist");
  }
  ~ReferenceAgent() { stop(); }
  ReferenceAgent(const ReferenceAgent&) = delete;
  ReferenceAgent& operator=(const ReferenceAgent&) = delete;

  // Writes the configuration (agentaddress, users, communities, overrides...) and starts snmpd;
  // true once its pid file names a process that answers a GET of sysUpTime through tools.
  bool start(const std::string& configuration, Tools& tools, const std::string& security) {
    std::ofstream(dir_ + "/snmpd.conf", std::ios::trunc) << configuration;
    std::filesystem::remove(dir_ + "/snmpd.pid");
    const std::string command = "SNMP_PERSISTENT_DIR=" + shellQuote(dir_ + "/persist") +
                                " SNMPCONFPATH=" + shellQuote(dir_) +
                                " MIBS= /usr/sbin/snmpd -C -c " + shellQuote(dir_ + "/snmpd.conf") +
                                " -p " + shellQuote(dir_ + "/snmpd.pid") + " -Lf " +
                                shellQuote(dir_ + "/snmpd.log") + " </dev/null >/dev/null 2>&1";
    if (bed_.run("dut", command) != 0) return false;
    if (!testbed::eventually([&] { return (pid_ = readPid()) > 0; }, 10000)) return false;
    return testbed::eventually(
        [&] { return tools.get(security, ".1.3.6.1.2.1.1.3.0").status == 0; }, 10000);
  }

  // Ends snmpd (SIGTERM) and waits until its process is gone.
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    testbed::eventually([&] { return kill(pid_, 0) != 0; }, 5000);
    pid_ = -1;
  }

  pid_t pid() const { return pid_; }
  std::string log() const { return testbed::readFile(dir_ + "/snmpd.log"); }

 private:
  pid_t readPid() const { return atoi(testbed::readFile(dir_ + "/snmpd.pid").c_str()); }

  testbed::Testbed& bed_;
  std::string dir_;
  pid_t pid_ = -1;
};

}  // namespace snmpe2e
