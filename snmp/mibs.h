// The daemon's own MIB modules below the enterprise 1.3.6.1.4.1.32473: the parameter MIB (every
// parameter reachable by SNMP, and constant index objects) and the system MIB (device identity,
// the system action, and prtGeneralReset of the Printer MIB under 1.3.6.1.2.1.43).
//
// Both are registered with the agent library's old-style API from the agent's thread, under
// snmpLibraryMutex. The object tables are plain data, also read by the MIB file generator and
// the tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The enterprise's arcs.
inline constexpr uint32_t kEnterpriseArcs[] = {1, 3, 6, 1, 4, 1, 32473};

// One scalar object of the daemon's MIBs below the enterprise (instance: name + .0).
struct MibObject {
  uint16_t magic = 0;      // parameter objects 130..844, constants 1..128, system objects 2..20
  uint8_t type = 0;        // kAsnInteger, kAsnOctetString or kAsnIpAddress (params/param.h)
  uint8_t access = 1;      // 1 read-only, 2 read-write
  uint8_t nameLength = 0;  // arcs used in name
  uint32_t name[7] = {};   // arcs below 1.3.6.1.4.1.32473
  const char* param = nullptr;  // the bound parameter; nullptr for constants and system objects
  std::string descriptor;       // the object's name in the MIB file (letters and digits only)
};

// The parameter MIB's objects in registration order.
const std::vector<MibObject>& paramMibObjects();
// The system MIB's objects below the enterprise, in registration order.
const std::vector<MibObject>& systemMibObjects();

// Registers the parameter MIB ("ZAV-AUTOSystem"); prints "Register ZAV AUTO MIB.".
void init_zavAutoMib();
// Registers the system MIB ("ZAV-System" and "ZAV-PrtCompat").
void init_zav_mib();
