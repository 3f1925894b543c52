// The parameter MIB's request side, as the agent library calls it: the find method of every
// record and the write method of the read-write parameter objects. Agent thread only.
#pragma once

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>

#include <vector>

#include "snmp/mibs.h"

// The library's old-style records of the objects, registration order, each with the find method;
// the library's one-byte magic carries the object's magic when withMagic is set (the system MIB,
// whose magics fit), else 0 (the parameter MIB tells its objects apart by name).
std::vector<struct variable7> oldStyleRecords(const std::vector<MibObject>& objects,
                                              FindVarMethod* find, bool withMagic);

// The parameter MIB object whose full object identifier (1.3.6.1.4.1.32473 and the object's
// arcs, without the instance .0) is name; NULL when no object has it.
const MibObject* paramMibObjectAt(const oid* name, size_t length);

// The find method of every record: header_generic's match of the instance, then the bound
// parameter's raw value (with callWrapper as write method for a read-write object) or a constant
// object's value; NULL when the name does not match or the parameter gives no value.
u_char* var_zavAutoMib(struct variable* vp, oid* name, size_t* length, int exact,
                       size_t* varLength, WriteMethod** writeMethod);

// The write method: prints "call wrapper <parameter>" and returns the parameter's setBySnmp for
// this phase; SNMP_ERR_NOTWRITABLE when the requested name is no parameter object instance.
int callWrapper(int action, u_char* value, u_char type, size_t length, u_char* current,
                oid* name, size_t nameLength);
