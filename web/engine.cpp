#include "web/engine.h"

#include "web/httpconn.h"
#include "web/pagetable.h"

// Placeholders until the engine is written.
const char* PageTable::productName() const { return ""; }
int PageTable::paramCount(const char*) const { return 0; }
int PageTable::paramValue(const char*, int, char*, int) const { return 0; }
