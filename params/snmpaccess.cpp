// SNMP access to parameters: the raw value of a GET and the phases of a SET, per class.
#include <cstdio>

#include "params/param.h"

int Param::getRaw(SnmpRaw* /*raw*/) const { return 0; }

int Param::setBySnmp(int /*phase*/, const uint8_t* /*value*/, int /*type*/, size_t /*length*/) {
  puts("ERROR: Call base Param class setBySnmp function ?!");
  return kSnmpNoAccess;
}
