// The daemon's SNMP agent against Debian's snmpd, measured in a test bed of network namespaces.
// Both agents run in the device namespace, the daemon on port 161 (model dyr-6020d, every port),
// snmpd on port 1161 with one `override` object per parameter object of the daemon's MIB under
// 1.3.6.1.4.1.32473.2 (IpAddress objects as four-octet strings, the one type override lacks;
// 714 distinct names, as beepLnk's object has beepPwr's name; 715 synthetic objects should the
// daemon's object table be empty), the same community and the same SNMPv3 user. The managers run in the peer namespace; the agents take turns in every round:
//
//   walk      walks of the subtree by GETNEXT and by GETBULK (10 repetitions, as snmpbulkwalk),
//             v2c and v3 authPriv (SHA/AES, a new session with its engine discovery per walk):
//             the best of 5 rounds
//   getnext   10,000 GETNEXTs per agent along the subtree (wrapping at its end), in blocks of 500
//             by turns: median and p99
//   set       500 SETs of one integer object per agent (the daemon saves params.dat on each),
//             by the same client: median and p99
//   memory    peak resident memory (VmHWM) of the daemon with the agent after the runs, of the
//             daemon started once without the agent (snmpv1 and snmpv3 off), and of snmpd
//
// Every request comes from a client of the net-snmp library in this process (a thread in the
// peer namespace), so that no tool's start weighs on the figures; the tools only check that the
// agents answer. Figures and the ratio daemon/snmpd are printed, never judged. KVD_BENCH_ONLY selects groups
// ("walk", "getnext", "set", "memory", comma-separated). Needs root and net-snmp's tools.
#include <fcntl.h>
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "snmp/mibs.h"
#include "testbed.h"
#include "tests/e2e/snmp_fixture.h"
#include "tests/support/tlstesting.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kCommunity = "kvd-bench";
constexpr int kReferencePort = 1161;
constexpr int kWalkRounds = 5;
constexpr int kGetNexts = 10000;
constexpr int kSets = 500;
constexpr int kBlock = 500;
// The integer object both agents have (dyr_sec_1 in the daemon's MIB).
constexpr const char* kSetOid = ".1.3.6.1.4.1.32473.2.50.2.1.2.1.0";

const std::map<std::string, std::string> kAgentParams = {
    {"snmpv1", "on"},          {"snmpv1_community", kCommunity}, {"snmpv1_ronly", "off"},
    {"snmpv3", "on"},          {"admin_name", "admin"},          {"admin_pwd", "admin-secret"},
    {"admin_hash", "sha"},     {"admin_cipher", "aes"},          {"admin_passphrase", "admin-phrase"},
    {"admin_rights", "readwrite"}, {"any_rights", "---"}};

struct Agent {
  const char* name;
  std::string peer;  // address:port for the library client
};

double milliseconds(Clock::duration duration) {
  return std::chrono::duration<double, std::milli>(duration).count();
}

double ratio(double daemon, double reference) { return reference > 0 ? daemon / reference : 0; }

// The reference agent's configuration: port, community, user and the objects.
std::string referenceConfiguration() {
  std::string text = "agentaddress udp:" + std::to_string(kReferencePort) + "\n" +
                     "rwcommunity  " + kCommunity + "\n" +
                     "createUser admin SHA 'admin-secret' AES 'admin-phrase'\n" +
                     "rwuser \"admin\" priv\n";
  int count = 0;
  for (const auto& object : paramMibObjects()) {
    if (!object.param) continue;
    std::string oid = snmpe2e::kEnterprise;
    for (int i = 0; i < object.nameLength; ++i) oid += "." + std::to_string(object.name[i]);
    text += "override -rw " + oid + ".0 " +
            (object.type == kAsnInteger ? "integer 0" : "octet_str \"value\"") + "\n";
    ++count;
  }
  for (int i = 0; count == 0 && i < 715; ++i)
    text += "override -rw .1.3.6.1.4.1.32473.2.50.2.1." + std::to_string(1 + i / 20) + "." +
            std::to_string(1 + i % 20) + ".0 " + (i / 20 % 2 ? "integer 0" : "octet_str \"value\"") +
            "\n";
  return text;
}

