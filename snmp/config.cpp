// The agent configuration file /var/snmpd.conf.
#include "snmp/config.h"

#include <cstdio>

#include "params/param.h"
#include "platform/paths.h"

std::atomic<int> snmpAgentPort{-1};

// A first cut: the listening address and the community only.
int writeSnmpdConf(bool* /*trapSinkWritten*/) {
  FILE* file = fopen(platform::kvdPath("/var/snmpd.conf").c_str(), "w");
  if (!file) return 0;
  fprintf(file, "agentaddress udp:%d\nrwcommunity  public\n", snmpAgentPort.load());
  fclose(file);
  return 1;
}

std::string choiceText(const P3List& /*choice*/) { return ""; }
