// The agent task "NET-SNMPD": the net-snmp agent library's daemon main, run in a task of its own,
// with the task's message pipe watched in the same select() as the agent's sockets.
//
// Every call into the library holds snmpLibraryMutex (snmp/snmp.h); the loop lets it go only
// around its select() and its pipe read.
#pragma once

#include <cstdint>

#include "runtime/task.h"

// The agent's task: runs the agent main on /var/snmpd.conf; a network change (0x4000) rewrites
// the configuration file.
class SnmpdTask : public Task {
 public:
  SnmpdTask() : Task("NET-SNMPD") {}
  // Runs snmpdMain with /var/snmpd.conf (under the path root); ends the task.
  void run() override;
  // On bit 0x4000 writes /var/snmpd.conf anew; returns the flags unchanged.
  uint32_t handleMessage(const TaskMessage& message) override;
};

// The agent main on the given configuration file: initialises the library and the MIB modules,
// opens and binds the listening transports and serves requests and task messages until a quit
// message. Ends the calling task (taskFinish): 0 after an orderly shutdown, 1 when no transport
// could be opened. Only once per process (the library keeps process-wide state).
void snmpdMain(const char* configPath);

namespace snmpagent {
// Initialises the compiled-in MIB modules in the daemon's fixed order: the parameter MIB, the
// system MIB, then the library's modules. Called by snmpdMain under the library mutex.
void init_mib_modules();
}  // namespace snmpagent

// Ends the calling task through its exit operation; the code is not used. A thread that is not
// a task reports the missing context every 5 s for ever.
[[noreturn]] void taskFinish(int code);
// The read end of the calling task's message pipe; -1 when the calling thread is not a task.
int taskMsgFd();
// Serves the message {0, flags, 0, 0} through the calling task's handleMessage at once (nothing
// goes through the pipe); nothing without a task.
void taskHandleMsg(uint32_t flags);

// Binds one listening agent socket to the management interface (force2face) and prints the
// binding line "<domain> <function> force2face(<fd>) rc:<rc> " for its address family on
// standard output. Returns force2face's result (0 when bound).
int bindAgentSocket(int fd);
