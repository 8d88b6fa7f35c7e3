// The rule-field table: every value a rule can name, by the id the stream
// uses. Ids of 5000 and up are the other-side variants of the side-capable
// rows (id + 5000).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "ioa/engine/value_type.h"

namespace Vexo::Ioa {

// The accessor of a computed row: the member of the row's type is set.
struct ComputedAccessor {
  ValueAccessor<bool> boolean = nullptr;
  ValueAccessor<uint16_t> uint16 = nullptr;
  ValueAccessor<int32_t> int32 = nullptr;
  ValueAccessor<uint32_t> uint32 = nullptr;
  ValueAccessor<uint64_t> uint64 = nullptr;
  ValueAccessor<std::u16string> text = nullptr;
  ValueAccessor<TagSet> tagSet = nullptr;
};

// The field code of rows that are computed rather than read from the event.
inline constexpr uint32_t kComputedField = 0xFFFFFFFF;

struct RuleField {
  uint32_t id;
  std::u16string_view name;  // empty for the unnamed rows
  ValueType type;
  uint32_t fieldCode;         // the event's field code, or kComputedField
  ComputedAccessor accessor;  // computed rows (Count, IsLike and SessionID are built apart)
  uint32_t cost;              // relative price of reading the value
  bool side;                  // the reference carries a side selector

  constexpr bool IsComputed() const { return fieldCode == kComputedField; }
};

// Ids of the rows that CreateComputedValue builds apart.
inline constexpr uint32_t kFieldIdTagSet = 7;
inline constexpr uint32_t kFieldIdCountedTags = 8;
inline constexpr uint32_t kFieldIdHasTag = 63;
inline constexpr uint32_t kFieldIdCount = 79;
inline constexpr uint32_t kFieldIdIsLike = 95;
inline constexpr uint32_t kOtherSideOffset = 5000;

// The table in its stored order, which is the search order.
std::span<const RuleField> RuleFieldTable();

// The first row of `id`, or null. A missing id below 5000 is traced.
const RuleField* FindRuleField(uint32_t id);

}  // namespace Vexo::Ioa
