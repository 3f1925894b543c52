// The catalogue of all parameters: families with their class, default, limits or row table and
// flag word, the list row tables and the time-zone rows.
#pragma once

#include <cstdint>
#include <vector>

#include "params/param.h"

// A constant row table of a list parameter.
struct RowTable {
  const ListRow* rows;
  int count;
};

// One catalogue line: a single parameter, or the family name1 .. nameK when count is K.
struct CatalogueEntry {
  const char* name;     // parameter name, or the family prefix the number is appended to
  ParamType type;
  const char* text;     // default of texts, addresses and lists (a row key)
  int32_t number;       // default of integers and switches
  bool checked;         // limits apply (kind 2)
  Limits limits;        // value range of integers, length range of texts
  const RowTable* rows; // lists only
  uint32_t flags;
  int count;            // 0 for a single parameter
};

// One parameter of the expanded catalogue: its full name and its catalogue line.
struct CatalogueItem {
  const char* name;
  const CatalogueEntry* entry;
};

// The number of parameters in the expanded catalogue.
inline constexpr int kParamCount = 790;

// The catalogue expanded to single parameters in byte-wise (strcmp) order of their names; built
// once on first use, constant afterwards.
const std::vector<CatalogueItem>& expandedCatalogue();

// Creates the parameter object of one catalogue item with its default value.
Param* createParam(const CatalogueItem& item);

// The 225 rows of the time-zone list: 37 group rows (key "optgroup", the offset as label) each
// followed by its zones (key = label = zone name, extra = offset and region).
const RowTable& timeZoneRows();
