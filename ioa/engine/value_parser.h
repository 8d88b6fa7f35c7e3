// Reading value references of the signature stream into rule values.
//
// A value reference is: u32 field id; for rows with a side flag, u32 side
// selector (not 0 picks the id + 5000 row when there is one); for Count,
// IsLike and the counted-tag and has-tag values, their further fields.
#pragma once

#include <cstdint>
#include <memory>

#include "ioa/engine/rule_field_table.h"
#include "ioa/engine/rule_set_tables.h"
#include "ioa/engine/rule_value.h"
#include "ioa/engine/stream_reader.h"

namespace Vexo::Ioa {

// How many values may nest (Count and IsLike hold an inner value, which may
// be one of them again), the condition's own value included. A deeper
// reference yields no value, so its condition is dropped.
inline constexpr uint32_t kMaxValueNesting = 64;

// Reads one value reference. Null when the reference names no row, names a
// type that cannot be built, or the stream ends inside it (the reader is then
// failed). When a row was found its cost and width are stored in the outputs
// given, whether or not a value was built.
std::unique_ptr<CIValue> ParseValue(StreamReader& reader, IRuleSetTables& tables, uint32_t conditionId,
                                    uint32_t* cost = nullptr, uint32_t* width = nullptr);

// The value of a row read from the event; null for a type without one.
std::unique_ptr<CIValue> CreateFieldValue(const RuleField& row);

// The value of a computed row, reading the further fields some rows carry.
std::unique_ptr<CIValue> CreateComputedValue(StreamReader& reader, const RuleField& row, int32_t side,
                                             uint32_t conditionId, IRuleSetTables& tables);

}  // namespace Vexo::Ioa