// A library session to one agent, opened in the calling thread's namespace: v2c with the
// community, or v3 authPriv (SHA/AES) as the user admin.
struct Session {
  void* handle = nullptr;
  Session(const std::string& peer, bool v3) {
    netsnmp_session settings;
    snmp_sess_init(&settings);
    settings.peername = const_cast<char*>(peer.c_str());
    settings.timeout = 2000000;
    settings.retries = 1;
    if (v3) {
      static char name[] = "admin";
      static const char password[] = "admin-secret", phrase[] = "admin-phrase";
      settings.version = SNMP_VERSION_3;
      settings.securityName = name;
      settings.securityNameLen = strlen(name);
      settings.securityLevel = SNMP_SEC_LEVEL_AUTHPRIV;
      settings.securityAuthProto = usmHMACSHA1AuthProtocol;
      settings.securityAuthProtoLen = USM_AUTH_PROTO_SHA_LEN;
      settings.securityAuthKeyLen = USM_AUTH_KU_LEN;
      settings.securityPrivProto = usmAESPrivProtocol;
      settings.securityPrivProtoLen = USM_PRIV_PROTO_AES_LEN;
      settings.securityPrivKeyLen = USM_PRIV_KU_LEN;
      if (generate_Ku(settings.securityAuthProto, settings.securityAuthProtoLen,
                      reinterpret_cast<const u_char*>(password), strlen(password),
                      settings.securityAuthKey, &settings.securityAuthKeyLen) != SNMPERR_SUCCESS ||
          generate_Ku(settings.securityAuthProto, settings.securityAuthProtoLen,
                      reinterpret_cast<const u_char*>(phrase), strlen(phrase),
                      settings.securityPrivKey, &settings.securityPrivKeyLen) != SNMPERR_SUCCESS)
        return;
    } else {
      settings.version = SNMP_VERSION_2c;
      settings.community = reinterpret_cast<u_char*>(const_cast<char*>(kCommunity));
      settings.community_len = strlen(kCommunity);
    }
    handle = snmp_sess_open(&settings);
  }
  ~Session() {
    if (handle) snmp_sess_close(handle);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // One request; the names of the reply's variables in *names when given.
  bool request(netsnmp_pdu* pdu, std::vector<std::vector<oid>>* names = nullptr) {
    netsnmp_pdu* response = nullptr;
    const int status = snmp_sess_synch_response(handle, pdu, &response);
    const bool ok = status == STAT_SUCCESS && response &&
                    response->errstat == SNMP_ERR_NOERROR && response->variables;
    if (ok && names) {
      names->clear();
      for (const netsnmp_variable_list* v = response->variables; v; v = v->next_variable)
        if (v->type != SNMP_ENDOFMIBVIEW && v->type != SNMP_NOSUCHOBJECT &&
            v->type != SNMP_NOSUCHINSTANCE)
          names->emplace_back(v->name, v->name + v->name_length);
    }
    if (response) snmp_free_pdu(response);
    return ok;
  }
};

std::vector<oid> parseOid(const std::string& text) {
  std::vector<oid> arcs;
  for (size_t at = 0; at < text.size(); ++at)
    if (text[at] == '.') arcs.push_back(strtoul(text.c_str() + at + 1, nullptr, 10));
  return arcs;
}

bool inside(const std::vector<oid>& name, const std::vector<oid>& subtree) {
  return name.size() > subtree.size() && std::equal(subtree.begin(), subtree.end(), name.begin());
}

struct Latencies {
  std::vector<double> ms;
  int failures = 0;
  double at(double fraction) {
    if (ms.empty()) return 0;
    std::sort(ms.begin(), ms.end());
    return ms[std::min(ms.size() - 1, static_cast<size_t>(fraction * ms.size()))];
  }
};

// GETNEXT along the subtree or SET of one object, count requests per agent in blocks by turns.
void requestFigures(const std::vector<Agent>& agents, bool set, int count) {
  std::vector<Latencies> latencies(agents.size());
  std::vector<Session*> sessions;
  for (const auto& agent : agents) sessions.push_back(new Session(agent.peer, false));
  const std::vector<oid> subtree = parseOid(snmpe2e::kParamMib);
  const std::vector<oid> setOid = parseOid(kSetOid);
  std::vector<std::vector<oid>> cursor(agents.size(), subtree);
  for (int done = 0; done < count; done += kBlock)
    for (size_t a = 0; a < agents.size(); ++a) {
      if (!sessions[a]->handle) continue;
      for (int i = 0; i < kBlock; ++i) {
        netsnmp_pdu* pdu = snmp_pdu_create(set ? SNMP_MSG_SET : SNMP_MSG_GETNEXT);
        if (set) {
          const long value = (done + i) & 1;
          snmp_pdu_add_variable(pdu, setOid.data(), setOid.size(), ASN_INTEGER, &value,
                                sizeof value);
        } else {
          snmp_add_null_var(pdu, cursor[a].data(), cursor[a].size());
        }
        std::vector<std::vector<oid>> next;
        const auto start = Clock::now();
        const bool ok = sessions[a]->request(pdu, set ? nullptr : &next);
        latencies[a].ms.push_back(milliseconds(Clock::now() - start));
        if (!ok) ++latencies[a].failures;
        if (!set) cursor[a] = ok && !next.empty() && inside(next[0], subtree) ? next[0] : subtree;
      }
    }
  for (Session* session : sessions) delete session;
  const char* name = set ? "SET round trip" : "GETNEXT";
  for (size_t a = 0; a < agents.size(); ++a)
    printf("%-22s %-6s median %.3f ms  p99 %.3f ms  (%zu requests, %d failed)\n", name,
           agents[a].name, latencies[a].at(0.5), latencies[a].at(0.99), latencies[a].ms.size(),
           latencies[a].failures);
  printf("%-22s ratio daemon/snmpd: median %.2f  p99 %.2f\n", name,
         ratio(latencies[0].at(0.5), latencies[1].at(0.5)),
         ratio(latencies[0].at(0.99), latencies[1].at(0.99)));
}

// One walk of the subtree with a new session (v3: with its engine discovery), by GETNEXT or by
// GETBULK of 10 repetitions as snmpbulkwalk asks; the objects it gave, -1 on a failed request.
int walkOnce(const std::string& peer, bool v3, bool bulk) {
  Session session(peer, v3);
  if (!session.handle) return -1;
  const std::vector<oid> subtree = parseOid(snmpe2e::kParamMib);
  std::vector<oid> cursor = subtree;
  int objects = 0;
  for (;;) {
    netsnmp_pdu* pdu = snmp_pdu_create(bulk ? SNMP_MSG_GETBULK : SNMP_MSG_GETNEXT);
    if (bulk) {
      pdu->non_repeaters = 0;
      pdu->max_repetitions = 10;
    }
    snmp_add_null_var(pdu, cursor.data(), cursor.size());
    std::vector<std::vector<oid>> names;
    if (!session.request(pdu, &names)) return -1;
    for (const auto& name : names) {
      if (!inside(name, subtree)) return objects;
      ++objects;
      cursor = name;
    }
    if (names.empty()) return objects;
  }
}

// The walk figures: best of the rounds per agent, by turns.
void walkFigures(const std::vector<Agent>& agents) {
  struct Mode {
    const char* name;
    bool v3;
    bool bulk;
  };
  constexpr Mode kModes[] = {{"walk v2c", false, false},
                             {"bulkwalk v2c", false, true},
                             {"walk v3 authPriv", true, false},
                             {"bulkwalk v3 authPriv", true, true}};
  for (const auto& mode : kModes) {
    std::vector<double> best(agents.size(), 1e12);
    std::vector<int> objects(agents.size(), 0);
    for (int round = 0; round < kWalkRounds; ++round)
      for (size_t a = 0; a < agents.size(); ++a) {
        const auto start = Clock::now();
        objects[a] = walkOnce(agents[a].peer, mode.v3, mode.bulk);
        best[a] = std::min(best[a], milliseconds(Clock::now() - start));
      }
    printf("%-22s daemon %7.2f ms (%d objects)  snmpd %7.2f ms (%d objects)  ratio %.2f\n",
           mode.name, best[0], objects[0], best[1], objects[1], ratio(best[0], best[1]));
  }
}

// Runs body in a thread inside the peer namespace.
template <typename F>
void inPeer(const testbed::Testbed& bed, F&& body) {
  std::thread thread([&] {
    const int fd = open(("/run/netns/" + bed.name() + "-peer").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
      fprintf(stderr, "cannot enter the peer namespace\n");
      return;
    }
    close(fd);
    body();
  });
  thread.join();
}

}  // namespace

