// The system MIB: device identity, the system action and prtGeneralReset.
#include "snmp/mibs.h"

const std::vector<MibObject>& systemMibObjects() {
  static const std::vector<MibObject> objects;
  return objects;
}

void init_zav_mib() {}
