// The agent task "NET-SNMPD" and its receive loop around the net-snmp agent library.
#include "snmp/agent.h"

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>
#include <net-snmp/library/fd_event_manager.h>
#include <net-snmp/library/large_fd_set.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <string>
#include <vector>

#include "net/netif.h"
#include "params/table.h"
#include "platform/paths.h"
#include "runtime/tick.h"
#include "snmp/config.h"
#include "snmp/mibs.h"
#include "snmp/snmp.h"

// The library's modules that the daemon initialises (their headers are not installed), the
// library's list of open sessions, and the interface data access.
extern "C" {
extern struct session_list* Sessions;
extern int netsnmp_running;
void netsnmp_access_interface_init(void);
void init_ifTable(void);
void init_ifXTable(void);
void init_ip(void);
void init_udp(void);
void init_tcp(void);
void init_icmp(void);
void init_system_mib(void);
void init_interface(void);
void init_var_route(void);
void init_at(void);
void init_udpTable(void);
void init_tcpTable(void);
void init_snmp_mib(void);
void init_sysORTable(void);
void init_vacm_vars(void);
void init_snmpEngine(void);
void init_snmpMPDStats(void);
void init_usmStats(void);
void init_usmUser(void);
void init_vacm_context(void);
}

namespace {

constexpr const char* kAppName = "snmpd";
constexpr int kAgentStack = 65536;
constexpr size_t kDrainPiece = 256;
constexpr auto kStopWait = std::chrono::seconds(3);

std::mutex libraryMutex;
bool libraryUp = false;  // guarded by libraryMutex

// Set by a network change, served by the next pass of the loop (agent thread only).
bool reconfigure = false;

// Whether an agent thread was started and has not finished its shutdown yet.
std::mutex runningMutex;
std::condition_variable runningChanged;
bool agentRunning = false;  // guarded by runningMutex

void setAgentRunning(bool running) {
  {
    std::lock_guard lock(runningMutex);
    agentRunning = running;
  }
  runningChanged.notify_all();
}

// Clears the running mark when the agent thread ends, also through taskFinish's unwind.
struct RunningMark {
  ~RunningMark() { setAgentRunning(false); }
};

// Whether the MIB modules were initialised since the library last shut down.
bool modulesInitialised = false;

int clearModulesInitialised(int, int, void*, void*) {
  modulesInitialised = false;
  return SNMPERR_SUCCESS;
}

// The sessions in the library's list, newest first.
std::vector<session_list*> openSessions() {
  std::vector<session_list*> sessions;
  for (session_list* s = Sessions; s; s = s->next) sessions.push_back(s);
  return sessions;
}

// Binds every listening transport that init_master_agent opened to the management interface;
// a transport that cannot be bound is closed. The master agent registers its transports as
// handles 1, 2, ... in the order of the agentaddress entries, and each registration puts its
// session in front of the library's session list. Returns the number of bound transports.
int bindListeningTransports(size_t sessionsBefore) {
  std::vector<session_list*> opened = openSessions();
  opened.resize(opened.size() - std::min(opened.size(), sessionsBefore));
  std::reverse(opened.begin(), opened.end());
  int bound = 0;
  for (size_t i = 0; i < opened.size(); ++i) {
    const netsnmp_transport* transport = opened[i]->transport;
    if (transport && bindAgentSocket(transport->sock) == 0) {
      ++bound;
      continue;
    }
    netsnmp_deregister_agent_nsap(static_cast<int>(i) + 1);
  }
  return bound;
}

// Reads and discards the bytes that a message announces after itself, in pieces of at most 256
// bytes. The pipe is non-blocking: a piece that has not arrived yet is waited for up to 1 s.
void drainExtraBytes(int msgFd, uint32_t expected) {
  char piece[kDrainPiece];
  while (expected > 0) {
    const ssize_t got = read(msgFd, piece, std::min<size_t>(expected, sizeof piece));
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd wait{msgFd, POLLIN, 0};
      if (poll(&wait, 1, 1000) > 0) continue;
      return;
    }
    if (got <= 0) return;
    fprintf(stderr, "read extra bytes:%d/%u\n", static_cast<int>(got), expected);
    expected -= static_cast<uint32_t>(got);
  }
}

