// kvd-mkmib: writes the MIB module "ZAV-MIB" of the daemon's objects below the enterprise, from
// the object tables, for the SNMP tools of a manager (snmpwalk -M <dir> -m ZAV-MIB).
//
// The module imports nothing (it is read also where no standard MIB module is installed): the
// enterprise node is rooted at iso, each intermediate arc is an OBJECT IDENTIFIER node.
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "params/param.h"
#include "snmp/mibs.h"

namespace {

using Arcs = std::vector<uint32_t>;

// The names of the parameter MIB's subtrees; other intermediate nodes are named after their
// parent and arc (zavProtectionN11).
const std::map<Arcs, std::string> kSubtreeNames = {
    {{2}, "zavAuto"},          {{2, 1}, "zavGeneral"},    {{2, 4}, "zavTcpIp"},
    {{2, 5}, "zavName"},       {{2, 6}, "zavBonjour"},    {{2, 7}, "zavSnmp"},
    {{2, 8}, "zavAuth"},       {{2, 11}, "zavWlan"},      {{2, 21}, "zavNtp"},
    {{2, 25}, "zavMail"},      {{2, 40}, "zavProtection"}, {{2, 41}, "zavSnmpUsers"},
    {{2, 43}, "zavIp4Vlans"},  {{2, 50}, "zavUsb"},
};

const char* syntaxOf(uint8_t type) {
  switch (type) {
    case kAsnOctetString: return "OCTET STRING";
    case kAsnIpAddress: return "IpAddress";
    default: return "INTEGER";
  }
}

std::string parentOf(const std::map<Arcs, std::string>& names, const Arcs& arcs) {
  if (arcs.size() == 1) return "zav";
  return names.at(Arcs(arcs.begin(), arcs.end() - 1));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s <output file>\n", argv[0]);
    return 2;
  }
  std::vector<const MibObject*> objects;
  for (const MibObject& object : paramMibObjects()) objects.push_back(&object);
  for (const MibObject& object : systemMibObjects()) objects.push_back(&object);

  // Every node's name: objects by their descriptors, the rest of the arcs above them after the
  // subtree table or their parent (a map orders a parent before its children).
  std::map<Arcs, std::string> names;
  for (const MibObject* object : objects)
    names[Arcs(object->name, object->name + object->nameLength)] = object->descriptor;
  std::map<Arcs, std::string> nodes;
  for (const MibObject* object : objects)
    for (uint8_t n = 1; n < object->nameLength; ++n) {
      Arcs arcs(object->name, object->name + n);
      if (!names.count(arcs)) nodes[arcs];
    }
  for (auto& [arcs, name] : nodes) {
    auto known = kSubtreeNames.find(arcs);
    name = known != kSubtreeNames.end()
               ? known->second
               : parentOf(names, arcs) + "N" + std::to_string(arcs.back());
    names[arcs] = name;
  }

  std::string path = argv[1];
  std::string temporary = path + ".tmp";
  FILE* out = fopen(temporary.c_str(), "w");
  if (!out) {
    perror(temporary.c_str());
    return 1;
  }
  fprintf(out,
          "-- The kvd daemon's objects below the enterprise 1.3.6.1.4.1.32473 (generated).\n"
          "ZAV-MIB DEFINITIONS ::= BEGIN\n\n"
          "zav OBJECT IDENTIFIER ::= { iso 3 6 1 4 1 32473 }\n");
  for (const auto& [arcs, name] : nodes)
    fprintf(out, "%s OBJECT IDENTIFIER ::= { %s %u }\n", name.c_str(),
            parentOf(names, arcs).c_str(), arcs.back());
  for (const MibObject* object : objects) {
    Arcs arcs(object->name, object->name + object->nameLength);
    std::string description = object->param ? std::string("The parameter ") + object->param + "."
                                            : "The constant " + std::to_string(object->magic) + ".";
    fprintf(out,
            "\n%s OBJECT-TYPE\n"
            "    SYNTAX %s\n"
            "    ACCESS %s\n"
            "    STATUS mandatory\n"
            "    DESCRIPTION \"%s\"\n"
            "    ::= { %s %u }\n",
            object->descriptor.c_str(), syntaxOf(object->type),
            object->access == 2 ? "read-write" : "read-only", description.c_str(),
            parentOf(names, arcs).c_str(), arcs.back());
  }
  fprintf(out, "\nEND\n");
  if (ferror(out) | fclose(out) || rename(temporary.c_str(), path.c_str()) != 0) {
    perror(path.c_str());
    remove(temporary.c_str());
    return 1;
  }
  return 0;
}
