// The operation kind table: for each operation kind (the operation type of
// an operation's event) the fill function that Init runs right after the
// event is made and the act function that Act runs. A fixed table, sorted by
// kind, read by any number of threads without a lock.
#pragma once

#include <cstdint>
#include <span>

#include "controller/operations/kind_functions.h"

namespace Vexo::Controller {

struct OperationKindEntry {
  int32_t kind;
  const char16_t* name;        // the operation type's name
  OperationKindFunction fill;  // null: none
  OperationKindFunction act;   // null: none
};

// Every row, in kind order.
std::span<const OperationKindEntry> OperationKindTable();

// The row of `kind` (an exact match), or null.
const OperationKindEntry* FindOperationKind(int32_t kind);

}  // namespace Vexo::Controller