// What a message from the pipe asks of the loop.
enum class PipeRequest { kNone, kQuit, kNetChanged };

// Reads one message from the task's pipe (without the library mutex) and returns what it asks.
// A closed pipe counts as a quit: no message can come any more.
PipeRequest readPipeMessage(int msgFd) {
  TaskMessage message{};
  const ssize_t got = read(msgFd, &message, sizeof message);
  if (got == 0) return PipeRequest::kQuit;
  // The pipe carries whole messages only; nothing read or a stray piece serves nothing.
  if (got != static_cast<ssize_t>(sizeof message)) return PipeRequest::kNone;
  if (message.flags & kMsgQuit) return PipeRequest::kQuit;
  if (message.flags & kMsgNetChanged) return PipeRequest::kNetChanged;
  drainExtraBytes(msgFd, message.param2);
  return PipeRequest::kNone;
}

// The address family of a socket; AF_UNSPEC for other descriptors.
int socketFamily(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return AF_UNSPEC;
  return address.ss_family;
}

// The configuration is rewritten, the agent's sockets are bound anew and the next pass re-reads
// the file. The library's other descriptors in the set (its internal callback sockets, the
// interface watch) are no network sockets and stay as they are.
void serveNetworkChange(const std::vector<int>& agentFds) {
  taskHandleMsg(kMsgNetChanged);
  for (const int fd : agentFds) {
    const int family = socketFamily(fd);
    if (family == AF_INET || family == AF_INET6) bindAgentSocket(fd);
  }
  reconfigure = true;
}

