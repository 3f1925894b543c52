// The parameter MIB: one scalar object per parameter reachable by SNMP, and the constant index
// objects of its tables.
#include <cstdio>

#include "snmp/mibs.h"

const std::vector<MibObject>& paramMibObjects() {
  static const std::vector<MibObject> objects;
  return objects;
}

void init_zavAutoMib() { puts("Register ZAV AUTO MIB."); }