int main() {
  if (!testbed::available()) {
    fprintf(stderr, "snmp_walk: needs root and network namespaces\n");
    return 1;
  }
  signal(SIGPIPE, SIG_IGN);
  testbed::Testbed bed("dyr-6020d");
  if (!bed.ok()) return 1;
  tlstest::installPair(bed.root(), 0, "kvd-bench");

  // The daemon without its agent, for the memory figure.
  long withoutAgent = -1;
  if (bench::wanted("memory")) {
    std::map<std::string, std::string> params = kAgentParams;
    params["snmpv1"] = "off";
    params["snmpv3"] = "off";
    bed.writeParams(params);
    testbed::Daemon daemon(bed);
    pid_t kvd = -1;
    if (!bench::startDaemon(bed, daemon, "snmp_walk", kvd)) return 1;
    withoutAgent = bench::statusField(kvd, "VmHWM");
    daemon.signal(SIGTERM);
    daemon.waitExit(10000);
  }

  bed.writeParams(kAgentParams);
  testbed::Daemon daemon(bed);
  pid_t kvd = -1;
  if (!bench::startDaemon(bed, daemon, "snmp_walk", kvd)) return 1;
  const std::string toolDir = bed.root() + "/snmp-tools";
  snmpe2e::Tools daemonTools(bed, toolDir);
  const std::string v2c = snmpe2e::community(kCommunity);
  if (!testbed::eventually([&] { return daemonTools.get(v2c, ".1.3.6.1.2.1.1.3.0").status == 0; },
                           20000))
    fprintf(stderr, "snmp_walk: the daemon's agent does not answer\n");

  snmpe2e::Tools referenceTools(bed, toolDir,
                                std::string(bench::kDut) + ":" + std::to_string(kReferencePort));
  snmpe2e::ReferenceAgent snmpd(bed, bed.root() + "/snmpd");
  if (!snmpd.start(referenceConfiguration(), referenceTools, v2c)) {
    fprintf(stderr, "snmp_walk: snmpd did not start\n%s", snmpd.log().c_str());
    return 1;
  }

  const std::vector<Agent> agents = {
      {"daemon", std::string(bench::kDut) + ":161"},
      {"snmpd", std::string(bench::kDut) + ":" + std::to_string(kReferencePort)}};
  if (bench::wanted("walk") || bench::wanted("getnext") || bench::wanted("set")) {
    // The library client keeps its files in the test's directory and loads no MIB modules.
    setenv("SNMP_PERSISTENT_DIR", toolDir.c_str(), 1);
    setenv("SNMPCONFPATH", toolDir.c_str(), 1);
    setenv("MIBS", "", 1);
    init_snmp("kvd-bench");
    inPeer(bed, [&] {
      if (bench::wanted("walk")) walkFigures(agents);
      if (bench::wanted("getnext")) requestFigures(agents, false, kGetNexts);
      if (bench::wanted("set")) requestFigures(agents, true, kSets);
    });
    snmp_shutdown("kvd-bench");
  }
  if (bench::wanted("memory")) {
    const long withAgent = bench::statusField(kvd, "VmHWM");
    const long reference = bench::statusField(snmpd.pid(), "VmHWM");
    printf("peak RSS               daemon with agent %ld KiB  without %ld KiB  snmpd %ld KiB  "
           "ratio (with agent)/snmpd %.2f  agent's share/snmpd %.2f\n",
           withAgent, withoutAgent, reference, ratio(withAgent, reference),
           ratio(withAgent - withoutAgent, reference));
  }
  snmpd.stop();
  daemon.signal(SIGTERM);
  daemon.waitExit(10000);
  return 0;
}