// The library's configuration re-read, with SIGHUP held.
void rereadConfiguration() {
  sigset_t hup, old;
  sigemptyset(&hup);
  sigaddset(&hup, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &hup, &old);
  reconfigure = false;
  snmp_log(LOG_INFO, "Reconfiguring daemon\n");
  netsnmp_logging_restart();
  snmp_log(LOG_INFO, "NET-SNMP version %s restarted\n", netsnmp_get_version());
  update_config();
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// The handlers of signals the library has scheduled.
void runScheduledSignals() {
  for (int i = 0; i < NUM_EXTERNAL_SIGS; ++i) {
    if (external_signal_scheduled[i] && external_signal_handler[i]) {
      --external_signal_scheduled[i];
      external_signal_handler[i](i);
    }
  }
}

// The three descriptor sets of one select().
struct SelectSets {
  netsnmp_large_fd_set read, write, except;
  SelectSets() {
    netsnmp_large_fd_set_init(&read, FD_SETSIZE);
    netsnmp_large_fd_set_init(&write, FD_SETSIZE);
    netsnmp_large_fd_set_init(&except, FD_SETSIZE);
  }
  ~SelectSets() {
    netsnmp_large_fd_set_cleanup(&read);
    netsnmp_large_fd_set_cleanup(&write);
    netsnmp_large_fd_set_cleanup(&except);
  }
  SelectSets(const SelectSets&) = delete;
  SelectSets& operator=(const SelectSets&) = delete;
  void clear() {
    NETSNMP_LARGE_FD_ZERO(&read);
    NETSNMP_LARGE_FD_ZERO(&write);
    NETSNMP_LARGE_FD_ZERO(&except);
  }
};

// The receive loop: the agent's descriptors and the task's pipe in one select(). Runs with the
// library mutex held except around select() and the pipe read. Returns true when a quit ended
// it, false after a failed select().
bool receiveLoop(std::unique_lock<std::mutex>& lock) {
  const int msgFd = taskMsgFd();
  SelectSets sets;
  std::vector<int> agentFds;
  while (netsnmp_running) {
    if (reconfigure) rereadConfiguration();
    runScheduledSignals();
    sets.clear();
    int numfds = 0;
    timeval timeout{LONG_MAX, 0};
    int block = 0;
    snmp_select_info2(&numfds, &sets.read, &timeout, &block);
    timeval* wait = block == 1 ? nullptr : &timeout;
    netsnmp_external_event_info2(&numfds, &sets.read, &sets.write, &sets.except);
    agentFds.clear();
    for (int fd = 0; fd < numfds; ++fd)
      if (NETSNMP_LARGE_FD_ISSET(fd, &sets.read)) agentFds.push_back(fd);
    if (msgFd > 0) {
      NETSNMP_LARGE_FD_SET(msgFd, &sets.read);
      numfds = std::max(numfds, msgFd + 1);
    }
    int count = 0;
    for (;;) {
      lock.unlock();
      count = netsnmp_large_fd_set_select(numfds, &sets.read, &sets.write, &sets.except, wait);
      const int error = errno;
      PipeRequest request = PipeRequest::kNone;
      if (count > 0 && msgFd > 0 && NETSNMP_LARGE_FD_ISSET(msgFd, &sets.read)) {
        --count;
        NETSNMP_LARGE_FD_CLR(msgFd, &sets.read);
        request = readPipeMessage(msgFd);
      }
      lock.lock();
      if (request == PipeRequest::kQuit) netsnmp_running = 0;
      if (request == PipeRequest::kNetChanged) serveNetworkChange(agentFds);
      errno = error;
      // An interrupted select() is repeated with the same sets unless the loop ends or a
      // re-read is due.
      if (count == -1 && error == EINTR && netsnmp_running && !reconfigure) continue;
      break;
    }
    if (count > 0) {
      netsnmp_dispatch_external_events2(&count, &sets.read, &sets.write, &sets.except);
      if (count > 0) snmp_read2(&sets.read);
    } else if (count == 0) {
      snmp_timeout();
    } else if (count == -1 && errno == EINTR) {
      if (!netsnmp_running) break;
      continue;
    } else if (count == -1) {
      snmp_log_perror("select");
      return false;
    } else {
      snmp_log(LOG_ERR, "select returned %d\n", count);
      return false;
    }
    run_alarms();
    netsnmp_check_outstanding_agent_requests();
  }
  return true;
}

}  // namespace

std::mutex& snmpLibraryMutex() { return libraryMutex; }

bool snmpLibraryUp() { return libraryUp; }

// The agent's uptime is the daemon's tick clock: the library and its MIB modules call this
// through their PLT, and the executable exports it ahead of the library's own.
extern "C" u_long netsnmp_get_agent_uptime(void) {
  return static_cast<uint32_t>(uptimeTicks());
}

int bindAgentSocket(int fd) {
  const bool v6 = socketFamily(fd) == AF_INET6;
  const int rc = force2face(fd);
  printf("%s %s force2face(%d) rc:%d \n", v6 ? "snmpUDPIPv6Domain" : "snmpUDPDomain",
         v6 ? "netsnmp_udp6_transport" : "netsnmp_udp_transport", fd, rc);
  fflush(stdout);
  return rc;
}

void taskFinish(int /*code*/) {
  if (Task* task = currentTask()) task->exit();
  for (;;) {
    fputs("Fatal ERROR: no task context for calling finish in ftpd?!\n", stderr);
    sleep(5);
  }
}

int taskMsgFd() {
  const Task* task = currentTask();
  return task ? task->pipeReadFd() : -1;
}

void taskHandleMsg(uint32_t flags) {
  Task* task = currentTask();
  if (!task) return;
  TaskMessage message{};
  message.flags = flags;
  task->handleMessage(message);
}

void snmpagent::init_mib_modules() {
  netsnmp_access_interface_init();
  struct Module {
    const char* name;
    void (*init)();
  };
  static const Module kModules[] = {
      {"zavAutoMib", init_zavAutoMib},     {"zav_mib", init_zav_mib},
      {"interfaces", init_ifTable},        {"interfaces", init_ifXTable},
      {"ip", init_ip},                     {"udp", init_udp},
      {"tcp", init_tcp},                   {"icmp", init_icmp},
      {"system_mib", init_system_mib},     {"interface", init_interface},
      {"var_route", init_var_route},       {"at", init_at},
      {"udpTable", init_udpTable},         {"tcpTable", init_tcpTable},
      {"snmp_mib", init_snmp_mib},         {"sysORTable", init_sysORTable},
      {"vacm_vars", init_vacm_vars},       {"snmpEngine", init_snmpEngine},
      {"snmpMPDStats", init_snmpMPDStats}, {"usmStats", init_usmStats},
      {"usmUser", init_usmUser},           {"vacm_context", init_vacm_context},
  };
  for (const Module& module : kModules)
    if (should_init(module.name)) module.init();
  modulesInitialised = true;
  static bool callbackRegistered = false;
  if (callbackRegistered) return;
  callbackRegistered = true;
  if (snmp_register_callback(SNMP_CALLBACK_LIBRARY, SNMP_CALLBACK_SHUTDOWN,
                             clearModulesInitialised, nullptr) != SNMPERR_SUCCESS)
    snmp_log(LOG_ERR, "error registering for SHUTDOWN callback for mib modules\n");
}

void snmpdMain(const char* configPath) {
  std::unique_lock lock(libraryMutex);
  netsnmp_ds_set_boolean(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_AGENTX_MASTER, 0);
  netsnmp_ds_set_int(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_AGENTX_TIMEOUT, -1);
  netsnmp_ds_set_int(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_AGENTX_RETRIES, -1);
  netsnmp_ds_set_int(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_CACHE_TIMEOUT, 5);
  snmp_log_syslogname(kAppName);
  netsnmp_ds_set_string(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_APPTYPE, kAppName);
  netsnmp_ds_set_string(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_OPTIONALCONFIG, configPath);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
  // The library's own files stay under the path root: it writes its persistent state (engine
  // boots, user keys) there when it shuts down.
  set_configuration_directory(platform::kvdPath("/var").c_str());
  set_persistent_directory(platform::kvdPath("/var/lib/snmp").c_str());
  snmp_enable_stderrlog();

  init_agent(kAppName);
  snmpagent::init_mib_modules();
  init_snmp(kAppName);
  const size_t sessionsBefore = openSessions().size();
  if (init_master_agent() != 0 || bindListeningTransports(sessionsBefore) == 0) {
    lock.unlock();
    taskFinish(1);
  }
  snmp_log(LOG_INFO, "NET-SNMP version %s\n", netsnmp_get_version());
  netsnmp_addrcache_initialise();
  libraryUp = true;

  if (!netsnmp_ds_get_boolean(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_QUIT_IMMEDIATELY) &&
      receiveLoop(lock))
    snmp_log(LOG_INFO, "Received TERM or STOP signal...  shutting down...\n");
  libraryUp = false;
  snmp_shutdown(kAppName);
  lock.unlock();
  taskFinish(0);
}

void SnmpdTask::run() {
  RunningMark mark;
  const std::string path = platform::kvdPath("/var/snmpd.conf");
  snmpdMain(path.c_str());
  exit();
}

uint32_t SnmpdTask::handleMessage(const TaskMessage& message) {
  if (message.flags & kMsgNetChanged) {
    bool trapSink = false;
    writeSnmpdConf(&trapSink);
  }
  return message.flags;
}

bool startSnmpAgent(int agentPort) {
  if (!paramTable().isOn("snmpv1") && !paramTable().isOn("snmpv3")) return false;
  snmpAgentPort = agentPort;
  auto* task = new SnmpdTask;
  bool trapSink = false;
  writeSnmpdConf(&trapSink);
  setAgentRunning(true);
  if (task->start(kAgentStack) < 0) setAgentRunning(false);
  return trapSink;
}

void stopSnmpAgent() {
  std::unique_lock lock(runningMutex);
  runningChanged.wait_for(lock, kStopWait, [] { return !agentRunning; });
}
